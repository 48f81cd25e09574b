/*
 * Tests the ways to run an app: Docker, the simulator, and the runtime that refuses everything.
 * Docker takes a function that receives an argument list, so most tests give it a recorder and
 * compare whole command sequences, including what happens after a failing step. Others put a shell
 * script named docker on PATH to cover starting the process, joining its output and reporting its
 * exit. The pure helpers that build the run arguments and parse stats are tested as tables, and
 * the simulator gets a fixed clock and zero delays to make its answers repeatable.
 */
#include <sys/stat.h>
#include <time.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "apps/runtime.h"
#include "base/state_file.h"
#include "support/temp_dir.h"

namespace pelrin::apps {
namespace {

using Args = std::vector<std::string>;

// A mount without a share lives in the app's data folder, under its container path with the outer
// slashes removed and the inner ones turned into "_": /var/lib/tailscale becomes
// var_lib_tailscale. The container side keeps its spelling, even //weird/path/. A slash at the end
// of either base folder is not doubled.
TEST(RunArgs, ExactVectors) {
    // Has both a port and host networking, a combination in which -p is left out and the network
    // options are used.
    App custom{"box", "Box", "Tools", "", "example/box", "2", 8080, 32, "", "",
               {{"Media", "/media", true}, {"", "//weird/path/", false}}, true};
    struct Case {
        const char* name;
        App app;
        std::string dataDir, sharesDir;
        Args want;
    } cases[] = {
        {"shares, a read-only one, and a port", *Find("navidrome"), "/var/lib/pelrin/appdata/navidrome", "/srv/pelrin",
         {"run", "-d", "--name", "pelrin-navidrome", "--restart", "unless-stopped", "--memory", "96m",
          "--security-opt", "no-new-privileges", "-p", "4533:4533", "-v", "/srv/pelrin/Media:/music:ro", "-v",
          "/var/lib/pelrin/appdata/navidrome/data:/data", "deluan/navidrome:0.55"}},
        {"host network, no port", *Find("tailscale"), "/a/tailscale", "/s",
         {"run", "-d", "--name", "pelrin-tailscale", "--restart", "unless-stopped", "--memory", "64m",
          "--security-opt", "no-new-privileges", "--network", "host", "--cap-add", "NET_ADMIN", "-v",
          "/a/tailscale/var_lib_tailscale:/var/lib/tailscale", "tailscale/tailscale:1.84"}},
        {"read-write share and app data", *Find("syncthing"), "/a/syncthing/", "/s/",
         {"run", "-d", "--name", "pelrin-syncthing", "--restart", "unless-stopped", "--memory", "128m",
          "--security-opt", "no-new-privileges", "-p", "8384:8384", "-v", "/s/Photos:/var/syncthing/Photos", "-v",
          "/a/syncthing/var_syncthing_config:/var/syncthing/config", "syncthing/syncthing:1.29"}},
        {"host network wins over a port; shares with host network", custom, "/a/box", "/s",
         {"run", "-d", "--name", "pelrin-box", "--restart", "unless-stopped", "--memory", "32m", "--security-opt",
          "no-new-privileges", "--network", "host", "--cap-add", "NET_ADMIN", "-v", "/s/Media:/media:ro", "-v",
          "/a/box/weird_path://weird/path/", "example/box:2"}},
    };
    for (const auto& c : cases) EXPECT_EQ(RunArgs(c.app, c.dataDir, c.sharesDir), c.want) << c.name;
}

// The first word is the CPU share, the second the memory in use, and later words are ignored.
// Fewer than two words is an error that quotes the whole text, while a word that cannot be read as
// a number counts as 0. Taking one "%" off "12.5%%" leaves "12.5%", which is no number, so that
// case gives 0.
TEST(ParseStats, Table) {
    struct Case {
        std::string text;
        double cpu, mem;
        std::string err;  // empty: success
    } cases[] = {
        {"0.05% 12.5MiB / 1.944GiB", 0.05, 12.5, ""},
        {"  1.5%\t1GiB / 2GiB\n", 1.5, 1024, ""},
        {"+2% 3MB", 2, 3, ""},
        {"abc% 12MiB / 1GiB", 0, 12, ""},
        {"12.5%% 1MB", 0, 1, ""},   // only one "%" comes off
        {"3% x", 3, 0, ""},
        {"--", 0, 0, R"(unexpected stats "--")"},
        {"", 0, 0, R"(unexpected stats "")"},
        {"50%\n", 0, 0, R"(unexpected stats "50%\n")"},
    };
    for (const auto& c : cases) {
        auto s = parseStats(c.text);
        if (!c.err.empty()) {
            ASSERT_FALSE(s) << c.text;
            EXPECT_EQ(s.error().message(), c.err);
            continue;
        }
        ASSERT_TRUE(s) << c.text << ": " << s.error().message();
        EXPECT_DOUBLE_EQ(s->CPU, c.cpu) << c.text;
        EXPECT_DOUBLE_EQ(s->MemMB, c.mem) << c.text;
    }
}

// Binary units divide by 1024 and decimal ones by 1000, without converting between the two: 512KiB
// is 0.5 and 250kB is 0.25. Plain bytes use the binary step, 524288 / 1048576 = 0.5. Units are
// matched by exact case, so KB is unknown and gives 0, as do a missing unit and a space before it.
TEST(ParseMem, Table) {
    struct Case {
        const char* text;
        double want;
    } cases[] = {
        {"12.5MiB", 12.5}, {"1.5GiB", 1536}, {"512KiB", 0.5}, {"1.2GB", 1200}, {"3MB", 3},
        {"250kB", 0.25},   {"524288B", 0.5}, {"0B", 0},       {"7XB", 0},     {"", 0},
        {"12", 0},         {"MiB", 0},       {"1.5 GiB", 0},  {"1e3MB", 1000}, {"5KB", 0},
    };
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(parseMem(c.text), c.want) << c.text;
}

// Every operation of a runtime, each reduced to its error text (empty on success).
std::vector<std::pair<std::string, std::string>> everyOperation(Runtime& rt, const App& app,
                                                                const std::string& dataDir) {
    // Generic, because some operations return a bare status and others a value; both convert to
    // bool and carry an error.
    auto text = [](const auto& r) { return r ? std::string() : r.error().message(); };
    // A braced list is evaluated from left to right, so the operations run in the order written,
    // and the Docker test below compares its calls in that order.
    return {
        {"Install", text(rt.Install(app, dataDir, "/s"))}, {"Logs", text(rt.Logs(app, 50))},
        {"Remove", text(rt.Remove(app))},                  {"Start", text(rt.Start(app))},
        {"Stats", text(rt.Stats(app))},                    {"Stop", text(rt.Stop(app))},
        {"Update", text(rt.Update(app, "/d", "/s", true))},
    };
}

TEST(Unavailable, RefusesEverythingWithItsReason) {
    const std::string reason = "Apps need the full Pelrin system. On top of My Cloud OS they can't run yet.";
    Unavailable rt(reason);
    test::TempDir tmp;
    for (const auto& [op, err] : everyOperation(rt, *Find("navidrome"), tmp.path() + "/navidrome"))
        EXPECT_EQ(err, reason) << op;
    // The refusal comes before any work on disk, so no empty data folder is left behind.
    EXPECT_FALSE(std::filesystem::exists(tmp.path() + "/navidrome"));
}

// A docker stand-in: records every argument list, answers by sub-command.
struct FakeDocker {
    std::vector<Args> calls;
    std::map<std::string, std::string> output;  // sub-command -> output
    std::map<std::string, std::string> fail;    // sub-command -> error text

