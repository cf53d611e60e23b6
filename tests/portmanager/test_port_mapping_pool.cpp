// Pools of placeholder-held ports on loopback: filling, handing out and taking back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <tuple>

#include "tests/portmanager/port_mapping_test_support.h"

namespace portmanager {
namespace {

using namespace testing;
using Offsets = std::vector<int32_t>;

constexpr const char* kPublic = "198.51.100.7";
constexpr int32_t kWindow = 128;

class PortMappingPoolTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto base = FindFreeWindow(kWindow);
        ASSERT_TRUE(base.has_value());
        m_base = *base;
    }

    static bool IsHeld(int32_t p) { return !LoopbackSocket(static_cast<uint16_t>(p)).IsBound(); }

    int32_t m_base = 0;
};

TEST_F(PortMappingPoolTest, ScanTakesTheParityInAscendingOrderUntilTheCountWithinTheRange) {
    struct Case {
        bool even;
        uint32_t count;
        int32_t minPort, maxPort;
        bool result;
        Offsets offsets;
    };
    const int32_t b = m_base;
    const Case cases[] = {
        // the count is tested after adding, so 0 and 1 both give one mapping
        {true, 0, b, b + 10, true, {0}},
        {true, 1, b, b + 10, true, {0}},
        {true, 3, b, b + 10, true, {0, 2, 4}},
        {true, 2, b + 1, b + 10, true, {2, 4}},
        {false, 2, b + 1, b + 10, true, {1, 3}},
        // the range runs out: what was found stays
        {true, 6, b, b + 10, false, {0, 2, 4, 6, 8}},
        {false, UINT32_MAX, b, b + 10, false, {1, 3, 5, 7, 9}},
        // nothing bindable, for the random phase too
        {true, 1, b, b, false, {}},
        {true, 1, b + 10, b, false, {}},     // inverted
        {true, 1, 65536, 70000, false, {}},  // must not wrap
        {true, 1, INT32_MAX - 2, INT32_MAX, false, {}},
        {true, 1, INT32_MIN, INT32_MIN + 100, false, {}},
        {true, 1, INT32_MIN, 0, false, {}},  // the width does not fit in 32 bits
    };
    for (const Case& c : cases) {
        for (const bool randomize : {false, c.offsets.empty()}) {
            SCOPED_TRACE(::testing::Message() << c.even << " " << c.count << " " << c.minPort
                                              << ".." << c.maxPort << " " << randomize);
            ScopedPool pool;
            EXPECT_EQ(
                pool.Fill(c.even, c.count, c.minPort, c.maxPort, kLoopback, kPublic, randomize),
                c.result);
            EXPECT_EQ(FreeOffsets(pool, m_base), c.offsets);
        }
    }
}

TEST_F(PortMappingPoolTest, RandomFillStaysInRangeAndWithin32767AboveMinPortWithoutDuplicates) {
    // Up to INT32_MAX: with the full 31-bit rand() the scan would take the lowest ports.
    for (const auto& [seed, even, maxOffset] :
         {std::tuple{1u, true, kWindow}, {777u, false, kWindow}, {4242u, true, INT32_MAX}}) {
        SCOPED_TRACE(::testing::Message() << "seed " << seed);
        std::srand(seed);
        ScopedPool pool;
        const int32_t maxPort = maxOffset == INT32_MAX ? INT32_MAX : m_base + maxOffset;
        ASSERT_TRUE(pool.Fill(even, 8, m_base, maxPort, kLoopback, kPublic, true));
        const Offsets offsets = FreeOffsets(pool, m_base);
        const std::set<int32_t> sorted(offsets.begin(), offsets.end());
        ASSERT_EQ(std::pair(offsets.size(), sorted.size()),
                  std::pair(size_t{8}, size_t{8}));  // no duplicates
        // Above 16: the random phase ran, an ascending scan would have found the lowest ports.
        EXPECT_TRUE(*sorted.begin() >= 0 && *sorted.rbegin() < std::min(maxOffset, 32768) &&
                    *sorted.rbegin() > 16);
        EXPECT_TRUE(std::all_of(offsets.begin(), offsets.end(),
                                [&](int32_t o) { return (o % 2 == 0) == even; }));
    }
}

