#include "tests/support/DnsLab.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/kernel.h"
#include "tests/support/os/command.h"
#include "tests/support/os/netns.h"

namespace testsupport {

// Set by RunSelf in the child's environment; InsideDnsLab tests only that it is present, not its
// value.
constexpr const char* kInsideVariable = "NQPM_INSIDE_DNS_LAB";

DnsLab::DnsLab(bool nameServer)
    : name_("nqdns" + std::to_string(platform::testing::CurrentProcessId())),
      nameServer_(nameServer) {}

DnsLab::~DnsLab() {
    // Stopped first, as dnsmasq runs inside the namespace that is deleted next.
    dnsmasq_.Stop();
    std::error_code ignored;
    // created_ is set only after "ip netns add" succeeded, so a failed Up never deletes a
    // namespace of the same name that it did not make.
    if (created_) {
        platform::testing::RunCommand({"ip", "netns", "delete", name_});
        std::filesystem::remove_all("/etc/netns/" + name_, ignored);
    }
    std::filesystem::remove("/tmp/" + name_ + "-dnsmasq.log", ignored);
}

bool DnsLab::InsideDnsLab() {
    return std::getenv(kInsideVariable) != nullptr;
}

bool DnsLab::Up(std::string* why) {
    if (!platform::testing::IsRoot() ||
        (nameServer_ && platform::testing::FindExecutable("dnsmasq").empty())) {
        *why = "needs root and dnsmasq";
        return false;
    }
    if (platform::testing::RunCommand({"ip", "netns", "add", name_}) != 0) {
        *why = "cannot create a network namespace";
        return false;
    }
    created_ = true;
    platform::testing::RunCommand({"ip", "-n", name_, "link", "set", "lo", "up"});
    // Seen as /etc/resolv.conf inside; one short try, as an abandoned look-up lives on until then.
    std::filesystem::create_directories("/etc/netns/" + name_);
    std::ofstream("/etc/netns/" + name_ + "/resolv.conf")
        << "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n";
    if (!nameServer_) {
        return true;
    }
    if (!dnsmasq_.Start(
            {"ip", "netns", "exec", name_, "dnsmasq", "--keep-in-foreground", "--no-resolv",
             "--no-hosts", "--bind-interfaces", "--listen-address=127.0.0.1", "--local=/lab.test/",
             "--pid-file=", "--user=root", "--host-record=stun.lab.test,127.0.0.1",
             "--host-record=a.root-servers.net,127.0.0.53"},
            "/tmp/" + name_ + "-dnsmasq.log")) {
        *why = "dnsmasq did not start";
        return false;
    }
    for (int attempt = 0; attempt < 50; ++attempt) {
        std::string listening;
        platform::testing::RunCommand(
            {"ip", "netns", "exec", name_, "ss", "-Hlun", "sport", "=", ":53"}, &listening);
        if (listening.find("127.0.0.1:53") != std::string::npos) {
            return true;
        }
        platform::Sleep(100);
    }
    *why = "dnsmasq does not answer";
    return false;
}

// Returns the child's exit status, which is 0 when the filtered test passed.
int DnsLab::RunSelf(const std::string& testName) const {
    return platform::testing::RunCommand(
        {"ip", "netns", "exec", name_, "env", std::string(kInsideVariable) + "=1",
         platform::testing::CurrentExecutable(), "--gtest_filter=" + testName});
}

}  // namespace testsupport