    // The lambda keeps a pointer to this object, so the fake has to outlive the runtime and stay
    // where it is. Tests can still change output and fail afterwards, since both are read at each
    // call.
    Docker runtime() {
        return Docker([this](const Args& args) -> base::Result<std::string> {
            calls.push_back(args);
            if (auto it = fail.find(args.at(0)); it != fail.end()) return base::fail(it->second);
            // A sub-command without a prepared answer succeeds with empty output.
            return output[args.at(0)];
        });
    }
};

TEST(Docker, CommandsThroughTheRunSeam) {
    test::TempDir tmp;
    const App app = *Find("navidrome");
    const std::string dataDir = tmp.path() + "/appdata/navidrome";
    FakeDocker fake;
    fake.output["stats"] = "0.05% 12.5MiB / 1.944GiB\n";
    fake.output["logs"] = "2026-01-01T00:00:00Z one\n2026-01-01T00:00:01Z two\n\n";
    Docker rt = fake.runtime();

    for (const auto& [op, err] : everyOperation(rt, app, dataDir)) EXPECT_EQ(err, "") << op;
    Args run = RunArgs(app, dataDir, "/s");
    // Install gives the first two entries, and the five operations after it give one each. The
    // rest belong to Update, which was called with other folders, hence its own RunArgs.
    std::vector<Args> want = {
        {"pull", "deluan/navidrome:0.55"},
        run,
        {"logs", "--tail", "50", "--timestamps", "pelrin-navidrome"},
        {"rm", "-f", "pelrin-navidrome"},
        {"start", "pelrin-navidrome"},
        {"stats", "--no-stream", "--format", "{{.CPUPerc}} {{.MemUsage}}", "pelrin-navidrome"},
        {"stop", "pelrin-navidrome"},
        // Update: the container is made again (its own test has the failures).
        {"pull", "deluan/navidrome:0.55"},
        {"rm", "-f", "pelrin-navidrome-previous"},
        {"stop", "pelrin-navidrome"},
        {"rename", "pelrin-navidrome", "pelrin-navidrome-previous"},
        RunArgs(app, "/d", "/s"),
        {"rm", "-f", "pelrin-navidrome-previous"},
    };
    EXPECT_EQ(fake.calls, want);

    struct stat st{};
    ASSERT_EQ(::stat(dataDir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Nothing for other users and no setuid, setgid or sticky bit; the group bits are left open
    // because the umask can change them.
    EXPECT_EQ(st.st_mode & 07007, 0u) << std::oct << st.st_mode;

    auto stats = rt.Stats(app);
    ASSERT_TRUE(stats);
    EXPECT_DOUBLE_EQ(stats->CPU, 0.05);
    EXPECT_DOUBLE_EQ(stats->MemMB, 12.5);

    struct LogCase {
        std::string output;
        int n;
        std::vector<std::string> want;
        std::string tail;
    } logCases[] = {
        {"2026-01-01T00:00:00Z one\n2026-01-01T00:00:01Z two\n\n", 50,
         {"2026-01-01T00:00:00Z one", "2026-01-01T00:00:01Z two"}, "50"},
        {"", 50, {""}, "50"},
        {"a\n\nb", 3, {"a", "", "b"}, "3"},
        {"", -5, {""}, "0"},  // a negative count never reaches docker as an option-like "-5"
    };
    // Newlines at the end are dropped but an empty line in the middle is kept. Empty output still
    // gives one line, the empty one.
    for (const auto& c : logCases) {
        fake.output["logs"] = c.output;
        fake.calls.clear();
        auto lines = rt.Logs(app, c.n);
        ASSERT_TRUE(lines);
        EXPECT_EQ(*lines, c.want) << c.output;
        // Position 2 is the value that follows "logs" and "--tail".
        EXPECT_EQ(fake.calls.at(0).at(2), c.tail);
    }
}

TEST(Docker, FailuresStopAtTheFirstAndPassThrough) {
    test::TempDir tmp;
    const App app = *Find("syncthing");
    FakeDocker fake;
    fake.fail["pull"] = "docker pull: exit status 1: manifest unknown";
    fake.fail["stats"] = "docker stats: exit status 1: No such container: pelrin-syncthing";
    Docker rt = fake.runtime();

    auto r = rt.Install(app, tmp.path() + "/syncthing", "/s");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "docker pull: exit status 1: manifest unknown");
    // The run command must not follow a failed pull, so the list ends after one entry.
    EXPECT_EQ(fake.calls, (std::vector<Args>{{"pull", "syncthing/syncthing:1.29"}}));

    auto s = rt.Stats(app);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "docker stats: exit status 1: No such container: pelrin-syncthing");

    fake.output["stats"] = "--";
    // With the failure gone the command succeeds, and the error now comes from parsing its output.
    fake.fail.erase("stats");
    s = rt.Stats(app);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), R"(unexpected stats "--")");

