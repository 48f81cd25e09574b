// The listener and its connections.
//
// A connection lives in two places in turn. While it waits for a request
// header it belongs to the event-loop thread (async_wait while idle, then an
// async header read under the header timer). Once the header is in, it is
// queued for a worker thread, which runs the handler with blocking reads of
// the body and blocking writes of the reply, and then posts the connection
// back to the event loop. Exactly one thread touches a connection at a time;
// the hand-overs go through the pool's mutex or the io_context queue.

#include <utility>  // before Asio: its C++20 headers miss it under C++23

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>

#include "base/log.h"
#include "base/text.h"

namespace pelrin::http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Parser = bhttp::request_parser<bhttp::buffer_body>;

constexpr size_t kReadBuffer = 64 * 1024;     // only while a request is active
constexpr uint32_t kHeaderLimit = 16 * 1024;  // request line and fields
constexpr uint64_t kDiscardLimit = 256 * 1024;  // unread body we swallow to keep a connection
constexpr size_t kWarmWorkers = 2;
constexpr auto kWorkerIdle = std::chrono::seconds(30);
// After a reply that ends the connection, keep reading (and dropping) what
// the client still sends for a moment: closing with unread bytes makes the
// kernel send a reset, which can destroy the reply before the client reads it.
constexpr auto kLinger = std::chrono::milliseconds(500);

// Writes every byte, waiting while the socket is full. The socket is
// non-blocking (the event loop shares it), so EAGAIN means poll.
bool waitWritable(int fd) {
    pollfd p{fd, POLLOUT, 0};
    for (;;) {
        int r = ::poll(&p, 1, -1);
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) return false;
    }
}

bool writeAll(int fd, iovec* iov, int count, int flags = 0) {
    while (count > 0) {
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = static_cast<size_t>(count);
        ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | flags);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (!waitWritable(fd)) return false;
                continue;
            }
            return false;
        }
        auto left = static_cast<size_t>(n);
        while (count > 0 && left >= iov->iov_len) {
            left -= iov->iov_len;
            ++iov;
            --count;
        }
        if (count > 0) {
            iov->iov_base = static_cast<char*>(iov->iov_base) + left;
            iov->iov_len -= left;
        }
    }
    return true;
}

bool writeAll(int fd, std::string_view s, int flags = 0) {
    iovec iov{const_cast<char*>(s.data()), s.size()};
    return writeAll(fd, &iov, 1, flags);
}

// One sendfile call moves at most about 2 GiB, so loop.
bool sendFileAll(int sock, int file, uint64_t offset, uint64_t length) {
    auto off = static_cast<off_t>(offset);
    while (length > 0) {
        size_t chunk = static_cast<size_t>(std::min<uint64_t>(length, 1u << 30));
        ssize_t n = ::sendfile(sock, file, &off, chunk);
        if (n > 0) {
            length -= static_cast<uint64_t>(n);
            continue;
        }
        if (n == 0) return false;  // the file is shorter than announced
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (!waitWritable(sock)) return false;
            continue;
        }
        return false;
    }
    return true;
}

// The header, then the producer's bytes (as chunks for HTTP/1.1), then the
// last chunk. False when the client went away or the producer gave up.
bool writeStreamed(int sock, const std::string& header, const BodyStream& producer, bool chunked) {
    if (!writeAll(sock, header, MSG_MORE)) return false;
    bool ok = producer([&](std::string_view data) {
        if (data.empty()) return true;
        if (!chunked) return writeAll(sock, data);
        char size[24];
        const int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
        iovec iov[3] = {{size, static_cast<size_t>(n)},
                        {const_cast<char*>(data.data()), data.size()},
                        {const_cast<char*>("\r\n"), 2}};
        return writeAll(sock, iov, 3);
    });
    if (!ok) return false;
    return !chunked || writeAll(sock, std::string_view("0\r\n\r\n"));
}

std::string httpDate() {
    static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    time_t now = ::time(nullptr);
    struct tm g{};
    gmtime_r(&now, &g);
    return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", days[g.tm_wday], g.tm_mday,
                       months[g.tm_mon], g.tm_year + 1900, g.tm_hour, g.tm_min, g.tm_sec);
}

