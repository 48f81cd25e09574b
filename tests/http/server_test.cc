/*
 * Runs a real Server on a loopback port and talks to it through HttpClient, often with raw bytes
 * so that a test controls exactly where a request stops. The fixture starts the server with a
 * test's handler, on a port the system picks, and stops it in TearDown. Most tests use the
 * handler's reply as evidence of what the server parsed, then check whether the connection stays
 * open. The last tests manage their own servers to cover addresses, shutdown and descriptor leaks.
 */
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "http/router.h"
#include "http/server.h"
#include "support/http_client.h"
#include "support/temp_dir.h"

namespace pelrin::http {
namespace {

using test::HttpClient;
using test::HttpResponse;
using test::TempDir;
using namespace std::chrono_literals;

// Reads the whole body through BodyReader with a small buffer.
base::Result<std::string> readAll(Request& req, size_t chunk = 4096) {
    std::string out;
    std::vector<char> buf(chunk);
    for (;;) {
        // Three outcomes: an error, 0 for the end of the body, or the number of bytes placed in
        // buf. A read may return less than asked, so only that many bytes are appended.
        auto n = req.body->read(buf.data(), buf.size());
        if (!n) return base::fail(n.error());
        if (*n == 0) return out;
        out.append(buf.data(), *n);
    }
}

class ServerTest : public ::testing::Test {
protected:
    // Port 0 lets the system choose a free port, so tests do not collide; connect asks the server
    // for the number. The listen call has to come before start, since it binds the address and
    // reports a failure.
    void startServer(Handler h, ServerOptions opts = {}, const std::string& addr = "127.0.0.1:0") {
        server_ = std::make_unique<Server>(std::move(h), opts);
        auto st = server_->listen(addr);
        ASSERT_TRUE(st) << st.error().message();
        server_->start();
    }
    void TearDown() override {
        // The pointer is still empty if a test never started a server.
        if (server_) server_->stop();
    }
    HttpClient connect(const std::string& host = "127.0.0.1") {
        auto c = HttpClient::connect(host, server_->port());
        // Throws because the framework's ASSERT macros work only in functions returning void. The
        // framework reports an exception from a test body as a failure.
        if (!c) throw std::runtime_error(c.error().message());
        return std::move(*c);
    }
    // One request, checked to have arrived.
    static HttpResponse mustRequest(HttpClient& c, std::string_view method, std::string_view target,
                                    const std::vector<std::pair<std::string, std::string>>& h = {},
                                    std::string_view body = {}) {
        auto r = c.request(method, target, h, body);
        if (!r) throw std::runtime_error(r.error().message());
        return std::move(*r);
    }

    std::unique_ptr<Server> server_;
};

// Describes what the handler saw, one field per line.
void describe(ResponseWriter& w, Request& r) {
    // The body is read first, and a read error becomes part of the text instead of ending the
    // handler, so tests can see that error in a normal reply.
    auto body = readAll(r);
    std::string out;
    out += "method=" + r.method + "\n";
    out += "target=" + r.target + "\n";
    out += "path=" + r.path + "\n";
    out += "rawPath=" + r.rawPath + "\n";
    out += "rawQuery=" + r.rawQuery + "\n";
    out += "q=" + r.query("q") + "\n";
    out += "remote=" + r.remoteAddr + "\n";
    out += "x=";
    for (auto v : r.headers.values("X-Multi")) out += std::string(v) + ",";
    out += "\n";
    // Chunked requests have no declared length, and "none" keeps that apart from a length of 0.
    out += "length=" + (r.contentLength ? std::to_string(*r.contentLength) : "none") + "\n";
    out += "body=" + (body ? *body : "error: " + body.error().message()) + "\n";
    w.header().set("Content-Type", "text/plain");
    w.write(out);
}

TEST_F(ServerTest, RequestFieldsReachTheHandler) {
    startServer(describe);
    auto c = connect();
    // The target must arrive untouched while path and query are decoded from it: "/a%20b/c"
    // becomes "/a b/c", and q yields its first value, "one two". The two X-Multi headers differ in
    // case but come back together and in order.
    auto r = mustRequest(c, "POST", "/a%20b/c?q=one+two&q=x",
                         {{"X-Multi", "1"}, {"x-multi", "2"}}, "payload");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.version, "HTTP/1.1");
    EXPECT_TRUE(r.hasHeader("Date"));
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
    EXPECT_NE(r.body.find("method=POST\n"), std::string::npos);
    EXPECT_NE(r.body.find("target=/a%20b/c?q=one+two&q=x\n"), std::string::npos);
    EXPECT_NE(r.body.find("path=/a b/c\n"), std::string::npos);
    EXPECT_NE(r.body.find("rawPath=/a%20b/c\n"), std::string::npos);
    EXPECT_NE(r.body.find("rawQuery=q=one+two&q=x\n"), std::string::npos);
    EXPECT_NE(r.body.find("q=one two\n"), std::string::npos);
    EXPECT_NE(r.body.find("remote=127.0.0.1:"), std::string::npos);
    EXPECT_NE(r.body.find("x=1,2,\n"), std::string::npos);
    EXPECT_NE(r.body.find("length=7\n"), std::string::npos);
    EXPECT_NE(r.body.find("body=payload\n"), std::string::npos);

