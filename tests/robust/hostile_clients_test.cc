// Clients that try to wear the server down: headers sent a byte at a time,
// thousands of idle connections, giant request lines and headers, uploads
// built to exhaust the multipart reader, piles of ranges, and downloads
// that nobody reads. Each is bounded in time and memory, and a normal
// client is still served.

#include <dirent.h>
#include <sys/resource.h>

#include <atomic>
#include <filesystem>
#include <random>

#include "robust.h"
#include "support/agent.h"

namespace pelrin::test::robust {
namespace {

using Clock = std::chrono::steady_clock;

// g++ names the sanitizers with macros, clang with __has_feature.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define PELRIN_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(PELRIN_SANITIZED)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Sockets for both ends of many connections live in this one process.
void raiseFileLimit(rlim_t want) {
    rlimit r{};
    ::getrlimit(RLIMIT_NOFILE, &r);
    if (r.rlim_cur >= want) return;
    r.rlim_cur = std::min(want, r.rlim_max);
    if (r.rlim_cur < want && isRoot()) r.rlim_cur = r.rlim_max = want;
    ::setrlimit(RLIMIT_NOFILE, &r);
}

rlim_t fileLimit() {
    rlimit r{};
    ::getrlimit(RLIMIT_NOFILE, &r);
    return r.rlim_cur;
}

long rssKB() { return procStatusKB("self", "VmRSS"); }

// The reply's status line number, or 0.
int statusOf(const std::string& raw) {
    if (raw.size() < 12 || raw.compare(0, 5, "HTTP/") != 0) return 0;
    return std::atoi(raw.c_str() + 9);
}

// Everything the server sends until it closes or goes quiet for waitMs.
std::string readReply(int fd, int waitMs) {
    std::string out;
    char buf[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, waitMs) <= 0) break;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// One reply with a Content-Length on a connection that stays open.
std::string readOneReply(int fd) {
    std::string got;
    char buf[4096];
    for (;;) {
        auto end = got.find("\r\n\r\n");
        if (end != std::string::npos) {
            auto cl = got.find("Content-Length: ");
            if (cl != std::string::npos && cl < end &&
                got.size() >= end + 4 + std::strtoul(got.c_str() + cl + 16, nullptr, 10))
                return got;
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) return got;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return got;
        got.append(buf, static_cast<size_t>(n));
    }
}

struct Agent {
    TestAgent agent;
    ApiClient admin = agent.signedInAdmin();
    std::string cookie = "pelrin_session=" + admin.cookies["pelrin_session"];
    std::string photos = agent.server.DataPath + "/Photos";

