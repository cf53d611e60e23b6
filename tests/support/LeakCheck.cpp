/*
 * Snapshots the process's open descriptors, threads and network namespaces at each test's start
 * and end, failing the test for every entry present only at the end. Closing something the test
 * did not open goes unreported. The end snapshot is retaken every 20 ms, for up to 6 s, while
 * extra threads remain. Descriptors and namespaces are compared from the final snapshot.
 */
#include "tests/support/LeakCheck.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/support/NatLab.h"
#include "tests/support/os/process.h"

namespace testsupport {
namespace {

#ifndef _WIN32  // there the threads are counted with a Toolhelp snapshot
namespace fs = std::filesystem;

// A folder's entries, each with what value makes of its path.
template <typename Value>
std::map<std::string, std::string> Entries(const fs::path& folder, Value value) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    // Errors end the listing quietly, so a missing folder such as /run/netns gives an empty map
    // rather than a throw.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        out[it->path().filename().string()] = value(it->path());
    }
    return out;
}
#endif

template <typename Map>
std::string Extra(const Map& before, const Map& after) {
    std::string text;
    for (const auto& [key, value] : after) {
        if (before.count(key) == 0) {
            text += " " + key + (value.empty() ? "" : " (" + value + ")");
        }
    }
    return text;
}

}  // namespace

#ifndef _WIN32
ProcessResources ProcessResources::Now() {
    ProcessResources r;
    std::error_code ec;
    r.descriptors = Entries("/proc/self/fd",
                            [&](const fs::path& p) { return fs::read_symlink(p, ec).string(); });
    // The listing's own descriptor.
    std::erase_if(r.descriptors, [](const auto& entry) { return entry.second.ends_with("/fd"); });
    r.threads = Entries("/proc/self/task", [](const fs::path& p) {
        std::string name;
        std::getline(std::ifstream(p / "comm"), name);
        return name;
    });
    r.namespaces = Entries("/run/netns", [](const fs::path&) { return std::string(); });
    // Ours hold the pid (ScopedNetns, DnsLab) or NatLab's tag; parallel processes make their own.
    const std::string pid = std::to_string(platform::testing::CurrentProcessId());
    const std::string lab = NatLab::UniqueName(0).substr(1);
    // Keeps only names containing the pid or the lab tag.
    std::erase_if(r.namespaces, [&](const auto& entry) {
        return entry.first.find(pid) == std::string::npos &&
               entry.first.find(lab) == std::string::npos;
    });
    return r;
}
#endif

void LeakCheck::OnTestStart(const ::testing::TestInfo&) {
    before_ = ProcessResources::Now();
}

void LeakCheck::OnTestEnd(const ::testing::TestInfo&) {
    // Stopped threads may still be leaving: resolver helpers; Windows pool workers idle 5 s.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(6);
    ProcessResources after = ProcessResources::Now();
    while (!Extra(before_.threads, after.threads).empty() &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        after = ProcessResources::Now();
    }
    // Compared from the last snapshot taken by the wait above.
    EXPECT_EQ(Extra(before_.descriptors, after.descriptors), "") << "descriptors left open";
    EXPECT_EQ(Extra(before_.threads, after.threads), "") << "threads left running";
    EXPECT_EQ(Extra(before_.namespaces, after.namespaces), "") << "network namespaces left behind";
}

}  // namespace testsupport
