#pragma once
// Runners carry out one run of a backup job: Exec with the box's copy tools
// (rsync for USB and ssh targets, rclone for cloud remotes), Sim with made-up
// figures for the simulator.
//
// A run is synchronous and may take hours. Runners hold no shared state, so
// one instance serves runs of different jobs at the same time; within a
// run the commands run strictly one after the other.
//
// USB runs write dated version folders ("2026-12-16T0358", the start in
// UTC) directly inside the job's target, with one folder per share inside;
// files unchanged since the previous version are hard links to it. Only
// names of exactly that form count as versions: pruning leaves anything
// else in the target alone.
//
// Every command separates its options from its operands with "--", so a
// path, share or remote can never be read as an option by rsync or rclone.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "backup/job.h"
#include "base/error.h"
#include "base/time.h"

namespace pelrin::backup {

// What a run transferred, filled as far as the run got.
struct Result {
    int64_t Bytes = 0;
    int Files = 0;
    std::string Version;  // version folder written (USB jobs only)
};

// A runner's answer: the figures, and the error that ended the run, if any.
// The manager records the figures in both cases.
struct Outcome {
    Result result;
    std::optional<base::Error> error;
};

class Runner {
public:
    virtual ~Runner() = default;
    // history: the job's runs in start order, the current one included.
    virtual Outcome Run(const Job& job, const std::string& sharesDir, const std::vector<backup::Run>& history) = 0;
};

// The output of one command (standard output and error together) and its failure.
struct CommandOutput {
    std::string output;
    std::optional<base::Error> error;
};

class Exec : public Runner {
public:
    using ExecFunc = std::function<CommandOutput(const std::string& name, const std::vector<std::string>& args)>;

    // Runs one command; when unset, the program is started directly (no
    // shell) and stopped after 24 hours.
    ExecFunc ExecFn;
    // The clock that names version folders; the system clock when unset.
    base::Clock Now;
    // Where USB drives are mounted (as the manager's USBRoot); empty means
    // "/media". A USB target is reached from it without following links.
    std::string USBRoot;

    Outcome Run(const Job& job, const std::string& sharesDir, const std::vector<backup::Run>& history) override;

    // One command through ExecFn, or directly. A direct command that cannot
    // start, exits non-zero or hits the limit fails with "<name> failed:
    // <failure>: <output>", the output trimmed and cut to its last 400
    // bytes; the full output is returned beside the error.
    CommandOutput run(const std::string& name, const std::vector<std::string>& args) const;
};

// The simulator's runner: waits Delay, then reports random figures. A USB
// target containing "unplugged" fails as a missing drive.
class Sim : public Runner {
public:
    base::Duration Delay = std::chrono::seconds(3);

    Outcome Run(const Job& job, const std::string& sharesDir, const std::vector<backup::Run>& history) override;
};

// The commands of a run, one per share in the job's order, each a program
// name followed by its arguments. previous is the version to hard-link
// against (empty for none); version and previous matter for USB jobs only.
// A job of an unknown kind has no commands.
std::vector<std::vector<std::string>> Commands(const Job& job, const std::string& sharesDir,
                                               const std::string& version, const std::string& previous);

// The version-folder name of an instant: its UTC date and hour and minute,
// "2026-12-16T0358".
std::string versionName(base::Time t);
// Whether a name has exactly the version form (dddd-dd-ddTdddd).
bool isVersionName(std::string_view name);

// The statistics rsync's "--stats" prints, summed into result: regular
// files transferred and total transferred file size. Missing or unreadable
// lines add nothing.
void addStats(std::string_view output, Result& result);

}  // namespace pelrin::backup
