// The thread's error info, handed over through ComPtr.
#include <gtest/gtest.h>

#include <nqportmanager/ComPtr.h>

#include <thread>

#include "nqportmanager/com.h"

namespace {

TEST(ComErrorInfo, TheThreadsErrorInfoIsHandedOverOnce) {
    ComPtr<ICreateErrorInfo> create;
    ASSERT_EQ(CreateErrorInfo(create.GetAddressOf()), S_OK);
    OLECHAR description[] = OLESTR("Out of memory");
    ASSERT_EQ(create->SetDescription(description), S_OK);
    ComPtr<IErrorInfo> set;
    ASSERT_EQ(create->QueryInterface(IID_IErrorInfo, set.GetVoidAddressOf()), S_OK);
    ASSERT_EQ(SetErrorInfo(0, set.Get()), S_OK);
    IErrorInfo* got = nullptr;
    // Error info belongs to the thread that set it, so a fresh thread finds none and gets S_FALSE,
    // while the slot set on this thread is left untouched.
    std::thread([&] { EXPECT_EQ(GetErrorInfo(0, &got), S_FALSE); }).join();  // per thread
    // Here the same thread asks, so GetErrorInfo returns S_OK and also clears the thread's slot;
    // the check at the end relies on that.
    ASSERT_EQ(GetErrorInfo(0, &got), S_OK);
    const ComPtr<IErrorInfo> taken = ComPtr<IErrorInfo>::Attach(got);
    // The object handed back is the very one that was set, not a copy.
    EXPECT_EQ(taken.Get(), set.Get());
    BStr text;
    ASSERT_EQ(taken->GetDescription(text.Out()), S_OK);
    EXPECT_EQ(text.Utf8(), "Out of memory");
    EXPECT_EQ(GetErrorInfo(0, &got), S_FALSE) << "taken once";
    // On S_FALSE the out pointer is set to null.
    EXPECT_EQ(got, nullptr);
}

}  // namespace
