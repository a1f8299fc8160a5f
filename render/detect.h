// What a job's first bytes say it is, for emulate=auto: PDF (%PDF-), PostScript (%!,
// also after a ^D), PCL (the PJL escape ESC %-12345X, or ESC E followed by a PCL escape),
// or anything else: printer codes (ESC/P).
#pragma once

#include <cstddef>
#include <cstdint>

enum class job_language : uint8_t { undecided, pdf, postscript, pcl, escp };

// The most bytes detect_language needs to decide.
inline constexpr std::size_t DETECT_BYTES = 9;

// From the first n bytes of a job; `complete`: these are all of its bytes. undecided
// only while more bytes could still change the answer.
job_language detect_language(const uint8_t* p, std::size_t n, bool complete);

// The MIME type a printer is told for a language passed through as it is.
const char* job_language_mime(job_language l);
