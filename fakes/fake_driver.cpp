// The test driver: answers the driver functions from its settings and records calls.
#include "fakes/fake_driver.h"

#include <algorithm>
#include <cstring>

// Plays a packet driver behind pd_call: the constructor installs the object as transport, and call
// records each request, then answers it from the public settings. Registering a type fills the
// handle table that inject, release and the handle checks consult, and terminate empties it and
// removes the vector. The methods that use the tables or records take one mutex, but tests reach
// the public members without it.
fake_driver::fake_driver() {
    vectors[0x60] = driver_greeting();
    pd_set_transport(this);
}

fake_driver::~fake_driver() {
    pd_set_transport(nullptr);
}

std::vector<uint8_t> fake_driver::driver_greeting() {
    // A short jump over the signature, as a resident handler begins.
    const char g[] = "\xEB\x0A\x90PKT DRVR";
    // Three leading bytes, eight of signature and the zero make 12.
    return std::vector<uint8_t>(g, g + sizeof g);  // with the zero byte
}

void fake_driver::fail(uint8_t function, uint8_t code, bool carry, int successes) {
    std::lock_guard<std::mutex> l(m_);
    // A second setting for the same function replaces the first. With successes 2, two calls are
    // answered normally and each later one fails until cleared.
    failures_[function] = {carry, code, successes};
}

void fake_driver::clear_failures() {
    std::lock_guard<std::mutex> l(m_);
    failures_.clear();
}

void fake_driver::hold_type(const uint8_t type[2]) {
    std::lock_guard<std::mutex> l(m_);
    held_elsewhere_.emplace_back(type, type + 2);
}

bool fake_driver::has_receiver() const {
    std::lock_guard<std::mutex> l(m_);
    // latest_handle_ keeps its number after a release, so the table decides. If the latest handle
    // is released while an older one is open, the answer is still false.
    return handles_.count(latest_handle_) != 0;
}

int fake_driver::count(uint8_t function) const {
    std::lock_guard<std::mutex> l(m_);
    return static_cast<int>(std::count_if(
        calls.begin(), calls.end(), [&](const fake_call& c) { return c.function == function; }));
}

bool fake_driver::inject(const uint8_t* frame, uint16_t length) {
    pd_receiver_fn receiver;
    uint16_t handle;
    {
        // Receiver and handle are copied and the lock dropped before the receiver runs; one that
        // called the driver from inside would otherwise lock m_ twice on its own thread.
        std::lock_guard<std::mutex> l(m_);
        auto it = handles_.find(latest_handle_);
        if (it == handles_.end()) return false;
        receiver = it->second.receiver;
        handle = it->first;
    }
    uint8_t* area = receiver(0, handle, length, nullptr);
    // A null area means the receiver declined the frame, so there is no copy and no second call.
    if (!area) return false;
    std::memcpy(area, frame, length);
    receiver(1, handle, length, area);
    return true;
}

bool fake_driver::peek_vector(uint8_t vector, uint8_t greeting[16]) {
    std::lock_guard<std::mutex> l(m_);
    peeked.push_back(vector);
    auto it = vectors.find(vector);
    if (it == vectors.end()) return false;
    // A greeting shorter than 16 bytes leaves the rest of the caller's array as it was.
    std::memcpy(greeting, it->second.data(), std::min<std::size_t>(it->second.size(), 16));
    return true;
}

void fake_driver::call(uint8_t vector, const pd_call_in& in, pd_call_out& out) {
    std::lock_guard<std::mutex> l(m_);
    uint8_t function = static_cast<uint8_t>(in.regs.ax >> 8);
    std::vector<uint8_t> data;
    if (in.data) data.assign(in.data, in.data + in.data_len);
    // Recorded before any check, so count also includes refused calls and those to a vector where
    // nobody answers.
    calls.push_back({vector, function, in.regs, data});

    auto error = [&](uint8_t code) {
        out.carry = true;
        out.regs.dx = static_cast<uint16_t>(code << 8);
    };
    if (!vectors.count(vector)) return error(NO_INTERFACE);  // nobody there
    // Tested after the vector, so a call to an absent driver uses up none of the successes.
    if (auto f = failures_.find(function); f != failures_.end()) {
        if (f->second.successes > 0) {
            --f->second.successes;
        } else {
            // With carry false the call looks successful to the caller, yet the function's work is
            // skipped.
            out.carry = f->second.carry;
            out.regs.dx = static_cast<uint16_t>(f->second.code << 8);
            return;
        }
    }
    auto known = [&](uint16_t h) { return handles_.count(h) != 0; };
    out.carry = false;
    switch (function) {
        case PD_DRIVER_INFO:
            out.regs.ax = functionality;
            out.regs.bx = static_cast<uint16_t>(version);
            out.regs.cx = static_cast<uint16_t>(if_class << 8 | if_number);
            out.regs.dx = static_cast<uint16_t>(if_type);
            // "fakedrv" gives 8 bytes, its ending zero included; a name of PD_DATA_MAX characters
            // or more is cut and carries no zero.
            out.data_len =
                static_cast<uint16_t>(std::min<std::size_t>(name.size() + 1, PD_DATA_MAX));
            std::memcpy(out.data, name.c_str(), out.data_len);
            return;
        case PD_ACCESS_TYPE: {
            if (!in.receiver) return error(BAD_TYPE);
            // Types match only when length and bytes are equal, whether held by a handle here or
            // through hold_type.
            for (const auto& [h, o] : handles_)
                if (o.type == data) return error(TYPE_INUSE);
            for (const auto& t : held_elsewhere_)
                if (t == data) return error(TYPE_INUSE);
            uint16_t h = next_handle++;
            handles_[h] = {data, in.receiver};
            // Stays after a release, unlike the entry in handles_, which is why terminate can
            // accept a released handle.
            issued_.insert(h);
            latest_handle_ = h;
            type_bytes = data;
            out.regs.ax = h;
            return;
        }
        case PD_RELEASE_TYPE:
            if (!known(in.regs.bx)) return error(BAD_HANDLE);
            handles_.erase(in.regs.bx);
            released.push_back(in.regs.bx);
            return;
        case PD_SEND_PKT:
            sent.push_back(data);
            return;
        case PD_TERMINATE:
            // lanhalt releases its handle before it terminates with it.
            if (!issued_.count(in.regs.bx)) return error(BAD_HANDLE);
            terminated.push_back(in.regs.bx);
            // With no handle left, inject returns false from here on.
            handles_.clear();
            vectors.erase(vector);  // the driver has left memory
            return;
        case PD_GET_ADDRESS:
            if (!known(in.regs.bx)) return error(BAD_HANDLE);
            // CX brings the size of the caller's buffer; below 6 nothing is copied.
            if (in.regs.cx < station.size()) return error(NO_SPACE);
            std::memcpy(out.data, station.data(), station.size());
            out.data_len = static_cast<uint16_t>(station.size());
            out.regs.cx = static_cast<uint16_t>(station.size());
            return;
        case PD_RESET_INTERFACE:
            if (!known(in.regs.bx)) return error(BAD_HANDLE);
            return;
        case PD_GET_STATISTICS:
            if (!known(in.regs.bx)) return error(BAD_HANDLE);
            std::memcpy(out.data, &stats, sizeof stats);
            out.data_len = sizeof stats;
            return;
        case PD_SET_ADDRESS:
            // No handle is checked, as lanhalt sets the address after releasing its own.
            if (data.size() != station.size()) return error(BAD_ADDRESS);
            std::copy(data.begin(), data.end(), station.begin());
            addresses_set.push_back(data);
            return;
        default:
            return error(BAD_COMMAND);
    }
}