    // The handler sets no status, so this 400 comes from the server, which could not decode the
    // path.
    auto bad = mustRequest(c, "GET", "/bad%zzescape");
    EXPECT_EQ(bad.status, 400);
}

TEST_F(ServerTest, RoutesThroughTheRouter) {
    // Shared with the handler, because the server lives in the fixture and outlasts this test
    // body.
    auto router = std::make_shared<Router>();
    router->handle("GET /api/items/{id}", [](ResponseWriter& w, Request& r) {
        w.header().set("X-Id", std::string(r.pathValue("id")));
        w.write("item " + std::string(r.pathValue("id")));
    });
    router->fallback([](ResponseWriter& w, Request& r) {
        w.writeHeader(404);
        w.write("fallback " + r.method + " " + r.path);
    });
    startServer([router](ResponseWriter& w, Request& r) { router->serve(w, r); });
    auto c = connect();

    // The %2F is decoded to a slash before matching, so the path has one segment too many for {id}
    // and goes to the fallback.
    auto get = mustRequest(c, "GET", "/api/items/a%2Fb");  // decoded, then split
    EXPECT_EQ(get.status, 404);
    get = mustRequest(c, "GET", "/api/items/caf%C3%A9");
    EXPECT_EQ(get.status, 200);
    EXPECT_EQ(get.body, "item caf\xC3\xA9");

    // HEAD answers with the GET route's headers and length, and no body:
    // the next reply on the connection starts cleanly.
    auto head = mustRequest(c, "HEAD", "/api/items/caf%C3%A9");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("X-Id"), "caf\xC3\xA9");
    // Compared with the preceding GET, whose body is "item " plus 5 bytes, as the accented e takes
    // two: 10 in total.
    EXPECT_EQ(head.header("Content-Length"), std::to_string(get.body.size()));
    EXPECT_EQ(head.body, "");

    // A known path with another method also ends in the fallback, so the status is its 404 and not
    // 405.
    auto wrong = mustRequest(c, "DELETE", "/api/items/1");
    EXPECT_EQ(wrong.status, 404);
    EXPECT_EQ(wrong.body, "fallback DELETE /api/items/1");
    auto slash = mustRequest(c, "GET", "/api/items/1/");
    EXPECT_EQ(slash.body, "fallback GET /api/items/1/");
}

