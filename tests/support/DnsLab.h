// A namespace whose dnsmasq (127.0.0.1) knows stun.lab.test and a.root-servers.net, not the rest
// of lab.test; a test reruns its executable inside (RunSelf), where InsideDnsLab() is true.
#pragma once

#include <string>

#include "tests/support/os/process.h"

namespace testsupport {

class DnsLab {
  public:
    static constexpr const char* kKnownName = "stun.lab.test";  // resolves to 127.0.0.1
    static constexpr const char* kUnknownName = "no-such-host.lab.test";

    // Without a name server, 127.0.0.1 is still named one: a test may play it or leave it silent.
    explicit DnsLab(bool nameServer = true);
    ~DnsLab();
    DnsLab(const DnsLab&) = delete;
    DnsLab& operator=(const DnsLab&) = delete;

    bool Up(std::string* why);  // false: *why is the skip reason
    int RunSelf(const std::string& testName) const;
    static bool InsideDnsLab();

  private:
    std::string name_;
    bool nameServer_;
    platform::testing::Process dnsmasq_;
    bool created_ = false;
};

}  // namespace testsupport

// The first line of a test that runs inside a DnsLab (further arguments: its constructor's).
#define NQPM_RUN_INSIDE_DNS_LAB(testName, ...)    \
    if (!testsupport::DnsLab::InsideDnsLab()) {   \
        testsupport::DnsLab dnsLab_{__VA_ARGS__}; \
        std::string whyNot_;                      \
        if (!dnsLab_.Up(&whyNot_)) {              \
            GTEST_SKIP() << whyNot_;              \
        }                                         \
        EXPECT_EQ(dnsLab_.RunSelf(testName), 0);  \
        return;                                   \
    }
