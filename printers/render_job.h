// Rendering printers: a job's printer codes become a PDF on the way to the backend that
// takes the job (pdf:, socket://, ipp://, ipps://, cups:). The rendering runs on a worker
// thread of its own; the main loop only queues bytes and hands on the PDF as it comes.
#pragma once

#include <memory>

#include "printers/backend.h"
#include "printers/options.h"
#include "render/page.h"
#include "render/pdf_writer.h"

struct render_choice {
    printer_emulation emulation = printer_emulation::fx;  // fx, lq, ibm, text or detect
    render_setup setup;   // detect: what a job that is none of PDF, PostScript, PCL is
    render_paper paper = PAPER_A4;
    // The PDF is the file itself (pdf:): PostScript goes through ps2pdf, PCL through
    // gpcl6 where it is on the PATH, else it is kept as it is.
    bool into_file = false;
};

// The choice that the options make: emulate= (fx when unset), paper= ($PAPERSIZE or
// /etc/papersize when unset; wide also widens the carriage), autolf=, charset= (the code
// page; CP437 when unset).
render_choice render_choice_of(const printer_options& o, bool into_file);
// Whether the options ask a printer of a non-rendering default to render.
bool render_asked(const printer_options& o);

std::unique_ptr<printer_backend> printer_render(std::unique_ptr<printer_backend> inner,
                                                const render_choice& c);
