// Network namespaces for the tests that run as root: the ip command, and two namespaces
// joined by a veth pair.
#pragma once

#include <unistd.h>

#include <string>
#include <vector>

#include "e2e_support.h"

namespace e2e {

// ip with `args`: its exit status.
inline int ip(const std::vector<std::string>& args) {
    std::vector<std::string> all{"/usr/bin/env", "ip"};
    all.insert(all.end(), args.begin(), args.end());
    return run(all, {});
}

// Namespaces TAG-a-PID and TAG-b-PID joined by the pair TAGaPID / TAGbPID, one end in
// each, both up; removed again. `ok` once all of it is there.
struct veth_pair {
    std::string ns_a, ns_b, if_a, if_b;
    bool ok = false;

    explicit veth_pair(const std::string& tag) {
        std::string id = std::to_string(getpid());
        ns_a = tag + "-a-" + id;
        ns_b = tag + "-b-" + id;
        if_a = tag + "a" + id;
        if_b = tag + "b" + id;
        ok = ip({"netns", "add", ns_a}) == 0 && ip({"netns", "add", ns_b}) == 0 &&
             ip({"link", "add", if_a, "netns", ns_a, "type", "veth", "peer", "name", if_b, "netns",
                 ns_b}) == 0 &&
             ip({"-n", ns_a, "link", "set", if_a, "up"}) == 0 &&
             ip({"-n", ns_b, "link", "set", if_b, "up"}) == 0;
    }
    ~veth_pair() {
        // Removing a namespace removes its end of the pair, and with it the other.
        ip({"netns", "del", ns_a});
        ip({"netns", "del", ns_b});
    }
    veth_pair(const veth_pair&) = delete;
    veth_pair& operator=(const veth_pair&) = delete;
    // In front of a command to run it in `ns`.
    std::vector<std::string> in(const std::string& ns) const {
        return {"/usr/bin/env", "ip", "netns", "exec", ns};
    }
};

}  // namespace e2e
