// A CUPS scheduler of the test's own inside a network namespace: its configuration,
// spool and logs in a directory of its own (Browsing off), reachable by its backends,
// which run as user lp.
#pragma once

#include <string>
#include <vector>

#include "e2e_support.h"

namespace e2e {

struct cupsd_config {
    std::string listen;                // ADDRESS:PORT; also 127.0.0.1 at that port
    std::string tag;                   // its directory's name starts with this
    bool tls = false;                  // every request encrypted
    std::string log_level = "info";
    fs::path backend{};                // non-empty: the only backend, named tarvelin
    std::vector<std::string> env{};    // "NAME VALUE" for its backends
};

class cupsd {
  public:
    // Started at once; ready is for the caller to wait for (a tool that answers).
    cupsd(const std::string& ns, const cupsd_config& c);
    ~cupsd();
    cupsd(const cupsd&) = delete;
    cupsd& operator=(const cupsd&) = delete;

    const std::string& listen() const { return c_.listen; }
    int port() const { return std::stoi(c_.listen.substr(c_.listen.rfind(':') + 1)); }
    // Where the test sets it up: the scheduler wants a loopback address for that.
    std::string admin() const { return "127.0.0.1:" + std::to_string(port()); }
    const fs::path& dir() const { return dir_; }
    // A CUPS command inside the namespace: its exit status, its output in `out`.
    int tool(const std::vector<std::string>& args, std::string* out = nullptr);
    std::string error_log() const { return read_file(dir_ / "log" / "error_log"); }
    // What the last tool said on stderr.
    std::string tool_err() const { return read_file(dir_ / "tool.err"); }

  private:
    void write_config();

    cupsd_config c_;
    std::vector<std::string> wrap_;
    // Not in a world's directory, which the driver wants private.
    temp_dir home_;
    fs::path dir_;
    process cupsd_;
};

}  // namespace e2e
