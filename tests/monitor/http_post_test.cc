// The webhook transport against real loopback servers: the URL forms it
// takes, TLS trust and names, the deadline, and replies that are not a
// success.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/state_file.h"
#include "http/server.h"
#include "monitor/http_post.h"
#include "support/request_body.h"
#include "support/temp_dir.h"
#include "tls/certificate.h"

namespace pelrin::monitor {
namespace {

using namespace std::chrono_literals;

TEST(PostURL, AcceptsOnlyPlainHTTPForms) {
    // The rows for refused URLs leave out everything after err, as only the message is compared
    // for them.
    struct Row {
        std::string url;
        std::string err;  // empty: accepted as below
        bool tls = false;
        std::string host;
        uint16_t port = 0;
        std::string target;
    };
    const std::string badHost = "webhook: the URL's host is not a valid name or address";
    const std::string badPort = "webhook: the URL's port must be a number from 1 to 65535";
    const std::string badPath = "webhook: the URL's path holds characters that must be percent-encoded";
    const std::string badScheme = "webhook: the URL must start with http:// or https://";
    // Accepted rows show what gets filled in: port 443 or 80 by scheme, "/" for an empty path, and
    // "/?q" where a query follows the host directly. The scheme may be in capitals, IPv6 hosts
    // lose their brackets, and percent escapes stay as written. Hosts made of digits and dots must
    // be full IPv4 addresses, so 1.2.3 is not taken as a name. The row with a zero byte passes its
    // length, 19, because a plain literal would end at that byte. A line break in the path would
    // start a new header line in the request.
    for (const Row& r : std::vector<Row>{
             {"https://chat.example.org/api/hooks/1?x=%2F", "", true, "chat.example.org", 443, "/api/hooks/1?x=%2F"},
             {"http://example.org", "", false, "example.org", 80, "/"},
             {"HTTP://nas-1.lan:8080?q", "", false, "nas-1.lan", 8080, "/?q"},
             {"http://192.168.1.5:65535/x", "", false, "192.168.1.5", 65535, "/x"},
             {"https://[fe80::1]/h", "", true, "fe80::1", 443, "/h"},
             {"https://[::1]:8443", "", true, "::1", 8443, "/"},
             {"ftp://example.org/x", badScheme},
             {"example.org/x", badScheme},
             {"file:///etc/passwd", badScheme},
             {"https://user:pw@example.org/x", "webhook: the URL must not hold a user name or password"},
             {"https://@example.org/x", "webhook: the URL must not hold a user name or password"},
             {"https://example.org/x#frag", "webhook: the URL must not hold a fragment (#)"},
             {"https:///x", badHost},
             {"https://exa_mple.org/", badHost},
             {"https://-bad.org/", badHost},
             {"https://example..org/", badHost},
             {"https://1.2.3/", badHost},
             {"https://999.1.1.1/", badHost},
             {"https://[fe80::1/", badHost},
             {"https://[not-ip]/", badHost},
             {"https://[::1]x/", badHost},
             {std::string("https://[::\0 evil]/", 19), badHost},
             {"https://example.org:/", badPort},
             {"https://example.org:0/", badPort},
             {"https://example.org:65536/", badPort},
             {"https://example.org:+80/", badPort},
             {"https://[::1]:/", badPort},
             {"https://example.org/a b", badPath},
             {"https://example.org/a\r\nHost: evil", badPath},
             {"https://example.org/caf\xc3\xa9", badPath},
             {"https://example.org/%zz", badPath},
             {"https://example.org/%4", badPath}}) {
        SCOPED_TRACE(r.url);
        auto u = parsePostURL(r.url);
        // For a refused URL the exact message matters: it shows which check stopped it, since one
        // URL could fail for the wrong reason.
        if (!r.err.empty()) {
            ASSERT_FALSE(u);
            EXPECT_EQ(u.error().message(), r.err);
            continue;
        }
        ASSERT_TRUE(u) << u.error().message();
        EXPECT_EQ(u->tls, r.tls);
        EXPECT_EQ(u->host, r.host);
        EXPECT_EQ(u->port, r.port);
        EXPECT_EQ(u->target, r.target);
    }
}

// Answers every request with `status` and keeps what it saw.
struct Receiver {
    // Without a tls function the server speaks plain HTTP. The function is handed on to the
    // server, so whatever it refers to must outlive the Receiver.
    explicit Receiver(int status, std::function<http::TlsMaterial()> tls = {}) {
        server = std::make_unique<http::Server>(
            [this, status](http::ResponseWriter& w, http::Request& req) {
                // The body is read before the lock is taken, so a slow sender doesn't hold up a
                // test that wants to look at seen.
                std::string body = test::readBody(req);
                std::lock_guard lock(mu);
                // The request is recorded before the status goes out, so a client that has its
                // answer can count on finding its entry in seen.
                seen.push_back({std::string(req.target), std::string(req.headers.get("Host")),
                                std::string(req.headers.get("User-Agent")), std::string(req.headers.get("Authorization")),
                                body});
                // A redirect needs somewhere to go. A client that followed it would come back to
                // this same server and leave a second entry in seen.
                if (status / 100 == 3) w.header().set("Location", "/elsewhere");
                w.writeHeader(status);
            },
            http::ServerOptions{.tls = std::move(tls)});
        // Port 0 lets the system pick a free port, which port() tells once the server listens.
        EXPECT_TRUE(server->listen("127.0.0.1:0"));
        server->start();
    }
    ~Receiver() { server->stop(); }
    int port() const { return server->port(); }

