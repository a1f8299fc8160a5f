// lanctl's JSON: strings from a server as their glyphs, and the screen copies.
#pragma once

#include <string>
#include <vector>

#include "client/exchange.h"

// Bytes from a server (code page 437) as a JSON string of their glyphs.
std::string json_string(const std::string& cp437);
// UTF-8 text of our own (already glyphs, no control characters) as a JSON string.
std::string json_utf8(const std::string& text);

// One screen reply as a JSON object: server, then `fields` ("\"time\": \"…\", "), rows.
std::string screen_json(const reply_frame& r, const std::string& fields = "");
// Screen replies as a JSON array, one object per server: server, rows (14 strings).
std::string format_screens_json(const std::vector<reply_frame>& replies);
