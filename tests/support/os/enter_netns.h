// The calling thread inside a named network namespace for a while; its new sockets stay there.
#pragma once

#include <string>

namespace platform::testing {

class NamedNetnsEntry {
  public:
    explicit NamedNetnsEntry(const std::string& name);
    ~NamedNetnsEntry();  // back to the thread's own namespace
    NamedNetnsEntry(const NamedNetnsEntry&) = delete;
    NamedNetnsEntry& operator=(const NamedNetnsEntry&) = delete;

    bool Entered() const { return original_ >= 0; }

  private:
    int original_ = -1;
};

}  // namespace platform::testing
