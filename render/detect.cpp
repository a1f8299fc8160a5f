// ESC E alone is also Epson's bold: a PCL job is told from it by what follows, a PCL
// escape (ESC & ..., ESC * ..., ESC ( ..., ESC ) ..., ESC % ...), as every PCL driver
// sends its page setup right after the reset.
#include "render/detect.h"

#include <cstring>
#include <string_view>

namespace {

struct signature {
    std::string_view start;
    job_language language;
};

const signature signatures[] = {
    {"%PDF-", job_language::pdf},
    {"%!", job_language::postscript},
    {"\x04%!", job_language::postscript},
    {"\x1b%-12345X", job_language::pcl},
    {"\x1b" "E\x1b&", job_language::pcl},
    {"\x1b" "E\x1b*", job_language::pcl},
    {"\x1b" "E\x1b(", job_language::pcl},
    {"\x1b" "E\x1b)", job_language::pcl},
    {"\x1b" "E\x1b%", job_language::pcl},
};

}  // namespace

job_language detect_language(const uint8_t* p, std::size_t n, bool complete) {
    std::string_view have(reinterpret_cast<const char*>(p), n);
    bool could = false;
    for (const signature& s : signatures) {
        if (have.size() >= s.start.size()) {
            if (have.substr(0, s.start.size()) == s.start) return s.language;
        } else if (s.start.substr(0, have.size()) == have) {
            could = true;
        }
    }
    return could && !complete ? job_language::undecided : job_language::escp;
}

const char* job_language_mime(job_language l) {
    switch (l) {
        case job_language::pdf:
            return "application/pdf";
        case job_language::postscript:
            return "application/postscript";
        case job_language::pcl:
            return "application/vnd.hp-PCL";
        case job_language::undecided:
        case job_language::escp:
            break;
    }
    return "application/octet-stream";
}
