/*
 * Turns a backup job into argument lists, runs them in turn and adds up the figures they print.
 * For a USB job, Exec::Run first opens the target and makes the version folder, then passes what
 * Commands returns to run, feeds each output to addStats, and prunes once every command has
 * succeeded; other kinds skip the folder steps. The target descriptor stays open throughout, so
 * making and pruning act on the same folder, while the copy tools get paths. Sim::Run fills the
 * same Outcome from random numbers without starting a command.
 */
#include "backup/runner.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <filesystem>
#include <limits>
#include <thread>

#include <fmt/format.h>
#include <re2/re2.h>

#include "backup/usb_target.h"
#include "base/random.h"
#include "base/runner.h"
#include "base/state_file.h"
#include "base/text.h"

namespace pelrin::backup {
namespace {

// Counts for each command by itself, so a job with three shares can take up to 72 hours.
constexpr auto kCommandLimit = std::chrono::hours(24);
constexpr size_t kErrorOutputBytes = 400;

base::Error driveMissing(const std::string& target) {
    return base::Error(fmt::format("USB drive not found at {}; plug it in and try again", target));
}

// The number of a statistics line with its thousands commas removed.
std::optional<int64_t> statNumber(std::string_view output, const RE2& re) {
    std::string digits;
    if (!RE2::PartialMatch(output, re, &digits)) return std::nullopt;
    std::erase(digits, ',');
    int64_t v = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    // The pattern also matches a run of bare commas, which leaves no digits. A number too large
    // for int64_t sets ec, and both cases count as no number.
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
    return v;
}

// n must not be 0, since the remainder would be undefined. For n = 900 the result lies in 0 to
// 899.
uint32_t randomBelow(uint32_t n) {
    uint32_t r = 0;
    base::randomBytes(&r, sizeof r);
    return r % n;
}

}  // namespace

std::string versionName(base::Time t) {
    const time_t sec = static_cast<time_t>(t.unixSeconds());
    struct tm tm{};
    // gmtime_r writes into the local tm, so runs on other threads cannot overwrite it as they
    // could gmtime's static buffer.
    gmtime_r(&sec, &tm);
    // tm_year counts from 1900 and tm_mon from 0, so 126 and 11 give 2026-12. Zero padding keeps
    // the names at one width, which makes text order equal time order; pruneAt sorts by it.
    return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min);
}

bool isVersionName(std::string_view name) {
    static constexpr std::string_view form = "dddd-dd-ddTdddd";
    if (name.size() != form.size()) return false;
    for (size_t i = 0; i < form.size(); ++i) {
        // A 'd' in the form takes any digit and other characters must match exactly. Only the
        // shape counts: "2026-99-99T9999" passes too.
        if (form[i] == 'd' ? (name[i] < '0' || name[i] > '9') : name[i] != form[i]) return false;
    }
    return true;
}

std::vector<std::vector<std::string>> Commands(const Job& job, const std::string& sharesDir,
                                               const std::string& version, const std::string& previous) {
    std::vector<std::vector<std::string>> cmds;
    for (const auto& share : job.Shares) {
        // The closing slash makes rsync copy what is in the share rather than the share folder
        // itself.
        const std::string source = base::joinPath(sharesDir, share) + "/";
        if (job.Kind == kKindUSB) {
            std::vector<std::string> c = {"rsync", "-a", "--delete", "--stats", "--exclude", ".trash/"};
            if (!previous.empty()) {
                c.push_back("--link-dest");
                // The path must reach the same share inside the older version, as rsync compares
                // files by their relative place: /media/usb1 with 2026-12-15T0358 and photos gives
                // /media/usb1/2026-12-15T0358/photos.
                c.push_back(base::joinPath(base::joinPath(job.Target, previous), share));
            }
            c.push_back("--");
            c.push_back(source);
            c.push_back(base::joinPath(base::joinPath(job.Target, version), share) + "/");
            cmds.push_back(std::move(c));
        } else if (job.Kind == kKindCloud) {
            cmds.push_back({"rclone", "sync", "--exclude", ".trash/**", "--stats-one-line", "-v", "--", source,
                            job.Target + "/" + share});
        } else if (job.Kind == kKindRemote) {
            // BatchMode makes ssh fail instead of asking for a password, which an unattended run
            // would wait on until the time limit.
            cmds.push_back({"rsync", "-a", "--delete", "--stats", "--exclude", ".trash/", "-e",
                            "ssh -o BatchMode=yes", "--", source, job.Target + "/" + share + "/"});
        }
    }
    return cmds;
}