    struct Seen {
        std::string target, host, agent, auth, body;
    };
    // Guards seen, which the handler fills while the test reads it. Tests take it too before they
    // look.
    std::mutex mu;
    std::vector<Seen> seen;
    std::unique_ptr<http::Server> server;
};

// Only the URL differs between the tests. The token must arrive as "Bearer tok-1" and the body
// unchanged.
Post post(const std::string& url) {
    return {.URL = url, .Token = "tok-1", .ContentType = "application/json", .Body = R"({"event":"test"})"};
}

TEST(HttpPost, TLSTrustsOnlyTheGivenStoreAndTheNamedHost) {
    test::TempDir dir;
    const auto now = base::Time::now();
    auto box = tls::MakeSelfSigned({.hostname = "pelrin-hook", .addresses = {"127.0.0.1"}}, now);
    ASSERT_TRUE(box);
    // The box's own certificates always name localhost: this one, made by
    // the openssl tool, names neither localhost nor 127.0.0.1.
    tls::KeyPair stranger;
    {
        const std::string k = dir.path() + "/stranger.key", c = dir.path() + "/stranger.crt";
        const std::string cmd = fmt::format(
            "openssl req -x509 -nodes -newkey ec -pkeyopt ec_paramgen_curve:P-256 -keyout {} -out {} -days 2 "
            "-subj /CN=stranger.example -addext subjectAltName=DNS:stranger.example,IP:127.0.0.9 2>/dev/null",
            k, c);
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        stranger.certPem = base::readFile(c).value_or("");
        stranger.keyPem = base::readFile(k).value_or("");
    }
    // Both certificates are self-signed, so each serves as its own trust root when its file is
    // given as the store.
    const std::string boxCA = dir.write("box.pem", box->certPem);
    const std::string strangerCA = dir.write("stranger.pem", stranger.certPem);

    std::mutex mu;
    tls::KeyPair served;
    uint64_t generation = 0;  // a new one makes the server take the new pair
    // Declared after the lock, the pair and the generation because the server calls this function
    // for its certificate and reads all three by reference. It is also stopped before they go.
    Receiver rx(204, [&] {
        std::lock_guard lock(mu);
        return http::TlsMaterial{served.certPem, served.keyPem, generation};
    });
    const std::string port = std::to_string(rx.port());

    struct Row {
        std::string name;
        // Points at box or stranger, which both outlive the table.
        const tls::KeyPair* cert;
        std::string caFile, host, err;  // err: a part of the error; empty for success
    };
    // The first two rows must succeed. The next two present a certificate that the store in use
    // doesn't hold, with an empty caFile standing for the system's store. In the last two the
    // store does hold it, so only the name check can refuse, and an IP address and a host name
    // give different messages.
    for (const Row& r : std::vector<Row>{
             {"trusted, named by its IP", &*box, boxCA, "127.0.0.1", ""},
             {"trusted, named by its DNS name", &*box, boxCA, "localhost", ""},
             {"not in the store", &*box, strangerCA, "127.0.0.1", "is not trusted: self-signed certificate"},
             {"the system's store", &*box, "", "127.0.0.1", "is not trusted: self-signed certificate"},
             {"trusted but names another IP", &stranger, strangerCA, "127.0.0.1", "is not trusted: IP address mismatch"},
             {"trusted but names another host", &stranger, strangerCA, "localhost", "is not trusted: hostname mismatch"}}) {
        SCOPED_TRACE(r.name);
        {
            // The pair and its generation change under one lock. Otherwise the server could see
            // the new generation with the old pair and keep serving the wrong certificate.
            std::lock_guard lock(mu);
            served = *r.cert;
            ++generation;
        }
        auto st = httpPostWith(post("https://" + r.host + ":" + port + "/hook?k=1"), {.caFile = r.caFile});
        if (!r.err.empty()) {
            ASSERT_FALSE(st);
            // Only a part is compared, because the rest of the message is not what these rows are
            // about.
            EXPECT_NE(st.error().message().find(r.err), std::string::npos) << st.error().message();
            continue;
        }
        ASSERT_TRUE(st) << st.error().message();
        // Held to the end of the row, since s refers to an element of seen.
        std::lock_guard lock(rx.mu);
        ASSERT_FALSE(rx.seen.empty());
        const auto& s = rx.seen.back();
        EXPECT_EQ(s.target, "/hook?k=1");
        // The port is not the default one for https, so the Host header has to carry it.
        EXPECT_EQ(s.host, r.host + ":" + port);
        EXPECT_EQ(s.agent, "pelrind");
        EXPECT_EQ(s.auth, "Bearer tok-1");
        EXPECT_EQ(s.body, R"({"event":"test"})");
    }
    std::lock_guard lock(rx.mu);
    // Six rows ran and two were trusted. A third entry would mean that a request, with its token,
    // went out before the certificate was checked.
    EXPECT_EQ(rx.seen.size(), 2u);  // nothing reached the server over an untrusted session
}

TEST(HttpPost, ARedirectIsAFailureAndIsNotFollowed) {
    Receiver rx(302);
    auto st = httpPost(post("http://127.0.0.1:" + std::to_string(rx.port()) + "/hook"));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "webhook: HTTP 302");
    std::lock_guard lock(rx.mu);
    // One entry is the first request alone. The Location that the Receiver sends with a 302 was
    // not requested.
    EXPECT_EQ(rx.seen.size(), 1u);
}

// A listener that writes a fixed reply to each connection after its
// request arrived, then holds the connection open until it is stopped.
class RawServer {
public:
    explicit RawServer(std::string reply) : reply_(std::move(reply)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}};
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(fd_, 4), 0);
        // The socket was bound to port 0, so getsockname is what tells the port the system chose.
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        EXPECT_EQ(::pipe(stop_), 0);
        // Started last, as the thread uses the listening socket and the pipe from its first step.
        thread_ = std::thread([this] { serve(); });
    }
    ~RawServer() {
        // The byte wakes the poll, then the thread is joined, and only then are the descriptors
        // closed. Closing them sooner would take them away from a thread that still polls them.
        EXPECT_EQ(::write(stop_[1], "x", 1), 1);
        thread_.join();
        for (int fd : {fd_, stop_[0], stop_[1]}) ::close(fd);
    }
    int port() const { return port_; }

