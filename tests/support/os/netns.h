// Network namespaces a test makes, configures with `ip -n`, enters, and deletes however it ends.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/support/os/enter_netns.h"

namespace platform::testing {

bool IsRoot();

class ScopedNetns {
  public:
    // Creates prefix-<pid>-<n> with its loopback up.
    explicit ScopedNetns(const std::string& prefix);
    ~ScopedNetns();  // leaves (on the entering thread) and deletes it
    ScopedNetns(const ScopedNetns&) = delete;
    ScopedNetns& operator=(const ScopedNetns&) = delete;

    bool IsValid() const { return valid_; }
    // `ip -n NAME` with the blank-separated arguments; true when it succeeded.
    bool Ip(const std::string& arguments) const;
    // The calling thread and the threads it starts from now on live in the namespace.
    bool Enter();
    void Leave() { entry_.reset(); }

  private:
    std::string name_;
    bool valid_ = false;
    std::unique_ptr<NamedNetnsEntry> entry_;
};

}  // namespace platform::testing
