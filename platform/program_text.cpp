// Names, version line and help texts of the programs.
#include "platform/program_text.h"

#include "version.h"

// A null argv0, or one that is empty or ends in a slash, yields `fallback`, which must then not be
// null.
std::string program_name(const char* argv0, const char* fallback) {
    std::string s = argv0 ? argv0 : "";
    std::size_t slash = s.rfind('/');
    if (slash != std::string::npos) s.erase(0, slash + 1);
    return s.empty() ? fallback : s;
}

std::string version_line(const std::string& name) {
    return name + " (tarvelin) " TARVELIN_VERSION;
}

std::string help_for(const std::string& text, const std::string& built, const std::string& name) {
    // Leaving out the first letter matches both "Usage: " and "usage: ".
    std::size_t at = text.find("sage: " + built + " ");
    std::size_t first_end = text.find('\n');
    // A match past the first line is refused, because the offsets below double as columns.
    if (name == built || at == std::string::npos || at > first_end) return text;
    // With "Usage: ping host", `at` is 1, the name starts at 7 and the arguments at 12.
    std::size_t name_col = at + 6;                       // where the name stands
    std::size_t args_col = name_col + built.size() + 1;  // where the arguments begin
    std::string out = text.substr(0, name_col) + name;
    std::size_t pos = name_col + built.size();
    // The usage goes on in lines that begin at the arguments or with the name again.
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        std::size_t stop = nl == std::string::npos ? text.size() : nl + 1;
        std::string line = text.substr(pos, stop - pos);
        if (pos > first_end) {
            std::size_t lead = line.find_first_not_of(' ');
            if (lead == args_col && name.size() >= built.size()) {
                line = std::string(name.size() - built.size(), ' ') + line;
            } else if (lead == args_col) {
                // Removes only leading spaces, since args_col exceeds the difference in name
                // lengths.
                line.erase(0, built.size() - name.size());
            } else if (lead == name_col && line.compare(lead, built.size() + 1, built + " ") == 0) {
                line.replace(lead, built.size(), name);
            } else {
                // The first line that fits neither layout ends the usage; the return appends it
                // and the rest unchanged.
                break;
            }
        }
        out += line;
        pos = stop;
    }
    return out + text.substr(pos);
}
