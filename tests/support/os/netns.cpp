/*
 * ScopedNetns uses the ip command. The constructor adds a namespace and raises its loopback, Ip
 * passes arguments through ip -n, Enter moves the calling thread in through a NamedNetnsEntry, and
 * the destructor leaves before deleting. Quietly collects a command's stdout and discards it, so
 * ip's output stays out of the test's.
 */
#include "tests/support/os/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "tests/support/os/command.h"

namespace platform::testing {

namespace {
// Atomic so that namespaces made on several threads still get distinct names: the third one with
// prefix lab in pid 4242 is lab-4242-2.
std::atomic<int> g_counter{0};

int Quietly(const std::vector<std::string>& argv) {
    std::string ignored;
    return RunCommand(argv, &ignored);
}
}  // namespace

NamedNetnsEntry::NamedNetnsEntry(const std::string& name) {
    const int original = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (original >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0) {
        original_ = original;
    } else if (original >= 0) {
        close(original);
    }
    if (target >= 0) {
        close(target);
    }
}

NamedNetnsEntry::~NamedNetnsEntry() {
    if (original_ >= 0) {
        if (setns(original_, CLONE_NEWNET) != 0) {
            std::abort();  // a thread stranded in a namespace would mislead every later test
        }
        close(original_);
    }
}

bool IsRoot() {
    return geteuid() == 0;
}

ScopedNetns::ScopedNetns(const std::string& prefix)
    : name_(prefix + "-" + std::to_string(getpid()) + "-" + std::to_string(g_counter++)) {
    // Gateways through other interfaces need the loopback up.
    valid_ = Quietly({"ip", "netns", "add", name_}) == 0 && Ip("link set lo up");
}

ScopedNetns::~ScopedNetns() {
    // The entering thread returns to its own namespace before the namespace is deleted.
    Leave();
    Quietly({"ip", "netns", "delete", name_});  // also a half-made one
}

bool ScopedNetns::Ip(const std::string& arguments) const {
    std::vector<std::string> argv{"ip", "-n", name_};
    std::istringstream words(arguments);
    // Arguments are split on whitespace only, with no quoting, so an argument cannot hold a blank.
    for (std::string word; words >> word;) {
        argv.push_back(word);
    }
    return Quietly(argv) == 0;
}

bool ScopedNetns::Enter() {
    if (!valid_ || entry_) {
        return false;
    }
    entry_ = std::make_unique<NamedNetnsEntry>(name_);
    if (!entry_->Entered()) {
        // A failed entry is dropped so that a later Enter can retry.
        entry_.reset();
    }
    return entry_ != nullptr;
}

}  // namespace platform::testing