bool isTokenChar(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool validHeaderName(std::string_view name) {
    if (name.empty()) return false;
    for (unsigned char c : name)
        if (!isTokenChar(c)) return false;
    return true;
}

// "192.168.1.20:51234", "[fe80::1%eth0]:51234"; IPv4 clients of a
// dual-stack socket show as plain IPv4.
std::string formatAddr(const sockaddr_storage& ss) {
    char host[INET6_ADDRSTRLEN] = {};
    if (ss.ss_family == AF_INET) {
        const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
        inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
        return fmt::format("{}:{}", host, ntohs(a.sin_port));
    }
    if (ss.ss_family == AF_INET6) {
        const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
        if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) {
            inet_ntop(AF_INET, &a.sin6_addr.s6_addr[12], host, sizeof host);
            return fmt::format("{}:{}", host, ntohs(a.sin6_port));
        }
        inet_ntop(AF_INET6, &a.sin6_addr, host, sizeof host);
        std::string zone;
        char ifname[IF_NAMESIZE] = {};
        if (a.sin6_scope_id != 0)
            zone = "%" + std::string(if_indextoname(a.sin6_scope_id, ifname)
                                         ? ifname
                                         : std::to_string(a.sin6_scope_id).c_str());
        return fmt::format("[{}{}]:{}", host, zone, ntohs(a.sin6_port));
    }
    return "unknown";
}

void plainReply(ResponseWriter& w, int status, std::string_view text) {
    w.header().set("Content-Type", "text/plain; charset=utf-8");
    w.writeHeader(status);
    w.write(text);
    w.write("\n");
}

const boost::system::error_category& beastHTTPCategory() {
    return bhttp::make_error_code(bhttp::error::bad_method).category();
}

}  // namespace

struct Server::Impl {
    struct Conn;
    class Body;
    using ConnPtr = std::shared_ptr<Conn>;

    Impl(Handler h, ServerOptions o) : handler(std::move(h)), opts(o) {}

    Handler handler;
    ServerOptions opts;
    std::string addr;
    std::atomic<bool> stopping{false};

    // Every live connection, so stop() can wake workers blocked on a socket.
    // Declared before the io_context: connections its handlers still hold
    // unregister themselves while it is destroyed.
    std::mutex regMu;
    std::unordered_set<Conn*> conns;
    bool regStopping = false;

    std::mutex runMu;
    std::condition_variable runCv;
    bool serving = false;
    bool stopped = false;
    std::thread serveThread;

    asio::io_context ioc;
    std::optional<tcp::acceptor> acceptor;
    asio::steady_timer acceptRetry{ioc};
    std::chrono::milliseconds retryDelay{0};

    // The worker pool. Declared after the io_context so queued connections
    // never outlive it.
    std::mutex poolMu;
    std::condition_variable poolCv;
    std::deque<ConnPtr> queue;
    std::list<std::thread> workers;
    std::vector<std::thread> retired;  // exited for idleness, joined later
    size_t idle = 0;
    bool poolStopping = false;

    base::Status listen(const std::string& a);
    base::Status serve();
    void stop();

    // Event-loop side.
    void startAccept();
    void acceptReady();
    void waitIdle(const ConnPtr& c);
    void startHeader(const ConnPtr& c);
    void onHeader(const ConnPtr& c, beast::error_code ec);
    void reject(const ConnPtr& c, int status);
    void lingerClose(const ConnPtr& c);
    void lingerRead(const ConnPtr& c);
    void resume(const ConnPtr& c, bool keep);

    // Worker side.
    void submit(ConnPtr c);
    void workerLoop();
    bool process(Conn& c);
    bool writeReply(Conn& c, const Request& req, ResponseWriter& w, bool keep, bool http11);
};

struct Server::Impl::Conn {
    Conn(Impl& s, tcp::socket so, std::string r)
        : srv(s), sock(std::move(so)), fd(sock.native_handle()), timer(srv.ioc), remote(std::move(r)) {}
    ~Conn() {
        // Unregister before the socket closes, so stop() never shuts down a
        // descriptor number that has been reused.
        std::lock_guard lk(srv.regMu);
        srv.conns.erase(this);
    }

    Impl& srv;
    tcp::socket sock;
    const int fd;
    asio::steady_timer timer;
    std::unique_ptr<beast::flat_buffer> buf;
    std::unique_ptr<Parser> parser;
    std::string remote;
    uint64_t phase = 0;  // tells a stale timer from the current one
    bool readingHeader = false;
};