void addStats(std::string_view output, Result& result) {
    static const RE2 filesRe(R"(Number of regular files transferred: ([\d,]+))");
    static const RE2 bytesRe(R"(Total transferred file size: ([\d,]+))");
    // The room left is compared before adding, so the sum cannot overflow: with Files at
    // 2147483600, up to 47 more fit and a larger number is left out.
    if (auto n = statNumber(output, filesRe); n && *n <= std::numeric_limits<int>::max() - result.Files)
        result.Files += static_cast<int>(*n);
    if (auto n = statNumber(output, bytesRe); n && *n <= std::numeric_limits<int64_t>::max() - result.Bytes)
        result.Bytes += *n;
}

CommandOutput Exec::run(const std::string& name, const std::vector<std::string>& args) const {
    if (ExecFn) return ExecFn(name, args);
    base::Command cmd;
    cmd.argv.reserve(args.size() + 1);
    cmd.argv.push_back(name);
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    cmd.timeout = kCommandLimit;
    base::RunResult r = base::runCommand(cmd);
    CommandOutput out{std::string(), std::nullopt};
    if (r.error) {
        // What the tool said last on standard error is why it failed.
        out.error = base::Error(
            fmt::format("{} failed: {}: {}", name, r.error->message(), base::errorTail(r, kErrorOutputBytes)),
            r.error->errnum());
    }
    // Moved only now because errorTail above still reads r.
    out.output = std::move(r.out);
    return out;
}

Outcome Exec::Run(const Job& job, const std::string& sharesDir, const std::vector<backup::Run>& history) {
    Outcome out;
    std::string version, previous;
    const bool usb = job.Kind == kKindUSB;
    std::optional<TargetDir> target;
    if (usb) {
        auto opened = openTarget(USBRoot.empty() ? "/media" : USBRoot, job.Target);
        if (!opened) {
            // Only a target outside the root keeps its own error. Other failures to open it, such
            // as ENOENT or ELOOP, are reported as a missing drive.
            out.error = opened.error().errnum() == EXDEV ? opened.error() : driveMissing(job.Target);
            return out;
        }
        target.emplace(std::move(*opened));
        // Taken once before the first command, so all shares land in one folder even when the run
        // passes into the next minute.
        version = versionName(Now ? Now() : base::Time::now());
        // Searching from the end finds the newest successful run that wrote a version. With none,
        // previous stays empty and rsync makes a full copy.
        for (auto it = history.rbegin(); it != history.rend(); ++it) {
            if (it->Status == kStatusOK && !it->Version.empty()) {
                previous = it->Version;
                break;
            }
        }
        // rsync creates only the last missing level of its destination, so
        // the version folder is made here and the share folders by rsync.
        if (auto made = makeVersionAt(*target, job.Target, version); !made) {
            out.error = made.error();
            return out;
        }
        // Set before copying, so a run that fails halfway still names the folder it made.
        out.result.Version = version;
    }

    for (const auto& cmd : Commands(job, sharesDir, version, previous)) {
        CommandOutput r = run(cmd.front(), std::vector<std::string>(cmd.begin() + 1, cmd.end()));
        if (r.error) {
            // The first failure ends the run. Figures of the shares already copied stay in the
            // result, and pruning is skipped, so a failed copy costs no older version.
            out.error = std::move(r.error);
            return out;
        }
        addStats(r.output, out.result);
    }

    if (usb) {
        // A hand-edited keep below 1 would prune the version just written.
        const int keep = job.Keep < 1 ? kDefaultKeep : job.Keep;
        if (auto p = pruneAt(*target, job.Target, keep); !p)
            out.error = p.error().wrap("copied, but could not prune old versions");
    }
    return out;
}

Outcome Sim::Run(const Job& job, const std::string&, const std::vector<backup::Run>&) {
    if (Delay.count() > 0) std::this_thread::sleep_for(Delay);
    Outcome out;
    if (job.Kind == kKindUSB && job.Target.find("unplugged") != std::string::npos) {
        out.error = driveMissing(job.Target);
        return out;
    }
    // 0 to 899 plus 50 gives 50 to 949 MiB; the file count below comes to 12 to 411.
    out.result.Bytes = (static_cast<int64_t>(randomBelow(900)) + 50) * 1048576;
    out.result.Files = static_cast<int>(randomBelow(400)) + 12;
    if (job.Kind == kKindUSB) out.result.Version = versionName(base::Time::now());
    return out;
}

}  // namespace pelrin::backup
