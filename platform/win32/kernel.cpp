/*
 * Windows versions of the same platform calls, with kernel event handles carried in the int
 * descriptors through DescriptorOf and HandleOf, plus UTF-8/UTF-16 conversion and system error
 * text. WaitWithStop waits on a handle and the calling thread's current stop source with
 * WaitForMultipleObjects. Event maps onto a Win32 event, whose auto-reset mode the kernel
 * enforces. Debug lines go both to the debugger and to a mutex-guarded sink.
 */
#include "platform/kernel.h"

#include <windows.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include "platform/win32/handle.h"

namespace platform {

std::wstring Wide(std::string_view utf8) {
    // Empty input, or input too long for an int length, gives an empty result. The first call
    // measures the output and the second converts.
    if (utf8.empty() || utf8.size() > 0x7FFFFFFF) {
        return {};
    }
    const int n =
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    // A failed measurement gives n of 0 and so an empty string.
    std::wstring out(static_cast<size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0) {
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    }
    return out;
}

std::string Utf8(std::wstring_view wide) {
    if (wide.empty() || wide.size() > 0x7FFFFFFF) {
        return {};
    }
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                      nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
    if (n > 0) {
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n,
                            nullptr, nullptr);
    }
    return out;
}

std::string SystemErrorText(DWORD error) {
    wchar_t* text = nullptr;
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    // When the system has no text, the fallback reads like "error 1234". System messages end in a
    // line break, which the loop below trims.
    std::string out = n > 0 ? Utf8(std::wstring_view(text, n)) : "error " + std::to_string(error);
    LocalFree(text);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) {
        out.pop_back();
    }
    return out;
}

uint64_t GetTickCount64() {
    return ::GetTickCount64();
}

LocalTime GetLocalTime() {
    SYSTEMTIME t{};
    ::GetLocalTime(&t);
    // SYSTEMTIME already holds the full year and months from 1, so no adjustment is needed.
    return LocalTime{t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds};
}

uint32_t GetCurrentThreadId() {
    return ::GetCurrentThreadId();
}

namespace {
std::mutex g_sinkMutex;
DebugOutputSink g_sink;
}  // namespace

void SetDebugOutputSink(DebugOutputSink sink) {
    std::lock_guard<std::mutex> lock(g_sinkMutex);
    g_sink = std::move(sink);
}

void OutputDebugString(std::string_view line) {
    // The debugger sees every line, as on any Windows program; a host's sink gets it too.
    ::OutputDebugStringW(Wide(line).c_str());
    std::lock_guard<std::mutex> lock(g_sinkMutex);
    if (g_sink) {
        g_sink(line);
    }
}

// A manual-reset event, initially unset: once set, it stays set for every later wait and check.
StopSource::StopSource() : fd_(DescriptorOf(CreateEventW(nullptr, TRUE, FALSE, nullptr))) {}

StopSource::~StopSource() {
    if (fd_ >= 0) {
        CloseHandle(HandleOf(fd_));
    }
}

void StopSource::RequestStop() {
    if (fd_ >= 0) {
        SetEvent(HandleOf(fd_));
    }
}

bool StopSource::StopRequested() const {
    // A zero-time wait tests a manual-reset event without changing its state.
    return fd_ >= 0 && WaitForSingleObject(HandleOf(fd_), 0) == WAIT_OBJECT_0;
}

namespace {
// Waits for the handle (-1: none, a pure sleep) together with the current stop source.
WaitResult WaitWithStop(int fd, int timeoutMs) {
    const StopSource* const stop = CurrentStopSource();
    HANDLE handles[2];
    DWORD n = 0;
    if (fd >= 0) {
        handles[n++] = HandleOf(fd);
    }
    // When no stop handle is added, stopIndex equals n afterwards, so the stopIndex < n check
    // below fails.
    const DWORD stopIndex = n;
    if (stop != nullptr && stop->Descriptor() >= 0) {
        handles[n++] = HandleOf(stop->Descriptor());
    }
    const DWORD wait = timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs);
    // With nothing to wait on this is a plain sleep, which always reports Timeout; a negative
    // timeout sleeps forever.
    if (n == 0) {
        ::Sleep(wait);
        return WaitResult::Timeout;
    }
    // FALSE wakes on any one handle, and the result names the lowest signalled index.
    const DWORD r = WaitForMultipleObjects(n, handles, FALSE, wait);
    if (r == WAIT_TIMEOUT) {
        return WaitResult::Timeout;
    }
    if (r >= WAIT_OBJECT_0 && r < WAIT_OBJECT_0 + n) {
        // The stop wins when both are set, so that an owner's stop is never missed.
        if (stopIndex < n && WaitForSingleObject(handles[stopIndex], 0) == WAIT_OBJECT_0) {
            return WaitResult::Stopped;
        }
        return WaitResult::Signaled;
    }
    // WAIT_FAILED and abandoned-wait results both end here.
    return WaitResult::Failed;
}
}  // namespace

WaitResult WaitReadable(int fd, int timeoutMs) {
    if (fd < 0) {
        return WaitResult::Failed;
    }
    return WaitWithStop(fd, timeoutMs);
}

WaitResult Sleep(int milliseconds) {
    return WaitWithStop(-1, milliseconds < 0 ? 0 : milliseconds);
}

Event::Event(bool manualReset, bool initialState)
    : fd_(DescriptorOf(
          CreateEventW(nullptr, manualReset ? TRUE : FALSE, initialState ? TRUE : FALSE, nullptr))),
      error_(fd_ < 0 ? static_cast<int>(GetLastError()) : 0),
      manualReset_(manualReset) {}

Event::~Event() {
    if (fd_ >= 0) {
        CloseHandle(HandleOf(fd_));
    }
}

void Event::Set() {
    if (fd_ >= 0) {
        SetEvent(HandleOf(fd_));
    }
}

void Event::Reset() {
    if (fd_ >= 0) {
        ResetEvent(HandleOf(fd_));
    }
}

WaitResult Event::Wait(int timeoutMs) {
    if (fd_ < 0) {
        return WaitResult::Failed;
    }
    // The kernel consumes an auto-reset event for the one waiter it wakes.
    return WaitWithStop(fd_, timeoutMs);
}

// TLS_OUT_OF_INDEXES marks a failed allocation, and valid_ is then false.
ThreadLocalSlot::ThreadLocalSlot() : key_(TlsAlloc()), valid_(key_ != TLS_OUT_OF_INDEXES) {}

ThreadLocalSlot::~ThreadLocalSlot() {
    if (valid_) {
        TlsFree(key_);
    }
}

void* ThreadLocalSlot::Get() const {
    return valid_ ? TlsGetValue(key_) : nullptr;
}

void ThreadLocalSlot::Set(void* value) {
    if (valid_) {
        TlsSetValue(key_, value);
    }
}

}  // namespace platform