TEST_F(ServerTest, KeepAliveAndConnectionClose) {
    startServer([](ResponseWriter& w, Request& r) { w.write(r.path); });
    {
        auto c = connect();
        for (int i = 0; i < 5; ++i) {
            auto r = mustRequest(c, "GET", "/n" + std::to_string(i));
            EXPECT_EQ(r.body, "/n" + std::to_string(i));
            // HTTP/1.1 keeps connections open by default, so the server has no need to say so.
            EXPECT_FALSE(r.hasHeader("Connection"));
        }
        auto last = mustRequest(c, "GET", "/last", {{"Connection", "close"}});
        EXPECT_EQ(last.body, "/last");
        EXPECT_EQ(last.header("Connection"), "close");
        EXPECT_TRUE(c.waitClosed());
    }
    {
        auto c = connect();
        // HTTP/1.0 works the other way round: without a keep-alive header the server closes after
        // the reply, and with one it must confirm in its own Connection header.
        ASSERT_TRUE(c.send("GET /old HTTP/1.0\r\n\r\n"));
        auto r = c.readResponse();
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->version, "HTTP/1.0");
        EXPECT_EQ(r->body, "/old");
        EXPECT_TRUE(c.waitClosed());
    }
    {
        auto c = connect();
        for (int i = 0; i < 2; ++i) {
            ASSERT_TRUE(c.send("GET /old HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
            auto r = c.readResponse();
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(r->header("Connection"), "keep-alive");
        }
    }
}

TEST_F(ServerTest, PipelinedRequestsAnswerInOrder) {
    startServer([](ResponseWriter& w, Request& r) {
        auto body = readAll(r);
        w.write(r.path + ":" + (body ? *body : "?"));
    });
    auto c = connect();
    // All four requests arrive in one piece, so the server probably holds later ones while it
    // reads an earlier body. It must stop exactly at the end of each body, after 3 bytes for /two
    // and after the zero chunk for /three, or the next request line would be lost.
    ASSERT_TRUE(c.send("GET /one HTTP/1.1\r\nHost: x\r\n\r\n"
                       "POST /two HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
                       "POST /three HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                       "2\r\nde\r\n0\r\n\r\n"
                       "GET /four HTTP/1.1\r\nHost: x\r\n\r\n"));
    for (std::string want : {"/one:", "/two:abc", "/three:de", "/four:"}) {
        auto r = c.readResponse();
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->body, want);
    }
}

TEST_F(ServerTest, HeaderTimeoutClosesButIdleDoesNot) {
    startServer([](ResponseWriter& w, Request&) { w.write("ok"); }, {.headerTimeout = 200ms});
    auto slow = connect();
    // The blank line that ends the header is missing, so the 200 ms limit applies to this
    // connection.
    ASSERT_TRUE(slow.send("GET / HTTP/1.1\r\nHost: x\r\n"));  // never finished
    // An idle connection outlives the header timeout many times over.
    auto idle = connect();
    EXPECT_EQ(mustRequest(idle, "GET", "/").body, "ok");
    EXPECT_TRUE(slow.waitClosed());
    // Three times the header timeout. The limit is for a header that was begun, not for the pause
    // between requests.
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(mustRequest(idle, "GET", "/").body, "ok");
}

TEST_F(ServerTest, MalformedHeaderGets400AndClose) {
    startServer([](ResponseWriter& w, Request&) { w.write("ok"); });
    struct Case {
        std::string raw;
        int want;
    };
    // The rows are a header line without a colon, a request line without an HTTP version, and a
    // 20000 byte header that exceeds the limit and gets its own status. The connection closes each
    // time, since after a header that cannot be understood there is no dependable start of the
    // next request.
    const Case cases[] = {
        {"GET / HTTP/1.1\r\nBad Header\r\n\r\n", 400},
        {"NOT A REQUEST\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n", 431},
    };
    for (const auto& k : cases) {
        auto c = connect();
        ASSERT_TRUE(c.send(k.raw));
        auto r = c.readResponse();
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->status, k.want);
        EXPECT_EQ(r->header("Connection"), "close");
        EXPECT_TRUE(c.waitClosed());
    }
}