private:
    void serve() {
        std::vector<int> held;
        while (true) {
            pollfd p[2] = {{.fd = fd_, .events = POLLIN, .revents = 0}, {.fd = stop_[0], .events = POLLIN, .revents = 0}};
            // The poll has no time limit, so the pipe is what ends the loop in the normal case. It
            // is looked at before the listener, so a stop wins over a waiting connection.
            if (::poll(p, 2, -1) < 0 || p[1].revents) break;
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            // Kept open until the end so that the client never sees the connection close. It has
            // to decide from the bytes it got or from its deadline.
            held.push_back(c);
            if (reply_.empty()) continue;  // never answers
            char buf[4096];
            std::string got;
            // A request can arrive in several pieces, so they are gathered until the blank line
            // that ends the headers. The body is not waited for.
            while (got.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                got.append(buf, static_cast<size_t>(n));
            }
            // MSG_NOSIGNAL turns a write to a closed connection into an error return. Without it
            // the signal would end the whole test program.
            EXPECT_EQ(::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL), static_cast<ssize_t>(reply_.size()));
        }
        for (int c : held) ::close(c);
    }

    std::string reply_;
    int fd_ = -1, port_ = 0;
    int stop_[2] = {-1, -1};
    std::thread thread_;
};

TEST(HttpPost, OnlyAFinalSuccessStatusInTimeSucceeds) {
    struct Row {
        std::string name, scheme, reply, err;  // err: the error, empty for success
    };
    // A 100 is interim, so the 200 after it decides. The 301 names another address that must not
    // be tried. "SSH-2.0" has no line end and the connection stays open, yet it must be refused as
    // not HTTP and not wait for the deadline. 042 has three digits but lies below the valid range.
    // The endless line is 20013 bytes long, past the limit of 16384. In the last row the TLS
    // handshake is what gets no answer, so the deadline covers that as well.
    for (const Row& r : std::vector<Row>{
             {"no content", "http", "HTTP/1.1 204 No Content\r\n\r\n", ""},
             {"an interim reply first", "http", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", ""},
             {"a moved resource", "http", "HTTP/1.1 301 Moved\r\nLocation: http://127.0.0.1:9/\r\n\r\n", "webhook: HTTP 301"},
             {"a server error", "http", "HTTP/1.0 503 Busy\r\n\r\n", "webhook: HTTP 503"},
             {"not HTTP", "http", "SSH-2.0-OpenSSH\r\n", "webhook: 127.0.0.1 did not answer in HTTP"},
             {"not HTTP, without a line end", "http", "SSH-2.0", "webhook: 127.0.0.1 did not answer in HTTP"},
             {"a status out of range", "http", "HTTP/1.1 042 Odd\r\n\r\n", "webhook: 127.0.0.1 did not answer in HTTP"},
             {"an endless status line", "http", "HTTP/1.1 200 " + std::string(20000, 'x'),
              "webhook: the reply of 127.0.0.1 has no status line in its first 16384 bytes"},
             {"no answer", "http", "", "webhook: 127.0.0.1 did not answer within 300 ms"},
             {"no TLS answer", "https", "", "webhook: 127.0.0.1 did not answer within 300 ms"}}) {
        SCOPED_TRACE(r.name);
        RawServer srv(r.reply);
        // A short deadline, because two of the rows wait for all of it. The others have to be done
        // within it too.
        auto st = httpPostWith(post(r.scheme + "://127.0.0.1:" + std::to_string(srv.port()) + "/"),
                               {.deadline = 300ms});
        if (r.err.empty()) {
            EXPECT_TRUE(st) << st.error().message();
        } else {
            ASSERT_FALSE(st);
            EXPECT_EQ(st.error().message(), r.err);
        }
    }
}

TEST(HttpPost, AConnectionThatIsNeverTakenEndsAtTheConnectTimeout) {
    // A listener whose queue is full drops further connection attempts, so
    // they neither succeed nor fail.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}};
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // A backlog of 0 leaves the queue as short as it can be, so a few connections fill it. Nothing
    // here ever accepts one.
    ASSERT_EQ(::listen(fd, 0), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        // Non-blocking, so that an attempt which gets no answer doesn't hang the test itself. The
        // results are ignored, as some of these are meant to stay pending.
        const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        (void)::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers.push_back(c);
    }
    // The two limits lie far apart, so the message and its 300 ms show that the connect timeout
    // ended the attempt and not the overall deadline.
    auto st = httpPostWith(post("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/"),
                           {.connectTimeout = 300ms, .deadline = 10s});
    for (int c : fillers) ::close(c);
    ::close(fd);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "webhook: connecting to 127.0.0.1 timed out after 300 ms");
}

TEST(HttpPost, ARefusedConnectionSaysSo) {
    // A bound socket that does not listen: connections to its port are refused.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Binding keeps the port for this test, so no other program can start to listen on it before
    // the connection is tried. That is why the socket is closed only after the post.
    sockaddr_in a{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}};
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    const std::string port = std::to_string(ntohs(a.sin_port));
    auto st = httpPost(post("http://127.0.0.1:" + port + "/"));
    ::close(fd);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "webhook: cannot connect to 127.0.0.1 port " + port + ": connection refused");
}

}  // namespace
}  // namespace pelrin::monitor
