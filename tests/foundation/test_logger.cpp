/*
 * Checks the shared Logger reached through Logger(): the exact line it writes to the debugger
 * output, which levels pass, the enable switch, empty and over-long messages, and how its dated
 * file is named, opened and moved to another folder. Each test starts from a logger reset to
 * disabled and a fresh temporary folder named after the thread id. Init points the logger at a
 * folder with prefix "p" and extension ".log" and clears the captured lines. The fixture closes
 * the logger and deletes the folder at the end.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/Logger.h"
#include "platform/fs.h"
#include "platform/kernel.h"
#include "tests/support/LogCapture.h"

namespace {

namespace fs = std::filesystem;
using foundation::Logger;

// A capture of the debugger output, and a folder of the test's own for the log files.
class LoggerTest : public ::testing::Test {
  protected:
    LoggerTest() {
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        // Level 0, disabled and no folder, so nothing from an earlier test carries over.
        Logger().Initialize(std::nullopt, std::nullopt, std::nullopt, 0, false);
    }
    ~LoggerTest() override {
        Logger().Close();
        fs::remove_all(dir_);
    }
    void Init(const fs::path& folder, int level = 4) {
        Logger().Initialize(folder.string(), std::string("p"), std::string(".log"), level, true);
        log_.Clear();
    }
    // The last word of each line in today's file of the folder.
    static std::string Read(const fs::path& folder) {
        const auto t = platform::GetLocalTime();
        char name[32];
        // The name is the prefix, then the local date as a four-digit year and two-digit month and
        // day, then the extension: the file the logger opens for today.
        std::snprintf(name, sizeof name, "p-%04d-%02d-%02d.log", t.year, t.month, t.day);
        std::ifstream in(folder / name);
        std::string words;
        for (std::string line; std::getline(in, line);) {
            // rfind finds the last blank; with none, npos plus one wraps to 0 and the whole line
            // is kept.
            words += " " + line.substr(line.rfind(' ') + 1);
        }
        return words;
    }
    std::vector<std::string> Raw() {
        std::vector<std::string> raw;
        for (const auto& l : log_.Lines()) {
            raw.push_back(l.level + " " + l.function + " " + l.message);
        }
        return raw;
    }
    testsupport::LogCapture log_;
    const fs::path dir_ = fs::temp_directory_path() /
                          ("nqpm-logger-" + std::to_string(platform::GetCurrentThreadId()));
};

TEST_F(LoggerTest, LineHasTheFixedFormat) {
    std::string line;
    platform::SetDebugOutputSink([&](std::string_view l) { line = l; });
    Logger().Initialize(std::nullopt, std::nullopt, std::nullopt, 4, true);
    NQ_TRACE_ENTERED("CAdvancedPortManager::InitializeEx2");
    platform::SetDebugOutputSink(nullptr);
    // The first twelve characters are the time; their digits become 'd' so the line compares
    // whatever the clock says.
    for (size_t i = 0; i < line.size() && i < 12; ++i) {  // the time: hh:mm:ss.mmm
        line[i] = std::isdigit(static_cast<unsigned char>(line[i])) ? 'd' : line[i];
    }
    const std::string id = std::to_string(platform::GetCurrentThreadId());  // six digits or more
    // The thread id is padded with zeros to six digits, so 1234 shows as 001234; longer ids stay
    // whole.
    EXPECT_EQ(line, "dd:dd:dd.ddd, " + std::string(id.size() < 6 ? 6 - id.size() : 0, '0') + id +
                        ", NqPrtMan, TRACE, CAdvancedPortManager::InitializeEx2 Entered...\n");
}

TEST_F(LoggerTest, LevelsDisabledEmptyAndLongMessages) {
    Logger().Log("F", 0, "hidden while disabled");
    // While disabled, even level 0 is dropped.
    EXPECT_TRUE(log_.Lines().empty());
    Init({}, 2);
    // At level 2 only levels 0 to 2 pass: ERROR, WARN and INFO.
    for (int level = 0; level <= 6; ++level) {
        Logger().Log("F", level, "level %d", level);
    }
    Logger().Log("F", 0, "%s", "");  // no line
    // A level stored unclamped lets every level through, with "UNKN" past TRACE.
    Logger().SetLevel(7);
    for (int level = 3; level <= 5; ++level) {
        Logger().Log("F", level, "x");
    }
    Logger().SetEnabled(false);
    Logger().Log("F", 0, "x");
    EXPECT_EQ(Raw(),
              (std::vector<std::string>{"ERROR F level 0", "WARN F level 1", "INFO F level 2",
                                        "DEBUG F x", "TRACE F x", "UNKN F x"}));
    Init({});
    // A 5000-character message is cut to 4096 characters.
    Logger().Log("F", 0, "%s", std::string(5000, 'x').c_str());
    EXPECT_EQ(Raw(), std::vector<std::string>{"ERROR F " + std::string(4096, 'x')});
    EXPECT_EQ(Logger().CurrentFileName(), "") << "no folder, no file";
}

TEST_F(LoggerTest, FileIsDatedOpenedLazilyRetriedAndMovesOnlyAfterClose) {
    const fs::path a = dir_ / "a";
    const fs::path b = dir_ / "b";
    Init(a);
    // The folder doesn't exist yet, so this line is lost and the file is tried again on the next
    // call.
    Logger().Log("F", 0, "lost");  // the folder does not exist yet
    fs::create_directories(a);
    fs::create_directories(b);
    Logger().Log("F", 0, "one");
    EXPECT_NE(Logger().CurrentFileName().find(a.string() + platform::kPathSeparator + "p-"),
              std::string::npos);
    Init(b);
    Logger().Log("F", 0, "two");
    // Init(b) keeps writing to the file already open in a, and its own Completed line goes there
    // too; b stays empty.
    EXPECT_TRUE(fs::is_empty(b));
    Logger().Close();
    // Only after Close does the next line open a file in b.
    Logger().Log("F", 0, "three");
    EXPECT_EQ(Read(a) + " |" + Read(b), " one Completed two | three");  // Initialize logs too
}

}  // namespace
