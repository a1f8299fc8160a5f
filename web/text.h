// Text from outside (frames, client.dat, a DOS file) on its way into JSON, HTML and
// metrics, which all need UTF-8: kept when it is valid UTF-8, else read as code page 437.
#pragma once

#include <string>

bool valid_utf8(const std::string& s);
std::string web_text(const std::string& s);
