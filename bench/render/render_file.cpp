// Renders a job file into a PDF, for looking at pages: render_file EMULATION IN OUT.pdf
// [PAPER], EMULATION fx, lq, ibm or text, PAPER a4 (default), letter, legal or wide.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "render/interpreter.h"
#include "render/pdf_writer.h"

// Reads the whole job into memory, feeds it in one piece through render_interpreter into
// pdf_writer, and writes the PDF as the writer's callback hands it over. Bad arguments return 3, a
// failure on the output file 1.
int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: render_file fx|lq|ibm|text IN OUT.pdf [a4|letter|legal|wide]\n");
        return 3;
    }
    render_setup s;
    std::string e = argv[1];
    // The last branch is the fallback: a word other than lq, ibm or text selects fx.
    s.emulation = e == "lq"     ? render_emulation::lq
                  : e == "ibm"  ? render_emulation::ibm
                  : e == "text" ? render_emulation::text
                                : render_emulation::fx;
    render_paper paper = PAPER_A4;
    if (argc > 4 && !render_paper_named(argv[4], paper)) {
        std::fprintf(stderr, "render_file: %s: expected a4, letter, legal or wide\n", argv[4]);
        return 3;
    }
    // "wide" acts twice: it has picked the paper above and here also sets the interpreter's flag.
    s.wide = argc > 4 && std::strcmp(argv[4], "wide") == 0;
    std::ifstream in(argv[2], std::ios::binary);
    std::stringstream job;
    job << in.rdbuf();
    std::string bytes = job.str();
    FILE* out = std::fopen(argv[3], "wb");
    if (!out) {
        std::perror(argv[3]);
        return 1;
    }
    pdf_writer w(
        paper, [out](const unsigned char* p, std::size_t n) { return std::fwrite(p, 1, n, out) == n; },
        argv[2], "");
    render_interpreter r(s, w);
    r.feed(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    // The interpreter finishes first, since it draws into w; only then can w complete the PDF.
    r.finish();
    std::string err = w.finish();
    // fclose comes first in the condition so that it runs even when err is set, and because its
    // final flush can itself fail.
    if (std::fclose(out) != 0 || !err.empty()) {
        std::fprintf(stderr, "render_file: %s: %s\n", argv[3], err.empty() ? "write failed" : err.c_str());
        return 1;
    }
    return 0;
}
