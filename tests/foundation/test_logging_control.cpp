/*
 * Checks the logging control calls. Names read back as null strings until they are set, and
 * InitializeLogging clamps the level to 0..4 while PutLogLevel stores it as given. Each getter
 * answers E_POINTER for a null out pointer, and getters hand out fresh copies that keep an empty
 * string apart from a null one.
 */
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "foundation/LoggingControl.h"
#include "tests/support/LogCapture.h"

namespace {

TEST(LoggingControl, NamesAreNullUntilSetLevelIsClampedAndGettersHandOutCopies) {
    const testsupport::LogCapture restore;  // the logger's settings, put back at the end
    BStr stale(OLESTR("stale"));
    // The getter must overwrite the stale value, not leave it in place.
    BSTR folder = stale.Get();
    ASSERT_EQ(foundation::GetLogFolder(&folder), S_OK);
    EXPECT_EQ(folder, nullptr);  // never set: a null string, not an empty one
    INT level = -1;
    // 5 is neither true nor false, so reading the flag back shows that the getter wrote it.
    VARIANT_BOOL enabled = 5;
    const auto state = [&] {
        // S_OK is zero, so the OR is S_OK only when both calls return it.
        EXPECT_EQ(foundation::GetLogLevel(&level) | foundation::GetLoggingEnabled(&enabled), S_OK);
        return std::make_pair(level, enabled);
    };
    // 7 is clamped to 4 and -3 to 0.
    for (const auto& [put, clamped] : {std::pair{7, 4}, std::pair{-3, 0}, std::pair{2, 2}}) {
        ASSERT_EQ(foundation::InitializeLogging(nullptr, nullptr, nullptr, put, 1), S_OK);
        EXPECT_EQ(state(), std::make_pair(clamped, VARIANT_BOOL{VARIANT_TRUE}));
    }
    // Unlike InitializeLogging, PutLogLevel keeps 7.
    foundation::PutLogLevel(7);
    foundation::PutLoggingEnabled(VARIANT_FALSE);
    EXPECT_EQ(state(), std::make_pair(7, VARIANT_BOOL{VARIANT_FALSE}));
    EXPECT_EQ((std::vector<HRESULT>{
                  foundation::GetLogLevel(nullptr), foundation::GetLogFolder(nullptr),
                  foundation::GetLogFilePrefix(nullptr), foundation::GetLogFileExtension(nullptr),
                  foundation::GetLoggingEnabled(nullptr)}),
              std::vector<HRESULT>(5, E_POINTER));
    BStr dir("/tmp/ünïcode"), prefix("");
    foundation::InitializeLogging(dir.Get(), prefix.Get(), nullptr, 2, VARIANT_FALSE);
    BStr gotFolder, gotPrefix, gotExt;
    ASSERT_EQ(foundation::GetLogFolder(gotFolder.Out()) |
                  foundation::GetLogFilePrefix(gotPrefix.Out()) |
                  foundation::GetLogFileExtension(gotExt.Out()),
              S_OK);
    EXPECT_EQ(gotFolder.Utf8(), "/tmp/ünïcode");
    // The getter hands out a fresh allocation, not the string passed in.
    EXPECT_NE(gotFolder.Get(), dir.Get());
    // An empty string stays distinct from none.
    EXPECT_EQ(std::make_tuple(gotPrefix.IsNull(), gotPrefix.Length(), gotExt.IsNull()),
              std::make_tuple(false, 0u, true));
}

}  // namespace
