// The front door under hostile devices on the LAN: a thousand connections
// that each hold the agent in their own way (a body announced and never
// sent, a download never read, a sign-in whose body never comes, a chunked
// body never finished) while an admin and a sign-in are served as usual;
// the HTTP layer's own refusals carry the security headers; the
// open-file limit never locks a new client out; and hostile JSON bodies
// cannot take the memory of the box.

#include <sys/socket.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "robust.h"
#include "support/agent.h"

namespace pelrin::test::robust {
namespace {

// A connection that sent raw bytes and is left as it is.
struct Held {
    int fd = -1;
    ~Held() {
        if (fd >= 0) ::close(fd);
    }
};

TEST(FrontDoor, AThousandStalledClientsStarveNobody) {
    const int kEach = 250;
    raiseFileLimit(8 * kEach * 4 + 1024);
    if (fileLimit() < rlim_t(3 * kEach * 4 + 256)) GTEST_SKIP() << "RLIMIT_NOFILE is " << fileLimit();
    TestAgent agent;
    ApiClient admin = agent.signedInAdmin();
    ASSERT_EQ(admin.postJSON("/api/shares", {{"name", "Photos"}}).status, 201);
    {
        std::ofstream big(agent.server.DataPath + "/Photos/big.bin", std::ios::binary);
        const std::string block(1 << 20, 'b');
        for (int i = 0; i < 16; ++i) big << block;
    }
    const std::string cookie = "Cookie: pelrin_session=" + admin.cookies["pelrin_session"] + "\r\n";
    struct Kind {
        const char* what;
        std::string bytes;
        bool deaf;  // reads nothing, with a small receive buffer
    };
    const Kind kinds[] = {
        {"body announced, never sent",
         "POST /api/files/upload?path=Photos HTTP/1.1\r\nHost: x\r\nX-Pelrin: 1\r\n" + cookie +
             "Content-Length: 100\r\n\r\n",
         false},
        {"download never read", "GET /api/files/download?path=Photos/big.bin HTTP/1.1\r\nHost: x\r\n" + cookie + "\r\n",
         true},
        {"sign-in body never sent", "POST /api/login HTTP/1.1\r\nHost: x\r\nX-Pelrin: 1\r\nContent-Length: 60\r\n\r\n{\"user",
         false},
        {"chunked body never finished",
         "POST /api/login HTTP/1.1\r\nHost: x\r\nX-Pelrin: 1\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n{\"us", false},
    };
    std::vector<Held> held(kEach * std::size(kinds));
    size_t next = 0;
    for (const auto& k : kinds) {
        for (int i = 0; i < kEach; ++i) {
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (k.deaf) {
                int small = 4096;
                ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
            }
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(agent.port()));
            ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
            ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << k.what << " " << i;
            held[next++].fd = fd;
            ASSERT_TRUE(sendAll(fd, k.bytes)) << k.what;
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // every one of them is in

    // An admin's dashboard poll and a fresh sign-in, as on a quiet day.
    for (int round = 0; round < 5; ++round) {
        Reply sys = admin.get("/api/system");
        EXPECT_EQ(sys.status, 200) << sys.body;
    }
    ApiClient fresh = agent.client();
    Reply in = fresh.postJSON("/api/login", {{"username", "owner"}, {"password", "correct horse"}});
    EXPECT_EQ(in.status, 200) << in.body;
    EXPECT_EQ(fresh.get("/api/session").json()["user"]["username"], "owner");
}

TEST(FrontDoor, TheHTTPLayersOwnRepliesCarryTheSecurityHeaders) {
    TestAgent agent;
    struct Case {
        const char* what;
        std::string bytes;
        int status;
    };
    const Case cases[] = {
        {"bad percent escape", "GET /files/%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"header line without a colon", "GET / HTTP/1.1\r\nHost: x\r\nNo colon here\r\n\r\n", 400},
        {"huge header", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n", 431},
        {"no Host", "GET /api/session HTTP/1.1\r\n\r\n", 400},
        {"unsupported coding", "POST /api/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        int fd = dial(agent.port());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(sendAll(fd, k.bytes));
        std::string reply;
        char buf[4096];
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<size_t>(n));
        ::close(fd);
        EXPECT_EQ(reply.compare(0, 12, "HTTP/1.1 " + std::to_string(k.status)), 0) << reply;
        for (const char* h : {"X-Content-Type-Options: nosniff\r\n", "X-Frame-Options: DENY\r\n",
                              "Referrer-Policy: same-origin\r\n", "Connection: close\r\n"})
            EXPECT_NE(reply.find(h), std::string::npos) << h << " in " << reply;
    }
}

TEST(FrontDoor, TheOpenFileLimitNeverLocksANewClientOut) {
    // The agent starts with a soft limit of 256 and a hard one of 400: it
    // takes the hard one and keeps its connections below it.
    TempDir dir;
    SimAgent agent(dir.path(), {"/usr/bin/prlimit", "--nofile=256:400", agentBinary(), "-sim", "-listen", "127.0.0.1:{port}"},
                   Wrapped{});
    ASSERT_TRUE(agent.ready()) << agent.process().output();
    const std::string limits = readText("/proc/" + std::to_string(agent.process().pid()) + "/limits");
    EXPECT_NE(limits.find("Max open files            400                  400"), std::string::npos) << limits;

    const std::string req = "GET /api/session HTTP/1.1\r\nHost: x\r\n\r\n";
    std::vector<Held> idle(600);
    for (size_t i = 0; i < idle.size(); ++i) {
        // Each newcomer gets in; the oldest idle connections make room.
        auto& h = idle[i];
        h.fd = dial(agent.port());
        ASSERT_GE(h.fd, 0);
        ASSERT_TRUE(sendAll(h.fd, req));
        char buf[4096];
        pollfd p{h.fd, POLLIN, 0};
        ASSERT_TRUE(::poll(&p, 1, 5000) > 0 && ::recv(h.fd, buf, sizeof buf, 0) > 12 &&
                    std::string(buf, 12) == "HTTP/1.1 200")
            << "connection " << i << " was not answered";
    }
    EXPECT_EQ(agent.client().get("/api/session").status, 200);
    EXPECT_TRUE(closedWithin(idle.front().fd, 2000)) << "the oldest idle connection is the one closed";
    agent.process().waitForOutput("never printed", std::chrono::milliseconds(200));
    size_t acceptErrors = 0;
    for (size_t at = 0; (at = agent.process().output().find("accept error", at)) != std::string::npos; ++at)
        ++acceptErrors;
    EXPECT_LE(acceptErrors, 1u) << agent.process().output();
}

TEST(FrontDoor, HostileJSONBodiesCannotTakeTheMemory) {
    if (kSanitized) GTEST_SKIP() << "freed memory waits in the sanitizer's quarantine";
    TempDir dir;
    SimAgent agent(dir.path());
    ASSERT_TRUE(agent.ready()) << agent.process().output();
    const std::string pid = std::to_string(agent.process().pid());
    const long before = procStatusKB(pid, "VmRSS");
    auto repeat = [](std::string_view piece, size_t bytes) {
        std::string s;
        while (s.size() + piece.size() <= bytes) s += piece;
        return s;
    };
    const size_t kMiB = 1 << 20;
    const std::string bodies[] = {
        std::string(kMiB, '['),
        "[" + repeat("0,", kMiB - 3) + "0]",
        "[" + repeat("[],", kMiB - 3) + "[]]",
        "{" + repeat("\"k\":{},", kMiB - 9) + "\"k\":0}",
        "[" + repeat("\"\",", kMiB - 3) + "\"\"]",
    };
    for (const auto& body : bodies) {
        std::vector<std::thread> clients;
        std::atomic<int> answered{0};
        for (int i = 0; i < 16; ++i)
            clients.emplace_back([&, i] {
                Reply r = agent.client().post(i % 2 ? "/api/login" : "/api/setup", body);
                if (r.status >= 400 && r.status < 500) ++answered;
            });
        for (auto& t : clients) t.join();
        EXPECT_EQ(answered, 16) << body.substr(0, 20);
    }
    const long peak = procStatusKB(pid, "VmHWM");
    const long after = procStatusKB(pid, "VmRSS");
    EXPECT_LT(peak, 64 * 1024) << "kB at the peak";
    EXPECT_LT(after - before, 8 * 1024) << "kB kept after the bodies were refused";
    std::printf("[ json     ] 16 parallel 1 MiB hostile bodies x %zu shapes: RSS %ld kB before, peak %ld kB, %ld kB after\n",
                std::size(bodies), before, peak, after);
}

}  // namespace
}  // namespace pelrin::test::robust
