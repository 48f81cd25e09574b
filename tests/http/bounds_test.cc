// What a client can hold: a body or a reply that stops moving ends its
// connection after the stall timeout (shortened here), one that keeps
// moving is never cut; waits on clients hold no thread; a saturated server
// answers 503 with Retry-After; the framing that could be read two ways is
// refused.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "http/server.h"
#include "support/http_client.h"
#include "support/temp_dir.h"

namespace pelrin::http {
namespace {

using test::HttpClient;
using test::HttpResponse;
using test::TempDir;
using namespace std::chrono_literals;

const ServerOptions kShort{.headerTimeout = 2000ms, .stallTimeout = 300ms, .layerHeaders = {{"X-Layer", "1"}}};

class BoundsTest : public ::testing::Test {
protected:
    void start(Handler h, ServerOptions opts = kShort) {
        server_ = std::make_unique<Server>(std::move(h), opts);
        ASSERT_TRUE(server_->listen("127.0.0.1:0"));
        server_->start();
    }
    void TearDown() override {
        if (server_) server_->stop();
    }
    HttpClient connect() {
        auto c = HttpClient::connect("127.0.0.1", server_->port(), std::chrono::seconds(10));
        if (!c) throw std::runtime_error(c.error().message());
        return std::move(*c);
    }
    std::unique_ptr<Server> server_;
};

// Reads the body and answers with its length or the error.
void bodyLength(ResponseWriter& w, Request& r) {
    char buf[4096];
    uint64_t total = 0;
    for (;;) {
        auto n = r.body->read(buf, sizeof buf);
        if (!n) {
            w.writeHeader(400);
            w.write(n.error().message());
            return;
        }
        if (*n == 0) break;
        total += *n;
    }
    w.write(std::to_string(total));
}

TEST_F(BoundsTest, AStalledBodyEndsAndASlowSteadyOneIsNeverCut) {
    std::atomic<int> stalled{0};
    start([&](ResponseWriter& w, Request& r) {
        bodyLength(w, r);
        if (w.status() == 400 && w.body().find("stalled") != std::string::npos) ++stalled;
    });
    // A body larger than the read-ahead that stops halfway.
    auto stall = connect();
    ASSERT_TRUE(stall.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" + std::string(20000, 'a')));
    EXPECT_TRUE(stall.waitClosed());
    EXPECT_EQ(stalled, 1);

    // One that trickles for many stall timeouts, a piece every third of one.
    auto slow = connect();
    const size_t kPieces = 15;
    ASSERT_TRUE(slow.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(20000 + kPieces) +
                          "\r\n\r\n" + std::string(20000, 'b')));
    for (size_t i = 0; i < kPieces; ++i) {
        std::this_thread::sleep_for(100ms);
        ASSERT_TRUE(slow.send("c"));
    }
    auto r = slow.readResponse();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, std::to_string(20000 + kPieces));
}

TEST_F(BoundsTest, AReplyNobodyReadsEndsAndASlowReaderGetsItAll) {
    TempDir dir;
    const std::string content(32 << 20, 'z');  // far more than the socket buffers hold
    const std::string file = dir.write("big", content);
    start([&](ResponseWriter& w, Request&) { w.sendFile(::open(file.c_str(), O_RDONLY | O_CLOEXEC), 0, content.size()); });
    auto deaf = connect();
    ASSERT_TRUE(deaf.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::this_thread::sleep_for(1500ms);  // many stall timeouts without reading
    size_t deafGot = 0;
    char buf[256 * 1024];
    for (ssize_t n; (n = ::recv(deaf.fd(), buf, sizeof buf, 0)) > 0;) deafGot += static_cast<size_t>(n);
    EXPECT_LT(deafGot, content.size()) << "the reply should have been cut";

    // A reader that takes a little at a time, with pauses shorter than the
    // stall timeout, gets every byte.
    auto slow = connect();
    ASSERT_TRUE(slow.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    size_t got = 0;
    for (int i = 0; got < content.size() + 50 && i < 4000; ++i) {
        ssize_t n = ::recv(slow.fd(), buf, 64 * 1024, 0);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
        if (i < 40) std::this_thread::sleep_for(100ms);
    }
    EXPECT_GT(got, content.size());
}

TEST_F(BoundsTest, WaitsOnClientsHoldNoThreadAndSaturationIs503) {
    std::atomic<int> busy{0};
    std::atomic<bool> release{false};
    start([&](ResponseWriter& w, Request& r) {
        if (r.path == "/read") return bodyLength(w, r);
        if (r.path == "/block") {
            ++busy;
            while (!release) std::this_thread::sleep_for(5ms);
            --busy;
        }
        w.write("ok");
    },
          ServerOptions{.headerTimeout = 5000ms, .stallTimeout = 5000ms, .maxWorkers = 4, .maxStreaming = 2,
                        .layerHeaders = {{"X-Layer", "1"}}});
    // Far more clients than handler slots, each holding the server in
    // another way: a body that never comes, a chunked body never finished,
    // a header never finished.
    std::vector<HttpClient> hostile;
    for (int i = 0; i < 30; ++i) {
        hostile.push_back(connect());
        std::string raw = i % 3 == 0   ? "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n"
                          : i % 3 == 1 ? "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab"
                                       : "GET / HTTP/1.1\r\nHost: x\r\n";
        ASSERT_TRUE(hostile.back().send(raw));
    }
    auto normal = connect();
    auto r = normal.request("GET", "/");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body, "ok");

    // Streaming bodies have their own budget: beyond it, 503 at once.
    std::vector<HttpClient> streams;
    for (int i = 0; i < 2; ++i) {
        streams.push_back(connect());
        ASSERT_TRUE(streams.back().send("POST /read HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999\r\n\r\n" +
                                        std::string(10000, 'a')));
    }
    std::this_thread::sleep_for(200ms);
    auto third = connect();
    ASSERT_TRUE(third.send("POST /read HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999\r\n\r\n" + std::string(10000, 'a')));
    auto refused = third.readResponse();
    ASSERT_TRUE(refused) << refused.error().message();
    EXPECT_EQ(refused->status, 503);
    EXPECT_FALSE(refused->header("Retry-After").empty());
    EXPECT_EQ(refused->header("X-Layer"), "1");
    // ...and plain requests still run beside them.
    EXPECT_EQ(normal.request("GET", "/")->body, "ok");

    // Every handler slot taken: the next request is refused, not queued.
    std::vector<std::thread> blockers;
    for (int i = 0; i < 2; ++i)
        blockers.emplace_back([&] {
            auto c = connect();
            (void)c.request("GET", "/block");
        });
    while (busy < 2) std::this_thread::sleep_for(5ms);
    auto full = normal.request("GET", "/");
    ASSERT_TRUE(full) << full.error().message();
    EXPECT_EQ(full->status, 503);
    release = true;
    for (auto& t : blockers) t.join();
    auto again = connect();
    EXPECT_EQ(again.request("GET", "/")->body, "ok");
}

TEST_F(BoundsTest, FramingThatCouldBeReadTwoWaysIsRefused) {
    std::atomic<int> smuggled{0};
    start([&](ResponseWriter& w, Request& r) {
        if (r.path == "/smuggled") ++smuggled;
        bodyLength(w, r);
    });
    struct Case {
        const char* name;
        std::string head;  // request line and fields, without the blank line
        int want;
    };
    const std::string post = "POST / HTTP/1.1\r\nHost: x\r\n";
    const Case cases[] = {
        {"gzip", post + "Transfer-Encoding: gzip", 400},
        {"identity", post + "Transfer-Encoding: identity", 400},
        {"chunked then identity", post + "Transfer-Encoding: chunked, identity", 400},
        {"gzip then chunked", post + "Transfer-Encoding: gzip, chunked", 400},
        {"two fields", post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked", 400},
        {"xchunked", post + "Transfer-Encoding: xchunked", 400},
        {"empty", post + "Transfer-Encoding: ", 400},
        {"empty, then chunked", post + "Transfer-Encoding: \r\nTransfer-Encoding: chunked", 400},
        {"with Content-Length", post + "Transfer-Encoding: chunked\r\nContent-Length: 5", 400},
        {"HTTP/1.0 keep-alive", "POST / HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked", 400},
        {"no Host", "POST / HTTP/1.1\r\nContent-Length: 0", 400},
        {"two Hosts", "POST / HTTP/1.1\r\nHost: x\r\nHost: y\r\nContent-Length: 0", 400},
        {"chunked", post + "Transfer-Encoding: chunked", 200},
        {"Chunked in capitals", post + "Transfer-Encoding:  Chunked ", 200},
        {"HTTP/1.0 without Host", "POST / HTTP/1.0\r\nContent-Length: 0", 200},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        auto c = connect();
        // A chunked body, then a request that must never be served when
        // the framing was refused.
        ASSERT_TRUE(c.send(k.head + "\r\n\r\n0\r\n\r\nGET " + (k.want == 400 ? "/smuggled" : "/next") +
                           " HTTP/1.1\r\nHost: x\r\n\r\n"));
        auto r = c.readResponse();
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->status, k.want) << r->body;
        if (k.want == 400) {
            EXPECT_EQ(r->header("Connection"), "close");
            EXPECT_EQ(r->header("X-Layer"), "1");
            EXPECT_TRUE(c.waitClosed());
        }
    }
    EXPECT_EQ(smuggled, 0);
}

}  // namespace
}  // namespace pelrin::http
