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
    EXPECT_EQ(formatRFC3339(Time{}), "0001-01-01T00:00:00Z");
}

TEST(Time, ParsesWhatItWritesAndOffsets) {
    for (const char* text : {"2023-11-14T22:13:20.5Z", "2100-01-01T00:00:00Z", "2023-11-14T22:13:20.123456789Z"}) {
        auto t = parseRFC3339(text);
        ASSERT_TRUE(t) << text;
        EXPECT_EQ(formatRFC3339(*t), text);
    }
    auto zero = parseRFC3339("0001-01-01T00:00:00Z");
    ASSERT_TRUE(zero);
    EXPECT_TRUE(zero->isZero());
    auto off = parseRFC3339("2023-11-15T00:13:20+02:00");
    ASSERT_TRUE(off);
    EXPECT_EQ(formatRFC3339(*off), "2023-11-14T22:13:20Z");
    for (const char* bad : {"", "2023-11-14", "2023-13-01T00:00:00Z", "2023-02-30T00:00:00Z", "2023-11-14T22:13:20",
                            "2023-11-14T22:13:20.Z", "2023-11-14T22:13:20Zjunk", "2023-11-14 22:13:20Z"})
        EXPECT_FALSE(parseRFC3339(bad)) << bad;
}

TEST(Time, LocalZoneCarriesOffset) {
    const char* old = std::getenv("TZ");
    std::string saved = old ? old : "";
    setenv("TZ", "Asia/Kolkata", 1);
    tzset();
    EXPECT_EQ(formatRFC3339Local(Time::fromUnix(1700000000)), "2023-11-15T03:43:20+05:30");
    setenv("TZ", "UTC", 1);
    tzset();
    EXPECT_EQ(formatRFC3339Local(Time::fromUnix(1700000000)), "2023-11-14T22:13:20Z");
    if (old) setenv("TZ", saved.c_str(), 1);
    else unsetenv("TZ");
    tzset();
}

TEST(Time, ZeroTimeComesFirst) {
    Time now = Time::now();
    EXPECT_LT(Time{}, now);
    EXPECT_GT(now + 1s, now);
    EXPECT_EQ((now + 1500ms) - now, 1500ms);
}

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
    Error w = e.wrap("save").wrap("users");
    EXPECT_EQ(w.errnum(), EROFS);
    EXPECT_EQ(w.kind(), ErrorKind::ReadOnly);
    EXPECT_EQ(w.message(), "users: save: open /x: read-only file system");

    Error own(ErrorKind::Busy, "this job is already running");
    EXPECT_EQ(own.wrap("run").kind(), ErrorKind::Busy);
    EXPECT_EQ(own.wrap("run").message(), "run: this job is already running");
    Error missing = Error::sys("open /y", ENOENT).as(ErrorKind::Invalid);
    EXPECT_EQ(missing.kind(), ErrorKind::Invalid);
    EXPECT_EQ(missing.errnum(), ENOENT);
    EXPECT_EQ(Error("plain").kind(), ErrorKind::Other);
}

TEST(Errors, KindOfErrno) {
    const std::pair<int, ErrorKind> cases[] = {
        {ENOENT, ErrorKind::NotFound}, {EEXIST, ErrorKind::Exists},   {ENOTEMPTY, ErrorKind::Exists},
        {EACCES, ErrorKind::Forbidden}, {EPERM, ErrorKind::Forbidden}, {EROFS, ErrorKind::ReadOnly},
        {EBUSY, ErrorKind::Busy},       {ENOSPC, ErrorKind::Limit},    {EDQUOT, ErrorKind::Limit},
        {EIO, ErrorKind::Other},        {0, ErrorKind::Other},
    };
    for (const auto& [errnum, kind] : cases) {
        EXPECT_EQ(kindOfErrno(errnum), kind) << errnum;
        EXPECT_EQ(Error::sys("x", errnum).kind(), kind) << errnum;
    }
}

TEST(JSON, EscapesHTMLAndBadUTF8) {
    Json j;
    j["b"] = "<a href='x'>&</a>";
    j["a"] = "line\xe2\x80\xa8sep";
    j["c"] = "bad\xff";
    EXPECT_EQ(dumpJSON(j), R"({"b":"\u003ca href='x'\u003e\u0026\u003c/a\u003e","a":"line\u2028sep","c":"bad)"
                           "\xef\xbf\xbd\"}");
    nlohmann::json sorted;
    sorted["z"] = 1;
    sorted["a"] = 2;
    EXPECT_EQ(dumpJSON(sorted), R"({"a":2,"z":1})");
    Json body = Json::parse(R"({"UserName":"x","username":"y","PASS":"p"})");
    EXPECT_EQ(memberFold(body, "username")->get<std::string>(), "y");
    EXPECT_EQ(memberFold(body, "pass")->get<std::string>(), "p");
    EXPECT_EQ(memberFold(body, "none"), nullptr);
}

