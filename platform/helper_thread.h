// The server's helper threads (a rendering printer's worker, a file's writer, an IPP
// conversation) give way to the main loop, which answers the stations' frames. Linux's
// scheduling policy and nice value belong to a thread, so the main thread keeps its own.
#pragma once

#include <string>

// The calling thread as a helper: SCHED_BATCH, so that waking it never takes the
// processor from the thread that woke it (the main loop hands a helper work and goes on
// with its pass), at nice value `nice` (more than 0 for one that keeps a processor
// busy: a busy processor then goes to the main loop first). False with `err` naming
// the call and its errno when the system refuses; the thread then runs as it was.
bool helper_thread_start(int nice, std::string& err);
