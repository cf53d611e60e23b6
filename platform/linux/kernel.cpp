/*
 * Linux versions of the platform clock, thread-id, debug-output, stop, event, wait and
 * thread-local calls, built on eventfd, poll and pthread keys. StopSource and Event each own an
 * eventfd. WaitWithStop polls a descriptor together with the calling thread's current stop source,
 * so WaitReadable, Sleep and Event::Wait return Stopped once that source is signalled. The debug
 * sink is one process-wide function behind a mutex.
 */
#include "platform/kernel.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace platform {

uint64_t GetTickCount64() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // The monotonic clock is unaffected by wall-clock changes, so deadlines use it; e.g. tv_sec 12
    // and tv_nsec 345678901 give 12345 ms.
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

LocalTime GetLocalTime() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm parts{};
    time_t secs = ts.tv_sec;
    localtime_r(&secs, &parts);
    // tm counts years from 1900 and months from 0, hence the additions; milliseconds come from the
    // nanoseconds.
    return LocalTime{parts.tm_year + 1900,
                     parts.tm_mon + 1,
                     parts.tm_mday,
                     parts.tm_hour,
                     parts.tm_min,
                     parts.tm_sec,
                     static_cast<int>(ts.tv_nsec / 1000000)};
}

uint32_t GetCurrentThreadId() {
    // This is the kernel's thread id from the gettid syscall, not a pthread_t.
    return static_cast<uint32_t>(syscall(SYS_gettid));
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
    std::lock_guard<std::mutex> lock(g_sinkMutex);
    // The sink runs under the lock, so calls from several threads reach it one at a time, and
    // SetDebugOutputSink waits for a running call to finish.
    if (g_sink) {
        g_sink(line);
    }
}

// The counter starts at 0. When eventfd fails, fd_ is -1, and every member then treats the source
// as never stopped.
StopSource::StopSource() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

StopSource::~StopSource() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

void StopSource::RequestStop() {
    if (fd_ >= 0) {
        uint64_t one = 1;
        // Nothing ever reads this counter back, so once requested, a stop stays readable for every
        // later poll.
        [[maybe_unused]] ssize_t n = write(fd_, &one, sizeof one);
    }
}

bool StopSource::StopRequested() const {
    if (fd_ < 0) {
        return false;
    }
    pollfd p{fd_, POLLIN, 0};
    // A zero-timeout poll tests the counter without consuming it; a poll error counts as not
    // stopped.
    return poll(&p, 1, 0) == 1;
}

namespace {
// Waits for fd (may be -1 for a pure sleep) together with the current stop source.
WaitResult WaitWithStop(int fd, int timeoutMs) {
    const StopSource* const stop = CurrentStopSource();
    // The deadline is fixed once, so retries after EINTR do not lengthen the total wait. It is
    // unused when timeoutMs is negative.
    const uint64_t deadline =
        timeoutMs < 0 ? 0 : GetTickCount64() + static_cast<uint64_t>(timeoutMs);
    for (;;) {
        pollfd fds[2];
        nfds_t n = 0;
        if (fd >= 0) {
            fds[n++] = pollfd{fd, POLLIN, 0};
        }
        // The stop descriptor goes after fd: at index 1 when waiting on fd, at 0 in a pure sleep.
        const int stopIndex = stop != nullptr ? static_cast<int>(n) : -1;
        if (stop != nullptr) {
            fds[n++] = pollfd{stop->Descriptor(), POLLIN, 0};
        }
        int wait = -1;
        if (timeoutMs >= 0) {
            const uint64_t now = GetTickCount64();
            // For example, with a timeout of 500 and 320 ms already gone, the poll waits 180.
            wait = now >= deadline ? 0 : static_cast<int>(deadline - now);
        }
        // With no fd and no stop source, n is 0 and poll just sleeps for wait.
        const int r = poll(fds, n, wait);
        if (r < 0) {
            if (errno == EINTR) {
                continue;
            }
            return WaitResult::Failed;
        }
        if (r == 0) {
            return WaitResult::Timeout;
        }
        // Stop is checked before fd, so it is reported even when both are ready.
        if (stopIndex >= 0 && (fds[stopIndex].revents & POLLIN) != 0) {
            return WaitResult::Stopped;
        }
        // Any event on fd counts as Signaled, including POLLERR and POLLHUP.
        if (fd >= 0 && fds[0].revents != 0) {
            return WaitResult::Signaled;
        }
    }
}
}  // namespace

WaitResult WaitReadable(int fd, int timeoutMs) {
    if (fd < 0) {
        return WaitResult::Failed;
    }
    return WaitWithStop(fd, timeoutMs);
}

WaitResult Sleep(int milliseconds) {
    // A negative sleep becomes 0 rather than infinite; Sleep(0) still returns Stopped if a stop is
    // pending.
    return WaitWithStop(-1, milliseconds < 0 ? 0 : milliseconds);
}

// errno is captured in the initializer, straight after eventfd, before anything else can overwrite
// it.
Event::Event(bool manualReset, bool initialState)
    : fd_(eventfd(initialState ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK)),
      error_(fd_ < 0 ? errno : 0),
      manualReset_(manualReset) {}

Event::~Event() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

void Event::Set() {
    if (fd_ < 0) {
        return;
    }
    // A read drains the whole counter, so setting twice still wakes one waiter once.
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(fd_, &one, sizeof one);
}

void Event::Reset() {
    if (fd_ < 0) {
        return;
    }
    uint64_t value = 0;
    // The read drains the counter to 0. On an unset event the non-blocking read fails and changes
    // nothing.
    [[maybe_unused]] ssize_t n = read(fd_, &value, sizeof value);
}

WaitResult Event::Wait(int timeoutMs) {
    if (fd_ < 0) {
        return WaitResult::Failed;
    }
    const uint64_t start = GetTickCount64();
    for (;;) {
        // The remaining time is recomputed on each pass, so a lost race does not restart the full
        // timeout.
        int remaining = timeoutMs;
        if (timeoutMs >= 0) {
            const uint64_t spent = GetTickCount64() - start;
            remaining =
                spent >= static_cast<uint64_t>(timeoutMs) ? 0 : timeoutMs - static_cast<int>(spent);
        }
        const WaitResult r = WaitWithStop(fd_, remaining);
        // A manual-reset event is only polled, never read, so it stays set for every waiter. An
        // auto-reset waiter must win the read below.
        if (r != WaitResult::Signaled || manualReset_) {
            return r;
        }
        uint64_t value = 0;
        if (read(fd_, &value, sizeof value) == static_cast<ssize_t>(sizeof value)) {
            return WaitResult::Signaled;
        }
        // Another waiter took it first: keep waiting for the rest of the time.
    }
}

ThreadLocalSlot::ThreadLocalSlot() : key_(0), valid_(false) {
    pthread_key_t key;
    // On failure key_ stays 0 and valid_ stays false; Get then returns null and Set does nothing.
    if (pthread_key_create(&key, nullptr) == 0) {
        key_ = static_cast<unsigned>(key);
        valid_ = true;
    }
}

ThreadLocalSlot::~ThreadLocalSlot() {
    if (valid_) {
        pthread_key_delete(static_cast<pthread_key_t>(key_));
    }
}

void* ThreadLocalSlot::Get() const {
    return valid_ ? pthread_getspecific(static_cast<pthread_key_t>(key_)) : nullptr;
}

void ThreadLocalSlot::Set(void* value) {
    if (valid_) {
        pthread_setspecific(static_cast<pthread_key_t>(key_), value);
    }
}

}  // namespace platform