    // An image that docker would read as an option never reaches it.
    fake.calls.clear();
    App odd = app;
    // The check looks at the full reference, "--privileged:1.29". It comes before the data folder
    // is made and before any command, for Install and Update alike.
    odd.Image = "--privileged";
    r = rt.Install(odd, tmp.path() + "/odd", "/s");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), R"(image reference "--privileged:1.29" would be read as an option)");
    EXPECT_EQ(rt.Update(odd, "/d", "/s", true).error().message(), r.error().message());
    EXPECT_TRUE(fake.calls.empty());
    EXPECT_FALSE(std::filesystem::exists(tmp.path() + "/odd"));

    // A data folder that cannot be made stops the install before docker is asked.
    std::string file = tmp.write("plain-file", "x");
    r = rt.Install(app, file + "/syncthing", "/s");
    ASSERT_FALSE(r);
    EXPECT_TRUE(fake.calls.empty());
}

// Puts a folder of stand-in programs first on PATH for one test.
class ScopedPath {
public:
    // The old value is copied before setenv, which may invalidate the pointer that getenv
    // returned.
    explicit ScopedPath(const std::string& dir) {
        const char* old = std::getenv("PATH");
        had_ = old != nullptr;
        if (had_) old_ = old;
        ::setenv("PATH", dir.c_str(), 1);
    }
    // A PATH that was not set is removed again, as an empty one would not be the same.
    ~ScopedPath() {
        if (had_) ::setenv("PATH", old_.c_str(), 1);
        else ::unsetenv("PATH");
    }

private:
    bool had_ = false;
    std::string old_;
};

