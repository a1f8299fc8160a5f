// Running tshark and reading its field rows.
#include "tshark.h"

#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "e2e_support.h"

namespace {

// tshark's own warning when it runs as root; everything else on stderr is a fault.
constexpr const char* ROOT_WARNING = "Running as user \"root\"";

// Empty parts are kept, so "a", two separators and "b" give three parts, and an empty string gives
// one. tshark prints an absent field as an empty column, and dropping it would shift every later
// column.
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : s) {
        if (c == sep) {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    out.push_back(cur);
    return out;
}

// The dissector as installed for every user (`cmake --install`), or empty.
std::filesystem::path installed_copy(const std::filesystem::path& work) {
    e2e::spawn_options o;
    o.out = work / "folders.out";
    o.env = {"HOME=" + work.string()};
    // A failing run counts as "nothing installed", so the caller falls back to loading the script
    // explicitly.
    if (e2e::run({tshark_path(), "-G", "folders"}, o) != 0) return {};
    std::istringstream in(e2e::read_file(o.out));
    const std::string key = "Global Lua Plugins:";
    for (std::string line; std::getline(in, line);) {
        if (line.compare(0, key.size(), key) != 0) continue;
        std::string dir = line.substr(line.find_first_not_of(" \t", key.size()));
        std::filesystem::path p = std::filesystem::path(dir) / "tarvelin.lua";
        // The first matching line decides: a plugin folder without the script gives an empty path,
        // like no folder at all.
        return std::filesystem::exists(p) ? p : std::filesystem::path();
    }
    return {};
}

}  // namespace

std::string tshark_path() {
    for (const char* p : {"/usr/bin/tshark", "/usr/local/bin/tshark"})
        if (access(p, X_OK) == 0) return p;
    return "";
}

std::filesystem::path dissector_script() {
    return TARVELIN_LUA;
}

std::vector<std::string> tshark_script_args(const std::filesystem::path& script,
                                            const std::filesystem::path& work,
                                            std::string& problem) {
    // tshark loads an installed copy by itself, and a second one would clash with it.
    std::filesystem::path installed = installed_copy(work);
    // An explicit load is needed when no copy is installed, or when the caller tests some script
    // other than the one in the source tree.
    if (installed.empty() || script != dissector_script())
        return {"-X", "lua_script:" + script.string()};
    // Only equal contents let the installed copy stand in for the script; otherwise the rows would
    // describe different code. tshark_fields() then returns the problem without running tshark.
    if (e2e::read_file(installed) != e2e::read_file(script))
        problem = installed.string() + " is another version of the dissector; remove it\n";
    return {};
}

tshark_result tshark_fields(const std::filesystem::path& script, const std::filesystem::path& pcap,
                            const std::vector<std::string>& fields,
                            const std::filesystem::path& work) {
    tshark_result r;
    std::vector<std::string> args{tshark_path(), "-n"};
    for (auto& a : tshark_script_args(script, work, r.problems)) args.push_back(a);
    if (!r.problems.empty()) return r;
    args.insert(args.end(), {"-r", pcap.string(), "-T", "fields", "-E", "occurrence=a", "-E",
                             std::string("aggregator=") + TSHARK_JOIN});
    // tshark fills only one column of a field asked twice.
    std::vector<std::string> asked = fields;
    // Guards go behind the caller's fields and only when missing, so the caller's columns keep
    // their positions. Asking for "frame.number" and "tarvelin.cmd" adds just the expert column,
    // at index 2.
    for (const char* guard : {"tarvelin.cmd", "_ws.expert.message"})
        if (std::find(asked.begin(), asked.end(), guard) == asked.end()) asked.push_back(guard);
    // Searched for, not assumed last, because the caller may have asked for this field itself.
    std::size_t expert =
        std::size_t(std::find(asked.begin(), asked.end(), "_ws.expert.message") - asked.begin());
    for (const auto& f : asked) {
        args.push_back("-e");
        args.push_back(f);
    }
    e2e::spawn_options o;
    o.out = work / "tshark.out";
    o.err = work / "tshark.err";
    // HOME of its own: no personal plugin or preference of the machine takes part.
    o.env = {"HOME=" + work.string(), "XDG_CONFIG_HOME=" + (work / "config").string()};
    int status = e2e::run(args, o);
    if (status != 0) r.problems += "tshark exit status " + std::to_string(status) + "\n";
    std::istringstream err(e2e::read_file(o.err));
    // The root warning is skipped only where it begins a line; any other non-empty line becomes a
    // problem, even when the exit status is 0.
    for (std::string line; std::getline(err, line);)
        if (!line.empty() && line.find(ROOT_WARNING) != 0) r.problems += line + "\n";
    std::istringstream out(e2e::read_file(o.out));
    for (std::string line; std::getline(out, line);) {
        tshark_row row = split(line, '\t');
        // Pads a short row so that the expert column can be indexed.
        row.resize(asked.size());
        if (row[expert].find("Lua Error") != std::string::npos)
            r.problems += "frame " + row.front() + ": " + row[expert] + "\n";
        // Cuts the added guard columns off again, leaving just what the caller asked for. This has
        // to follow the Lua error check, which may need one of them.
        row.resize(fields.size());
        r.rows.push_back(row);
    }
    return r;
}
