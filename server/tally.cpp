/*
 * Sorts command bytes into frame kinds and gives the kinds and the job ends their printable names.
 * It also defines the shared counts, which no function here touches.
 */
#include "server/tally.h"

#include "proto/frame.h"

tally_counts tally;

const char* frame_kind_name(frame_kind k) {
    switch (k) {
        case frame_kind::print: return "print";
        case frame_kind::query: return "query";
        case frame_kind::cancel: return "cancel";
        case frame_kind::screen: return "screen";
        case frame_kind::other: return "other";
    }
    // Reached only by a value outside the enum; without a default label the compiler can warn when
    // a new kind lacks its case.
    return "other";
}

frame_kind frame_kind_of(uint8_t cmd) {
    // Print data has no command code of its own: the byte is the port number.
    if (cmd < PORT_COUNT) return frame_kind::print;
    if (cmd == QUERY) return frame_kind::query;
    if (cmd >= CANCEL && cmd < CANCEL + PORT_COUNT) return frame_kind::cancel;
    if (cmd == SCREEN_REQUEST) return frame_kind::screen;
    return frame_kind::other;
}

const char* job_end_name(job_end e) {
    switch (e) {
        case job_end::printed: return "printed";
        case job_end::cancelled: return "cancelled";
        case job_end::failed: return "failed";
        case job_end::interrupted: return "interrupted";
    }
    return "failed";
}
