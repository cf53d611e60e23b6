// Threads with a stop source of their own, the same on every platform: the waits of
// platform/<os>/kernel.cpp end early when the current thread's stop source is signalled.
#include <atomic>
#include <cerrno>
#include <memory>
#include <system_error>
#include <thread>

#include "platform/kernel.h"

namespace platform {

namespace {
thread_local const StopSource* t_stop = nullptr;
}

const StopSource* CurrentStopSource() {
    return t_stop;
}

bool CurrentThreadStopRequested() {
    return t_stop != nullptr && t_stop->StopRequested();
}

struct Thread::State {
    StopSource stop;
    std::atomic<bool> finished{false};
};

bool Thread::Start(std::function<void()> body) {
    if (thread_.joinable()) {
        return false;
    }
    auto state = std::make_shared<State>();
    if (state->stop.Descriptor() < 0) {
        return false;
    }
    try {
        thread_ = std::thread([state, body = std::move(body)] {
            t_stop = &state->stop;
            body();
            t_stop = nullptr;
            state->finished.store(true);
        });
    } catch (const std::system_error& e) {
        errno = e.code().value();  // for callers that report the system's reason
        return false;
    }
    state_ = std::move(state);
    return true;
}

void Thread::RequestStop() {
    if (state_) {
        state_->stop.RequestStop();
    }
}

void Thread::Join() {
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
        thread_.join();
        state_.reset();
    }
}

bool Thread::HasFinished() const {
    return !state_ || state_->finished.load();
}

}  // namespace platform
