// The parameter forms of the escape commands, from the printers' reference manuals
// (Epson ESC/P and ESC/P2, IBM Proprinter III/X24).
#include "render/commands.h"

#include <array>

namespace {

// The index tests these masks with `1 << f`, so the FX, LQ and IBM flags must be bits 0, 1 and 2,
// in the order in which `family` numbers the emulations.
constexpr uint8_t FX = FAMILY_FX, LQ = FAMILY_LQ, IBM = FAMILY_IBM, EP = FX | LQ,
                  ALL = FX | LQ | IBM;
using enum escape_shape;

// One code may have several rows when its meaning differs by family: ESC P takes no parameter on
// FX and LQ but one byte on IBM. Rows with the same code must not share a family, because the
// index keeps only the last one it meets. In a `fixed` row the number is the count of parameter
// bytes.
constexpr escape_command table[] = {
    {'@', fixed, 0, ALL, "reset"},
    {'E', fixed, 0, ALL, "bold on"},
    {'F', fixed, 0, ALL, "bold off"},
    {'G', fixed, 0, ALL, "double-strike on"},
    {'H', fixed, 0, ALL, "double-strike off"},
    {'4', fixed, 0, EP, "italic on"},
    {'5', fixed, 0, EP, "italic off"},
    {'4', fixed, 0, IBM, "set top of form"},
    {'5', fixed, 1, IBM, "automatic line feed"},
    {'-', fixed, 1, ALL, "underline"},
    {'_', fixed, 1, IBM, "overscore"},
    {0x0F, fixed, 0, EP, "condensed"},
    {0x0E, fixed, 0, EP, "double width for the line"},
    {'P', fixed, 0, EP, "10 cpi"},
    {'M', fixed, 0, EP, "12 cpi"},
    {'g', fixed, 0, EP, "15 cpi"},
    {'P', fixed, 1, IBM, "proportional"},
    {':', fixed, 0, IBM, "12 cpi"},
    {':', fixed, 3, EP, "copy the ROM characters"},
    {'W', fixed, 1, ALL, "double width"},
    {'w', fixed, 1, EP, "double height"},
    {'!', fixed, 1, EP, "master select"},
    {'0', fixed, 0, ALL, "1/8 inch lines"},
    {'1', fixed, 0, FX | IBM, "7/72 inch lines"},
    {'2', fixed, 0, ALL, "1/6 inch lines (IBM: the ESC A spacing)"},
    {'3', fixed, 1, ALL, "n/216 (LQ n/180) inch lines"},
    {'A', fixed, 1, ALL, "n/72 (LQ n/60) inch lines"},
    {'+', fixed, 1, EP, "n/360 inch lines"},
    {'J', fixed, 1, ALL, "feed n/216 (LQ n/180) inch"},
    {'j', fixed, 1, FX, "reverse feed n/216 inch"},
    {'j', fixed, 0, IBM, "stop printing"},
    {'C', page_length, 1, ALL, "page length"},
    {'N', fixed, 1, ALL, "skip over perforation"},
    {'O', fixed, 0, ALL, "no skip over perforation"},
    {'l', fixed, 1, EP, "left margin"},
    {'Q', fixed, 1, EP, "right margin"},
    {'Q', fixed, 1, IBM, "deselect"},
    {'X', fixed, 2, IBM, "margins"},
    {'X', fixed, 3, LQ, "select a font by pitch and point"},
    {'D', nul_list, 32, ALL, "horizontal tabs"},
    {'B', nul_list, 16, ALL, "vertical tabs"},
    {'b', channel_list, 16, EP, "vertical tabs of a channel"},
    {'/', fixed, 1, EP, "vertical tab channel"},
    {'R', fixed, 0, IBM, "default tabs"},
    {'$', fixed, 2, EP, "absolute position"},
    {'\\', fixed, 2, EP, "relative position"},
    {'\\', print_count, 2, IBM, "print characters from the whole chart"},
    {'^', print_one, 1, IBM, "print a character from the whole chart"},
    {' ', fixed, 1, EP, "inter-character space"},
    {'c', fixed, 2, LQ, "horizontal motion index"},
    {'t', fixed, 1, EP, "character table"},
    {'R', fixed, 1, EP, "international set"},
    {'6', fixed, 0, ALL, "128-159 printable"},
    {'7', fixed, 0, ALL, "128-159 controls"},
    {'I', fixed, 1, FX, "print the control codes"},
    {'I', fixed, 1, IBM, "print quality"},
    {'m', fixed, 1, FX, "printing of the upper control codes"},
    {'x', fixed, 1, EP, "draft or NLQ"},
    {'k', fixed, 1, EP, "typeface"},
    {'q', fixed, 1, LQ, "character style"},
    {'p', fixed, 1, EP, "proportional"},
    {'a', fixed, 1, EP, "justification"},
    {'S', fixed, 1, ALL, "superscript or subscript"},
    {'T', fixed, 0, ALL, "no superscript or subscript"},
    {'U', fixed, 1, ALL, "unidirectional"},
    {'<', fixed, 0, EP, "unidirectional for one line"},
    {'8', fixed, 0, ALL, "paper-out detector off"},
    {'9', fixed, 0, ALL, "paper-out detector on"},
    {'#', fixed, 0, EP, "eighth bit as sent"},
    {'=', fixed, 0, EP, "eighth bit off"},
    {'>', fixed, 0, EP, "eighth bit on"},
    {'=', length16, 0, IBM, "download characters"},
    {'%', fixed, 1, EP, "user-defined characters"},
    {'&', download, 0, EP, "define characters"},
    {'r', fixed, 1, EP, "colour"},
    {'s', fixed, 1, EP, "half speed"},
    {'i', fixed, 1, FX, "immediate print"},
    {'e', fixed, 2, FX, "tab unit"},
    {'f', fixed, 2, FX, "skip"},
    {0x19, fixed, 1, EP, "sheet feeder"},
    {'*', bit_image, 0, EP, "bit image"},
    {'K', bit_image_k, 0, ALL, "bit image, 60 dpi"},
    {'L', bit_image_k, 0, ALL, "bit image, 120 dpi"},
    {'Y', bit_image_k, 0, ALL, "bit image, 120 dpi fast"},
    {'Z', bit_image_k, 0, ALL, "bit image, 240 dpi"},
    {'?', fixed, 2, EP, "reassign a bit image mode"},
    {'^', nine_dot, 0, FX, "9-dot bit image"},
    {'(', length16, 1, LQ, "extended command"},
    {'[', length16, 1, IBM, "extended command"},
    {'.', raster, 0, LQ, "raster graphics"},
};

// Lookup by family, then by code byte. The entries point into `table`, which lives as long as the
// program, so they stay valid. Null means that the family has no such command; the fourth row is
// never filled and stays null throughout.
struct index {
    std::array<std::array<const escape_command*, 256>, 4> by;
    index() {
        // The pointers have no initial value of their own, so they must be cleared before the
        // table is entered, or unknown codes would yield garbage.
        for (auto& e : by) e.fill(nullptr);
        for (const escape_command& c : table) {
            for (int f = 0; f < 3; ++f) {
                // A row is entered once for each family it names. For "P" (0x50), the first two
                // families get the 10 cpi row and the third gets the proportional row.
                if (c.families & (1 << f)) by[f][c.code] = &c;
            }
        }
    }
};

// The number is both the row in `index` and the bit position in `families`, so the two must change
// together. Plain text gets 3, the row without commands.
int family(render_emulation e) {
    switch (e) {
        case render_emulation::fx:
            return 0;
        case render_emulation::lq:
            return 1;
        case render_emulation::ibm:
            return 2;
        case render_emulation::text:
            break;
    }
    return 3;
}

}  // namespace

// Gives the rows in table order, not by family, so a code can turn up more than once; a caller has
// to look at `families` to tell such rows apart.
std::span<const escape_command> escape_commands() { return table; }

const escape_command* escape_find(render_emulation e, uint8_t code) {
    // Built on the first call and only read afterwards; the language makes sure that concurrent
    // first calls build it once.
    static const index ix;
    return ix.by[family(e)][code];
}

// Bytes of data for one column of a bit image, at eight dots a byte: 1 for 8 dots, 3 for 24, 6 for
// 48. In mode 33 on an LQ, 100 columns therefore take 300 bytes. 0 means that the emulation has no
// such mode, so a caller must check for it before using the result as a size.
int escape_column_bytes(render_emulation e, int mode) {
    // Tested before the emulation, so modes 0 to 7 give one byte for any emulation, plain text
    // included.
    if (mode >= 0 && mode <= 7) return 1;
    if (e != render_emulation::lq) return 0;
    // The gaps count as unknown: 34 to 37 fall through to 0, as does 70 below the 48-dot modes.
    if (mode == 32 || mode == 33 || (mode >= 38 && mode <= 40)) return 3;
    if (mode >= 71 && mode <= 73) return 6;
    return 0;
}
