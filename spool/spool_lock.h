// One server per spool: a server holds a lock on its spool directory while it runs, so
// that a second one on the same directory does not print the first one's jobs.
#pragma once

#include <string>

// Takes the lock on DIR (a file "lock" in it, 0600) for this process; the kernel lets
// go of it when the process ends, however it ends. `fd` keeps it and must stay open.
// Empty on success; else one line: the directory and the process that holds it, or
// the call that failed.
std::string spool_lock(const std::string& dir, int& fd);
