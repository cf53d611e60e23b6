// Running a short command to completion from a test (lab set-up, a CLI under test).
#pragma once

#include <string>
#include <vector>

namespace platform::testing {

// argv's exit code (128 + signal; -1 if it did not start); its stdout into *output if given.
int RunCommand(const std::vector<std::string>& argv, std::string* output = nullptr);

// The path of the running executable, so a test can run itself somewhere else.
std::string CurrentExecutable();

}  // namespace platform::testing
