// The operator's keys. F10 answered yes asks for the stop (server/stop.h) and returns.
#pragma once

#include "server/jobs.h"

void handle_key();

// The cancel of F1, F2, F3 on port 0..2 (the web's cancel too): the job printing there
// is cancelled, a form feed ends the page, the printer is reset after a few seconds.
void operator_cancel(int port, cancel_origin origin);
