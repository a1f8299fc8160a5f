// lanctl's exit statuses, relied on by scripts and by the CUPS backend: the one table of
// them. `--help` prints its column of meanings; the man page says the same.
#pragma once

enum client_status : int {
    ST_OK = 0,
    ST_NOT_FOUND = 1,   // no server carries the printer
    ST_USAGE = 2,       // bad command line, malformed address, ambiguous choice
    ST_FILE = 3,        // a file to print is missing or unreadable
    ST_LINK = 4,        // the attachment cannot be opened or fails
    ST_NO_ANSWER = 5,   // no server answered in time
    ST_WAIT_LIMIT = 6,  // the port stayed busy, or the frames held back, beyond --wait
    ST_EMPTY = 7,       // the files to print hold no byte: nothing was sent
    ST_CANCELLED = 8,   // print: the server cancelled the job (a cancel on the server)
    ST_NOTHING_TO_CANCEL = 9,  // cancel: nothing of this station's was on the port
    ST_INTERRUPTED = 130,
};

struct client_status_doc {
    client_status status;
    const char* meaning;  // lines of --help after the number, each ending in "\n"
};

inline constexpr client_status_doc CLIENT_STATUSES[] = {
    {ST_OK, "done (print: every byte acknowledged)\n"},
    {ST_NOT_FOUND, "printer not found\n"},
    {ST_USAGE, "bad command line, malformed address, or more than one server to choose from\n"},
    {ST_FILE, "a file to print is missing or unreadable\n"},
    {ST_LINK,
     "the attachment cannot be opened (no such interface or segment, no privilege,\n"
     "no driver at the vector, frame type in use) or fails, or the --capture FILE\n"
     "cannot be written\n"},
    {ST_NO_ANSWER, "no server answered in time\n"},
    {ST_WAIT_LIMIT, "the port stayed in use, or the data held back, longer than --wait\n"},
    {ST_EMPTY, "print: the files hold no byte, so nothing was sent\n"},
    {ST_CANCELLED,
     "print: the job was cancelled on the server (F1-F3, a cancel of this station,\n"
     "the web); what printed before the cancel is a clean start of the file\n"},
    {ST_NOTHING_TO_CANCEL, "cancel: nothing of this station's was on the port\n"},
    {ST_INTERRUPTED, "interrupted (print ends the job so that the port is free again soon)\n"},
};