// The request body, read straight from the connection on the worker thread.
class Server::Impl::Body final : public BodyReader {
public:
    Body(Conn& c, bool expectContinue) : c_(c), continuePending_(expectContinue) {}

    base::Result<size_t> read(char* out, size_t n) override {
        if (error_) return base::fail(*error_);
        auto& p = *c_.parser;
        if (p.is_done() || n == 0) return size_t{0};
        if (continuePending_) {
            continuePending_ = false;
            if (!writeAll(c_.fd, "HTTP/1.1 100 Continue\r\n\r\n"))
                return failWith(base::Error::sys("http: writing 100 Continue", errno));
        }
        for (;;) {
            auto& body = p.get().body();
            body.data = out;
            body.size = n;
            beast::error_code ec;
            bhttp::read_some(c_.sock, *c_.buf, p, ec);
            size_t got = n - body.size;
            body.data = nullptr;
            body.size = 0;
            if (ec == bhttp::error::need_buffer) ec = {};
            if (ec) {
                auto e = ec == bhttp::error::partial_message || ec == asio::error::eof ||
                                 ec == bhttp::error::end_of_stream
                             ? base::Error("http: unexpected end of request body")
                             : base::Error("http: reading request body: " + ec.message(),
                                           ec.category() == boost::system::system_category()
                                               ? ec.value()
                                               : 0);
                if (got > 0) {
                    error_ = std::move(e);
                    return got;
                }
                return failWith(std::move(e));
            }
            if (got > 0) return got;
            if (p.is_done()) return size_t{0};
        }
    }

    bool failed() const { return error_.has_value(); }
    // The client asked to be told before sending the body and never was.
    bool continuePending() const { return continuePending_; }

private:
    base::Result<size_t> failWith(base::Error e) {
        error_ = e;
        return base::fail(std::move(e));
    }

    Conn& c_;
    bool continuePending_;
    std::optional<base::Error> error_;
};

// ---- listening -----------------------------------------------------------

base::Status Server::Impl::listen(const std::string& a) {
    auto failAddr = [&](std::string_view why) {
        return base::fail(fmt::format("listen tcp {}: {}", a, why));
    };
    if (acceptor) return failAddr("already listening");
    std::string host, portText;
    if (!a.empty() && a.front() == '[') {
        size_t close = a.find("]:");
        if (close == std::string::npos) return failAddr("missing port in address");
        host = a.substr(1, close - 1);
        portText = a.substr(close + 2);
    } else {
        size_t colon = a.rfind(':');
        if (colon == std::string::npos) return failAddr("missing port in address");
        host = a.substr(0, colon);
        portText = a.substr(colon + 1);
        if (host.find(':') != std::string::npos) return failAddr("too many colons in address");
    }
    unsigned port = 0;
    auto [end, perr] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (portText.empty() || perr != std::errc() || end != portText.data() + portText.size() ||
        port > 65535)
        return failAddr("unknown port");

    std::vector<std::pair<tcp::endpoint, bool>> candidates;  // endpoint, dual-stack
    if (host.empty()) {
        candidates.push_back({tcp::endpoint(asio::ip::address_v6::any(), port), true});
        candidates.push_back({tcp::endpoint(asio::ip::address_v4::any(), port), false});
    } else {
        boost::system::error_code ec;
        auto ip = asio::ip::make_address(host, ec);
        if (!ec) {
            candidates.push_back({tcp::endpoint(ip, port), false});
        } else {
            tcp::resolver resolver(ioc);
            auto results = resolver.resolve(host, portText, ec);
            if (ec || results.empty()) return failAddr("no such host");
            for (const auto& r : results) candidates.push_back({r.endpoint(), false});
        }
    }

    auto open = [&](const tcp::endpoint& ep, bool dual) {
        boost::system::error_code ec;
        tcp::acceptor acc(ioc);
        if (acc.open(ep.protocol(), ec); ec) return ec;
        ::fcntl(acc.native_handle(), F_SETFD, FD_CLOEXEC);
        acc.set_option(asio::socket_base::reuse_address(true), ec);
        if (dual) acc.set_option(asio::ip::v6_only(false), ec);
        if (acc.bind(ep, ec); ec) return ec;
        if (acc.listen(asio::socket_base::max_listen_connections, ec); ec) return ec;
        if (acc.native_non_blocking(true, ec); ec) return ec;
        acceptor.emplace(std::move(acc));
        return ec;
    };
    boost::system::error_code ec;
    for (const auto& [ep, dual] : candidates) {
        ec = open(ep, dual);
        if (!ec) {
            addr = a;
            return {};
        }
        // Without IPv6 on this machine the IPv4 wildcard follows; a port in
        // use is in use for both.
        if (dual && (ec == asio::error::address_in_use || ec == asio::error::access_denied)) break;
    }
    return base::fail(base::Error::sys(fmt::format("listen tcp {}", a), ec.value()));
}

