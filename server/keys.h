// The operator's keys and the orderly stop.
#pragma once

void handle_key();
// The stop of F10 answered yes; also taken on SIGTERM, SIGINT and SIGHUP. Never returns.
[[noreturn]] void server_stop();
