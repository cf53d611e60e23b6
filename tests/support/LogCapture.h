// The logger's lines at every level, parsed for a test; its settings come back at the end.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Logger.h"
#include "platform/kernel.h"

namespace testsupport {

struct LogLine {
    std::string level;              // "ERROR", "INFO", "DEBUG", "TRACE" (padding removed)
    std::string function, message;  // the tag logged under; the text without its newline
};

class LogCapture {
  public:
    LogCapture() {
        platform::SetDebugOutputSink([this](std::string_view line) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_lines.emplace_back(line);
        });
        foundation::Logger().Initialize(std::nullopt, std::nullopt, std::nullopt,
                                        foundation::kLogTrace, true);
        Clear();  // the logger's own "Completed" line
    }
    ~LogCapture() {
        platform::SetDebugOutputSink(nullptr);
        foundation::Logger().Initialize(m_folder, m_prefix, m_extension, m_level, m_enabled);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    void Clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.clear();
    }

    // "hh:mm:ss.mmm, thread, module, LEVEL, function message\n"
    std::vector<LogLine> Lines() {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<LogLine> parsed;
        for (const std::string& raw : m_lines) {
            char level[8] = {};
            int at = 0;  // where the function starts, past the padded level's comma
            std::sscanf(raw.c_str(), "%*[^,], %*[^,], %*[^,], %7[A-Z] , %n", level, &at);
            const size_t space = at > 0 ? raw.find(' ', at) : std::string::npos;
            if (space == std::string::npos || raw.back() != '\n') {
                ADD_FAILURE() << "unexpected log line: " << raw;
                continue;
            }
            parsed.push_back(
                {level, raw.substr(at, space - at), raw.substr(space + 1, raw.size() - space - 2)});
        }
        return parsed;
    }
    std::vector<LogLine> LinesOf(const std::string& function) {
        std::vector<LogLine> result = Lines();
        std::erase_if(result, [&](const LogLine& l) { return l.function != function; });
        return result;
    }

  private:
    std::optional<std::string> m_folder = foundation::Logger().Folder();
    std::optional<std::string> m_prefix = foundation::Logger().Prefix();
    std::optional<std::string> m_extension = foundation::Logger().Extension();
    int m_level = foundation::Logger().Level();
    bool m_enabled = foundation::Logger().Enabled();
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

}  // namespace testsupport
