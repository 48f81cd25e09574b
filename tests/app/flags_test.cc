/*
 * Checks how command-line arguments become a working configuration in two stages. parseFlags()
 * turns arguments into Flags and reports syntax errors or a request for help; settle() then picks
 * the defaults of the chosen mode and refuses modes that do not exist or do not go together. Flags
 * also records which flags were given, whatever their value. The tests are tables of arguments and
 * expected results, with new Flags for each row so that nothing carries over.
 */
#include <gtest/gtest.h>

#include "app/flags.h"

namespace pelrin::app {
namespace {

// Uses EXPECT because gtest's ASSERT macros work only in functions returning void. On failure it
// returns an empty Config, so the caller's comparisons fail too instead of reading a missing
// value.
Config settled(std::vector<std::string> args) {
    Flags f;
    std::string msg;
    EXPECT_EQ(parseFlags(args, f, msg), ParseOutcome::Ok) << msg;
    auto c = settle(f);
    EXPECT_TRUE(c) << (c ? "" : c.error().message());
    return c ? *c : Config{};
}

// An explicit -listen wins even when it equals the device default: kexec with ":8080" stays there
// instead of moving to ":8090". For -data under -sim it is otherwise: "/srv/pelrin", the device
// default, still gives "./sim-data/shares", while "/tmp/d" is kept. Without -release, the release
// folder is the settled state folder plus "/release".
TEST(Flags, ModeDefaults) {
    struct Case {
        std::vector<std::string> args;
        std::string listen, data, state, release, description;
    } cases[] = {
        {{}, ":8080", "/srv/pelrin", "/var/lib/pelrin", "/var/lib/pelrin/release", "device"},
        {{"-platform", "wdos5", "-data", "/x"}, ":8090", "/x", "/mnt/HD/HD_a2/Nas_Prog/pelrin_state",
         "/mnt/HD/HD_a2/Nas_Prog/pelrin_state/release", "on top of wdos5"},
        {{"-platform", "kexec", "-listen", ":8080"}, ":8080", "/mnt/HD/HD_a2", "/tmp/pelrin_state",
         "/tmp/pelrin_state/release", "own kernel (kexec from My Cloud OS)"},
        {{"-platform=kexec"}, ":8090", "/mnt/HD/HD_a2", "/tmp/pelrin_state", "/tmp/pelrin_state/release",
         "own kernel (kexec from My Cloud OS)"},
        {{"-platform="}, ":8080", "/srv/pelrin", "/var/lib/pelrin", "/var/lib/pelrin/release", "device"},
        {{"-sim"}, ":8080", "./sim-data/shares", "./sim-data/state", "./sim-data/state/release",
         "simulator (healthy)"},
        {{"-sim", "-data", "/srv/pelrin"}, ":8080", "./sim-data/shares", "./sim-data/state",
         "./sim-data/state/release", "simulator (healthy)"},
        {{"-sim", "-data=/tmp/d", "-scenario", "bad-disk"}, ":8080", "/tmp/d", "./sim-data/state",
         "./sim-data/state/release", "simulator (bad-disk)"},
        {{"-sim", "-release", "/r"}, ":8080", "./sim-data/shares", "./sim-data/state", "/r", "simulator (healthy)"},
        {{"--listen", ":9000"}, ":9000", "/srv/pelrin", "/var/lib/pelrin", "/var/lib/pelrin/release", "device"},
    };
    for (const auto& c : cases) {
        // Adds the arguments to failure messages, including those raised inside settled().
        SCOPED_TRACE(testing::PrintToString(c.args));
        Config got = settled(c.args);
        EXPECT_EQ(got.listen, c.listen);
        EXPECT_EQ(got.data, c.data);
        EXPECT_EQ(got.state, c.state);
        EXPECT_EQ(got.release, c.release);
        EXPECT_EQ(got.description, c.description);
    }
}

// These arguments are well formed, so parsing must succeed and settle() must refuse them. The
// second row fixes the order: an unknown platform is reported before the clash with -sim.
TEST(Flags, FatalModes) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"-platform", "foo"}, "unknown -platform \"foo\""},
        {{"-sim", "-platform", "foo"}, "unknown -platform \"foo\""},
        {{"-sim", "-platform", "wdos5"}, "-sim and -platform cannot be combined"},
    };
    for (const auto& c : cases) {
        Flags f;
        std::string msg;
        ASSERT_EQ(parseFlags(c.args, f, msg), ParseOutcome::Ok);
        auto got = settle(f);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), c.message);
    }
}

// In the last row parsing stops at the first argument that is not a flag, so the undefined -nope
// after it is not reported. Help leaves the message empty, as success does, so callers must look
// at the outcome.
TEST(Flags, ParserOutcomes) {
    struct Case {
        std::vector<std::string> args;
        ParseOutcome want;
        std::string message;
    } cases[] = {
        {{"-h"}, ParseOutcome::Help, ""},
        {{"-help"}, ParseOutcome::Help, ""},
        {{"-nope"}, ParseOutcome::Error, "flag provided but not defined: -nope"},
        {{"-listen"}, ParseOutcome::Error, "flag needs an argument: -listen"},
        {{"-sim=maybe"}, ParseOutcome::Error, "invalid boolean value \"maybe\" for -sim: parse error"},
        {{"-sim=false", "-data", "/d"}, ParseOutcome::Ok, ""},
        {{"stray", "-nope"}, ParseOutcome::Ok, ""},
    };
    for (const auto& c : cases) {
        Flags f;
        std::string msg;
        EXPECT_EQ(parseFlags(c.args, f, msg), c.want) << testing::PrintToString(c.args);
        EXPECT_EQ(msg, c.message);
    }
    Flags f;
    std::string msg;
    ASSERT_EQ(parseFlags({"-sim=false", "-data", "/d"}, f, msg), ParseOutcome::Ok);
    EXPECT_FALSE(f.sim);
    EXPECT_EQ(f.data, "/d");
    // A flag counts as given even when set to false, so its presence cannot be read from its
    // value.
    EXPECT_TRUE(f.given.count("sim") && f.given.count("data"));
}

TEST(Flags, UsageNamesEveryFlag) {
    std::string u = usage();
    for (const char* name : {"-listen", "-sim", "-scenario", "-data", "-state", "-release", "-platform"})
        EXPECT_NE(u.find(name), std::string::npos) << name;
    EXPECT_NE(u.find("\"\" (Pelrin is the OS), \"wdos5\" (My Cloud OS 5 app)"), std::string::npos);
}

}  // namespace
}  // namespace pelrin::app
