/*
 * Carries out the manager's orders in one of three ways: it refuses them with one error, runs the
 * docker command, or simulates them with image names held in memory and made-up stats and log
 * times. On the docker side, RunArgs turns a catalogue entry into the arguments for a new
 * container, and Docker::run executes each command. containerName ties the calls together: it
 * depends on the ID alone, so later calls find the container that Install made, whatever its
 * version. parseStats and parseMem turn docker's text into numbers.
 */
#include "apps/runtime.h"

#include <time.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/runner.h"
#include "base/state_file.h"
#include "base/text.h"

namespace pelrin::apps {

// ---- Unavailable ----

base::Status Unavailable::Install(const App&, const std::string&, const std::string&) { return base::fail(err()); }
base::Result<std::vector<std::string>> Unavailable::Logs(const App&, int) { return base::fail(err()); }
base::Status Unavailable::Remove(const App&) { return base::fail(err()); }
base::Status Unavailable::Start(const App&) { return base::fail(err()); }
base::Result<apps::Stats> Unavailable::Stats(const App&) { return base::fail(err()); }
base::Status Unavailable::Stop(const App&) { return base::fail(err()); }
base::Status Unavailable::Update(const App&, const std::string&, const std::string&, bool) {
    return base::fail(err());
}

// ---- docker arguments and output ----

std::string containerName(const App& app) { return "pelrin-" + app.ID; }

namespace {

std::string imageRef(const App& app) { return app.Image + ":" + app.Version; }

// The image reference stands where docker reads options. Catalogue entries
// never start with "-"; an entry made elsewhere that does is refused before
// docker runs.
base::Status checkImage(const App& app) {
    if (!app.Image.empty() && app.Image.front() == '-')
        return base::fail(fmt::format("image reference {} would be read as an option", base::quote(imageRef(app))));
    return {};
}

// "/var/syncthing/config" -> "var_syncthing_config": each mount of the
// app's own data gets a folder of its own below the data folder.
std::string dataFolderName(std::string_view containerPath) {
    std::string s(containerPath);
    std::replace(s.begin(), s.end(), '/', '_');
    // Trims underscores at both ends, so "/data" becomes "data". A path made of slashes alone
    // gives an empty name.
    size_t b = s.find_first_not_of('_');
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of('_');
    return s.substr(b, e - b + 1);
}

// A decimal number as the whole text; nullopt otherwise.
std::optional<double> parseNumber(std::string_view s) {
    // from_chars does not accept a leading plus, so one is dropped. "+-5" and "++5" keep theirs
    // and are still rejected.
    if (s.size() > 1 && s[0] == '+' && s[1] != '-' && s[1] != '+') s.remove_prefix(1);
    double v = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The pointer test rejects trailing text: "12x" parses as 12 but stops before the x.
    if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

}  // namespace

std::vector<std::string> RunArgs(const App& app, const std::string& dataDir, const std::string& sharesDir) {
    std::vector<std::string> args = {
        "run", "-d", "--name", containerName(app), "--restart", "unless-stopped",
        "--memory", fmt::format("{}m", app.MemMB), "--security-opt", "no-new-privileges",
    };
    // A container on the host's network has no port mapping, so -p is given in the other branch
    // only.
    if (app.HostNet) {
        args.insert(args.end(), {"--network", "host", "--cap-add", "NET_ADMIN"});
    } else if (app.Port > 0) {
        args.insert(args.end(), {"-p", fmt::format("{}:{}", app.Port, app.Port)});
    }
    for (const Mount& m : app.Mounts) {
        // For syncthing this gives sharesDir/Photos:/var/syncthing/Photos for the share, and
        // dataDir/var_syncthing_config:/var/syncthing/config for the mount without one.
        std::string source = m.Share.empty() ? base::joinPath(dataDir, dataFolderName(m.Path))
                                             : base::joinPath(sharesDir, m.Share);
        std::string volume = source + ":" + m.Path;
        if (m.RO) volume += ":ro";
        args.insert(args.end(), {"-v", std::move(volume)});
    }
    // The image must come after the options: docker takes whatever follows it as the command to
    // run inside the container.
    args.push_back(imageRef(app));
    return args;
}

base::Result<apps::Stats> parseStats(std::string_view text) {
    // For "1.25% 85.2MiB / 128MiB" the first two fields give a CPU of 1.25 and 85.2 MB; the limit
    // after the slash is ignored.
    auto f = base::fields(text);
    if (f.size() < 2) return base::fail(fmt::format("unexpected stats {}", base::quote(text)));
    std::string_view cpu = f[0];
    if (!cpu.empty() && cpu.back() == '%') cpu.remove_suffix(1);
    apps::Stats s;
    // A CPU field that is not a number, such as "--", counts as 0 and does not fail the whole
    // reading.
    s.CPU = parseNumber(cpu).value_or(0);
    s.MemMB = parseMem(f[1]);
    return s;
}

double parseMem(std::string_view text) {
    struct Unit {
        std::string_view suffix;
        double toMB;
    };
    // Longer units first: "MiB" also ends with "B".
    static constexpr Unit units[] = {
        {"GiB", 1024.0}, {"MiB", 1.0}, {"KiB", 1.0 / 1024}, {"GB", 1000.0},
        {"MB", 1.0},     {"kB", 1.0 / 1000}, {"B", 1.0 / 1048576},
    };
    // The first matching suffix decides: "1.5GiB" gives 1536 and "512KiB" gives 0.5, while "MB"
    // and "MiB" both count as 1. A number without a unit matches nothing and gives 0.
    for (const Unit& u : units) {
        if (!base::endsWith(text, u.suffix)) continue;
        return parseNumber(text.substr(0, text.size() - u.suffix.size())).value_or(0) * u.toMB;
    }
    return 0;
}

// ---- Docker ----

base::Result<std::string> Docker::run(const std::vector<std::string>& args, bool merged) const {
    // A Run hook that is set replaces the process entirely. It receives the arguments without the
    // leading "docker" and is not told about merged.
    if (Run) return Run(args);
    base::Command cmd;
    cmd.argv.reserve(args.size() + 1);
    cmd.argv.push_back("docker");
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    cmd.timeout = kTimeout;
    cmd.mergeErr = merged;
    base::RunResult r = base::runCommand(cmd);
    if (r.error) {
        // The message names the subcommand alone, as in "docker pull: ...", and the error number
        // travels along with it.
        return base::fail(fmt::format("docker {}: {}: {}", args.empty() ? std::string() : args.front(),
                                      r.error->message(), base::errorTail(r)),
                          r.error->errnum());
    }
    return std::move(r.out);
}

base::Status Docker::Install(const App& app, const std::string& dataDir, const std::string& sharesDir) {
    if (auto r = checkImage(app); !r) return r;
    if (auto r = base::makeDirs(dataDir, 0750); !r) return r;
    // Pulling separately makes a failed download end here, before docker is asked to create a
    // container.
    if (auto r = run({"pull", imageRef(app)}); !r) return base::fail(r.error());
    if (auto r = run(RunArgs(app, dataDir, sharesDir)); !r) return base::fail(r.error());
    return {};
}

base::Status Docker::Remove(const App& app) {
    // With -f docker also removes a container that is still running, so no stop is needed first.
    if (auto r = run({"rm", "-f", containerName(app)}); !r) return base::fail(r.error());
    return {};
}

base::Status Docker::Start(const App& app) {
    if (auto r = run({"start", containerName(app)}); !r) return base::fail(r.error());
    return {};
}

base::Status Docker::Stop(const App& app) {
    if (auto r = run({"stop", containerName(app)}); !r) return base::fail(r.error());
    return {};
}

// The old container is kept under a second name until the new one has started, so a failed start
// can be undone. For navidrome, pelrin-navidrome becomes pelrin-navidrome-previous, a new
// pelrin-navidrome is run from the new image, and then the previous one is removed.
base::Status Docker::Update(const App& app, const std::string& dataDir, const std::string& sharesDir, bool running) {
    if (auto r = checkImage(app); !r) return r;
    // Done while the old container is still in place, so the app can keep running during the
    // download and a failed pull leaves it untouched.
    if (auto r = run({"pull", imageRef(app)}); !r) return base::fail(r.error());
    const std::string name = containerName(app);
    const std::string previous = name + "-previous";
    // One set aside by an update that was cut short is gone with this one.
    (void)run({"rm", "-f", previous});
    // Stopped first: the new one needs the same ports.
    if (running) {
        if (auto r = run({"stop", name}); !r) return base::fail(r.error());
    }
    // Frees the name for the new container. If the rename fails, the old one still has its name
    // and only the stop has to be undone.
    if (auto r = run({"rename", name, previous}); !r) {
        if (running) (void)run({"start", name});
        return base::fail(r.error());
    }
    std::vector<std::string> args = RunArgs(app, dataDir, sharesDir);
    // A failed run can leave behind a container that holds the name, so that one is removed before
    // the old container takes its name back. The results of these steps are dropped, and the
    // caller gets the error of the run itself.
    if (auto r = run(args); !r) {
        (void)run({"rm", "-f", name});
        (void)run({"rename", previous, name});
        if (running) (void)run({"start", name});
        return base::fail(r.error());
    }
    // docker run has started the new container, so an app that was stopped before the update is
    // stopped again.
    if (!running) (void)run({"stop", name});
    (void)run({"rm", "-f", previous});
    return {};
}

base::Result<apps::Stats> Docker::Stats(const App& app) {
    // --no-stream makes docker print one sample and exit; otherwise it would go on printing.
    auto out = run({"stats", "--no-stream", "--format", "{{.CPUPerc}} {{.MemUsage}}", containerName(app)});
    if (!out) return base::fail(out.error());
    return parseStats(*out);
}

base::Result<std::vector<std::string>> Docker::Logs(const App& app, int n) {
    // A negative count would reach docker as "-1"; none is ever asked for.
    // A container's standard error is half of its log.
    auto out = run({"logs", "--tail", std::to_string(std::max(n, 0)), "--timestamps", containerName(app)}, true);
    if (!out) return base::fail(out.error());
    std::string_view text = *out;
    while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    std::vector<std::string> lines;
    // What follows the last newline is a line too, so "a\nb" gives two lines and an empty log
    // gives a single empty one.
    for (;;) {
        size_t nl = text.find('\n');
        lines.emplace_back(text.substr(0, nl));
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

// ---- Sim ----

base::Status Sim::Install(const App& app, const std::string&, const std::string&) {
    // The delay passes before mu_ is taken, so ImageOf and Remove are not held up by it.
    std::this_thread::sleep_for(InstallDelay);
    std::lock_guard lk(mu_);
    images_[app.ID] = imageRef(app);
    return {};
}

base::Status Sim::Update(const App& app, const std::string&, const std::string&, bool) {
    std::this_thread::sleep_for(UpdateDelay);
    std::lock_guard lk(mu_);
    images_[app.ID] = imageRef(app);
    return {};
}

// Empty for an app that this object has not installed or updated, or has removed since.
std::string Sim::ImageOf(const App& app) const {
    std::lock_guard lk(mu_);
    auto it = images_.find(app.ID);
    return it == images_.end() ? "" : it->second;
}

base::Status Sim::Remove(const App& app) {
    std::lock_guard lk(mu_);
    images_.erase(app.ID);
    return {};
}
base::Status Sim::Start(const App&) { return {}; }
base::Status Sim::Stop(const App&) { return {}; }

namespace {

uint32_t fnv1a32(std::string_view s) {
    uint32_t h = 2166136261u;
    // Reading the bytes as unsigned keeps those above 127 from being sign-extended into the hash.
    // A fixed hash, unlike std::hash, gives an ID the same value on each platform.
    for (unsigned char c : s) {
        h ^= c;
        h *= 16777619u;
    }
    return h;
}

std::string localClock(base::Time t) {
    time_t secs = static_cast<time_t>(t.unixSeconds());
    struct tm tm{};
    // localtime_r fills the caller's struct, where localtime would share one between threads.
    localtime_r(&secs, &tm);
    return fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

base::Result<apps::Stats> Sim::Stats(const App& app) {
    // c is fixed for each ID, from 0 to 0.99, and CPU climbs by 0.1 a second over a cycle of
    // seven. With c at 0.5, secs at 4 and a limit of 128 MB, CPU is 0.3 + 1.5 + 0.4 = 2.2 and
    // memory 0.625 * 128 = 80 MB.
    const double c = static_cast<double>(fnv1a32(app.ID) % 100) / 100;
    int64_t secs = Now().unixSeconds() % 7;
    // In C++ the remainder takes the sign of the dividend, so a time before 1970 can give -6 to
    // -1; adding 7 brings it back into range.
    if (secs < 0) secs += 7;
    apps::Stats s;
    s.CPU = 0.3 + 3 * c + static_cast<double>(secs) / 10;
    s.MemMB = (0.45 + 0.35 * c) * app.MemMB;
    return s;
}

base::Result<std::vector<std::string>> Sim::Logs(const App& app, int n) {
    const std::vector<std::string>& all = simLogs(app.ID);
    const base::Time now = Now();
    const size_t total = all.size();
    // A negative count asks for nothing rather than for lines before the first.
    const size_t keep = std::min(total, static_cast<size_t>(std::max(n, 0)));
    std::vector<std::string> lines;
    lines.reserve(keep);
    for (size_t i = total - keep; i < total; ++i) {
        // The newest line is dated seven minutes ago and each older one seven minutes earlier.
        // With four lines and n = 2, i runs over 2 and 3, giving 14 and 7 minutes ago.
        base::Time at = now - std::chrono::minutes(7) * static_cast<int64_t>(total - i);
        lines.push_back("[" + localClock(at) + "] " + all[i]);
    }
    return lines;
}

}  // namespace pelrin::apps
