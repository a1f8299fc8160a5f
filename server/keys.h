// The operator's keys. F10 answered yes asks for the stop (server/stop.h) and returns.
#pragma once

void handle_key();
