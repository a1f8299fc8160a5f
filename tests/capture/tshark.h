// tshark with the service's dissector, for the tests: the fields of every frame as rows,
// and any sign that the script did not load or failed on a frame.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

// One frame: the asked fields in order; a field that occurs several times has its
// values joined by TSHARK_JOIN.
using tshark_row = std::vector<std::string>;
inline constexpr char TSHARK_JOIN = '\x01';  // no glyph of the dissector's text is this

struct tshark_result {
    std::vector<tshark_row> rows;
    std::string problems;  // empty when tshark ran clean: no error, no Lua error anywhere
};

// The tshark program, or empty when it is not installed.
std::string tshark_path();

// Runs tshark on `pcap` with `script` loaded, asking for `fields`; `work` holds its
// output files. The script's own field tarvelin.cmd is always asked too, so a script
// that did not load fails (tshark refuses an unknown field).
tshark_result tshark_fields(const std::filesystem::path& script, const std::filesystem::path& pcap,
                            const std::vector<std::string>& fields,
                            const std::filesystem::path& work);

// The options that load `script` into tshark: none when tshark loads the same copy as
// installed for every user; `problem` set when an installed copy differs from it.
std::vector<std::string> tshark_script_args(const std::filesystem::path& script,
                                            const std::filesystem::path& work,
                                            std::string& problem);

// The dissector as kept in the source tree.
std::filesystem::path dissector_script();
