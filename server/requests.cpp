// Query, cancel and screen requests: their replies, the message line, and the cancel
// of one station's job on a port.
#include "server/requests.h"

#include <cstring>

#include "console/ticks.h"
#include "lpt/lpt.h"
#include "net/pd.h"
#include "net/pd_helpers.h"
#include "pc/screen.h"
#include "proto/frame.h"
#include "proto/ports.h"
#include "server/jobs.h"
#include "server/later.h"
#include "server/message_line.h"
#include "server/names.h"
#include "server/ports.h"
#include "server/shared_state.h"
#include "server/status_screen.h"

namespace {

constexpr uint8_t FORM_FEED = 12;
constexpr uint16_t RESET_SECONDS = 5;       // until a cancelled port's printer is reset
constexpr int16_t NOT_FOUND_WAIT = 3;       // ticks

// The printer name of a QUERY: its text up to the zero byte, or up to the end of the
// received frame when the frame holds no zero byte.
std::size_t query_name_len(const pkt_buffer* b) {
    std::size_t carried = b->received > FRAME_HEADER ? b->received - FRAME_HEADER : 0;
    const void* zero = std::memchr(frame_data(b->frame), 0, carried);
    return zero ? static_cast<const uint8_t*>(zero) - frame_data(b->frame) : carried;
}

bool same_station(const uint8_t* a, const uint8_t* b) {
    return std::memcmp(a, b, ADDR_LEN) == 0;
}

}  // namespace

void serve_query(pkt_buffer* buffer) {
    reply_query(buffer);
    const uint8_t* f = buffer->frame;
    message_line_begin();
    message_line_addr(frame_src(f));
    message_line_put(" (%s)", names_lookup(frame_src(f)));
    message_line_put(" asks %.*s.            ", static_cast<int>(query_name_len(buffer)),
                     reinterpret_cast<const char*>(frame_data(f)));
    message_line_done();
    buffer_release(buffer);
}

uint16_t reply_query(pkt_buffer* buffer) {
    const uint8_t* f = buffer->frame;
    uint8_t reply[QUERY_SEND_LEN];
    frame_reply_header(reply, sizeof reply, f, station_address, NOT_FOUND, QUERY_PAYLOAD_LEN);
    uint8_t* d = frame_data(reply);

    std::memset(d + QP_PORT_NAMES, ' ', PORT_COUNT * QP_NAME_FIELD);
    d[QP_NAMES_END] = 0;
    for (int p = 0; p < PORT_COUNT; ++p) {
        const char* name = port_table[p].name;
        std::memcpy(d + QP_PORT_NAMES + p * QP_NAME_FIELD, name, strnlen(name, QP_NAME_FIELD));
    }

    ports_check_timeouts();

    for (int p = 0; p < PORT_COUNT; ++p) {
        put_le16(d + QP_PORT_BUFFERED + 2 * p, static_cast<uint16_t>(port_table[p].buffered));
        put_le16(d + QP_PORT_ACTIVE + 2 * p, port_table[p].active);
    }
    put_le16(d + QP_FREE_BUFFERS, free_count);

    const char* asked = reinterpret_cast<const char*>(frame_data(f));
    std::size_t asked_len = query_name_len(buffer);
    uint8_t cmd = NOT_FOUND;
    for (int p = 0; p < PORT_COUNT; ++p) {
        const char* name = port_table[p].name;
        if (std::strlen(name) == asked_len && std::memcmp(name, asked, asked_len) == 0) {
            cmd = static_cast<uint8_t>(p);
            break;
        }
    }
    if (cmd < PORT_COUNT && port_table[cmd].active == 1) {
        const port_entry& e = port_table[cmd];
        addr_to_text(e.owner, reinterpret_cast<char*>(d + QP_OWNER_TEXT));
        const char* owner_name = names_lookup(e.owner);
        std::memcpy(d + QP_OWNER_NAME, owner_name, strnlen(owner_name, OWNER_NAME_MAX));
    }
    set_frame_cmd(reply, cmd);
    if (cmd == NOT_FOUND) {
        // Peers may count on a late NOT_FOUND; the loop goes on meanwhile.
        if (later_send(reply, sizeof reply, NOT_FOUND_WAIT)) return 0;
        wait_ticks(NOT_FOUND_WAIT);
    }
    return send_pkt(reply, sizeof reply);
}

void serve_cancel(pkt_buffer* buffer) {
    const uint8_t* f = buffer->frame;
    int p = frame_cmd(f) - CANCEL;
    const uint8_t* src = frame_src(f);
    cancel_job(p, src, cancel_origin::station);
    const pkt_buffer* head = port_table[p].queue.head;
    if (head && same_station(frame_src(head->frame), src)) {
        lpt_write_byte(static_cast<uint16_t>(p), FORM_FEED);
        reset_countdown[p] = RESET_SECONDS;
    }
    message_line_begin();
    message_line_addr(src);
    message_line_put(" (%s) cancels its job on lpt%d   ", names_lookup(src), p + 1);
    message_line_done();
    serve_screen_request(buffer);
}

bool cancel_job(int port, const uint8_t* address, cancel_origin origin) {
    port_entry& e = port_table[port];
    bool any = jobs_cancel(port, address, origin);
    pkt_buffer* head = e.queue.head;
    if (head && same_station(frame_src(head->frame), address)) {
        any |= print_left[port] > 0;
        print_left[port] = 0;
    }
    for (pkt_buffer* b = head; b; b = b->link) {
        if (!same_station(frame_src(b->frame), address)) continue;
        any |= frame_len(b->frame) > 0;
        set_frame_len(b->frame, 0);
    }
    if (!any) return false;
    // What follows of this job would print with a hole in it: it is refused instead.
    e.cut_off = true;
    std::memcpy(e.cut_station, address, sizeof e.cut_station);
    e.cut_last_time = static_cast<int32_t>(clock_ticks());
    if (e.active == 1 && same_station(e.owner, address)) {
        e.active = 0;
        std::memset(e.owner, 0, sizeof e.owner);
        // Free for any station at once, as at start-up.
        int32_t free_since = static_cast<int32_t>(clock_ticks()) - RESERVE_TICKS;
        if (free_since < 0) free_since += static_cast<int32_t>(TICKS_PER_DAY);
        e.last_time = free_since;
        show_no_owner(port);
        balance_receive();
    }
    return true;
}

void serve_screen_request(pkt_buffer* buffer) {
    reply_screen(buffer);
    buffer_release(buffer);
}

uint16_t reply_screen(pkt_buffer* buffer) {
    uint8_t reply[SCREEN_SEND_LEN];
    frame_reply_header(reply, sizeof reply, buffer->frame, station_address, SCREEN_REPLY,
                       SCREEN_PAYLOAD_LEN);
    // Before the screen is drawn there is no video_base yet; the screen is the colour one.
    const uint8_t* cells = video_base ? video_base : pc_video_segment(0xB800);
    uint8_t* d = frame_data(reply);
    for (std::size_t i = 0; i < SCREEN_COPY_ROWS * SCREEN_COLS; ++i) d[i] = cells[2 * i];
    d[SCREEN_COPY_ROWS * SCREEN_COLS] = 0;
    return send_pkt(reply, sizeof reply);
}
