#pragma once
// Container runtimes: what turns a catalogue entry into a running
// container and reports on it.
//
// Runtimes keep no state (the simulated one remembers its images) and the
// app manager serialises their calls. Each operation receives a catalogue
// entry (never text from a request), so every docker argument comes from
// the catalogue or from the agent's own folders. Failures are error values;
// nothing throws.

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "apps/app.h"
#include "base/error.h"
#include "base/time.h"

namespace pelrin::apps {

class Runtime {
public:
    virtual ~Runtime() = default;
    // dataDir is the app's own data folder, sharesDir the folder holding the share folders.
    virtual base::Status Install(const App& app, const std::string& dataDir, const std::string& sharesDir) = 0;
    // The last n log lines, oldest first.
    virtual base::Result<std::vector<std::string>> Logs(const App& app, int n) = 0;
    virtual base::Status Remove(const App& app) = 0;
    virtual base::Status Start(const App& app) = 0;
    virtual base::Result<apps::Stats> Stats(const App& app) = 0;
    virtual base::Status Stop(const App& app) = 0;
    // Replaces the app's container with one made from app's image at
    // app.Version (the new version) with the same settings, running when
    // running is set. On failure the old container is left as it was.
    virtual base::Status Update(const App& app, const std::string& dataDir, const std::string& sharesDir,
                                bool running) = 0;
};

// Where apps cannot run: every operation fails with Reason as its text.
class Unavailable : public Runtime {
public:
    explicit Unavailable(std::string reason) : Reason(std::move(reason)) {}

    base::Status Install(const App& app, const std::string& dataDir, const std::string& sharesDir) override;
    base::Result<std::vector<std::string>> Logs(const App& app, int n) override;
    base::Status Remove(const App& app) override;
    base::Status Start(const App& app) override;
    base::Result<apps::Stats> Stats(const App& app) override;
    base::Status Stop(const App& app) override;
    base::Status Update(const App& app, const std::string& dataDir, const std::string& sharesDir,
                        bool running) override;

    base::Error err() const { return base::Error(base::ErrorKind::Unavailable, Reason); }

    std::string Reason;
};

// The container's name: "pelrin-" and the app's ID.
std::string containerName(const App& app);

// The arguments of `docker run` for an app (without the program name).
std::vector<std::string> RunArgs(const App& app, const std::string& dataDir, const std::string& sharesDir);

// Readers of `docker stats --format "{{.CPUPerc}} {{.MemUsage}}"`:
// parseStats fails with "unexpected stats %q" when the text has fewer
// than two fields; parseMem gives 0 for a value or unit it cannot read.
base::Result<apps::Stats> parseStats(std::string_view text);
double parseMem(std::string_view text);

// The docker command-line tool of a full system. Install creates dataDir
// (0750) and pulls before it runs the container. Update pulls the new image,
// stops the old container and sets it aside under "<name>-previous", runs
// the new one under the app's name, and only then removes the old one; if
// the new one cannot be made, the old one gets its name back and runs again. An app whose image reference starts with "-"
// is refused before docker runs, and Logs never passes a negative count.
class Docker : public Runtime {
public:
    // Runs one docker command (arguments without the program name) and
    // returns its standard output (a log: both streams, as produced).
    using RunFunc = std::function<base::Result<std::string>(const std::vector<std::string>& args)>;

    Docker() = default;
    explicit Docker(RunFunc run) : Run(std::move(run)) {}

    base::Status Install(const App& app, const std::string& dataDir, const std::string& sharesDir) override;
    base::Result<std::vector<std::string>> Logs(const App& app, int n) override;
    base::Status Remove(const App& app) override;
    base::Status Start(const App& app) override;
    base::Result<apps::Stats> Stats(const App& app) override;
    base::Status Stop(const App& app) override;
    base::Status Update(const App& app, const std::string& dataDir, const std::string& sharesDir,
                        bool running) override;

    // Run when set, else the docker program found on PATH, killed after
    // kTimeout; a failure reads "docker <sub-command>: <why>: <what it said>"
    // (its standard error trimmed, or its output when it wrote no errors).
    // merged keeps standard error in the output, for a container's log.
    base::Result<std::string> run(const std::vector<std::string>& args, bool merged = false) const;

    static constexpr base::Duration kTimeout = std::chrono::minutes(10);

    // Replaces the docker tool (tests); empty runs the tool itself.
    RunFunc Run;
};

// The simulator's runtime: everything succeeds, stats and logs are made up
// (deterministic for a given clock). It remembers which image each app's
// container runs.
class Sim : public Runtime {
public:
    base::Status Install(const App& app, const std::string& dataDir, const std::string& sharesDir) override;
    base::Result<std::vector<std::string>> Logs(const App& app, int n) override;
    base::Status Remove(const App& app) override;
    base::Status Start(const App& app) override;
    base::Result<apps::Stats> Stats(const App& app) override;
    base::Status Stop(const App& app) override;
    base::Status Update(const App& app, const std::string& dataDir, const std::string& sharesDir,
                        bool running) override;

    // How long an install and an update pretend to take; the clock behind
    // stats and log stamps. Tests shorten and fix them.
    base::Duration InstallDelay = std::chrono::milliseconds(600);
    base::Duration UpdateDelay = std::chrono::milliseconds(400);
    base::Clock Now = base::systemClock();

    // "image:version" of the app's container; empty when it has none.
    std::string ImageOf(const App& app) const;

private:
    mutable std::mutex mu_;
    std::map<std::string, std::string> images_;  // app ID -> image reference
};

}  // namespace pelrin::apps
