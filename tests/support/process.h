#pragma once
// A child process for tests: the built agent, started with arguments, its
// standard error captured. The destructor kills it by its own id.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace pelrin::test {

class Process {
public:
    Process(const std::string& program, const std::vector<std::string>& args, const std::string& cwd = "");
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Reads standard error until a line containing needle appears (true),
    // the process closes it, or the wait ends.
    bool waitForOutput(const std::string& needle, std::chrono::milliseconds wait = std::chrono::seconds(20));
    // Waits for the exit status; nullopt if still running after the wait.
    std::optional<int> wait(std::chrono::milliseconds wait = std::chrono::seconds(20));
    void kill();
    const std::string& output() const { return output_; }
    pid_t pid() const { return pid_; }

private:
    void readSome(int timeoutMs);
    pid_t pid_ = -1;
    int errFd_ = -1;
    std::string output_;
    std::optional<int> status_;
};

// Path of the built agent binary.
std::string agentBinary();

}  // namespace pelrin::test
