/*
 * Builds the header of a reply from the request it answers.
 */
#include "proto/frame.h"

void frame_reply_header(uint8_t* reply, std::size_t send_len, const uint8_t* request,
                        const uint8_t* src, uint8_t cmd, uint16_t len) {
    // Wipes the reply first, so neither `request` nor `src` may point into it.
    std::memset(reply, 0, send_len);
    set_frame_dest(reply, frame_src(request));
    set_frame_src(reply, src);
    reply[OFF_TYPE] = request[OFF_TYPE];
    reply[OFF_TYPE + 1] = request[OFF_TYPE + 1];
    set_frame_cmd(reply, cmd);
    std::memcpy(reply + OFF_SEQ, request + OFF_SEQ, 4);
    set_frame_len(reply, len);
}
