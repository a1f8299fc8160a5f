/*
 * Lowers the calling thread's claim on the processor in two system calls, policy first.
 */
#include "platform/helper_thread.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

bool helper_thread_start(int nice, std::string& err) {
    sched_param p{};
    if (sched_setscheduler(0, SCHED_BATCH, &p) != 0) {
        err = std::string("sched_setscheduler: ") + std::strerror(errno);
        return false;
    }
    // The thread's own id: getpid() would name the main thread.
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), nice) != 0) {
        err = std::string("setpriority: ") + std::strerror(errno);
        return false;
    }
    return true;
}