TEST_F(ServerTest, ExpectContinue) {
    startServer([](ResponseWriter& w, Request& r) {
        if (r.path == "/refuse") {
            w.writeHeader(403);
            return;
        }
        auto body = readAll(r);
        w.write(body ? *body : "error");
    });
    {
        auto c = connect();
        // Only the header is sent. The client holds back its 5 bytes until the 100 arrives, so a
        // server that waited for the body without sending it would leave both sides stuck. The
        // handler of the other case never reads, which shows that the 100 depends on the body
        // being wanted.
        ASSERT_TRUE(c.send("PUT /up HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
        auto cont = c.readResponse();
        ASSERT_TRUE(cont) << cont.error().message();
        EXPECT_EQ(cont->status, 100);
        ASSERT_TRUE(c.send("hello"));
        auto r = c.readResponse();
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, "hello");
    }
    {
        // Refused without reading: no 100, and the connection cannot be
        // reused since the client still holds the body.
        auto c = connect();
        ASSERT_TRUE(c.send("PUT /refuse HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
        auto r = c.readResponse();
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->status, 403);
        EXPECT_EQ(r->header("Connection"), "close");
        EXPECT_TRUE(c.waitClosed());
    }
}

TEST_F(ServerTest, ChunkedBody) {
    startServer(describe);
    auto c = connect();
    // The sizes are hexadecimal: 5 bytes "hello" and 6 bytes " world". The chunk extension and the
    // trailer are accepted but do not reach the body.
    auto r = mustRequest(c, "POST", "/", {{"Transfer-Encoding", "chunked"}},
                         "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\nTrailer: x\r\n\r\n");
    EXPECT_NE(r.body.find("body=hello world\n"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("length=none\n"), std::string::npos);

    // A broken chunk is an error for the handler, and the connection ends.
    auto bad = connect();
    // "zz" is not a hex size. The handler still answers, with the error in its text, but the
    // server no longer knows where the next request begins and has to close.
    auto br = mustRequest(bad, "POST", "/", {{"Transfer-Encoding", "chunked"}}, "zz\r\nhello\r\n");
    EXPECT_NE(br.body.find("body=error: "), std::string::npos) << br.body;
    EXPECT_EQ(br.header("Connection"), "close");
}

TEST_F(ServerTest, LargeUploadStreamsThroughABoundedBuffer) {
    constexpr size_t kSize = 20 * 1024 * 1024;
    startServer([](ResponseWriter& w, Request& r) {
        std::vector<char> buf(64 * 1024);
        uint64_t total = 0, sum = 0;
        size_t largest = 0;
        for (;;) {
            auto n = r.body->read(buf.data(), buf.size());
            if (!n) {
                w.writeHeader(400);
                w.write(n.error().message());
                return;
            }
            if (*n == 0) break;
            largest = std::max(largest, *n);
            // The checksum depends on byte order, so swapped or repeated pieces change it as well
            // as damaged ones. Overflow is harmless, as unsigned arithmetic wraps the same way on
            // both sides.
            for (size_t i = 0; i < *n; ++i) sum = sum * 31 + static_cast<unsigned char>(buf[i]);
            total += *n;
        }
        // The third number is 1 if no read returned more than the buffer holds.
        w.write(std::to_string(total) + " " + std::to_string(sum) + " " +
                std::to_string(largest <= buf.size()));
    });
    std::string body(kSize, '\0');
    uint64_t sum = 0;
    for (size_t i = 0; i < kSize; ++i) {
        // The term i * 7 repeats every 256 bytes; adding i / 4096 shifts the pattern from one 4
        // KiB block to the next, so a lost or swapped neighbouring block does not go unnoticed.
        body[i] = static_cast<char>((i * 7 + i / 4096) & 0xff);
        sum = sum * 31 + static_cast<unsigned char>(body[i]);
    }
    auto c = connect();
    auto r = mustRequest(c, "POST", "/upload", {}, body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, std::to_string(kSize) + " " + std::to_string(sum) + " 1");
}

TEST_F(ServerTest, SendFileDownloadAndHead) {
    TempDir dir;
    std::string content;
    // The extra 17 bytes keep the size from being a multiple of a usual block size, so the
    // transfer has to end with a partial block.
    for (int i = 0; i < 3 * 1024 * 1024 + 17; ++i) content += static_cast<char>(i * 13);
    std::string file = dir.write("data.bin", content);

    startServer([file](ResponseWriter& w, Request& r) {
        int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            w.writeHeader(500);
            return;
        }
        w.header().set("Content-Type", "application/octet-stream");
        uint64_t off = r.hasQuery("slice") ? 1000 : 0;
        uint64_t len = r.hasQuery("slice") ? 5000 : std::filesystem::file_size(file);
        // The descriptor is handed to the writer and the handler does not close it. Offset and
        // length are explicit, so the slice covers bytes 1000 to 5999.
        w.sendFile(fd, off, len);
    });
    auto c = connect();
    auto r = mustRequest(c, "GET", "/data.bin");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Length"), std::to_string(content.size()));
    // Compared with EXPECT_TRUE so that a failure prints the size and not 3 MiB of binary data.
    EXPECT_TRUE(r.body == content) << "body differs, size " << r.body.size();

    auto head = mustRequest(c, "HEAD", "/data.bin");
    EXPECT_EQ(head.header("Content-Length"), std::to_string(content.size()));
    EXPECT_EQ(head.body, "");

    auto slice = mustRequest(c, "GET", "/data.bin?slice");
    EXPECT_TRUE(slice.body == content.substr(1000, 5000));
}

TEST_F(ServerTest, UnreadBody) {
    startServer([](ResponseWriter& w, Request& r) { w.write("ignored " + r.path); });
    {
        // A small unread body is swallowed and the connection stays usable.
        auto c = connect();
        // The 100 KiB have to be consumed before the next request can be read; otherwise "/next"
        // would be looked for in the middle of the x bytes.
        auto r = mustRequest(c, "POST", "/small", {}, std::string(100 * 1024, 'x'));
        EXPECT_EQ(r.body, "ignored /small");
        EXPECT_FALSE(r.hasHeader("Connection"));
        EXPECT_EQ(mustRequest(c, "GET", "/next").body, "ignored /next");
    }
    {
        // A large one is not waited for: the reply comes, then the close.
        auto c = connect();
        // The header promises 50000000 bytes but only 102400 are sent. A server that waited for
        // the rest before replying would never answer.
        ASSERT_TRUE(c.send("POST /large HTTP/1.1\r\nHost: x\r\nContent-Length: 50000000\r\n\r\n" +
                           std::string(100 * 1024, 'y')));
        auto r = c.readResponse();
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->body, "ignored /large");
        EXPECT_EQ(r->header("Connection"), "close");
        EXPECT_TRUE(c.waitClosed());
    }
}

TEST_F(ServerTest, HandlerExceptionBecomes500) {
    startServer([](ResponseWriter& w, Request& r) {
        if (r.path == "/boom") {
            // This text must not reach the client: a reply already begun is replaced as a whole by
            // the 500.
            w.write("half a reply");
            throw std::runtime_error("boom");
        }
        // An int is not a std::exception, so a handler guard that caught only that type would miss
        // it.
        if (r.path == "/int") throw 42;
        w.write("fine");
    });
    auto c = connect();
    auto r = mustRequest(c, "GET", "/boom");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body.find("half"), std::string::npos);
    // All three requests use one connection, which shows that a throwing handler does not cost the
    // client its connection.
    EXPECT_EQ(mustRequest(c, "GET", "/int").status, 500);
    EXPECT_EQ(mustRequest(c, "GET", "/ok").body, "fine");
}

