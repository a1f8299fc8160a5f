// Opening a file that root may write on a machine shared with other users: no link that
// another user planted is followed, nothing is created through a link, and an existing
// file that is not ours, or that others may read, gets none of our bytes.
//
// The links: a link in a world-writable directory (sticky or not) is followed only when
// it belongs to us or to the directory's owner. That is the rule of the kernel's
// fs.protected_symlinks (which looks at sticky directories only), applied here whatever
// the sysctl says. The path is walked one name at a time from descriptors, so what is
// checked is what is opened. Links in /proc (/dev/stdout, /proc/self/fd/N) point at open
// files rather than names and are left to the kernel.
//
// The file: one we create gets `mode` exactly (the umask does not narrow it). An existing
// regular file or FIFO must be ours: another user's is refused, and so is a file with a
// second name (a hard link); ours, when it allows more than `mode`, is narrowed to it. Devices (/dev/usb/lp0, a udev link to it) are opened
// as they are. O_TRUNC is applied only after these checks.
#pragma once

#include <sys/types.h>

#include <string>

// As open(2) with `flags` and `mode`: the descriptor, or -1 with errno set and `err` the
// reason (strerror's text, or the rule that refused, naming the link or the owner).
int safe_open(const std::string& path, int flags, mode_t mode, std::string& err);
