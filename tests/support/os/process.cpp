/*
 * Linux process helpers for tests: a PATH search, a long-lived child under Process, short commands
 * run to completion, a UDP listener lookup in /proc/net/udp, and namespace creation and entry.
 * Process keeps one pid_ shared by Start, IsRunning and Stop: positive while a child is tracked,
 * -1 otherwise. Start therefore refuses a second child until IsRunning sees the exit or Stop reaps
 * it.
 */
#include "tests/support/os/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <utility>

#include "tests/support/os/command.h"
#include "tests/support/os/netns.h"

extern char** environ;

namespace platform::testing {
namespace {

// argv as execv takes it, valid while argv lives.
std::vector<char*> Pointers(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) {
        // const_cast is needed only because execv takes char* const[]; the strings are not
        // written.
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    return args;
}

std::atomic<int> g_counter{0};
}  // namespace

std::string FindExecutable(const std::string& name) {
    const auto IsExecutableFile = [](const std::string& path) {
        struct stat st {};
        return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
               access(path.c_str(), X_OK) == 0;
    };
    if (name.find('/') != std::string::npos) {
        // A name with a slash is taken as a path and not searched.
        return IsExecutableFile(name) ? name : std::string();
    }
    const char* path = std::getenv("PATH");
    // Daemons live in sbin, which a plain user's PATH often lacks.
    std::stringstream list(std::string(path != nullptr ? path : "") + ":/usr/sbin:/sbin");
    for (std::string dir; !name.empty() && std::getline(list, dir, ':');) {
        // Empty PATH entries are skipped rather than meaning the current directory, and an empty
        // name finds nothing.
        if (!dir.empty() && IsExecutableFile(dir + "/" + name)) {
            return dir + "/" + name;
        }
    }
    return {};
}

bool Process::Start(const std::vector<std::string>& argv, const std::string& outputFile) {
    const std::string path = argv.empty() ? std::string() : FindExecutable(argv[0]);
    if (pid_ > 0 || path.empty()) {
        return false;
    }
    // All the child needs is made before fork: after it only async-signal-safe calls.
    std::vector<char*> args = Pointers(argv);
    // O_APPEND lets several runs add to one file; /dev/null is used when no file is given.
    const int out = open(outputFile.empty() ? "/dev/null" : outputFile.c_str(),
                         O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (out < 0) {
        return false;
    }
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        // The kernel sends the child SIGTERM when the thread that forked it exits, so the child
        // does not outlive it.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) {
            _exit(127);  // the parent died before prctl took effect
        }
        dup2(open("/dev/null", O_RDONLY | O_CLOEXEC), STDIN_FILENO);  // a failed open fails dup2
        dup2(out, STDOUT_FILENO);
        dup2(out, STDERR_FILENO);
        execv(path.c_str(), args.data());
        // 127 marks an exec failure, as shells use it.
        _exit(127);
    }
    // The child holds its own copy, so the parent's is no longer needed.
    close(out);
    pid_ = pid > 0 ? pid : -1;
    return pid > 0;
}

bool Process::IsRunning() {
    int status = 0;
    const pid_t r = pid_ > 0 ? waitpid(pid_, &status, WNOHANG) : -1;
    // With WNOHANG, waitpid yields 0 while the child runs and its pid once it has exited and been
    // reaped; ECHILD means it was already reaped elsewhere.
    if (r == pid_ || (r < 0 && errno == ECHILD)) {
        pid_ = -1;
    }
    return pid_ > 0;
}

