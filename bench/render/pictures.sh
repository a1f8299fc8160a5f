#!/usr/bin/env bash
# Makes the two pictures in docs/: one page of a text job with the printer's attributes
# (emulate=fx) and one page of graphics (netpbm's ESC/P2 raster of a test bitmap,
# emulate=lq), rendered back by pdftoppm: the text page whole at 100 dpi, the graphics
# at 360 dpi, one pixel a dot.
#   bench/render/pictures.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
E=$'\e'
{
  printf '\r\n%s@%sE%sW1  ACME TRADING CO.%sW0%sF\r\n' "$E" "$E" "$E" "$E" "$E"
  printf '%s-1Statement of account%s-0              Date: 25.12.1991   Page 1\r\n\r\n' "$E" "$E"
  bar=$(printf '\xcd%.0s' $(seq 30))
  printf '\xc9%s\xbb\r\n' "$bar"
  printf '\xba Customer: M\x81ller & S\x94hne     \xba\r\n'
  printf '\xc8%s\xbc\r\n\r\n' "$bar"
  printf '%sEInvoice  Date        Description                     Amount%sF\r\n' "$E" "$E"
  for i in $(seq 1 12); do
    printf '%06d   %02d.12.1991  %s4Goods delivered, lot %03d%s5          %8d.%02d\r\n' \
      $((4711 + i)) "$i" "$E" "$i" "$E" $((i * 137)) $((i * 7 % 100))
  done
  printf '\r\n%sGDouble-strike:%sH total due %s-1      1234.56%s-0\r\n' "$E" "$E" "$E" "$E"
  printf '\x0fCondensed, 137 columns: %s\x12\r\n' 56789012345678901234567890123456789012345678901234567890123456789012345678901234567890123456789012345678901234567
  printf '%sM12 cpi elite line%sP, back to pica; %sx1Near letter quality%sx0.\r\n' "$E" "$E" "$E" "$E"
  printf '%sw1Double height%sw0\r\n\r\n' "$E" "$E"
  printf '%sR\x02German set: [\\]{|}~%sR\x00\r\n' "$E" "$E"
  printf '\f'
} > "$tmp/text.prn"
"$build/bin/render_file" fx "$tmp/text.prn" "$tmp/text.pdf"
pdftoppm -png -r 100 -f 1 -l 1 -singlefile "$tmp/text.pdf" docs/render-text

# A frame around a fixed-seed pattern, a disc and a bar code, 720 x 360 dots.
python3 - "$tmp/graphics.pbm" <<'PY'
import math, random, sys
w, h = 720, 360
random.seed(1991)
rows = []
for y in range(h):
    row = []
    for x in range(w):
        on = x < 4 or y < 4 or x >= w - 4 or y >= h - 4
        on = on or (40 < x < 300 and 40 < y < 320 and random.random() < 0.5)
        on = on or math.hypot(x - 480, y - 180) < 120 and (x // 6 + y // 6) % 2 == 0
        on = on or (620 < x < 680 and 40 < y < 320 and (x * 7919 // 13) % 3 == 0)
        row.append('1' if on else '0')
    rows.append(' '.join(row))
open(sys.argv[1], 'w').write('P1\n%d %d\n%s\n' % (w, h, '\n'.join(rows)))
PY
pbmtoescp2 -resolution=360 "$tmp/graphics.pbm" > "$tmp/graphics.prn"
"$build/bin/render_file" lq "$tmp/graphics.prn" "$tmp/graphics.pdf"
pdftoppm -png -mono -r 360 -f 1 -l 1 -singlefile -x 60 -W 780 -H 380 "$tmp/graphics.pdf" docs/render-graphics
echo "docs/render-text.png docs/render-graphics.png"