TEST_F(PortMappingPoolTest, FillsSkipTakenPortsAndCloseThePreviousFreeList) {
    const LoopbackSocket plain(static_cast<uint16_t>(m_base));
    const LoopbackSocket reusing(static_cast<uint16_t>(m_base + 4), true);
    ASSERT_TRUE(plain.IsBound() && reusing.IsBound());
    const int before = platform::CountOpenDescriptors();
    ScopedPool pool;
    // The same ports twice: only possible when their placeholders were closed first.
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(pool.Fill(true, 3, m_base, m_base + 20, kLoopback, kPublic, false));
        EXPECT_EQ(std::pair(FreeOffsets(pool, m_base), platform::CountOpenDescriptors()),
                  std::pair(Offsets{2, 6, 8}, before + 3));
    }
    pool.CloseFree();
    EXPECT_EQ(std::tuple(pool.Free().size(), platform::CountOpenDescriptors(), IsHeld(m_base + 2)),
              std::tuple(0u, before, false));
}

TEST_F(PortMappingPoolTest, HandsOutTheFrontAndTakesBackToTheFront) {
    LogCapture log;
    ScopedPool pool;
    MappedServiceEndpoint first({"untouched", 1}, {"untouched", 2});
    EXPECT_FALSE(pool.GetMapping(first));  // empty: nothing handed out, nothing logged
    EXPECT_EQ(first.ToString(),
              MappedServiceEndpoint({"untouched", 1}, {"untouched", 2}).ToString());
    ASSERT_TRUE(pool.Fill(true, 3, m_base, m_base + 20, kLoopback, kPublic, false));
    const int before = platform::CountOpenDescriptors();
    MappedServiceEndpoint second;
    ASSERT_TRUE(pool.GetMapping(first));
    ASSERT_TRUE(pool.GetMapping(second));
    EXPECT_EQ(first.ToString(),
              MappedServiceEndpoint({kLoopback, m_base}, {kPublic, m_base}).ToString());
    // The client's to bind now.
    EXPECT_EQ(std::tuple(first.m_socket, platform::CountOpenDescriptors(), pool.IsInUse(m_base),
                         pool.IsInUse(m_base + 4), FreeOffsets(pool, m_base)),
              std::tuple(platform::kInvalidSocket, before - 2, true, false, Offsets{4}));

    // Rebuilt from the four values, as the port manager gives it back.
    MappedServiceEndpoint released(first.m_private, {kPublic, 0});
    const std::string releasedText = released.ToString();
    pool.ReleaseMapping(released);
    EXPECT_NE(released.m_socket, platform::kInvalidSocket);
    EXPECT_EQ(std::tuple(released.m_public.m_port, IsHeld(m_base), pool.IsInUse(m_base),
                         pool.IsInUse(m_base + 2)),
              std::tuple(m_base, true, false, true));
    {
        // Still bound by the client: taken back without a placeholder.
        const LoopbackSocket client(static_cast<uint16_t>(m_base + 2));
        ASSERT_TRUE(client.IsBound());
        pool.ReleaseMapping(second);
    }
    EXPECT_EQ(std::pair(second.m_socket, pool.IsInUse(m_base + 2)),
              std::pair(platform::kInvalidSocket, false));
    // Never handed out: a failed assertion, then taken back all the same.
    MappedServiceEndpoint stranger({kLoopback, m_base + 30}, {kPublic, m_base + 30});
    pool.ReleaseMapping(stranger);
    EXPECT_NE(stranger.m_socket, platform::kInvalidSocket);
    EXPECT_EQ(FreeOffsets(pool, m_base), (Offsets{30, 2, 0, 4}));
    EXPECT_EQ(std::tuple(pool.Free()[0].m_socket, pool.Free()[1].m_socket, pool.Free()[2].m_socket),
              std::tuple(stranger.m_socket, platform::kInvalidSocket, released.m_socket));

    DumpPortMappings("VideoRTCP", pool);  // the free list, front to back
    std::string dump = "INFO DumpPortMappings: type=VideoRTCP\n";
    for (const MappedServiceEndpoint& mapping : pool.Free()) {
        dump += mapping.ToString() + "\n";
    }
    const std::string media =
        "INFO PortMappingPool::ReleaseMapping: MappedServiceEndpoint is Media - ";
    EXPECT_EQ(Texts(log),
              (std::vector<std::string>{
                  "INFO PortMappingPool::GetMapping: " + first.ToString(),
                  "INFO PortMappingPool::GetMapping: " + second.ToString(), media + releasedText,
                  media + second.ToString(), media + stranger.ToString(),
                  "ERROR PortMappingPool::ReleaseMapping: Failed Assertion - found", dump + "\n"}));
}

}  // namespace
}  // namespace portmanager
