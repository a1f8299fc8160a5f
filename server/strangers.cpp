// The refusal of strangers' print data and cancels under --only-known.
#include "server/strangers.h"

#include <cstdio>
#include <cstring>

#include "net/pd.h"
#include "net/pd_helpers.h"
#include "proto/frame.h"
#include "server/message_line.h"
#include "server/names.h"
#include "server/shared_state.h"

bool only_known = false;

namespace {

uint16_t reply_stranger(const pkt_buffer* b) {
    const uint8_t* f = b->frame;
    uint8_t reply[BUSY_SEND_LEN];
    frame_reply_header(reply, sizeof reply, f, frame_dest(f), BUSY, 0);
    char address[18];
    addr_to_text(frame_src(f), address);
    char* text = reinterpret_cast<char*>(frame_data(reply));
    std::snprintf(text, sizeof reply - FRAME_HEADER,
                  "Node %s is not known to this server; it only prints for known nodes.", address);
    set_frame_len(reply, static_cast<uint16_t>(std::strlen(text)));
    return send_pkt(reply, sizeof reply);
}

}  // namespace

bool refuse_stranger(pkt_buffer* b) {
    uint8_t cmd = frame_cmd(b->frame);
    bool guarded = cmd <= 2 || (cmd >= CANCEL && cmd <= CANCEL + 2);
    if (!only_known || !guarded || names_find(frame_src(b->frame))) return false;
    reply_stranger(b);
    message_line_begin();
    message_line_addr(frame_src(b->frame));
    message_line_put(" is not known: refused.          ");
    message_line_done();
    queue_put(&free_list, &b);
    ++free_count;
    return true;
}
