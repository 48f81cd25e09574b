// Streamed reply bodies: chunked for HTTP/1.1, ended by the close for 1.0,
// and a producer told to stop when the client goes away.

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "http/router.h"
#include "http/server.h"
#include "support/http_client.h"

namespace pelrin::http {
namespace {

using test::HttpClient;
using namespace std::chrono_literals;

class StreamTest : public ::testing::Test {
protected:
    void start(Handler h) {
        server_ = std::make_unique<Server>(std::move(h));
        ASSERT_TRUE(server_->listen("127.0.0.1:0"));
        server_->start();
    }
    void TearDown() override {
        if (server_) server_->stop();
    }
    HttpClient connect() {
        auto c = HttpClient::connect("127.0.0.1", server_->port());
        EXPECT_TRUE(c);
        return std::move(*c);
    }
    std::unique_ptr<Server> server_;
};

// Three pieces, the middle one empty (which must not end a chunked body).
Handler threePieces() {
    return [](ResponseWriter& w, Request&) {
        w.header().set("Content-Type", "text/plain");
        w.stream([](const BodySink& sink) { return sink("one,") && sink("") && sink("two"); });
    };
}

TEST_F(StreamTest, ChunkedForHttp11AndTheConnectionStaysUsable) {
    start(threePieces());
    auto c = connect();
    for (int i = 0; i < 2; ++i) {
        auto r = c.request("GET", "/");
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->header("Transfer-Encoding"), "chunked");
        EXPECT_FALSE(r->hasHeader("Content-Length"));
        EXPECT_EQ(r->body, "one,two");
    }
    // HEAD: the header only, no chunks.
    auto h = c.request("HEAD", "/");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->body, "");
}

TEST_F(StreamTest, Http10ClientsReadToTheClose) {
    start(threePieces());
    auto c = connect();
    ASSERT_TRUE(c.send("GET / HTTP/1.0\r\nHost: x\r\n\r\n"));
    std::string all;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(c.fd(), buf, sizeof buf);
        if (n <= 0) break;
        all.append(buf, static_cast<size_t>(n));
    }
    EXPECT_NE(all.find("Connection: close"), std::string::npos) << all;
    EXPECT_EQ(all.find("chunked"), std::string::npos) << all;
    EXPECT_TRUE(all.ends_with("\r\n\r\none,two")) << all;
}

TEST_F(StreamTest, AProducerLearnsThatTheClientLeft) {
    std::atomic<bool> stopped{false};
    std::atomic<int> pieces{0};
    start([&](ResponseWriter& w, Request&) {
        w.stream([&](const BodySink& sink) {
            const std::string piece(64 * 1024, 'x');
            // Bounded: a client that never leaves fails the test, not hangs it.
            while (pieces < 100000) {
                if (!sink(piece)) {
                    stopped = true;
                    return false;
                }
                ++pieces;
            }
            return true;
        });
    });
    {
        auto c = connect();
        ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
        char buf[1024];
        ASSERT_GT(::read(c.fd(), buf, sizeof buf), 0);
    }  // closed with the reply unread
    for (int i = 0; i < 500 && !stopped; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(stopped);
    EXPECT_LT(pieces.load(), 100000);
}

}  // namespace
}  // namespace pelrin::http
