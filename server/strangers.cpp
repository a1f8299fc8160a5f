// The refusal of strangers' print data and cancels under --only-known.
#include "server/strangers.h"

#include "net/pd_helpers.h"
#include "proto/frame.h"
#include "server/busy_reply.h"
#include "server/message_line.h"
#include "server/names.h"
#include "server/shared_state.h"

bool only_known = false;

namespace {

uint16_t reply_stranger(const pkt_buffer* b) {
    // Room for six two-digit bytes, five separators and the closing zero: 12 + 5 + 1 = 18.
    char address[18];
    addr_to_text(frame_src(b->frame), address);
    return reply_busy_text(
        b, "Node %s is not known to this server; it only prints for known nodes.", address);
}

}  // namespace

// On false the buffer still belongs to the caller; on true it is gone and must not be used again.
bool refuse_stranger(pkt_buffer* b) {
    uint8_t cmd = frame_cmd(b->frame);
    bool guarded = cmd <= 2 || (cmd >= CANCEL && cmd <= CANCEL + 2);
    if (!only_known || !guarded || names_find(frame_src(b->frame))) return false;
    reply_stranger(b);
    message_line_begin();
    message_line_addr(frame_src(b->frame));
    message_line_put(" is not known: refused.          ");
    message_line_done();
    // Released last, since the reply and the message line both read the sender's address from its
    // frame.
    buffer_release(b);
    return true;
}
