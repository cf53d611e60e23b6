/*
 * Runs a command with posix_spawn after a PATH search and waits for it, optionally collecting its
 * stdout through a pipe. CurrentExecutable reads the /proc/self/exe link.
 */
#include "tests/support/os/command.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "tests/support/os/process.h"

extern char** environ;

namespace platform::testing {

int RunCommand(const std::vector<std::string>& argv, std::string* output) {
    int fds[2] = {-1, -1};
    // The pipe is close-on-exec: the child's dup2 copy on stdout stays open, and the original ends
    // close at exec.
    if (argv.empty() || (output != nullptr && pipe2(fds, O_CLOEXEC) != 0)) {
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (output != nullptr) {
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    }
    std::vector<char*> args;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    const std::string path = FindExecutable(argv[0]);
    pid_t pid = -1;
    const int rc = path.empty()
                       ? ENOENT
                       : posix_spawn(&pid, path.c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (output != nullptr) {
        // The parent's write end is closed first; otherwise read would never see end of file.
        close(fds[1]);
        char buf[4096];
        ssize_t n = 0;
        while (rc == 0 && ((n = read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))) {
            output->append(buf, static_cast<size_t>(n > 0 ? n : 0));
        }
        close(fds[0]);
    }
    int status = 0;
    pid_t waited = -1;
    while (rc == 0 && (waited = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (waited != pid) {
        return -1;
    }
    // A child killed by SIGKILL (9) gives 137.
    return WIFEXITED(status)     ? WEXITSTATUS(status)
           : WIFSIGNALED(status) ? 128 + WTERMSIG(status)
                                 : -1;
}

std::string CurrentExecutable() {
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    // readlink does not terminate the text, so n gives its length.
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

}  // namespace platform::testing
