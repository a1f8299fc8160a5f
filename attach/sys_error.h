// The attachments' error text: the call (and what it was about) with errno's text.
#pragma once

#include <cerrno>
#include <cstring>
#include <string>

inline std::string sys_error(const std::string& what) {
    return what + ": " + std::strerror(errno);
}
