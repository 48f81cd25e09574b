#include "base/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "base/text.h"

extern char** environ;

namespace pelrin::base {
namespace {

using SteadyClock = std::chrono::steady_clock;

bool isExecutable(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string formatDuration(Duration d) {
    using namespace std::chrono;
    auto ms = duration_cast<milliseconds>(d).count();
    if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
    return fmt::format("{}ms", ms);
}

}  // namespace

std::string lookPath(const std::string& name) {
    if (name.find('/') != std::string::npos) return isExecutable(name) ? name : "";
    const char* path = std::getenv("PATH");
    std::string_view rest = path ? path : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
    while (true) {
        auto colon = rest.find(':');
        std::string_view dir = rest.substr(0, colon);
        std::string candidate = dir.empty() ? "." + std::string("/") + name : std::string(dir) + "/" + name;
        if (isExecutable(candidate)) return candidate;
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return "";
}

RunResult runCommand(const Command& cmd) {
    RunResult res;
    if (cmd.argv.empty()) {
        res.error = Error("exec: no command");
        return res;
    }
    // exec takes C strings: a NUL byte would silently cut an argument short
    // and hand the tool a different one than was asked for.
    for (const auto& a : cmd.argv) {
        if (a.find('\0') != std::string::npos) {
            res.error = Error(fmt::format("exec: {}: argument contains a NUL byte", quote(cmd.argv[0])), EINVAL);
            return res;
        }
    }
    const std::string prog = lookPath(cmd.argv[0]);
    if (prog.empty()) {
        res.error = Error(fmt::format("exec: {}: executable file not found in $PATH", quote(cmd.argv[0])), ENOENT);
        return res;
    }

    int pipefd[2];
    if (::pipe2(pipefd, O_CLOEXEC) != 0) {
        res.error = Error::sys("pipe", errno);
        return res;
    }

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], 2);
    if (!cmd.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, cmd.dir.c_str());

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    for (const auto& a : cmd.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (char** e = environ; e && *e; ++e) envp.push_back(*e);
    for (const auto& e : cmd.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    pid_t pid = 0;
    int rc = posix_spawn(&pid, prog.c_str(), &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(pipefd[1]);
    if (rc != 0) {
        ::close(pipefd[0]);
        res.error = Error::sys(fmt::format("fork/exec {}", prog), rc);
        return res;
    }

    const bool limited = cmd.timeout.count() > 0;
    const auto deadline = SteadyClock::now() + cmd.timeout;
    // After the kill, wait a little for the pipe to close: a process that
    // left the group may still hold it open, and we do not wait for it.
    std::optional<SteadyClock::time_point> drainUntil;
    char buf[65536];
    for (;;) {
        int waitMs = -1;
        auto now = SteadyClock::now();
        if (drainUntil) {
            if (now >= *drainUntil) break;
            waitMs = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(*drainUntil - now).count()) + 1;
        } else if (limited) {
            if (now >= deadline) {
                ::kill(-pid, SIGKILL);
                res.timedOut = true;
                drainUntil = SteadyClock::now() + std::chrono::seconds(1);
                continue;
            }
            waitMs = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count()) + 1;
        }
        pollfd p{pipefd[0], POLLIN, 0};
        int pr = ::poll(&p, 1, waitMs);
        if (pr < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (pr == 0) continue;
        ssize_t n = ::read(pipefd[0], buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            break;
        }
        if (n == 0) break;
        res.output.append(buf, static_cast<size_t>(n));
    }
    ::close(pipefd[0]);

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Whatever the tool left running in its group goes with it.
    ::kill(-pid, SIGKILL);

    if (res.timedOut) {
        res.error = Error(fmt::format("timed out after {}", formatDuration(cmd.timeout)));
    } else if (WIFEXITED(status)) {
        res.exitCode = WEXITSTATUS(status);
        if (res.exitCode != 0) res.error = Error(fmt::format("exit status {}", res.exitCode));
    } else if (WIFSIGNALED(status)) {
        res.error = Error(fmt::format("signal: {}", WTERMSIG(status) == SIGKILL ? std::string("killed")
                                                                                 : std::string(strsignal(WTERMSIG(status)))));
    }
    return res;
}

TrimmedRun run(Duration timeout, std::vector<std::string> argv) {
    Command c;
    c.argv = std::move(argv);
    c.timeout = timeout;
    RunResult r = runCommand(c);
    return TrimmedRun{std::string(trimSpace(r.output)), std::move(r.error)};
}

}  // namespace pelrin::base

#include <thread>

namespace pelrin::base {

Status startDetached(const std::vector<std::string>& argv) {
    if (argv.empty()) return fail("exec: no command");
    const std::string prog = lookPath(argv[0]);
    if (prog.empty()) return fail(fmt::format("exec: {}: executable file not found in $PATH", quote(argv[0])), ENOENT);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, prog.c_str(), &fa, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return fail(Error::sys(fmt::format("fork/exec {}", prog), rc));
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return {};
}

}  // namespace pelrin::base
