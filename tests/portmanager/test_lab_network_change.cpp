// A route change made with `ip` in a namespace of the test reaches the client: the port manager
// is subscribed to the system's monitor. What it does then is checked without a namespace.
#include <gtest/gtest.h>

#include "platform/message.h"
#include "tests/support/PortManagerDoubles.h"
#include "tests/support/os/netns.h"

namespace {

TEST(LabPortManagerNetworkChange, RouteChangeReachesTheClient) {
    if (!platform::testing::IsRoot()) {
        GTEST_SKIP() << "network namespaces need root";
    }
    platform::testing::ScopedNetns ns("pmnet");
    ASSERT_TRUE(ns.IsValid());
    for (const char* command :
         {"link add eth0 type veth peer name peer0", "link set eth0 up", "link set peer0 up",
          "addr add 10.50.0.2/24 dev eth0", "route add default via 10.50.0.1 dev eth0"}) {
        ASSERT_TRUE(ns.Ip(command)) << command;
    }
    ASSERT_TRUE(ns.Enter());  // the port manager and its monitor thread live in the namespace
    {
        testsupport::RecordingSink sink;  // outlives the port manager
        testsupport::PortManagerWithFakeStun h;
        h.Connect(sink);
        ASSERT_EQ(h.Initialize(false, false), S_OK);
        ASSERT_EQ(sink.received.size(), 1u);
        ASSERT_TRUE(ns.Ip("route add 10.60.0.0/24 via 10.50.0.1 dev eth0"));
        ASSERT_TRUE(platform::RunMessageLoopUntil([&] { return sink.received.size() >= 2; }, 5000));
        EXPECT_EQ(sink.received[1].type, PME_NETWORK_CHANGE);
    }
    ns.Leave();
}

}  // namespace
