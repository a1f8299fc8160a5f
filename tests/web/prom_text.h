// A strict reader of the Prometheus text format (0.0.4) for the tests: every line a
// HELP, a TYPE or a sample; names and label names as the format allows; label values
// quoted with only \\, \" and \n escaped; a family's TYPE before its samples and its
// samples together; no series twice; the text ends with a line end.
#pragma once

#include <cstdlib>
#include <map>
#include <set>
#include <string>

namespace prom {

// Result of parse. After an error the maps still hold what was read up to that point, so error has
// to be checked first.
struct parsed {
    // Label order and escapes are part of the key, and nothing is decoded, so a lookup must spell
    // them just as the text does.
    std::map<std::string, double> series;    // "name{a="x",b="y"}" as written
    std::map<std::string, std::string> type;  // family -> counter|gauge|...
    std::string error;                        // empty when the text is valid
};

// first rules out a leading digit; colon admits ':', which metric names may hold but label names
// may not.
inline bool name_char(char c, bool first, bool colon) {
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colon && c == ':');
    return alpha || (!first && c >= '0' && c <= '9');
}

// Returns the index just past the name, or i itself when no name starts there, which callers treat
// as a missing name.
inline std::size_t read_name(const std::string& s, std::size_t i, bool colon) {
    std::size_t start = i;
    while (i < s.size() && name_char(s[i], i == start, colon)) ++i;
    return i;
}

inline parsed parse(const std::string& text) {
    parsed out;
    auto fail = [&](const std::string& why, const std::string& line) {
        out.error = why + ": \"" + line + "\"";
        return out;
    };
    // The empty check must come first, since back() needs a character. The final line end also
    // guarantees that the search for '\n' in the loop succeeds.
    if (text.empty() || text.back() != '\n') return fail("no line end at the end", text);
    // Families whose block has ended; meeting one again means it is split. sampled holds the names
    // that already have a sample, and current is the family being read.
    std::set<std::string> done_families;
    std::set<std::string> sampled;
    std::string current;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl - pos);
        pos = nl + 1;
        if (line.rfind("# ", 0) == 0) {
            std::size_t kw_end = line.find(' ', 2);
            std::string kw = line.substr(2, kw_end - 2);
            if (kw != "HELP" && kw != "TYPE") continue;  // a plain comment
            // For a bare "# TYPE" there is no second space: kw_end is npos, kw_end + 1 wraps to 0,
            // read_name stops at the '#', and the empty name is refused below.
            std::size_t n_end = read_name(line, kw_end + 1, true);
            std::string name = line.substr(kw_end + 1, n_end - kw_end - 1);
            if (name.empty() || n_end >= line.size() || line[n_end] != ' ')
                return fail("bad " + kw, line);
            if (kw == "TYPE") {
                std::string t = line.substr(n_end + 1);
                if (t != "counter" && t != "gauge" && t != "histogram" && t != "summary" &&
                    t != "untyped")
                    return fail("unknown type", line);
                if (out.type.count(name)) return fail("TYPE twice", line);
                if (sampled.count(name)) return fail("TYPE after samples", line);
                out.type[name] = t;
            }
            // HELP and TYPE open a family just as samples do: naming y here closes x, and a later
            // line for x is then refused.
            if (current != name) {
                if (!current.empty()) done_families.insert(current);
                if (done_families.count(name)) return fail("family split", line);
                current = name;
            }
            continue;
        }
        if (line.empty() || line[0] == '#') return fail("empty or bad comment line", line);
        std::size_t n_end = read_name(line, 0, true);
        std::string name = line.substr(0, n_end);
        if (name.empty()) return fail("no metric name", line);
        if (name != current) {
            if (!current.empty()) done_families.insert(current);
            if (done_families.count(name)) return fail("family split", line);
            current = name;
        }
        std::size_t i = n_end;
        std::set<std::string> labels;
        // In x{a="b"} 1 the label name ends at index 3, the value starts at 5 and its closing
        // quote is at 6. After the brace i is 8, the space, so the series is the text before it.
        if (i < line.size() && line[i] == '{') {
            ++i;
            while (i < line.size() && line[i] != '}') {
                std::size_t l_end = read_name(line, i, false);
                if (l_end == i || l_end + 1 >= line.size() || line[l_end] != '=' ||
                    line[l_end + 1] != '"')
                    return fail("bad label", line);
                if (!labels.insert(line.substr(i, l_end - i)).second)
                    return fail("label twice", line);
                i = l_end + 2;
                while (i < line.size() && line[i] != '"') {
                    if (line[i] == '\\') {
                        if (i + 1 >= line.size() ||
                            (line[i + 1] != '\\' && line[i + 1] != '"' && line[i + 1] != 'n'))
                            return fail("bad escape", line);
                        // Steps over the backslash, and the increment below over the escaped
                        // character, so an escaped quote does not end the value.
                        ++i;
                    }
                    ++i;
                }
                if (i >= line.size()) return fail("open label value", line);
                ++i;
                // A comma may also stand right before the closing brace. A line that ends here is
                // left to the open label set check.
                if (i < line.size() && line[i] == ',') ++i;
                else if (i < line.size() && line[i] != '}') return fail("bad label list", line);
            }
            if (i >= line.size()) return fail("open label set", line);
            ++i;
        }
        if (i >= line.size() || line[i] != ' ') return fail("no value", line);
        std::string series = line.substr(0, i);
        std::string value = line.substr(i + 1);
        char* end = nullptr;
        double v = std::strtod(value.c_str(), &end);
        // strtod must use up the whole rest, so a timestamp after the value is refused. Empty text
        // needs its own check, because end then already points at the terminator.
        if (value.empty() || *end != '\0') return fail("bad value", line);
        if (out.series.count(series)) return fail("series twice", line);
        sampled.insert(name);
        out.series[series] = v;
    }
    return out;
}

}  // namespace prom
