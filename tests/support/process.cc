/*
 * Runs a child program and collects its standard error through a pipe. The constructor forks and
 * execs; afterwards both waiting methods pull bytes in through readSome, so output_ grows only
 * while a caller is waiting. errFd_ turns to -1 at end of file, and status_ is filled by whichever
 * of wait and kill reaps the child, which tells later calls that the process id is spent.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace pelrin::test {

std::string agentBinary() { return PELRIND_BINARY; }

Process::Process(const std::string& program, const std::vector<std::string>& args, const std::string& cwd) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
        // The copy made by dup2 lacks the close-on-exec flag, so descriptor 2 survives execv while
        // both original pipe ends close by themselves.
        dup2(fds[1], 2);
        int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        dup2(devnull, 1);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        // _exit skips the exit handlers and buffered streams copied from the parent; 127 is the
        // shell's code for a command that could not run.
        _exit(127);
    }
    // While the parent held a write end, its reads would never reach end of file.
    close(fds[1]);
    errFd_ = fds[0];
}

Process::~Process() {
    kill();
    if (errFd_ >= 0) close(errFd_);
}

void Process::readSome(int timeoutMs) {
    if (errFd_ < 0) return;
    pollfd p{errFd_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return;
    char buf[4096];
    ssize_t n = read(errFd_, buf, sizeof buf);
    if (n <= 0) {
        close(errFd_);
        errFd_ = -1;
        return;
    }
    output_.append(buf, static_cast<size_t>(n));
}

bool Process::waitForOutput(const std::string& needle, std::chrono::milliseconds wait) {
    auto until = std::chrono::steady_clock::now() + wait;
    while (output_.find(needle) == std::string::npos) {
        if (errFd_ < 0 || std::chrono::steady_clock::now() >= until) return false;
        readSome(50);
    }
    return true;
}

std::optional<int> Process::wait(std::chrono::milliseconds wait) {
    if (status_) return status_;
    auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
        readSome(20);
        int st = 0;
        pid_t r = waitpid(pid_, &st, WNOHANG);
        // Reaped: what the child left in the pipe is read to its end before returning, so output()
        // includes its last words.
        if (r == pid_) {
            while (errFd_ >= 0) readSome(100);
            // As in the shell, death by signal 9 is reported as 128 + 9 = 137.
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return status_;
        }
    }
    return std::nullopt;
}

void Process::kill() {
    // After reaping, the id may belong to another process, so a set status_ rules out the signal.
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        int st = 0;
        waitpid(pid_, &st, 0);
        status_ = 128 + SIGKILL;
    }
}

}  // namespace pelrin::test
