// Network namespaces are Linux-only: the Windows executables filter the Lab tests out, and these
// stand-ins only let the files that hold them link.
#include "tests/support/DnsLab.h"
#include "tests/support/NatLab.h"
#include "tests/support/os/netns.h"

namespace platform::testing {

// Ignores the wait and returns -1, the value process.h gives for the case where nothing ran.
int Process::Stop(int) {
    return -1;
}
NamedNetnsEntry::NamedNetnsEntry(const std::string&) {}
NamedNetnsEntry::~NamedNetnsEntry() = default;
// Always false, so callers that need root to build namespaces see it as missing.
bool IsRoot() {
    return false;
}
ScopedNetns::ScopedNetns(const std::string&) {}
ScopedNetns::~ScopedNetns() = default;
bool ScopedNetns::Ip(const std::string&) const {
    return false;
}
// Fails so no caller goes on as if it ran inside a namespace.
bool ScopedNetns::Enter() {
    return false;
}

}  // namespace platform::testing

namespace testsupport {

constexpr const char* kLinuxOnly = "network namespaces are Linux-only";

DnsLab::DnsLab(bool nameServer) : nameServer_(nameServer) {}
DnsLab::~DnsLab() = default;
// Always fails and fills why with kLinuxOnly; why is dereferenced, so it must not be null.
bool DnsLab::Up(std::string* why) {
    *why = kLinuxOnly;
    return false;
}
int DnsLab::RunSelf(const std::string&) const {
    return -1;
}
bool DnsLab::InsideDnsLab() {
    return false;
}

// Only the name is kept; the other arguments are dropped unread.
NatLab::NatLab(std::string name, std::string, std::vector<std::string>) : name_(std::move(name)) {}
NatLab::~NatLab() = default;
bool NatLab::Up() {
    return false;
}
std::string NatLab::Info(const std::string&) const {
    return "";
}
int NatLab::Run(const std::string&, const std::vector<std::string>&, std::string*) const {
    return -1;
}
int NatLab::Nqpm(std::vector<std::string>, std::string*) const {
    return -1;
}
bool NatLab::CanRun() {
    return false;
}
// Still gives a distinct name per tag because it needs no namespace; tag 7 gives "w7".
std::string NatLab::UniqueName(int tag) {
    return "w" + std::to_string(tag);
}

}  // namespace testsupport