int Process::Stop(int waitMs) {
    if (pid_ <= 0) {
        return -1;
    }
    // pid_ is cleared first, so Start can take a new child even if the steps below fail.
    const pid_t pid = std::exchange(pid_, -1);
    kill(pid, SIGTERM);
    // The pidfd turns readable when the child exits; one still running after waitMs is killed.
    pollfd exited{static_cast<int>(syscall(SYS_pidfd_open, pid, 0)), POLLIN, 0};
    // If pidfd_open fails, the child is killed at once, without the grace period.
    if (exited.fd < 0 || poll(&exited, 1, waitMs) != 1) {
        kill(pid, SIGKILL);
    }
    if (exited.fd >= 0) {
        close(exited.fd);
    }
    int status = 0;
    pid_t r = -1;
    while ((r = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    // The status is waitpid's raw value, to decode with WIFEXITED and related macros; it is -1 if
    // the wait failed.
    return r == pid ? status : -1;
}

int CurrentProcessId() {
    return static_cast<int>(getpid());
}

bool UnderWine() {
    return false;
}

bool IsUdpListening(uint32_t hostAddress, uint16_t port) {
    std::ifstream table("/proc/net/udp");
    // The kernel prints the address as the in-memory (network order) word in hex.
    char wanted[16];
    std::snprintf(wanted, sizeof wanted, "%08X:%04X", static_cast<unsigned>(htonl(hostAddress)),
                  static_cast<unsigned>(port));
    // The first two words of each row; the header's second never matches.
    for (std::string slot, local, rest; table >> slot >> local && std::getline(table, rest);) {
        if (local == wanted) {
            return true;
        }
    }
    return false;
}

int RunCommand(const std::vector<std::string>& argv, std::string* output) {
    int fds[2] = {-1, -1};
    if (argv.empty() || (output != nullptr && pipe2(fds, O_CLOEXEC) != 0)) {
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (output != nullptr) {
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    }
    std::vector<char*> args = Pointers(argv);
    const std::string path = FindExecutable(argv[0]);
    pid_t pid = -1;
    const int rc = path.empty()
                       ? ENOENT
                       : posix_spawn(&pid, path.c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (output != nullptr) {
        close(fds[1]);
        char buf[4096];
        ssize_t n = 0;
        // Reading stops at end of file or on any error other than an interrupted call.
        while (rc == 0 && ((n = read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))) {
            output->append(buf, static_cast<size_t>(n > 0 ? n : 0));
        }
        close(fds[0]);
    }
    int status = 0;
    pid_t waited = -1;
    while (rc == 0 && (waited = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    return waited != pid         ? -1
           : WIFEXITED(status)   ? WEXITSTATUS(status)
           : WIFSIGNALED(status) ? 128 + WTERMSIG(status)
                                 : -1;
}

std::string CurrentExecutable() {
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

NamedNetnsEntry::NamedNetnsEntry(const std::string& name) {
    const int original = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (original >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0) {
        original_ = original;
    } else if (original >= 0) {
        close(original);
    }
    if (target >= 0) {
        close(target);
    }
}

NamedNetnsEntry::~NamedNetnsEntry() {
    if (original_ >= 0) {
        if (setns(original_, CLONE_NEWNET) != 0) {
            std::abort();  // a thread stranded in a namespace would mislead every later test
        }
        close(original_);
    }
}

bool IsRoot() {
    return geteuid() == 0;
}

ScopedNetns::ScopedNetns(const std::string& prefix)
    : name_(prefix + "-" + std::to_string(getpid()) + "-" + std::to_string(g_counter++)) {
    // Gateways through other interfaces need the loopback up.
    valid_ = RunCommand({"ip", "netns", "add", name_}) == 0 && Ip("link set lo up");
}

ScopedNetns::~ScopedNetns() {
    Leave();
    // Leaving first takes the entering thread out before the namespace is deleted.
    RunCommand({"ip", "netns", "delete", name_});  // also a half-made one
}

bool ScopedNetns::Ip(const std::string& arguments) const {
    std::vector<std::string> argv{"ip", "-n", name_};
    std::istringstream words(arguments);
    for (std::string word; words >> word;) {
        argv.push_back(word);
    }
    // Without an output string, ip's stdout is the test process's own.
    return RunCommand(argv) == 0;
}

bool ScopedNetns::Enter() {
    if (valid_ && !entry_) {
        auto entry = std::make_unique<NamedNetnsEntry>(name_);
        // An entry whose setns failed is discarded, leaving Enter free to try again.
        entry_ = entry->Entered() ? std::move(entry) : nullptr;
        return entry_ != nullptr;
    }
    return false;
}

}  // namespace platform::testing
