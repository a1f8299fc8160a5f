// A BUSY reply that carries a text for the station's screen.
#include "server/busy_reply.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "net/pd.h"
#include "net/pkt_buffer.h"
#include "proto/frame.h"
#include "server/tally.h"

// The request is only read here; its buffer stays with the caller, who still has to release it.
uint16_t reply_busy_text(const pkt_buffer* request, const char* format, ...) {
    const uint8_t* f = request->frame;
    ++tally.busy_sent;
    tally_refused(frame_cmd(f));
    uint8_t reply[BUSY_SEND_LEN];
    frame_reply_header(reply, sizeof reply, f, frame_dest(f), BUSY, 0);
    char* text = reinterpret_cast<char*>(frame_data(reply));
    va_list ap;
    va_start(ap, format);
    // The limit includes the closing NUL, so a longer text loses its end and strlen below stays
    // inside the reply.
    std::vsnprintf(text, sizeof reply - FRAME_HEADER, format, ap);
    va_end(ap);
    // Counts the text without its NUL; the frame still goes out at full size.
    set_frame_len(reply, static_cast<uint16_t>(std::strlen(text)));
    return send_pkt(reply, sizeof reply);
}