TEST(Docker, RunsTheToolWithAnArgumentVector) {
    test::TempDir tmp;
    const std::string argsFile = tmp.path() + "/args";
    // Each argument on its own line, so a shell splitting words would show.
    const std::string script = tmp.write("bin/docker", fmt::format(
        "#!/bin/sh\n"
        "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '{}'; done\n"
        "case \"$1\" in\n"
        "  stats) echo '0.05% 12.5MiB / 1.944GiB' ;;\n"
        "  logs) printf 'x\\n'; /bin/sleep 0.05; printf 'y\\n' >&2; /bin/sleep 0.05; printf 'z\\n' ;;\n"
        "  *) printf '  Error response from daemon: pull access denied\\n' >&2; exit 1 ;;\n"
        "esac\n", argsFile));
    // The script is started as a program, so it needs the execute bit.
    ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
    ScopedPath path(tmp.path() + "/bin");

    // Without a function of its own, Docker starts the real command, which is looked up on PATH.
    Docker rt;
    const App app = *Find("pihole");
    auto s = rt.Stats(app);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_DOUBLE_EQ(s->MemMB, 12.5);
    // Read before the next call, because the script keeps appending to the same file.
    auto args = base::readFile(argsFile);
    ASSERT_TRUE(args);
    // The format argument contains a space and still takes one line, so it arrived as a single
    // argument.
    EXPECT_EQ(*args, "stats\n--no-stream\n--format\n{{.CPUPerc}} {{.MemUsage}}\npelrin-pihole\n");

    // A container's log is both of its streams, in the order written.
    auto logs = rt.Logs(app, 3);
    ASSERT_TRUE(logs) << logs.error().message();
    EXPECT_EQ(*logs, (std::vector<std::string>{"x", "y", "z"}));

    auto r = rt.Update(app, tmp.path() + "/appdata", tmp.path() + "/data", true);
    ASSERT_FALSE(r);
    // The message is built from the sub-command, the exit status and the error output with its
    // outer white space removed.
    EXPECT_EQ(r.error().message(), "docker pull: exit status 1: Error response from daemon: pull access denied");
}