TEST_F(ServerTest, IdleAndSlowClientsHoldNoWorker) {
    // With a single worker, one connection that held it while waiting would block all the others.
    // Twenty idle clients and one with half a header are open when the fresh client asks, so its
    // reply proves that waiting connections occupy no worker.
    startServer([](ResponseWriter& w, Request&) { w.write("ok"); }, {.maxWorkers = 1});
    std::vector<HttpClient> idle;
    for (int i = 0; i < 20; ++i) {
        idle.push_back(connect());
        EXPECT_EQ(mustRequest(idle.back(), "GET", "/").body, "ok");
    }
    auto slow = connect();
    ASSERT_TRUE(slow.send("GET / HTTP/1.1\r\nHo"));
    auto fresh = connect();
    EXPECT_EQ(mustRequest(fresh, "GET", "/").body, "ok");
    for (auto& c : idle) EXPECT_EQ(mustRequest(c, "GET", "/").body, "ok");
}

TEST_F(ServerTest, RequestsRunConcurrently) {
    // Two handlers that wait for each other finish only if they run at once.
    std::atomic<int> arrived{0};
    startServer([&](ResponseWriter& w, Request&) {
        ++arrived;
        // Gives up after about 30 seconds, so a server that runs one request at a time fails with
        // "alone" instead of hanging.
        for (int i = 0; i < 3000 && arrived < 2; ++i) std::this_thread::sleep_for(10ms);
        w.write(arrived >= 2 ? "together" : "alone");
    });
    std::string results[2];
    // The second client needs its own thread, because a request blocks until its reply arrives and
    // neither reply comes before both requests are in.
    std::thread t([&] {
        auto c = connect();
        results[0] = mustRequest(c, "GET", "/").body;
    });
    auto c = connect();
    results[1] = mustRequest(c, "GET", "/").body;
    t.join();
    EXPECT_EQ(results[0], "together");
    EXPECT_EQ(results[1], "together");
}

