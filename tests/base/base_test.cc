/*
 * Covers the base library that the rest of the program builds on: time, text quoting, errors,
 * JSON, paths, state files, child processes and the in-memory file tree. Many tests run a table of
 * inputs through one function and compare exact text, since other code and stored files depend on
 * that form. The runner tests start real shells, which write process ids to files in a temporary
 * folder; pidIn reads them back and gone polls /proc to see whether the process has ended. These
 * tests therefore need Linux.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/file_tree.h"
#include "base/json.h"
#include "base/path.h"
#include "base/random.h"
#include "base/runner.h"
#include "base/state_file.h"
#include "base/text.h"
#include "base/time.h"
#include "support/temp_dir.h"

namespace pelrin::base {
namespace {

using namespace std::chrono_literals;

// Trailing zeros of the fraction are dropped, and the point with them when nothing is left:
// 500000000 ns is written .5, while 1000 ns needs all six digits of .000001. The table also covers
// a second before 1970 and the leap day of 2000, a century year that has one.
TEST(Time, FormatsUTCWithTrimmedFraction) {
    struct Case {
        int64_t sec, nsec;
        const char* want;
    } cases[] = {
        {0, 0, "1970-01-01T00:00:00Z"},
        {1700000000, 500000000, "2023-11-14T22:13:20.5Z"},
        {1700000000, 123456789, "2023-11-14T22:13:20.123456789Z"},
        {1700000000, 1000, "2023-11-14T22:13:20.000001Z"},
        {-1, 0, "1969-12-31T23:59:59Z"},
        {4102444800, 0, "2100-01-01T00:00:00Z"},   // after 2038 on every target
        {951782400, 0, "2000-02-29T00:00:00Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatRFC3339(Time::fromUnix(c.sec, c.nsec)), c.want);
    // A default Time is the first instant of year 1, not the Unix epoch, so 1970 remains usable as
    // a real time.
    EXPECT_EQ(formatRFC3339(Time{}), "0001-01-01T00:00:00Z");
}

// Text in the written form must come back unchanged, so stored times do not drift when they are
// loaded and saved again.
TEST(Time, ParsesWhatItWritesAndOffsets) {
    for (const char* text : {"2023-11-14T22:13:20.5Z", "2100-01-01T00:00:00Z", "2023-11-14T22:13:20.123456789Z"}) {
        auto t = parseRFC3339(text);
        ASSERT_TRUE(t) << text;
        EXPECT_EQ(formatRFC3339(*t), text);
    }
    auto zero = parseRFC3339("0001-01-01T00:00:00Z");
    ASSERT_TRUE(zero);
    EXPECT_TRUE(zero->isZero());
    // An offset is converted and not kept: 00:13:20 at +02:00 is 22:13:20 UTC on the previous day.
    auto off = parseRFC3339("2023-11-15T00:13:20+02:00");
    ASSERT_TRUE(off);
    EXPECT_EQ(formatRFC3339(*off), "2023-11-14T22:13:20Z");
    // The day is checked against its month, so 30 February fails. A zone is required, a point
    // needs digits after it, and nothing may follow the zone.
    for (const char* bad : {"", "2023-11-14", "2023-13-01T00:00:00Z", "2023-02-30T00:00:00Z", "2023-11-14T22:13:20",
                            "2023-11-14T22:13:20.Z", "2023-11-14T22:13:20Zjunk", "2023-11-14 22:13:20Z"})
        EXPECT_FALSE(parseRFC3339(bad)) << bad;
}

TEST(Time, LocalZoneCarriesOffset) {
    const char* old = std::getenv("TZ");
    // The text is copied because setenv may invalidate the pointer from getenv. Afterwards old
    // only tells whether the variable was set.
    std::string saved = old ? old : "";
    setenv("TZ", "Asia/Kolkata", 1);
    // The C library may keep using the earlier zone until tzset reads the variable again.
    tzset();
    // 22:13:20 UTC plus 5:30 passes midnight, so the date changes as well.
    EXPECT_EQ(formatRFC3339Local(Time::fromUnix(1700000000)), "2023-11-15T03:43:20+05:30");
    setenv("TZ", "UTC", 1);
    tzset();
    // An offset of zero is written as Z, not as +00:00.
    EXPECT_EQ(formatRFC3339Local(Time::fromUnix(1700000000)), "2023-11-14T22:13:20Z");
    // The environment belongs to the whole process, so later tests would see the changed zone. A
    // variable that was unset is removed again, because an empty TZ does not mean the same as
    // none.
    if (old) setenv("TZ", saved.c_str(), 1);
    else unsetenv("TZ");
    tzset();
}

// An unset time sorts before the present, so comparisons for the latest entry need no special case
// for it.
TEST(Time, ZeroTimeComesFirst) {
    Time now = Time::now();
    EXPECT_LT(Time{}, now);
    EXPECT_GT(now + 1s, now);
    EXPECT_EQ((now + 1500ms) - now, 1500ms);
}

// Valid UTF-8 such as the é stays readable, while a stray byte and a NUL become \x with two hex
// digits. The input is a std::string with an explicit length where it holds a NUL, which would
// otherwise end it.
TEST(Text, QuoteEscapes) {
    struct Case {
        std::string in, want;
    } cases[] = {
        {"foo", "\"foo\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"tab\there\n", "\"tab\\there\\n\""},
        {std::string("nul\0x", 5), "\"nul\\x00x\""},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
        {"bad\xff", "\"bad\\xff\""},
        {"../etc", "\"../etc\""},
    };
    for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want);
}

TEST(Errors, WrapKeepsErrnoAndKind) {
    Error e = Error::sys("open /x", EROFS);
    EXPECT_EQ(e.message(), "open /x: read-only file system");
    // Each wrap puts its text in front, so the outermost caller comes first in the message, while
    // errno and kind pass through both layers.
    Error w = e.wrap("save").wrap("users");
    EXPECT_EQ(w.errnum(), EROFS);
    EXPECT_EQ(w.kind(), ErrorKind::ReadOnly);
    EXPECT_EQ(w.message(), "users: save: open /x: read-only file system");

    Error own(ErrorKind::Busy, "this job is already running");
    EXPECT_EQ(own.wrap("run").kind(), ErrorKind::Busy);
    EXPECT_EQ(own.wrap("run").message(), "run: this job is already running");
    // as replaces the kind alone; the errno still tells that the file was missing.
    Error missing = Error::sys("open /y", ENOENT).as(ErrorKind::Invalid);
    EXPECT_EQ(missing.kind(), ErrorKind::Invalid);
    EXPECT_EQ(missing.errnum(), ENOENT);
    EXPECT_EQ(Error("plain").kind(), ErrorKind::Other);
}

// Several errno values share a kind, such as a full disk and an exceeded quota, both Limit. Those
// without a mapping, 0 included, end as Other.
TEST(Errors, KindOfErrno) {
    const std::pair<int, ErrorKind> cases[] = {
        {ENOENT, ErrorKind::NotFound}, {EEXIST, ErrorKind::Exists},   {ENOTEMPTY, ErrorKind::Exists},
        {EACCES, ErrorKind::Forbidden}, {EPERM, ErrorKind::Forbidden}, {EROFS, ErrorKind::ReadOnly},
        {EBUSY, ErrorKind::Busy},       {ENOSPC, ErrorKind::Limit},    {EDQUOT, ErrorKind::Limit},
        {EIO, ErrorKind::Other},        {0, ErrorKind::Other},
    };
    for (const auto& [errnum, kind] : cases) {
        EXPECT_EQ(kindOfErrno(errnum), kind) << errnum;
        // The constructor must agree with the plain function, or the kind would depend on how the
        // error was made.
        EXPECT_EQ(Error::sys("x", errnum).kind(), kind) << errnum;
    }
}

TEST(JSON, EscapesHTMLAndBadUTF8) {
    Json j;
    j["b"] = "<a href='x'>&</a>";
    j["a"] = "line\xe2\x80\xa8sep";
    j["c"] = "bad\xff";
    // Members keep the order in which they were added, b before a. The characters <, > and & are
    // escaped so the text can stand inside HTML, U+2028 because older JavaScript takes it for a
    // line end, and the invalid byte becomes U+FFFD.
    EXPECT_EQ(dumpJSON(j), R"({"b":"\u003ca href='x'\u003e\u0026\u003c/a\u003e","a":"line\u2028sep","c":"bad)"
                           "\xef\xbf\xbd\"}");
    // The plain nlohmann type sorts its keys, unlike Json, and dumpJSON must accept both.
    nlohmann::json sorted;
    sorted["z"] = 1;
    sorted["a"] = 2;
    EXPECT_EQ(dumpJSON(sorted), R"({"a":2,"z":1})");
    Json body = Json::parse(R"({"UserName":"x","username":"y","PASS":"p"})");
    // UserName and username are equal when case is ignored; the exact spelling, which is also the
    // later member, is the one returned.
    EXPECT_EQ(memberFold(body, "username")->get<std::string>(), "y");
    EXPECT_EQ(memberFold(body, "pass")->get<std::string>(), "p");
    EXPECT_EQ(memberFold(body, "none"), nullptr);
}

TEST(Random, HexIdentifiers) {
    std::string a = randomHex(32), b = randomHex(32);
    // The argument counts bytes, and each takes two hex digits: 32 bytes give 64 characters.
    EXPECT_EQ(a.size(), 64u);
    EXPECT_NE(a, b);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
}

// The missing parent folders are created by the first write, and the second replaces an existing
// file.
TEST(StateFile, WritesAtomicallyWithPrivateMode) {
    test::TempDir dir;
    const std::string path = dir.path() + "/nested/state/users.json";
    ASSERT_TRUE(writeStateFile(path, "first"));
    ASSERT_TRUE(writeStateFile(path, "second"));
    EXPECT_EQ(*readFile(path), "second");
    struct stat st{};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // State may hold private data, so only the owner can read the file or enter its folder. The
    // mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat((dir.path() + "/nested/state").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The temporary file is gone once it has taken the real name.
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
    auto missing = readFile(dir.path() + "/none");
    ASSERT_FALSE(missing);
    // The errno lets a caller tell a file that does not exist yet from one that cannot be read.
    EXPECT_EQ(missing.error().errnum(), ENOENT);
}

TEST(StateFile, FailureKeepsOldContent) {
    test::TempDir dir;
    const std::string path = dir.path() + "/users.json";
    ASSERT_TRUE(writeStateFile(path, "kept"));
    // A folder in the way of the temporary file makes the write fail.
    std::filesystem::create_directory(path + ".tmp");
    // The file inside keeps the folder from being cleared away by a plain remove, which succeeds
    // on an empty folder.
    std::ofstream(path + ".tmp/x") << "x";
    EXPECT_FALSE(writeStateFile(path, "lost"));
    EXPECT_EQ(*readFile(path), "kept");
}

// The work is done on the text alone, without looking at the disk. A .. above the root is dropped,
// while in a relative path it must stay: a/../../b leaves one folder more than it enters and gives
// ../b.
TEST(Paths, CleanLexically) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", "."},          {"/", "/"},           {"a//b/./c/", "a/b/c"}, {"/a/../../b", "/b"},
        {"../a/..", ".."},  {"a/../../b", "../b"}, {"/..", "/"},          {"./", "."},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(cleanPath(in), want) << in;
    // A relative path is kept inside its folder whatever it holds.
    EXPECT_EQ(cleanRel("../../etc/passwd"), "etc/passwd");
    // Nothing left gives an empty string here, where cleanPath gives a point.
    EXPECT_EQ(cleanRel("a/b/../.."), "");
    EXPECT_EQ(cleanRel("/x//y/"), "x/y");
}

TEST(Paths, JoinAndDir) {
    EXPECT_EQ(joinPath("/a/", "/b"), "/a/b");
    // A leading ./ survives joining, so a relative path keeps the form in which it was given.
    EXPECT_EQ(joinPath("./sim-data/state", "release"), "./sim-data/state/release");
    EXPECT_EQ(dirName("/a/b/c.json"), "/a/b");
    // A bare name lies in the current folder, so the result can still be opened as a folder.
    EXPECT_EQ(dirName("c.json"), ".");
    EXPECT_EQ(dirName("/c.json"), "/");
}

TEST(Runner, StreamsStatusAndArguments) {
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        bool merged;
        std::string out, err, error;
    };
    // In the merged case the order out, err, more holds only if both streams go into one pipe; two
    // pipes read separately could mix them up. The case with $(id) comes back literally because
    // the arguments go straight to the program. Output from before a failing exit status is kept.
    const Case cases[] = {
        {"streams apart", {"sh", "-c", "echo out; echo err >&2; echo more"}, false, "out\nmore\n", "err\n", ""},
        {"streams merged as produced", {"sh", "-c", "echo out; echo err >&2; echo more"}, true, "out\nerr\nmore\n", "",
         ""},
        {"exit status", {"sh", "-c", "echo partial; echo why >&2; exit 3"}, false, "partial\n", "why\n",
         "exit status 3"},
        {"not found", {"pelrin-no-such-tool"}, false, "", "",
         "exec: \"pelrin-no-such-tool\": executable file not found in $PATH"},
        {"arguments never reach a shell", {"echo", "$(id)", ";", "|"}, false, "$(id) ; |\n", "", ""},
        {"NUL in an argument", {"echo", std::string("a\0b", 3)}, false, "", "",
         "exec: \"echo\": argument contains a NUL byte"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Command cmd;
        cmd.argv = c.argv;
        cmd.timeout = 10s;
        cmd.mergeErr = c.merged;
        RunResult r = runCommand(cmd);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        // An empty expected text means that no error may be set.
        EXPECT_EQ(r.error ? r.error->message() : "", c.error);
        EXPECT_FALSE(r.timedOut);
    }
    // The trimmed form keeps the streams apart too.
    auto t = run(5s, {"sh", "-c", "echo '  failed  '; echo 'Warning: unit changed on disk' >&2; exit 3"});
    // Blanks are trimmed at both ends, and the exit status is available as a number besides the
    // message.
    EXPECT_EQ(t.out, "failed");
    EXPECT_EQ(t.err, "Warning: unit changed on disk");
    EXPECT_EQ(t.exitCode, 3);
}

TEST(Runner, ErrorTailPrefersTheErrorStream) {
    RunResult r;
    r.out = "progress 10%\nprogress 100%\n";
    r.err = "\n  rsync: connection unexpectedly closed  \n";
    EXPECT_EQ(errorTail(r), "rsync: connection unexpectedly closed");
    // The limit counts from the end of the trimmed text, whose last 6 characters are "closed".
    EXPECT_EQ(errorTail(r, 6), "closed");
    // An error stream of nothing but blanks counts as empty, so the normal output is used instead.
    r.err = " \n";
    EXPECT_EQ(errorTail(r), "progress 10%\nprogress 100%");
}

// Whether a process we started is gone (exited; a zombie counts, since it
// no longer runs and init reaps it).
bool gone(pid_t pid) {
    // Polls up to 200 times with 10 ms between, about 2 seconds in all, since a killed process
    // does not vanish at once.
    for (int i = 0; i < 200; ++i) {
        std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
        std::string all;
        std::getline(st, all);
        // An unreadable stat file leaves the line empty, which means that the process no longer
        // exists. Otherwise the state letter follows the program's name in parentheses, so ") Z"
        // marks a zombie.
        if (all.empty() || all.find(") Z") != std::string::npos) return true;
        usleep(10000);
    }
    return false;
}

// Returns 0 when the file is missing or holds no number. Callers must check for that first,
// because kill with pid 0 would signal the test's own process group.
pid_t pidIn(const std::string& file) {
    auto text = readFile(file);
    return text ? std::atoi(text->c_str()) : 0;
}

// A shell running a script starts background children in its own process group, so a signal to the
// group reaches the sleeper, whereas one to the shell alone would leave it running. In the second
// case both streams close early, so the end of output must not be taken for the end of the tool.
TEST(Runner, DeadlineKillsTheWholeGroup) {
    test::TempDir dir;
    const std::string pidFile = dir.path() + "/child.pid";
    struct Case {
        const char* name;
        std::string script;
    } cases[] = {
        // The tool leaves a grandchild behind; the deadline must take it too.
        {"grandchild", "sleep 600 & echo $! > " + pidFile + "; echo started; wait"},
        // A tool that closes its output and hangs is stopped all the same.
        {"output closed", "sleep 600 >&- 2>&- & echo $! > " + pidFile + "; echo started; exec >&- 2>&-; wait"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Command cmd;
        cmd.argv = {"sh", "-c", c.script};
        // Long enough for the shell to write the pid file and its first output, far shorter than
        // the 600 seconds of sleep.
        cmd.timeout = 300ms;
        RunResult r = runCommand(cmd);
        EXPECT_TRUE(r.timedOut);
        ASSERT_TRUE(r.error);
        EXPECT_EQ(r.error->message(), "timed out after 300ms");
        // Output from before the deadline is still handed over.
        EXPECT_EQ(trimSpace(r.out), "started");
        const pid_t child = pidIn(pidFile);
        ASSERT_GT(child, 0);
        EXPECT_TRUE(gone(child));
    }
}

// Both helpers inherit the output pipes and hold them open for 600 seconds, so a runner that read
// until the end of output would hang. With setsid the first one leaves the tool's group and
// outlives it. Its script waits for the pid file to have content, or the tool could end before the
// helper had written it.
TEST(Runner, WaitsForTheToolNotForWhoeverHoldsItsOutput) {
    test::TempDir dir;
    const std::string pidFile = dir.path() + "/helper.pid";
    struct Case {
        const char* name;
        std::string script;
        bool helperKilled;  // a helper left in the tool's group goes with it
    } cases[] = {
        // A helper in a session of its own, as an ssh master connection
        // daemonises: it keeps the output open long after the tool is done.
        {"daemon in its own session", "setsid sh -c 'echo $$ > " + pidFile + "; exec sleep 600' &\n"
                                      "while [ ! -s " + pidFile + " ]; do sleep 0.01; done\n"
                                      "echo copied; echo 'Warning: kept a master connection' >&2",
         false},
        {"background child", "sleep 600 & echo $! > " + pidFile + "; echo copied; echo 'note' >&2", true},
    };
    // The pid file is deleted before each run, so the number read afterwards was written by this
    // case's script and not left by the one before.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(pidFile.c_str());
        Command cmd;
        cmd.argv = {"sh", "-c", c.script};
        cmd.timeout = 20s;  // far beyond the tool's own run: reaching it is the fault
        RunResult r = runCommand(cmd);
        const pid_t helper = pidIn(pidFile);
        ASSERT_GT(helper, 0);
        EXPECT_FALSE(r.timedOut);
        EXPECT_FALSE(r.error) << r.error->message();
        EXPECT_EQ(r.exitCode, 0);
        // What the tool wrote before it ended must be complete, although the pipe never reached
        // its end on its own.
        EXPECT_EQ(r.out, "copied\n");
        EXPECT_FALSE(r.err.empty());
        if (c.helperKilled) {
            EXPECT_TRUE(gone(helper));
        } else {
            ::kill(helper, SIGKILL);  // ours, started by this test's tool
        }
    }
}

TEST(Runner, StartDetachedDoesNotWait) {
    test::TempDir dir;
    const std::string done = dir.path() + "/done";
    const std::string go = dir.path() + "/go";
    // The program waits for this test's signal: had startDetached waited
    // for it, it would never return.
    ASSERT_TRUE(startDetached({"sh", "-c", "while [ ! -e " + go + " ]; do sleep 0.01; done; echo ok > " + done}));
    // Creating this file ends the program's waiting loop.
    std::ofstream(go) << "";
    std::string text;
    // Tries for about 5 seconds. The shell creates the file before it writes to it, so an empty
    // read means not yet and the loop goes on.
    for (int i = 0; i < 500 && text.empty(); ++i) {
        if (auto t = readFile(done)) text = *t;
        if (text.empty()) usleep(10000);
    }
    EXPECT_EQ(text, "ok\n");
    // A program that cannot be found is reported to the caller at once, even though nobody waits
    // for a detached one.
    auto missing = startDetached({"pelrin-no-such-tool"});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "exec: \"pelrin-no-such-tool\": executable file not found in $PATH");
}

// Folders are never added themselves; they follow from the paths of the files. A folder must match
// a whole path component, so asset is not one merely because assets begins with it.
TEST(FileTree, FilesAndFolders) {
    FileTree t;
    t.add("index.html", "<html>");
    t.add("assets/app.js", "js");
    EXPECT_EQ(*t.file("index.html"), "<html>");
    EXPECT_FALSE(t.file("assets"));
    EXPECT_TRUE(t.isDir("assets"));
    EXPECT_FALSE(t.isDir("asset"));
    EXPECT_TRUE(t.exists("assets/app.js"));
    EXPECT_FALSE(t.exists("nope"));
}

}  // namespace
}  // namespace pelrin::base

namespace pelrin::base {
namespace {

// Two encoders produce JSON strings and must agree byte for byte, or the same value would look
// different depending on the path it took. The hard cases are invalid UTF-8: cut-off sequences, an
// overlong form, a surrogate, a value above U+10FFFF and lone continuation bytes. There the number
// of replacement characters has to match too.
TEST(JSON, TextEncoderMatchesTreeEncoder) {
    const std::string cases[] = {
        "plain", "", "quote\" back\\slash", "ctl\x01\x1f\b\f\n\r\t", "<b>&amp;</b>", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
        "sep\xe2\x80\xa8\xe2\x80\xa9", "bad\xff", "trunc\xe2\x82", "trunc\xe2\x82" "A", "over\xc0\xaf", "surr\xed\xa0\x80",
        "hi\xf4\x90\x80\x80", "lone\x80\xbf", std::string("nul\0in", 6), "\xf0\x9f\x98",
    };
    // The loop variable is a std::string, so the case with a NUL inside is compared in full. quote
    // makes the failing bytes readable in the report.
    for (const auto& c : cases) {
        std::string text;
        appendJSONString(text, c);
        EXPECT_EQ(text, dumpJSON(Json(c))) << quote(c);
    }
}

}  // namespace
}  // namespace pelrin::base
