// What a test leaves behind: descriptors, threads, its network namespaces; main checks each test.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace testsupport {

struct ProcessResources {
    std::map<std::string, std::string> descriptors;  // number -> what it refers to
    std::map<std::string, std::string> threads;      // thread id -> name
    std::map<std::string, std::string> namespaces;   // this process's network namespaces

    static ProcessResources Now();
};

// Fails a test that ends with more of them than it began with, naming each; threads get a grace.
class LeakCheck : public ::testing::EmptyTestEventListener {
  public:
    void OnTestStart(const ::testing::TestInfo&) override;
    void OnTestEnd(const ::testing::TestInfo&) override;

  private:
    ProcessResources before_;
};

}  // namespace testsupport
