// The server's side of the web interface (web/): fills its records from the port table,
// the jobs, the stations and the counters, carries out its cancels and reprints, and
// runs it in the main loop: its descriptor sits in the one sleep, and web_feed_pass
// serves what came at a point of the pass where the server's state is whole.
#pragma once

#include <string>

#include "web/listen.h"

// `devices`: each port's printer as given on the command line (nullptr: the default
// one). Listens as `where` says; `token` empty: read-only. False with `err`.
bool web_feed_start(const web_listen& where, const std::string& token,
                    const char* const devices[], int buffers, std::string& err);
void web_feed_pass();
// When the next pass must come for the web's sake: -1 not before its descriptor is ready.
int web_feed_wait_ms();
void web_feed_stop();
