// The renderer's figures beside their targets, on one core: a 100-page dense text report
// with attributes through ESC/P (fx) and through the plain-text renderer side by side,
// a full page of 24-pin graphics at 360 x 180 dpi, and the memory a long job takes.
//
//     build/bin/render_bench [PAGES]
#include <sys/resource.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "render/interpreter.h"
#include "render/pdf_writer.h"

namespace {

double cpu_s() {
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

long peak_kb() {
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

// A report page: 66 lines of 80 columns, a bold heading, underlined and italic fields.
std::string report(int pages, bool escapes) {
    std::string e = escapes ? "\x1b" : "";
    std::string job;
    for (int p = 0; p < pages; ++p) {
        job += (escapes ? e + "E" : "") + "ACCOUNTS RECEIVABLE - AGED BALANCES   PAGE " +
               std::to_string(p + 1) + (escapes ? e + "F" : "") + "\r\n";
        for (int l = 1; l < 66; ++l) {
            char line[96];
            std::snprintf(line, sizeof line, "%06d CUSTOMER NAME %-22d %10d.%02d %10d.%02d ",
                          p * 66 + l, l * 7919 % 100000, l * 31, l % 100, l * 17, (l * 3) % 100);
            job += std::string(escapes ? e + "-1" : "") + std::string(line, 6) +
                   (escapes ? e + "-0" + e + "4" : "") + std::string(line + 6, 30) +
                   (escapes ? e + "5" : "") + std::string(line + 36) + "\r\n";
        }
        job += "\f";
    }
    return job;
}

// One page of ESC * 40 (360 dpi across, 24 dots at 180 dpi down), 8 inches by 11.
std::string graphics_page() {
    std::string job = "\x1b@\x1b+\x30";  // 48/360": one band of 24 dots at 1/180"
    const int cols = 2880;
    for (int band = 0; band < 82; ++band) {
        job += "\x1b*\x28";
        job += static_cast<char>(cols & 0xFF);
        job += static_cast<char>(cols >> 8);
        for (int c = 0; c < cols; ++c) {
            for (int b = 0; b < 3; ++b) job += static_cast<char>((c * 37 + band * 11 + b * 5) & 0xFF);
        }
        job += "\r\n";
    }
    return job + "\f";
}

struct result {
    double seconds;
    uint64_t pages;
    std::size_t pdf_bytes;
};

constexpr std::size_t BLOCK = 65536;  // as the printer's blocks come (printers/printer.h)

// `job` fed `times` over, a block at a time.
result render(const std::string& job, render_emulation e, int times = 1) {
    std::size_t bytes = 0;
    double t0 = cpu_s();
    pdf_writer w(PAPER_A4, [&](const unsigned char*, std::size_t n) { return (bytes += n), true; },
                 "bench", "bench");
    render_setup s;
    s.emulation = e;
    render_interpreter in(s, w);
    for (int k = 0; k < times; ++k) {
        for (std::size_t at = 0; at < job.size(); at += BLOCK)
            in.feed(reinterpret_cast<const uint8_t*>(job.data()) + at,
                    std::min<std::size_t>(BLOCK, job.size() - at));
    }
    in.finish();
    w.finish();
    return {cpu_s() - t0, in.pages(), bytes};
}

}  // namespace

int main(int argc, char** argv) {
    int pages = argc > 1 ? std::atoi(argv[1]) : 100;
    if (pages < 1) pages = 100;
    std::printf("%-44s %12s %12s %10s\n", "", "figure", "target", "PDF");
    result fx = render(report(pages, true), render_emulation::fx);
    result text = render(report(pages, false), render_emulation::text);
    std::printf("%-44s %8.0f p/s %8s p/s %7zu KB\n", "dense report, ESC/P fx, attributes", fx.pages / fx.seconds, ">= 100", fx.pdf_bytes / 1024);
    std::printf("%-44s %8.0f p/s %8s p/s %7zu KB\n", "same report, plain-text renderer", text.pages / text.seconds, "-", text.pdf_bytes / 1024);
    result g = render(graphics_page(), render_emulation::lq);
    std::printf("%-44s %9.1f ms %9s ms %7zu KB\n", "full page of 24-pin graphics, 360x180 dpi", g.seconds * 1000, "<= 50", g.pdf_bytes / 1024);
    // The same page over and over: what grows with the job is the renderer's, not the input's.
    std::string one = report(1, true);
    render(one, render_emulation::fx, pages);
    long before = peak_kb();
    render(one, render_emulation::fx, pages * 20);
    long after = peak_kb();
    std::printf("%-44s %9ld KB\n", ("peak memory, a " + std::to_string(pages) + "-page job").c_str(), before);
    std::printf("%-44s %9ld KB %12s\n", ("peak memory, a " + std::to_string(pages * 20) + "-page job").c_str(), after, "the same");
    return 0;
}
