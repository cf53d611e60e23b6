#include "tests/support/os/netns.h"

#include <unistd.h>

#include <atomic>
#include <sstream>
#include <vector>

#include "tests/support/os/command.h"

namespace platform::testing {

namespace {
std::atomic<int> g_counter{0};

int Quietly(const std::vector<std::string>& argv) {
    std::string ignored;
    return RunCommand(argv, &ignored);
}
}  // namespace

bool IsRoot() {
    return geteuid() == 0;
}

ScopedNetns::ScopedNetns(const std::string& prefix)
    : name_(prefix + "-" + std::to_string(getpid()) + "-" + std::to_string(g_counter++)) {
    // Gateways through other interfaces need the loopback up.
    valid_ = Quietly({"ip", "netns", "add", name_}) == 0 && Ip("link set lo up");
}

ScopedNetns::~ScopedNetns() {
    Leave();
    Quietly({"ip", "netns", "delete", name_});  // also a half-made one
}

bool ScopedNetns::Ip(const std::string& arguments) const {
    std::vector<std::string> argv{"ip", "-n", name_};
    std::istringstream words(arguments);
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
        entry_.reset();
    }
    return entry_ != nullptr;
}

}  // namespace platform::testing