    Agent() {
        EXPECT_EQ(admin.postJSON("/api/shares", {{"name", "Photos"}}).status, 201);
    }
};

TEST(HostileClients, SlowlorisHeadersAreCutAtTheHeaderTimeout) {
    const int kConns = 1000;
    raiseFileLimit(4 * kConns + 1024);
    if (fileLimit() < rlim_t(2 * kConns + 256))
        GTEST_SKIP() << "RLIMIT_NOFILE is " << fileLimit() << " and cannot be raised to " << 2 * kConns + 256;
    Agent a;
    std::vector<int> fds;
    for (int i = 0; i < kConns; ++i) {
        int fd = dial(a.agent.port());
        ASSERT_GE(fd, 0) << "connection " << i;
        fds.push_back(fd);
    }
    const std::string prefix = "GET /api/session HTTP/1.1\r\nHost: x\r\nX-Slow: ";
    std::vector<Clock::time_point> first(kConns), closed(kConns);
    std::vector<bool> done(kConns, false);
    const auto start = Clock::now();
    std::atomic<bool> stop{false};
    Clock::time_point answeredAt{};
    int answered = 0;
    // A normal client two seconds in, while every slow connection holds on.
    std::thread normal([&] {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        Reply r = a.agent.client().get("/api/session");
        answered = r.status;
        answeredAt = Clock::now();
    });
    size_t sent = 0;
    int open = kConns;
    while (open > 0 && Clock::now() - start < std::chrono::seconds(25)) {
        for (int i = 0; i < kConns; ++i) {
            if (done[i]) continue;
            char c = sent < prefix.size() ? prefix[sent] : 'a';
            bool gone = ::send(fds[i], &c, 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1 && errno != EAGAIN;
            pollfd p{fds[i], POLLIN, 0};
            if (!gone && ::poll(&p, 1, 0) > 0) {
                char buf[256];
                gone = ::recv(fds[i], buf, sizeof buf, MSG_DONTWAIT) <= 0;
            }
            if (sent == 0) first[i] = Clock::now();
            if (gone) {
                done[i] = true;
                closed[i] = Clock::now();
                --open;
            }
        }
        ++sent;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    stop = true;
    normal.join();
    for (int fd : fds) ::close(fd);

    EXPECT_EQ(open, 0) << "slow connections still open after 25 s";
    EXPECT_EQ(answered, 200);
    Clock::time_point firstCut = Clock::time_point::max();
    double longest = 0;
    for (int i = 0; i < kConns; ++i) {
        if (!done[i]) continue;
        firstCut = std::min(firstCut, closed[i]);
        longest = std::max(longest, std::chrono::duration<double>(closed[i] - first[i]).count());
    }
    EXPECT_LT(answeredAt, firstCut) << "the normal client was only served once the slow ones were cut";
    std::printf("[ slowloris] %d connections, %zu bytes each at most; normal GET answered after %.2f s, "
                "first cut at %.2f s, last cut %.2f s after its first byte\n",
                kConns, sent, std::chrono::duration<double>(answeredAt - start).count(),
                std::chrono::duration<double>(firstCut - start).count(), longest);
}

// The agent binary on its own, so its threads and memory are its own and
// each side of the 10,000 connections has the descriptor limit to itself.
TEST(HostileClients, TenThousandIdleKeepAliveConnections) {
    const int kConns = 10000;
    raiseFileLimit(kConns + 1024);
    if (fileLimit() < rlim_t(kConns + 256))
        GTEST_SKIP() << "RLIMIT_NOFILE is " << fileLimit() << " and cannot be raised to " << kConns + 256;
    TempDir dir;
    SimAgent agent(dir.path());
    ASSERT_TRUE(agent.ready()) << agent.process().output();
    const std::string pid = std::to_string(agent.process().pid());
    const long threadsBefore = procStatusKB(pid, "Threads");
    const long rssBefore = procStatusKB(pid, "VmRSS");
    std::vector<int> fds;
    fds.reserve(kConns);
    const std::string req = "GET /api/session HTTP/1.1\r\nHost: x\r\n\r\n";
    for (int i = 0; i < kConns; ++i) {
        // Spread over source addresses so no one address runs out of ports.
        const std::string source = "127.0." + std::to_string(1 + i / 5000) + "." + std::to_string(1 + i % 200);
        int fd = dial(agent.port(), source.c_str());
        ASSERT_GE(fd, 0) << "connection " << i;
        ASSERT_TRUE(sendAll(fd, req));
        fds.push_back(fd);
    }
    // Every connection gets its reply and stays open, idle.
    int replies = 0;
    for (int fd : fds)
        if (statusOf(readOneReply(fd)) == 200) ++replies;
    EXPECT_EQ(replies, kConns);
    const long threadsIdle = procStatusKB(pid, "Threads");
    const long rssIdle = procStatusKB(pid, "VmRSS");
    EXPECT_EQ(agent.client().get("/api/session").status, 200) << "a new client beside 10,000 idle ones";
    // Idle connections hold no thread: the pool stays at its cap (64) or below.
    EXPECT_LE(threadsIdle, 80) << "threads with 10,000 idle connections";
    const double perConn = double(rssIdle - rssBefore) * 1024 / kConns;
    // A read buffer kept per idle connection (64 KiB) would show as far more.
    // Under the sanitizers freed buffers wait in quarantine, so RSS says
    // nothing about what is still in use there.
    if (!kSanitized) {
        EXPECT_LT(perConn, 16 * 1024) << "bytes per idle connection";
    }
    // And they still work: a second request on some of them.
    for (int i = 0; i < kConns; i += 1000) {
        ASSERT_TRUE(sendAll(fds[i], req));
        EXPECT_EQ(statusOf(readOneReply(fds[i])), 200) << "connection " << i;
    }
    for (int fd : fds) ::close(fd);
    std::printf("[ idle     ] %d keep-alive connections: agent threads %ld before, %ld while idle; agent RSS "
                "%ld -> %ld kB (%.0f bytes per connection)\n",
                kConns, threadsBefore, threadsIdle, rssBefore, rssIdle, perConn);
}

TEST(HostileClients, GiantRequestLinesAndHeadersAreRefused) {
    Agent a;
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"1 MiB request line", "GET /" + std::string(1 << 20, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n"},
        {"1 MiB header value", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1 << 20, 'b') + "\r\n\r\n"},
        {"100,000 headers", [] {
             std::string s = "GET / HTTP/1.1\r\nHost: x\r\n";
             for (int i = 0; i < 100000; ++i) s += "X-" + std::to_string(i) + ": v\r\n";
             return s + "\r\n";
         }()},
        {"endless request line", "GET /" + std::string(8 << 20, 'c')},
    };
    const long rssBefore = rssKB();
    for (const auto& c : cases) {
        // Thirty-two clients at once, each sending its bytes while the
        // server answers; the server's memory does not grow with them.
        std::vector<std::thread> clients;
        std::atomic<int> refused{0};
        for (int i = 0; i < 32; ++i) {
            clients.emplace_back([&] {
                int fd = dial(a.agent.port());
                if (fd < 0) return;
                std::thread sender([&] { sendAll(fd, c.bytes); });
                std::string reply = readReply(fd, 5000);
                ::shutdown(fd, SHUT_RDWR);
                sender.join();
                ::close(fd);
                int s = statusOf(reply);
                if (s == 431 || s == 400 || s == 414) ++refused;
            });
        }
        for (auto& t : clients) t.join();
        EXPECT_EQ(refused, 32) << c.what;
    }
    const long grown = rssKB() - rssBefore;
    if (!kSanitized) {
        EXPECT_LT(grown, 64 * 1024) << "kB grown over " << 4 * 32 << " giant requests";
    }
    EXPECT_EQ(a.agent.client().get("/api/session").status, 200);
    std::printf("[ giant    ] 128 oversized requests refused; RSS grew by %ld kB\n", grown);
}

TEST(HostileClients, UploadsBuiltToExhaustTheMultipartReader) {
    Agent a;
    const std::string boundary = "hostileBoundary";
    auto upload = [&](const std::string& body) {
        return a.admin.send("POST", "/api/files/upload?path=Photos", body,
                            {{"Content-Type", "multipart/form-data; boundary=" + boundary}});
    };
    const long rssBefore = rssKB();

    // 100,000 tiny form fields: skipped one by one, nothing saved.
    std::string many;
    for (int i = 0; i < 100000; ++i)
        many += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"f" + std::to_string(i) + "\"\r\n\r\nx\r\n";
    many += "--" + boundary + "--\r\n";
    auto t0 = Clock::now();
    Reply r = upload(many);
    double manySec = std::chrono::duration<double>(Clock::now() - t0).count();
    EXPECT_EQ(r.status, 201) << r.body;
    EXPECT_EQ(r.body, "{\"saved\":null}\n");

    // 500 tiny files: each saved (and flushed) in turn.
    std::string files;
    for (int i = 0; i < 500; ++i)
        files += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"t" + std::to_string(i) +
                 ".txt\"\r\n\r\n" + std::to_string(i) + "\r\n";
    files += "--" + boundary + "--\r\n";
    r = upload(files);
    EXPECT_EQ(r.status, 201);
    EXPECT_EQ(r.json()["saved"].size(), 500u);
    EXPECT_EQ(readText(a.photos + "/t499.txt"), "499");

    // A megabyte of preamble before the first part.
    std::string preamble = std::string(1 << 20, 'p') + "\r\n--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"after-preamble.txt\"\r\n\r\n"
                           "kept\r\n--" + boundary + "--\r\n";
    r = upload(preamble);
    EXPECT_EQ(r.status, 201) << r.body;
    EXPECT_EQ(readText(a.photos + "/after-preamble.txt"), "kept");

    // A part header that never ends: the reader gives up at its 16 KiB
    // header limit and the upload stops there, before the rest arrives.
    int fd = dial(a.agent.port());
    ASSERT_GE(fd, 0);
    const uint64_t endless = 64ull << 20;
    std::string head = "POST /api/files/upload?path=Photos HTTP/1.1\r\nHost: x\r\nX-Pelrin: 1\r\nCookie: " + a.cookie +
                       "\r\nContent-Type: multipart/form-data; boundary=" + boundary +
                       "\r\nContent-Length: " + std::to_string(endless) + "\r\n\r\n--" + boundary +
                       "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"never.txt\"\r\nX-Endless: ";
    std::atomic<uint64_t> pushed{0};
    std::thread sender([&] {
        if (!sendAll(fd, head)) return;
        std::string chunk(64 * 1024, 'h');
        while (pushed < endless - head.size() - chunk.size()) {
            if (!sendAll(fd, chunk)) return;
            pushed += chunk.size();
        }
    });
    std::string reply = readReply(fd, 10000);
    ::shutdown(fd, SHUT_RDWR);
    sender.join();
    ::close(fd);
    EXPECT_EQ(statusOf(reply), 201) << reply.substr(0, 200);
    EXPECT_NE(reply.find("{\"saved\":null}"), std::string::npos) << reply.substr(0, 400);
    EXPECT_LT(pushed.load(), endless / 2) << "the server read the endless header to its end";
    EXPECT_FALSE(std::filesystem::exists(a.photos + "/never.txt"));

    const long grown = rssKB() - rssBefore;
    if (!kSanitized) {
        EXPECT_LT(grown, 128 * 1024) << "kB grown";
    }
    for (const auto& e : std::filesystem::directory_iterator(a.photos))
        EXPECT_FALSE(e.path().filename().string().starts_with(".upload-")) << e.path();
    std::printf("[ multipart] 100,000 fields skipped in %.2f s; endless part header cut after %llu of %llu bytes; "
                "RSS grew by %ld kB\n",
                manySec, static_cast<unsigned long long>(pushed.load()), static_cast<unsigned long long>(endless), grown);
}

TEST(HostileClients, ThousandRanges) {
    Agent a;
    const std::string data(100000, 'r');
    a.agent.dir.write("data/Photos/big.bin", data);
    std::string overlapping = "bytes=0-";
    for (int i = 1; i < 1000; ++i) overlapping += ",0-";
    Reply r = a.admin.send("GET", "/api/files/download?path=Photos/big.bin", "", {{"Range", overlapping}});
    // Ranges adding up to more than the file: the file once, whole.
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.size(), data.size());

    std::string disjoint = "bytes=0-0";
    for (int i = 1; i < 1000; ++i) disjoint += "," + std::to_string(i * 10) + "-" + std::to_string(i * 10);
    r = a.admin.send("GET", "/api/files/download?path=Photos/big.bin", "", {{"Range", disjoint}});
    EXPECT_EQ(r.status, 206);
    EXPECT_LT(r.body.size(), 200000u) << "1,000 one-byte parts";
    size_t parts = 0;
    for (size_t at = r.body.find("Content-Range: bytes "); at != std::string::npos;
         at = r.body.find("Content-Range: bytes ", at + 1))
        ++parts;
    EXPECT_EQ(parts, 1000u);
}

TEST(HostileClients, DownloadsNobodyReadsReleaseTheirWorkersWhenTheClientGoesAway) {
    Agent a;
    // Larger than what the loopback socket buffers hold, so each sender blocks.
    {
        std::ofstream out(a.photos + "/huge.bin", std::ios::binary);
        std::string chunk(1 << 20, 'z');
        for (int i = 0; i < 48; ++i) out << chunk;
    }
    const int kStalled = 64;  // every worker the server has
    std::vector<int> fds;
    const std::string req = "GET /api/files/download?path=Photos/huge.bin HTTP/1.1\r\nHost: x\r\nCookie: " + a.cookie +
                            "\r\n\r\n";
    for (int i = 0; i < kStalled; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int small = 4096;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(a.agent.port()));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_TRUE(sendAll(fd, req));
        char buf[512];
        ASSERT_GT(::recv(fd, buf, sizeof buf, 0), 0) << "download " << i << " did not start";
        fds.push_back(fd);
    }
    // With every worker stuck on a client that does not read, a new request
    // waits; once those clients go away it is served.
    std::atomic<int> status{0};
    std::thread waiting([&] { status = a.agent.client().get("/api/session").status; });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (int fd : fds) ::close(fd);
    waiting.join();
    EXPECT_EQ(status, 200);
    // And the workers are free again: whole downloads run to the end.
    std::vector<std::thread> full;
    std::atomic<int> complete{0};
    for (int i = 0; i < 4; ++i)
        full.emplace_back([&] {
            Reply r = a.admin.get("/api/files/download?path=Photos/huge.bin");
            if (r.status == 200 && r.body.size() == 48u << 20) ++complete;
        });
    for (auto& t : full) t.join();
    EXPECT_EQ(complete, 4);
}

}  // namespace
}  // namespace pelrin::test::robust
