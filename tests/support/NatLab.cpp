/*
 * Drives the lab script for one test. The constructor assembles the up command line. Up runs it
 * and then info, keeping the KEY=VALUE lines in info_. The destructor runs down once Up has been
 * tried. Run and RunInClient put ip netns exec in front of a command, and Nqpm puts the built CLI
 * in front of its arguments.
 */
#include "tests/support/NatLab.h"

#include <sstream>

#include "tests/support/os/command.h"
#include "tests/support/os/netns.h"
#include "tests/support/os/process.h"

namespace testsupport {

const std::string kScript = std::string(NQPM_SOURCE_DIR) + "/tools/lab/natlab.sh";

bool NatLab::CanRun() {
    return platform::testing::IsRoot() && !platform::testing::FindExecutable("nft").empty() &&
           !platform::testing::FindExecutable("stund").empty();
}

// Example: tag 3 and pid 1000 give 3, then 1000 % 36 = 28 (s), then 27 (r), so the name is 3sr;
// the pid's digits come least significant first.
std::string NatLab::UniqueName(int tag) {
    // One character for the tag, up to five for the pid in base 36 (pids stay below 36^5).
    const char* digits = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string name(1, digits[tag % 36]);
    for (int pid = platform::testing::CurrentProcessId(); pid > 0; pid /= 36) {
        name += digits[pid % 36];
    }
    return name.substr(0, 6);
}

NatLab::NatLab(std::string name, std::string behaviour, std::vector<std::string> options)
    : name_(name), up_{kScript, "up", std::move(name), std::move(behaviour)} {
    up_.insert(up_.end(), options.begin(), options.end());
}

NatLab::~NatLab() {
    if (built_) {
        platform::testing::RunCommand({kScript, "down", name_});
    }
}

bool NatLab::Up() {
    built_ = true;  // a half-built lab is removed too
    std::string text;
    if (platform::testing::RunCommand(up_) != 0 ||
        platform::testing::RunCommand({kScript, "info", name_}, &text) != 0) {
        return false;
    }
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const auto eq = line.find('=');
        if (eq != std::string::npos) {
            // A line without = is skipped, the value starts after the first =, and a repeated key
            // keeps its last value.
            info_[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    return !Info("CLIENT_NS").empty();
}

std::string NatLab::Info(const std::string& key) const {
    auto it = info_.find(key);
    return it == info_.end() ? std::string() : it->second;
}

int NatLab::Run(const std::string& ns, const std::vector<std::string>& argv,
                std::string* output) const {
    std::vector<std::string> full = {"ip", "netns", "exec", ns};
    full.insert(full.end(), argv.begin(), argv.end());
    return platform::testing::RunCommand(full, output);
}

int NatLab::Nqpm(std::vector<std::string> args, std::string* output) const {
    args.insert(args.begin(), std::string(NQPM_BINARY_DIR) + "/bin/nqpm");
    args.push_back("--json");
    return RunInClient(args, output);
}

}  // namespace testsupport
