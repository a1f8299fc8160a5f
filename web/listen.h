// The command line's side of the web interface: where it listens and the secret that
// allows changes.
#pragma once

#include <sys/socket.h>

#include <string>
#include <vector>

struct web_listen {
    std::vector<sockaddr_storage> addresses;  // one listening socket each
    bool loopback_only = false;               // every address is a loopback one
};

// "PORT" (loopback only), "ADDR:PORT" with a numeric IPv4 address, "[ADDR]:PORT" with an
// IPv6 one; PORT 1 to 65535. False with `err` saying what is wrong.
bool web_listen_parse(const std::string& text, web_listen& out, std::string& err);

// The secret in FILE: its first line, without the line end and trailing blanks. False
// with `err` when it cannot be read, is empty or longer than 4096 bytes, or when others
// than its owner and group may read it (a secret is kept like an ssh key).
bool web_token_read(const std::string& path, std::string& token, std::string& err);
