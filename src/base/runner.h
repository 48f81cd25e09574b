#pragma once
// Running the box's tools: an argument vector (never a shell), a time
// limit, standard output and standard error collected together.
//
// The child runs in its own process group with standard input from
// /dev/null; at the deadline the whole group is killed, so a tool's own
// children cannot outlive it. The program is looked up on PATH when its
// name has no slash.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace pelrin::base {

struct Command {
    std::vector<std::string> argv;  // argv[0] is the program
    Duration timeout{};             // zero means no limit
    std::string dir;                // working folder; empty keeps the agent's
    // Extra environment entries ("NAME=value") added to the agent's own.
    std::vector<std::string> env;
};

struct RunResult {
    std::string output;             // stdout and stderr interleaved, as produced
    std::optional<Error> error;     // set when the tool could not run, exited non-zero or was killed
    int exitCode = -1;              // the exit status when it exited normally
    bool timedOut = false;
};

// Runs the command to completion (or to its deadline). The output is
// returned in both cases. Error texts: "exec: \"x\": executable file not
// found in $PATH", "exit status N", "signal: killed", "timed out after 5s".
RunResult runCommand(const Command& cmd);

// The common form: output with surrounding white space trimmed, and the error.
struct TrimmedRun {
    std::string output;
    std::optional<Error> error;
};
TrimmedRun run(Duration timeout, std::vector<std::string> argv);

// Finds a program on PATH the way execvp would; empty when not found.
std::string lookPath(const std::string& name);

}  // namespace pelrin::base

namespace pelrin::base {

// Starts a program and leaves it running: nothing waits for it and its exit
// status is never read (a helper thread reaps it). The error is that of
// starting it.
Status startDetached(const std::vector<std::string>& argv);

}  // namespace pelrin::base
