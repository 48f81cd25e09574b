// The built binary, as a user starts it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/process.h"
#include "support/temp_dir.h"

namespace pelrin::test {
namespace {

// The exit status tells the endings apart: 0 for help, 2 when the flags do not parse (the usage
// text is printed too), 1 when they parse but their values are refused. The last case shows the
// order of the checks: an unknown -platform is reported before its clash with -sim.
TEST(Startup, CommandLineErrorsAndHelp) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string says;
    } cases[] = {
        {{"-h"}, 0, "Usage of pelrind"},
        {{"-help"}, 0, "-platform string"},
        {{"-bogus"}, 2, "flag provided but not defined: -bogus"},
        {{"-listen"}, 2, "flag needs an argument: -listen"},
        {{"-platform", "foo"}, 1, "unknown -platform \"foo\""},
        {{"-sim", "-platform", "wdos5"}, 1, "-sim and -platform cannot be combined"},
        {{"-sim", "-platform", "foo"}, 1, "unknown -platform \"foo\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        Process p(agentBinary(), c.args);
        auto status = p.wait();
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, c.status);
        EXPECT_NE(p.output().find(c.says), std::string::npos) << p.output();
        if (c.status == 2) {
            EXPECT_NE(p.output().find("Usage of pelrind"), std::string::npos);
        }
    }
}

TEST(Startup, FatalLinesCarryTheLogPrefix) {
    Process p(agentBinary(), {"-platform", "foo"});
    ASSERT_EQ(p.wait(), 1);
    // "2006/01/02 15:04:05 unknown -platform \"foo\""
    ASSERT_GE(p.output().size(), 20u);
    EXPECT_EQ(p.output()[4], '/');
    EXPECT_EQ(p.output()[10], ' ');
    EXPECT_EQ(p.output()[13], ':');
    // The date takes 10 characters and the time 8, with a space after each, so the message starts
    // at 10 + 1 + 8 + 1 = 20.
    EXPECT_EQ(p.output().substr(20), "unknown -platform \"foo\"\n");
}

TEST(Startup, SimulatorLineAndDefaultFolders) {
    TempDir dir;
    Process p(agentBinary(), {"-sim", "-scenario", "bad-disk", "-listen", "127.0.0.1:0"}, dir.path());
    // A simulator that is serving does not exit by itself, so the test waits for text in its
    // output instead of for a status.
    ASSERT_TRUE(p.waitForOutput("demo sign-in")) << p.output();
    // The line repeats the address as it was given, port 0 included, not the port the kernel
    // picked.
    EXPECT_NE(p.output().find("Pelrin OS 0.1.0-dev, simulator (bad-disk), listening on 127.0.0.1:0"),
              std::string::npos);
    EXPECT_EQ(p.output().find("tulipgrove"), std::string::npos);
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() + "/sim-data/shares"));
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() + "/sim-data/state"));
}

TEST(Startup, AddressInUseIsFatal) {
    TempDir dir;
    // Hold a port, then ask the agent to serve on it.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    // Zeroing leaves the port at 0, so bind picks a free one, which getsockname reads back below.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(fd, 1), 0);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    const std::string listenAt = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    Process p(agentBinary(), {"-sim", "-listen", listenAt}, dir.path());
    auto status = p.wait();
    // The socket stays open until the agent has exited; closed sooner, the port could be free by
    // the time the agent binds it.
    close(fd);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1);
    EXPECT_NE(p.output().find("address already in use"), std::string::npos) << p.output();
}

}  // namespace
}  // namespace pelrin::test
