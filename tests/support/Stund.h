// Debian's stund as a test peer on 127.X.Y.1 and .2 (X.Y from the pid), ports 3478 and 3479.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "tests/support/os/process.h"

namespace testsupport {

class Stund {
  public:
    static constexpr uint16_t kPrimaryPort = 3478;
    static constexpr uint16_t kAlternatePort = 3479;
    static bool IsInstalled();
    // How many of the four sockets of a stund on primary and primary + 1 are bound.
    static int Listening(uint32_t primary) {
        int count = 0;
        for (uint32_t socket = 0; socket < 4; ++socket) {
            count += platform::testing::IsUdpListening(primary + socket / 2,
                                                       socket % 2 ? kAlternatePort : kPrimaryPort);
        }
        return count;
    }
    // Starts stund and waits until its four sockets are bound; on false, error says why.
    bool Start(std::string* error);
    uint32_t PrimaryAddress() const { return primary_; }  // host order
    uint32_t AlternateAddress() const { return primary_ + 1; }

  private:
    platform::testing::Process process_;
    uint32_t primary_ = 0;
};

// Gives each test a running stund; skips the test when stund is not installed.
class StundTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!Stund::IsInstalled()) {
            GTEST_SKIP() << "stund (Debian stun-server) is not installed";
        }
        std::string error;
        ASSERT_TRUE(stund_.Start(&error)) << error;
    }
    Stund stund_;
};

}  // namespace testsupport
