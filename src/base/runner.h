#pragma once
// Running the box's tools: an argument vector (never a shell), a time
// limit, standard output and standard error collected apart.
//
// The child runs in its own process group with standard input from
// /dev/null. The runner waits for the tool itself, not for its output to
// close: a helper the tool leaves behind holding the output (an ssh master
// connection, a daemon) does not hold up the result. Once the tool has
// exited, what is already in its pipes is collected for a short grace and
// then the whole group is killed before the tool is reaped, so its own
// children cannot outlive it and the group's id cannot have been reused. At
// the deadline the group is killed as well. The program is looked up on PATH
// when its name has no slash.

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
    // Standard error joins standard output, interleaved as produced: for
    // tools whose two streams are one text to show (a container's log).
    bool mergeErr = false;
};

struct RunResult {
    std::string out;                // standard output (and standard error when merged)
    std::string err;                // standard error; empty when merged
    std::optional<Error> error;     // set when the tool could not run, exited non-zero or was killed
    int exitCode = -1;              // the exit status when it exited normally
    bool timedOut = false;
};

// Runs the command to completion (or to its deadline). The output is
// returned in both cases. Error texts: "exec: \"x\": executable file not
// found in $PATH", "exit status N", "signal: killed", "timed out after 5s".
RunResult runCommand(const Command& cmd);

// What a failed tool said, for a message: its standard error trimmed, or its
// standard output when it wrote no errors, cut to the last max bytes.
std::string errorTail(const RunResult& r, size_t max = std::string::npos);

// The common form: each stream with surrounding white space trimmed, the
// error and the exit status.
struct TrimmedRun {
    std::string out;
    std::string err;
    std::optional<Error> error;
    int exitCode = -1;
};
TrimmedRun run(Duration timeout, std::vector<std::string> argv);

// Finds a program on PATH the way execvp would; empty when not found.
std::string lookPath(const std::string& name);

// Starts a program and leaves it running: nothing waits for it and its exit
// status is never read (a helper thread reaps it). The error is that of
// starting it.
Status startDetached(const std::vector<std::string>& argv);

}  // namespace pelrin::base