TEST(ServerListen, Addresses) {
    Server a([](ResponseWriter& w, Request& r) { w.write(r.remoteAddr); });
    // Without a host the server listens on all addresses. An IPv4 client must still be reported in
    // plain IPv4 form.
    ASSERT_TRUE(a.listen(":0"));
    a.start();
    auto c = HttpClient::connect("127.0.0.1", a.port());
    ASSERT_TRUE(c);
    auto r = c->request("GET", "/");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body.rfind("127.0.0.1:", 0), 0u) << r->body;  // not "::ffff:127.0.0.1"

    Server busy([](ResponseWriter&, Request&) {});
    std::string addr = "127.0.0.1:" + std::to_string(a.port());
    // Server a has to be running still, since it is what keeps this port taken.
    auto st = busy.listen(addr);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "listen tcp " + addr + ": address already in use");

    // No port at all, a port that is not a number, and too many colons. Each error must name the
    // address as it was given.
    for (std::string bad : {"nonsense", "127.0.0.1:http0", "1:2:3"}) {
        Server s([](ResponseWriter&, Request&) {});
        auto e = s.listen(bad);
        ASSERT_FALSE(e) << bad;
        EXPECT_EQ(e.error().message().rfind("listen tcp " + bad + ": ", 0), 0u) << e.error().message();
    }

    Server serveFirst([](ResponseWriter&, Request&) {});
    // Calling serve without a successful listen returns an error instead of blocking.
    EXPECT_FALSE(serveFirst.serve());
    a.stop();
}

TEST(ServerListen, IPv6LoopbackInBrackets) {
    Server s([](ResponseWriter& w, Request& r) { w.write(r.remoteAddr); });
    // The brackets separate the address from the port. Machines without IPv6 skip the test, and
    // the client takes the bare address.
    if (!s.listen("[::1]:0")) GTEST_SKIP() << "no IPv6 loopback here";
    s.start();
    auto c = HttpClient::connect("::1", s.port());
    ASSERT_TRUE(c);
    auto r = c->request("GET", "/");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body.rfind("[::1]:", 0), 0u) << r->body;
}

// Counts this process's open descriptors through /proc, so it works on Linux only. The descriptor
// of the directory being read is included, but equally in each call, so two counts can be
// compared.
size_t openFds() {
    size_t n = 0;
    DIR* d = ::opendir("/proc/self/fd");
    while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') ++n;
    ::closedir(d);
    return n;
}

TEST(ServerLifecycle, StopWithBusyAndIdleConnectionsLeaksNothing) {
    size_t before = openFds();
    for (int round = 0; round < 10; ++round) {
        // Declared before the server, whose handler refers to it, so that it is destroyed after
        // the server.
        std::atomic<bool> reading{false};
        Server s([&](ResponseWriter& w, Request& r) {
            reading = true;
            auto body = readAll(r);  // the client never finishes this body
            w.write(body ? "done" : "cut");
        });
        ASSERT_TRUE(s.listen("127.0.0.1:0"));
        s.start();
        auto idle = HttpClient::connect("127.0.0.1", s.port());
        ASSERT_TRUE(idle);
        ASSERT_TRUE(idle->request("GET", "/"));  // served, now idle
        auto busy = HttpClient::connect("127.0.0.1", s.port());
        ASSERT_TRUE(busy);
        // Announces 1000 bytes and sends 3, so the handler's read cannot finish by itself and stop
        // has to break it off.
        ASSERT_TRUE(busy->send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nabc"));
        auto half = HttpClient::connect("127.0.0.1", s.port());
        ASSERT_TRUE(half);
        ASSERT_TRUE(half->send("GET / HT"));
        for (int i = 0; i < 30000 && !reading; ++i) std::this_thread::sleep_for(1ms);
        ASSERT_TRUE(reading);
        // At this point one client is idle after a reply, one is in the middle of a body and one
        // in the middle of a request line.
        s.stop();
        EXPECT_TRUE(idle->waitClosed());
        EXPECT_TRUE(half->waitClosed());
    }
    // Clients and server run in one process, so a descriptor lost on either side is counted.
    // Everything from a round is destroyed when it ends; even one leak per round would add up to
    // ten here.
    EXPECT_EQ(openFds(), before);
}

}  // namespace
}  // namespace pelrin::http
