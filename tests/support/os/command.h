// Running a short command to completion from a test (lab set-up, a CLI under test).
#pragma once

#include <string>
#include <vector>

namespace platform::testing {

// Runs argv (argv[0] as FindExecutable finds it) and returns its exit code: 128 + signal when a
// signal ended it, -1 when it could not start. Its stdout goes to *output when given.
int RunCommand(const std::vector<std::string>& argv, std::string* output = nullptr);

// The path of the running executable, so a test can run itself somewhere else.
std::string CurrentExecutable();

}  // namespace platform::testing