// An update replaces the container through the command seam: the new image
// pulled, the old container set aside, the new one made with the same
// settings; a step that fails puts the old one back as it ran.
TEST(Docker, UpdateReplacesTheContainerOrLeavesTheOldOneRunning) {
    // A version other than the catalog's makes it visible that the new image is pulled and run.
    App app = *Find("navidrome");
    app.Version = "0.56";
    // Joined into one text so that it can serve both as an expected entry and as the command to
    // fail.
    const std::string run = fmt::format("{}", fmt::join(RunArgs(app, "/d", "/s"), " "));
    // The first rm clears a leftover "-previous" container, whose name would block the rename. An
    // app that was stopped is not stopped again before the rename, but run starts the new
    // container, so that one is stopped afterwards. When run fails, the new container is removed,
    // the old name restored and the old container started; when the rename fails, starting it
    // again is enough.
    const struct {
        const char* name;
        std::string failing;  // the command that fails
        bool running;
        std::vector<std::string> want;
    } cases[] = {
        {"updated", "", true,
         {"pull deluan/navidrome:0.56", "rm -f pelrin-navidrome-previous", "stop pelrin-navidrome",
          "rename pelrin-navidrome pelrin-navidrome-previous", run, "rm -f pelrin-navidrome-previous"}},
        {"updated while stopped", "", false,
         {"pull deluan/navidrome:0.56", "rm -f pelrin-navidrome-previous",
          "rename pelrin-navidrome pelrin-navidrome-previous", run, "stop pelrin-navidrome",
          "rm -f pelrin-navidrome-previous"}},
        {"pull fails", "pull deluan/navidrome:0.56", true, {"pull deluan/navidrome:0.56"}},
        {"new container fails", run, true,
         {"pull deluan/navidrome:0.56", "rm -f pelrin-navidrome-previous", "stop pelrin-navidrome",
          "rename pelrin-navidrome pelrin-navidrome-previous", run, "rm -f pelrin-navidrome",
          "rename pelrin-navidrome-previous pelrin-navidrome", "start pelrin-navidrome"}},
        {"set aside fails", "rename pelrin-navidrome pelrin-navidrome-previous", true,
         {"pull deluan/navidrome:0.56", "rm -f pelrin-navidrome-previous", "stop pelrin-navidrome",
          "rename pelrin-navidrome pelrin-navidrome-previous", "start pelrin-navidrome"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> calls;
        Docker rt([&](const std::vector<std::string>& args) -> base::Result<std::string> {
            calls.push_back(fmt::format("{}", fmt::join(args, " ")));
            // The whole command is compared, so the failing rename does not match the one that
            // undoes it. An empty text matches no command, which makes those cases succeed.
            if (calls.back() == c.failing) return base::fail("docker: refused");
            return std::string();
        });
        auto r = rt.Update(app, "/d", "/s", c.running);
        EXPECT_EQ(r.has_value(), c.failing.empty());
        EXPECT_EQ(calls, c.want);
    }
}

TEST(Sim, UpdateRunsTheNewImage) {
    Sim rt;
    // Zero delays keep the test from waiting out the simulated work.
    rt.InstallDelay = rt.UpdateDelay = base::Duration::zero();
    App app = *Find("navidrome");
    ASSERT_TRUE(rt.Install(app, "/d", "/s"));
    EXPECT_EQ(rt.ImageOf(app), "deluan/navidrome:0.55");
    app.Version = "0.56";
    ASSERT_TRUE(rt.Update(app, "/d", "/s", true));
    EXPECT_EQ(rt.ImageOf(app), "deluan/navidrome:0.56");
}

TEST(Docker, MissingToolIsReported) {
    test::TempDir tmp;
    // The folder is empty, so the lookup finds no docker at all.
    ScopedPath path(tmp.path());
    Docker rt;
    auto r = rt.Start(*Find("pihole"));
    ASSERT_FALSE(r);
    // The text ends in ": " because the part for the tool's error output is empty when it never
    // ran.
    EXPECT_EQ(r.error().message(), "docker start: exec: \"docker\": executable file not found in $PATH: ");
}

// Formats in the local time zone, as the simulator does, so the expected stamps hold wherever the
// test runs.
std::string localClock(int64_t unix) {
    time_t t = static_cast<time_t>(unix);
    struct tm tm{};
    localtime_r(&t, &tm);
    return fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

TEST(Sim, StatsFollowTheHashAndTheSecond) {
    Sim rt;
    int64_t now = 1700000001;  // a multiple of 7
    // Captures now by reference, so changing the variable moves the simulator's clock.
    rt.Now = [&] { return base::Time::fromUnix(now); };
    const App sync = *Find("syncthing");
    for (int s = 0; s < 7; ++s) {
        now = 1700000001 + s;
        auto st = rt.Stats(sync);
        ASSERT_TRUE(st);
        // The load rises by 0.1 with each second of a seven-second cycle. Starting at a multiple
        // of 7 makes s the remainder itself, so the values run from 1.68 to 2.28.
        EXPECT_NEAR(st->CPU, 1.68 + s / 10.0, 1e-9) << s;
        EXPECT_NEAR(st->MemMB, 78.208, 1e-9);
        // Asking twice within one second gives the same load, so nothing random goes into it.
        auto again = rt.Stats(sync);
        EXPECT_EQ(again->CPU, st->CPU);
    }
}

// The newest line is stamped 7 minutes ago and each earlier one 7 minutes before that. A count of
// 2 keeps the last two lines, stamped 14 and 7. A count of 0 or below, or an unknown ID, gives an
// empty list and no error.
TEST(Sim, LogsAreStampedSevenMinutesApart) {
    Sim rt;
    const int64_t now = 1700000000;
    rt.Now = [&] { return base::Time::fromUnix(now); };
    auto stamp = [&](int minutesAgo, const std::string& line) {
        return "[" + localClock(now - minutesAgo * 60) + "] " + line;
    };
    struct Case {
        const char* id;
        int n;
        std::vector<std::string> want;
    } cases[] = {
        {"navidrome", 2, {stamp(14, "Finished scan: 1,284 tracks, 96 albums"), stamp(7, "Listening on :4533")}},
        {"pihole", 50,
         {stamp(21, "FTL started"), stamp(14, "Gravity list updated: 182,340 domains"),
          stamp(7, "Blocked 1,204 of 9,871 queries in the last hour")}},
        {"pihole", 0, {}},
        {"pihole", -1, {}},
        {"nope", 50, {}},
    };
    for (const auto& c : cases) {
        // Filling in just the ID is enough, since the log lines are chosen by it.
        App app;
        app.ID = c.id;
        auto lines = rt.Logs(app, c.n);
        ASSERT_TRUE(lines);
        EXPECT_EQ(*lines, c.want) << c.id << " " << c.n;
    }
}

TEST(Sim, EverythingSucceeds) {
    Sim rt;
    rt.InstallDelay = rt.UpdateDelay = base::Duration::zero();
    test::TempDir tmp;
    for (const auto& [op, err] : everyOperation(rt, *Find("tailscale"), tmp.path() + "/tailscale"))
        EXPECT_EQ(err, "") << op;
    // The simulator accepts the data folder's path but creates nothing there.
    EXPECT_FALSE(std::filesystem::exists(tmp.path() + "/tailscale"));
}

}  // namespace
}  // namespace pelrin::apps
