#include "base/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "base/text.h"

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434  // one number on every architecture
#endif

extern char** environ;

namespace pelrin::base {
namespace {

using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long output is still collected once the tool has exited or been
// killed: what it wrote is in the pipe already, this only catches the tail
// of what its group was writing at that moment.
constexpr auto kGrace = 250ms;
// Without a process descriptor (kernels before 5.3) the exit is looked for
// this often.
constexpr auto kExitPoll = 50ms;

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

// How a child is started: standard input from /dev/null, every signal at
// its default and unblocked, optionally standard output and error redirected
// and a process group of its own.
struct Spawn {
    const std::vector<std::string>& argv;
    std::string_view dir;                          // empty: the agent's
    const std::vector<std::string>* env = nullptr; // added to the agent's own
    int out = -1;                                  // -1: the agent's
    int err = -1;
    bool ownGroup = false;
};

// The one place children are started. Returns the child's pid.
Result<pid_t> spawnProcess(const Spawn& s) {
    if (s.argv.empty()) return fail("exec: no command");
    // exec takes C strings: a NUL byte would silently cut an argument short
    // and hand the tool a different one than was asked for.
    for (const auto& a : s.argv) {
        if (a.find('\0') != std::string::npos)
            return fail(fmt::format("exec: {}: argument contains a NUL byte", quote(s.argv[0])), EINVAL);
    }
    const std::string prog = lookPath(s.argv[0]);
    if (prog.empty()) return fail(fmt::format("exec: {}: executable file not found in $PATH", quote(s.argv[0])), ENOENT);
    const std::string dir(s.dir);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (s.out >= 0) posix_spawn_file_actions_adddup2(&fa, s.out, 1);
    if (s.err >= 0) posix_spawn_file_actions_adddup2(&fa, s.err, 2);
    if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (s.ownGroup) {
        posix_spawnattr_setpgroup(&attr, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attr, flags);

    std::vector<char*> argv;
    for (const auto& a : s.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (char** e = environ; e && *e; ++e) envp.push_back(*e);
    if (s.env)
        for (const auto& e : *s.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    pid_t pid = 0;
    int rc = posix_spawn(&pid, prog.c_str(), &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return fail(Error::sys(fmt::format("fork/exec {}", prog), rc));
    return pid;
}

// Whether the child has exited, without reaping it: while it is unreaped
// its pid, and so its group's id, cannot be given to another process.
bool hasExited(pid_t pid) {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        if (errno != EINTR) return true;  // nothing left to wait for
    }
    return info.si_pid != 0;
}

int msUntil(SteadyClock::time_point t, SteadyClock::time_point now) {
    if (t <= now) return 0;
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(t - now).count()) + 1;
}

void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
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
    // Pipes: [0] standard output, [1] standard error (absent when merged).
    int readEnd[2] = {-1, -1};
    int writeEnd[2] = {-1, -1};
    auto closeAll = [&] {
        for (int i = 0; i < 2; ++i) {
            closeFd(readEnd[i]);
            closeFd(writeEnd[i]);
        }
    };
    for (int i = 0; i < (cmd.mergeErr ? 1 : 2); ++i) {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) {
            res.error = Error::sys("pipe", errno);
            closeAll();
            return res;
        }
        readEnd[i] = p[0];
        writeEnd[i] = p[1];
        // Only our end: the tool writes with ordinary blocking writes.
        ::fcntl(p[0], F_SETFL, ::fcntl(p[0], F_GETFL) | O_NONBLOCK);
    }

    auto spawned = spawnProcess({.argv = cmd.argv,
                                 .dir = cmd.dir,
                                 .env = &cmd.env,
                                 .out = writeEnd[0],
                                 .err = cmd.mergeErr ? writeEnd[0] : writeEnd[1],
                                 .ownGroup = true});
    closeFd(writeEnd[0]);
    closeFd(writeEnd[1]);
    if (!spawned) {
        closeAll();
        res.error = spawned.error();
        return res;
    }
    const pid_t pid = *spawned;
    // Readable when the child exits; -1 before Linux 5.3, where the exit is
    // polled for instead.
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));

    std::string* sink[2] = {&res.out, &res.err};
    const bool limited = cmd.timeout.count() > 0;
    const auto deadline = SteadyClock::now() + cmd.timeout;
    bool exited = false;
    std::optional<SteadyClock::time_point> graceUntil;
    char buf[65536];
    for (;;) {
        if (!exited) exited = hasExited(pid);
        auto now = SteadyClock::now();
        if (!exited && !res.timedOut && limited && now >= deadline) {
            ::kill(-pid, SIGKILL);
            res.timedOut = true;
        }
        if ((exited || res.timedOut) && !graceUntil) graceUntil = now + kGrace;
        const bool pipesOpen = readEnd[0] >= 0 || readEnd[1] >= 0;
        if (graceUntil && (!pipesOpen || now >= *graceUntil)) break;

        int waitMs = -1;
        if (graceUntil) waitMs = msUntil(*graceUntil, now);
        else if (limited) waitMs = msUntil(deadline, now);
        if (!exited && pidfd < 0) {
            const int slice = static_cast<int>(std::chrono::milliseconds(kExitPoll).count());
            waitMs = waitMs < 0 ? slice : std::min(waitMs, slice);
        }
        pollfd p[3];
        int np = 0;
        int which[3];
        for (int i = 0; i < 2; ++i) {
            if (readEnd[i] < 0) continue;
            p[np] = pollfd{readEnd[i], POLLIN, 0};
            which[np++] = i;
        }
        if (!exited && pidfd >= 0) {
            p[np] = pollfd{pidfd, POLLIN, 0};
            which[np++] = -1;
        }
        int pr = ::poll(p, static_cast<nfds_t>(np), waitMs);
        if (pr < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int k = 0; k < np; ++k) {
            if (which[k] < 0 || p[k].revents == 0) continue;
            const int i = which[k];
            ssize_t n = ::read(readEnd[i], buf, sizeof buf);
            if (n > 0) {
                sink[i]->append(buf, static_cast<size_t>(n));
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                closeFd(readEnd[i]);
            }
        }
    }
    closeAll();
    closeFd(pidfd);

    // The leader is exited or killed but not yet reaped, so this group is
    // still the tool's: whatever it left running goes with it.
    ::kill(-pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }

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

std::string errorTail(const RunResult& r, size_t max) {
    std::string_view text = trimSpace(r.err);
    if (text.empty()) text = trimSpace(r.out);
    if (text.size() > max) text = text.substr(text.size() - max);
    return std::string(text);
}

TrimmedRun run(Duration timeout, std::vector<std::string> argv) {
    Command c;
    c.argv = std::move(argv);
    c.timeout = timeout;
    RunResult r = runCommand(c);
    return TrimmedRun{std::string(trimSpace(r.out)), std::string(trimSpace(r.err)), std::move(r.error), r.exitCode};
}

Status startDetached(const std::vector<std::string>& argv) {
    auto pid = spawnProcess({.argv = argv});
    if (!pid) return fail(pid.error());
    std::thread([pid = *pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return {};
}

}  // namespace pelrin::base