void Server::Impl::startAccept() {
    acceptor->async_wait(tcp::acceptor::wait_read, [this](beast::error_code ec) {
        if (stopping || ec == asio::error::operation_aborted) return;
        if (ec) {
            base::logf("http: accept error: {}", ec.message());
            startAccept();
            return;
        }
        acceptReady();
    });
}

void Server::Impl::acceptReady() {
    for (;;) {
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        // accept4 sets close-on-exec atomically: the tools the agent runs
        // must not inherit client connections.
        int fd = ::accept4(acceptor->native_handle(), reinterpret_cast<sockaddr*>(&ss), &len,
                           SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            // Out of descriptors or memory: back off, the pending
            // connections stay queued in the kernel.
            retryDelay = std::min(std::max(retryDelay * 2, std::chrono::milliseconds(5)),
                                  std::chrono::milliseconds(1000));
            base::logf("http: accept error: {}; retrying in {}ms", base::errnoText(errno),
                       retryDelay.count());
            acceptRetry.expires_after(retryDelay);
            acceptRetry.async_wait([this](beast::error_code ec) {
                if (ec || stopping) return;
                startAccept();
            });
            return;
        }
        retryDelay = std::chrono::milliseconds(0);
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // Idle connections have no time limit, so let the kernel find peers
        // that vanished (a laptop closed mid-session) and free them.
        ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
        int idleSec = 60, intervalSec = 15, probes = 4;
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idleSec, sizeof idleSec);
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intervalSec, sizeof intervalSec);
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);

        tcp::socket s(ioc);
        beast::error_code ec;
        s.assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
        if (ec) {
            ::close(fd);
            continue;
        }
        auto c = std::make_shared<Conn>(*this, std::move(s), formatAddr(ss));
        {
            std::lock_guard lk(regMu);
            conns.insert(c.get());
            if (regStopping) ::shutdown(c->fd, SHUT_RDWR);
        }
        waitIdle(c);
    }
    startAccept();
}

// ---- the event-loop side of a connection ---------------------------------

void Server::Impl::waitIdle(const ConnPtr& c) {
    // An idle connection keeps no buffer: memory per idle client is the
    // socket and this record.
    c->buf.reset();
    c->parser.reset();
    c->sock.async_wait(tcp::socket::wait_read, [this, c](beast::error_code ec) {
        if (ec || stopping) return;
        startHeader(c);
    });
}

void Server::Impl::startHeader(const ConnPtr& c) {
    if (!c->buf) {
        c->buf = std::make_unique<beast::flat_buffer>(kReadBuffer);
        // Unreserved, Beast reads 512 bytes per call.
        c->buf->reserve(kReadBuffer);
    }
    c->parser = std::make_unique<Parser>();
    c->parser->header_limit(kHeaderLimit);
    // body_limit(boost::none) rejects every body in this Boost; bodies are
    // unlimited here, the handlers bound what they read.
    c->parser->body_limit(std::numeric_limits<uint64_t>::max());
    c->readingHeader = true;
    uint64_t phase = ++c->phase;
    c->timer.expires_after(opts.headerTimeout);
    c->timer.async_wait([c, phase](beast::error_code ec) {
        if (ec || !c->readingHeader || c->phase != phase) return;
        c->readingHeader = false;
        beast::error_code ignored;
        c->sock.cancel(ignored);  // the header read ends; the connection is dropped
    });
    bhttp::async_read_header(c->sock, *c->buf, *c->parser,
                             [this, c](beast::error_code ec, size_t) { onHeader(c, ec); });
}

