// The start-up's MTU check: only an interface that cannot carry the protocol's longest
// frame (1500 bytes after the Ethernet header) is warned about.
#include "pktdrv/mtu_check.h"

#include <gtest/gtest.h>

namespace {

TEST(MtuCheck, WarnsBelowTheLongestFrameOnly) {
    struct {
        int mtu;
        bool warns;
    } const cases[] = {{576, true}, {1450, true}, {1499, true}, {1500, false}, {9000, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mtu);
        std::string w = mtu_warning("vx7", c.mtu);
        EXPECT_EQ(!w.empty(), c.warns) << w;
        if (c.warns) {
            EXPECT_EQ(w.rfind("interface vx7 has MTU " + std::to_string(c.mtu) + ": ", 0), 0u) << w;
            EXPECT_NE(w.find("ip link set vx7 mtu 1500"), std::string::npos) << w;
            EXPECT_EQ(w.find('\n'), std::string::npos) << "one line";
        }
    }
}

}  // namespace