TEST(Random, HexIdentifiers) {
    std::string a = randomHex(32), b = randomHex(32);
    EXPECT_EQ(a.size(), 64u);
    EXPECT_NE(a, b);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(StateFile, WritesAtomicallyWithPrivateMode) {
    test::TempDir dir;
    const std::string path = dir.path() + "/nested/state/users.json";
    ASSERT_TRUE(writeStateFile(path, "first"));
    ASSERT_TRUE(writeStateFile(path, "second"));
    EXPECT_EQ(*readFile(path), "second");
    struct stat st{};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat((dir.path() + "/nested/state").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
    auto missing = readFile(dir.path() + "/none");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().errnum(), ENOENT);
}

TEST(StateFile, FailureKeepsOldContent) {
    test::TempDir dir;
    const std::string path = dir.path() + "/users.json";
    ASSERT_TRUE(writeStateFile(path, "kept"));
    // A folder in the way of the temporary file makes the write fail.
    std::filesystem::create_directory(path + ".tmp");
    std::ofstream(path + ".tmp/x") << "x";
    EXPECT_FALSE(writeStateFile(path, "lost"));
    EXPECT_EQ(*readFile(path), "kept");
}

TEST(Paths, CleanLexically) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", "."},          {"/", "/"},           {"a//b/./c/", "a/b/c"}, {"/a/../../b", "/b"},
        {"../a/..", ".."},  {"a/../../b", "../b"}, {"/..", "/"},          {"./", "."},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(cleanPath(in), want) << in;
    // A relative path is kept inside its folder whatever it holds.
    EXPECT_EQ(cleanRel("../../etc/passwd"), "etc/passwd");
    EXPECT_EQ(cleanRel("a/b/../.."), "");
    EXPECT_EQ(cleanRel("/x//y/"), "x/y");
}

TEST(Paths, JoinAndDir) {
    EXPECT_EQ(joinPath("/a/", "/b"), "/a/b");
    EXPECT_EQ(joinPath("./sim-data/state", "release"), "./sim-data/state/release");
    EXPECT_EQ(dirName("/a/b/c.json"), "/a/b");
    EXPECT_EQ(dirName("c.json"), ".");
    EXPECT_EQ(dirName("/c.json"), "/");
}

TEST(Runner, CollectsOutputAndStatus) {
    auto ok = run(5s, {"sh", "-c", "echo out; echo err >&2"});
    EXPECT_FALSE(ok.error);
    EXPECT_EQ(ok.output, "out\nerr");
    auto bad = run(5s, {"sh", "-c", "echo partial; exit 3"});
    ASSERT_TRUE(bad.error);
    EXPECT_EQ(bad.error->message(), "exit status 3");
    EXPECT_EQ(bad.output, "partial");
    auto missing = run(5s, {"pelrin-no-such-tool"});
    ASSERT_TRUE(missing.error);
    EXPECT_EQ(missing.error->message(), "exec: \"pelrin-no-such-tool\": executable file not found in $PATH");
    // Arguments are never read by a shell.
    auto literal = run(5s, {"echo", "$(id)", ";", "|"});
    EXPECT_EQ(literal.output, "$(id) ; |");
}

TEST(Runner, DeadlineKillsTheWholeGroup) {
    test::TempDir dir;
    const std::string pidFile = dir.path() + "/child.pid";
    // The tool leaves a grandchild behind; the deadline must take it too.
    Command c;
    c.argv = {"sh", "-c", "sleep 600 & echo $! > " + pidFile + "; echo started; wait"};
    c.timeout = 300ms;
    RunResult r = runCommand(c);
    EXPECT_TRUE(r.timedOut);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->message(), "timed out after 300ms");
    EXPECT_EQ(trimSpace(r.output), "started");
    auto pidText = readFile(pidFile);
    ASSERT_TRUE(pidText);
    pid_t child = std::atoi(pidText->c_str());
    ASSERT_GT(child, 0);
    // Reaped by init eventually; it must at least no longer run.
    bool gone = false;
    for (int i = 0; i < 200 && !gone; ++i) {
        std::ifstream st("/proc/" + std::to_string(child) + "/stat");
        std::string all;
        std::getline(st, all);
        gone = all.empty() || all.find(") Z") != std::string::npos;
        if (!gone) usleep(10000);
    }
    EXPECT_TRUE(gone);
}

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

TEST(JSON, TextEncoderMatchesTreeEncoder) {
    const std::string cases[] = {
        "plain", "", "quote\" back\\slash", "ctl\x01\x1f\b\f\n\r\t", "<b>&amp;</b>", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
        "sep\xe2\x80\xa8\xe2\x80\xa9", "bad\xff", "trunc\xe2\x82", "trunc\xe2\x82" "A", "over\xc0\xaf", "surr\xed\xa0\x80",
        "hi\xf4\x90\x80\x80", "lone\x80\xbf", std::string("nul\0in", 6), "\xf0\x9f\x98",
    };
    for (const auto& c : cases) {
        std::string text;
        appendJSONString(text, c);
        EXPECT_EQ(text, dumpJSON(Json(c))) << quote(c);
    }
}

}  // namespace
}  // namespace pelrin::base