void Server::Impl::onHeader(const ConnPtr& c, beast::error_code ec) {
    if (!c->readingHeader) return;  // the header timer closed it
    c->readingHeader = false;
    c->timer.cancel();
    if (stopping) return;
    if (ec) {
        if (ec == bhttp::error::header_limit) return reject(c, 431);
        bool protocol = ec.category() == beastHTTPCategory() && ec != bhttp::error::end_of_stream &&
                        ec != bhttp::error::partial_message;
        if (protocol) return reject(c, 400);
        return;  // the client went away
    }
    submit(c);
}

void Server::Impl::reject(const ConnPtr& c, int status) {
    std::string text = fmt::format("{} {}", status, statusText(status));
    std::string reply = fmt::format(
        "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
        "Content-Length: {}\r\n\r\n{}",
        text, text.size(), text);
    // Best effort from the event loop: the reply is small and the socket's
    // send buffer empty.
    [[maybe_unused]] auto n = ::send(c->fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    lingerClose(c);
}

void Server::Impl::lingerClose(const ConnPtr& c) {
    c->parser.reset();
    beast::error_code ec;
    c->sock.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return;
    if (!c->buf) c->buf = std::make_unique<beast::flat_buffer>(kReadBuffer);
    uint64_t phase = ++c->phase;
    c->timer.expires_after(kLinger);
    c->timer.async_wait([c, phase](beast::error_code ec) {
        if (ec || c->phase != phase) return;
        beast::error_code ignored;
        c->sock.cancel(ignored);
    });
    lingerRead(c);
}

void Server::Impl::lingerRead(const ConnPtr& c) {
    c->buf->clear();
    c->sock.async_read_some(c->buf->prepare(4096), [this, c](beast::error_code ec, size_t) {
        if (ec || stopping) {
            c->timer.cancel();
            return;
        }
        lingerRead(c);
    });
}

void Server::Impl::resume(const ConnPtr& c, bool keep) {
    if (!keep) return lingerClose(c);
    // Bytes of a pipelined request already read: go straight on.
    if (c->buf && c->buf->size() > 0) return startHeader(c);
    waitIdle(c);
}

// ---- workers ---------------------------------------------------------------

void Server::Impl::submit(ConnPtr c) {
    std::vector<std::thread> done;
    {
        std::lock_guard lk(poolMu);
        if (poolStopping) return;
        done.swap(retired);
        queue.push_back(std::move(c));
        if (queue.size() > idle && workers.size() < std::max<size_t>(opts.maxWorkers, 1)) {
            try {
                workers.emplace_back([this] { workerLoop(); });
            } catch (const std::system_error& e) {
                base::logf("http: cannot start a worker thread: {}", e.what());
                // With no worker at all nobody would ever take the request.
                if (workers.empty()) queue.clear();
            }
        }
    }
    poolCv.notify_one();
    for (auto& t : done) t.join();
}

void Server::Impl::workerLoop() {
    // A reply to a client that went away must fail with EPIPE, not end the process.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

    std::unique_lock lk(poolMu);
    for (;;) {
        while (queue.empty() && !poolStopping) {
            ++idle;
            auto st = poolCv.wait_for(lk, kWorkerIdle);
            --idle;
            if (st == std::cv_status::timeout && queue.empty() && !poolStopping &&
                idle >= kWarmWorkers) {
                auto self = std::find_if(workers.begin(), workers.end(), [](const std::thread& t) {
                    return t.get_id() == std::this_thread::get_id();
                });
                if (self != workers.end()) {
                    retired.push_back(std::move(*self));
                    workers.erase(self);
                }
                return;
            }
        }
        if (poolStopping) return;
        ConnPtr c = std::move(queue.front());
        queue.pop_front();
        lk.unlock();
        bool keep = process(*c);
        if (!stopping)
            asio::post(ioc, [this, c, keep] {
                if (!stopping) resume(c, keep);
            });
        c.reset();
        lk.lock();
    }
}

bool Server::Impl::process(Conn& c) {
    auto& msg = c.parser->get();
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    size_t q = req.target.find('?');
    req.rawPath = req.target.substr(0, q);
    if (q != std::string::npos) req.rawQuery = req.target.substr(q + 1);
    for (const auto& f : msg) req.headers.add(std::string(f.name_string()), std::string(f.value()));
    req.remoteAddr = c.remote;
    if (auto n = c.parser->content_length()) req.contentLength = *n;
    bool http11 = msg.version() >= 11;
    bool keep = c.parser->keep_alive();
    bool expect = http11 && !c.parser->is_done() &&
                  base::equalFoldASCII(base::trimSpace(req.headers.get("Expect")), "100-continue");
    Body body(c, expect);
    req.body = &body;

    std::optional<ResponseWriter> w;
    w.emplace();
    if (auto path = unescape(req.rawPath, false)) {
        req.path = std::move(*path);
        const char* failure = nullptr;
        std::string what;
        try {
            if (handler) handler(*w, req);
            else plainReply(*w, 404, "404 page not found");
        } catch (const std::exception& e) {
            failure = "exception";
            what = e.what();
        } catch (...) {
            failure = "unknown exception";
        }
        if (failure) {
            base::logf("http: handler for {} {} from {} failed: {}{}{}", req.method,
                       base::quote(req.path), c.remote, failure, what.empty() ? "" : ": ", what);
            // Nothing has reached the client yet, so a clean 500 replaces
            // whatever the handler had built.
            w.reset();
            w.emplace();
            plainReply(*w, 500, "500 Internal Server Error");
        }
    } else {
        plainReply(*w, 400, "400 Bad Request: invalid URL escape");
        keep = false;
    }

    // Unread body: swallow a little to keep the connection, else close it.
    if (!c.parser->is_done() && !body.failed()) {
        if (body.continuePending()) {
            keep = false;  // the client still waits for our go-ahead
        } else if (keep) {
            auto remaining = c.parser->content_length_remaining();
            if (remaining && *remaining > kDiscardLimit) {
                keep = false;
            } else {
                char scratch[16 * 1024];
                uint64_t total = 0;
                for (;;) {
                    auto n = body.read(scratch, sizeof scratch);
                    if (!n || *n == 0) break;
                    total += *n;
                    if (total > kDiscardLimit) break;
                }
                if (!c.parser->is_done()) keep = false;
            }
        }
    }
    if (body.failed()) keep = false;
    for (auto v : w->header().values("Connection"))
        if (base::equalFoldASCII(base::trimSpace(v), "close")) keep = false;
    if (stopping) keep = false;
    // An HTTP/1.0 client learns where a streamed body ends by the close.
    if (w->streamed() && !http11) keep = false;

    if (!writeReply(c, req, *w, keep, http11)) keep = false;
    return keep;
}

bool Server::Impl::writeReply(Conn& c, const Request& req, ResponseWriter& w, bool keep,
                              bool http11) {
    int status = w.status();
    if (status < 100 || status > 999) status = 500;
    bool noBody = status < 200 || status == 204 || status == 304;
    bool head = req.method == "HEAD";
    bool file = w.fileFd() >= 0;
    uint64_t length = file ? w.fileLength() : w.body().size();
    // A streamed body: chunked for HTTP/1.1, delimited by the close for 1.0.
    const bool streamed = w.streamed() && !file && !noBody;

    std::string h;
    h.reserve(512);
    h += http11 ? "HTTP/1.1 " : "HTTP/1.0 ";
    h += std::to_string(status);
    h += ' ';
    std::string_view reason = statusText(status);
    h += reason.empty() ? fmt::format("status code {}", status) : std::string(reason);
    h += "\r\n";
    for (const auto& [name, value] : w.header().all()) {
        // Framing is ours; a bad name or a line break in a value would let
        // text chosen by a client split the reply.
        if (base::equalFoldASCII(name, "Content-Length") ||
            base::equalFoldASCII(name, "Transfer-Encoding") ||
            base::equalFoldASCII(name, "Connection") || !validHeaderName(name))
            continue;
        h += name;
        h += ": ";
        for (char ch : value) h += (ch == '\r' || ch == '\n') ? ' ' : ch;
        h += "\r\n";
    }
    if (streamed) {
        if (http11) h += "Transfer-Encoding: chunked\r\n";
    } else if (!noBody) {
        h += fmt::format("Content-Length: {}\r\n", length);
    }
    if (!w.header().has("Date")) h += "Date: " + httpDate() + "\r\n";
    if (!keep) h += "Connection: close\r\n";
    else if (!http11) h += "Connection: keep-alive\r\n";
    h += "\r\n";

    if (streamed && !head) return writeStreamed(c.fd, h, w.streamed(), http11);
    if (head || noBody || length == 0) return writeAll(c.fd, h);
    if (file) {
        // MSG_MORE lets the kernel put the header into the file's first segment.
        if (!writeAll(c.fd, h, MSG_MORE)) return false;
        for (const auto& slice : w.fileSlices()) {
            if (!slice.before.empty() && !writeAll(c.fd, slice.before, MSG_MORE)) return false;
            // A file that shrank while it is sent ends the connection; it is never padded.
            if (!sendFileAll(c.fd, w.fileFd(), slice.offset, slice.length)) return false;
        }
        return w.fileAfter().empty() || writeAll(c.fd, w.fileAfter());
    }
    iovec iov[2] = {{h.data(), h.size()},
                    {const_cast<char*>(w.body().data()), w.body().size()}};
    return writeAll(c.fd, iov, 2);
}

// ---- serving and stopping --------------------------------------------------

base::Status Server::Impl::serve() {
    {
        std::lock_guard lk(runMu);
        if (stopped) return {};
        if (!acceptor) return base::fail("http: serve called before listen");
        if (serving) return base::fail("http: already serving");
        serving = true;
    }
    base::Status result;
    try {
        startAccept();
        ioc.run();
    } catch (const std::exception& e) {
        base::logf("http: serving {} failed: {}", addr, e.what());
        result = base::fail(fmt::format("http: serving {}: {}", addr, e.what()));
    }
    {
        std::lock_guard lk(runMu);
        serving = false;
    }
    runCv.notify_all();
    return result;
}

void Server::Impl::stop() {
    {
        std::lock_guard lk(runMu);
        if (stopped) return;
        stopped = true;
    }
    stopping = true;
    // Wake every worker blocked on a client socket.
    {
        std::lock_guard lk(regMu);
        regStopping = true;
        for (Conn* c : conns) ::shutdown(c->fd, SHUT_RDWR);
    }
    ioc.stop();
    if (serveThread.joinable()) {
        serveThread.join();
    } else {
        std::unique_lock lk(runMu);
        runCv.wait(lk, [this] { return !serving; });
    }

    std::deque<ConnPtr> dropped;
    std::vector<std::thread> threads;
    {
        std::lock_guard lk(poolMu);
        poolStopping = true;
        dropped.swap(queue);
        for (auto& t : workers) threads.push_back(std::move(t));
        workers.clear();
        for (auto& t : retired) threads.push_back(std::move(t));
        retired.clear();
    }
    poolCv.notify_all();
    dropped.clear();
    for (auto& t : threads) t.join();

    // Every other thread is gone: finish the connections still parked in
    // the event loop, so their handlers run and release them.
    {
        std::lock_guard lk(regMu);
        for (Conn* c : conns) {
            beast::error_code ignored;
            c->timer.cancel();
            c->sock.cancel(ignored);
        }
    }
    beast::error_code ignored;
    if (acceptor) acceptor->close(ignored);
    acceptRetry.cancel();
    ioc.restart();
    try {
        ioc.run();
    } catch (const std::exception& e) {
        base::logf("http: stopping {}: {}", addr, e.what());
    }
}

// ---- Server ----------------------------------------------------------------

Server::Server(Handler handler, ServerOptions opts)
    : impl_(std::make_unique<Impl>(std::move(handler), opts)) {}

Server::~Server() { stop(); }

base::Status Server::listen(const std::string& addr) { return impl_->listen(addr); }

int Server::port() const {
    if (!impl_->acceptor) return 0;
    beast::error_code ec;
    auto ep = impl_->acceptor->local_endpoint(ec);
    return ec ? 0 : ep.port();
}

base::Status Server::serve() { return impl_->serve(); }

void Server::start() {
    if (impl_->serveThread.joinable()) return;
    impl_->serveThread = std::thread([this] {
        auto st = impl_->serve();
        if (!st) base::logf("http: {}", st.error().message());
    });
}

void Server::stop() { impl_->stop(); }

}  // namespace pelrin::http
