/*
 * Runs a CUPS scheduler inside a network namespace for the lifetime of one object. The constructor
 * writes both configuration files and then spawns cupsd in the foreground; tool() runs commands
 * through the same namespace wrapper, so they reach the same loopback address. The destructor
 * stops the scheduler and waits for it before home_ is destroyed.
 */
#include "private_cupsd.h"

#include <signal.h>
#include <sys/stat.h>

namespace e2e {

cupsd::cupsd(const std::string& ns, const cupsd_config& c)
    : c_(c), wrap_{"/usr/bin/env", "ip", "netns", "exec", ns}, home_("cupsd-" + c.tag),
      dir_(home_.path()) {
    write_config();
    spawn_options o;
    o.err = dir_ / "cupsd.stderr";
    o.wrap = wrap_;
    cupsd_ = process({"/usr/sbin/cupsd", "-f", "-c", (dir_ / "cupsd.conf").string(), "-s",
                      (dir_ / "cups-files.conf").string()},
                     o);
}

cupsd::~cupsd() {
    if (cupsd_.started()) {
        cupsd_.signal(SIGTERM);
        cupsd_.wait();
    }
}

// Calls share tool.out and tool.err, so each one replaces what tool_err() returns and two must not
// overlap.
int cupsd::tool(const std::vector<std::string>& args, std::string* out) {
    spawn_options o;
    o.wrap = wrap_;
    o.out = dir_ / "tool.out";
    o.err = dir_ / "tool.err";
    fs::remove(o.out);  // the child appends
    fs::remove(o.err);
    int st = run(args, o, 20s);
    if (out) *out = read_file(o.out);
    return st;
}

void cupsd::write_config() {
    chmod(dir_.c_str(), 0755);  // a backend, as lp, reads the spooled job
    for (const char* d : {"spool", "tmp", "state", "cache", "log", "ppd", "ssl"})
        fs::create_directories(dir_ / d);
    const std::string d = dir_.string();
    // Stays empty without a backend; cups-files.conf then has no ServerBin line and cupsd keeps
    // its built-in directory.
    std::string server_bin;
    if (!c_.backend.empty()) {
        // A ServerBin of its own whose only backend is this one; CUPS runs a backend that
        // is root's and that others may execute as lp.
        fs::create_directories(dir_ / "bin/backend");
        // Links keep the system's filters and helpers in reach, while bin/backend is a real
        // directory holding a single program.
        for (const char* sub : {"daemon", "filter", "cgi-bin", "notifier", "monitor"})
            fs::create_directory_symlink(fs::path("/usr/lib/cups") / sub, dir_ / "bin" / sub);
        fs::copy_file(c_.backend, dir_ / "bin/backend/tarvelin");
        chmod((dir_ / "bin/backend/tarvelin").c_str(), 0755);
        server_bin = "ServerBin " + d + "/bin\n";
    }
    write_file(
        dir_ / "cupsd.conf",
        "Listen " + c_.listen + (admin() == c_.listen ? "" : "\nListen " + admin()) +
            "\nServerAlias *\nBrowsing No\nBrowseLocalProtocols none\nDefaultShared No\n"
            "WebInterface No\nLogLevel " + c_.log_level + "\nMaxLogSize 0\n" +
            "<Location />\n  Order allow,deny\n  Allow all\n" +
            (c_.tls ? "  Encryption Required\n" : "") + "</Location>\n"
            "<Policy default>\n  <Limit All>\n    Order deny,allow\n  </Limit>\n</Policy>\n");
    std::string env;
    for (const std::string& e : c_.env) env += "SetEnv " + e + "\n";
    write_file(dir_ / "cups-files.conf",
               "ServerRoot " + d + "\n" + server_bin + "RequestRoot " + d + "/spool\nTempDir " + d +
                   "/tmp\nStateDir " + d + "/state\nCacheDir " + d + "/cache\nErrorLog " + d +
                   "/log/error_log\nAccessLog " + d + "/log/access_log\nPageLog " + d +
                   "/log/page_log\nPrintcap " + d + "/printcap\nServerKeychain " + d +
                   "/ssl\nCreateSelfSignedCerts yes\nFileDevice No\n" + env);
}

}  // namespace e2e
