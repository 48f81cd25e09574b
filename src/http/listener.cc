/*
 * Opens the server's listening socket and feeds accepted clients into the connection state
 * machine. listen() must succeed before start(), which arms a single readiness wait on the event
 * loop. When it fires, acceptReady() empties the kernel's queue, makes room or turns clients away
 * at the cap, and hands each remaining socket to StartConnection(). It then arms the next wait,
 * while an accept error goes through backOff(), whose timer does so later. The connection count,
 * the idle list and the stop flag live in the shared Core.
 */
#include "http/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "base/text.h"

namespace pelrin::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kRetry = std::chrono::milliseconds(100);
constexpr auto kLogEvery = std::chrono::seconds(60);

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
        // A link-local address is ambiguous without its interface. If the index has no name any
        // more, the number itself is shown.
        if (a.sin6_scope_id != 0)
            zone = "%" + std::string(if_indextoname(a.sin6_scope_id, ifname) ? ifname
                                                                              : std::to_string(a.sin6_scope_id).c_str());
        return fmt::format("[{}{}]:{}", host, zone, ntohs(a.sin6_port));
    }
    return "unknown";
}

}  // namespace

// Takes "host:port", "[v6]:port" or ":port" and keeps the first candidate endpoint that opens.
// Port 0 lets the kernel choose one, which port() then reports.
base::Status Listener::listen(const std::string& a) {
    auto failAddr = [&](std::string_view why) { return base::fail(fmt::format("listen tcp {}: {}", a, why)); };
    if (acceptor_) return failAddr("already listening");
    std::string host, portText;
    if (!a.empty() && a.front() == '[') {
        size_t close = a.find("]:");
        if (close == std::string::npos) return failAddr("missing port in address");
        // For "[::1]:8080" close is 4, so the host is the 3 characters "::1" and the port text
        // starts at 6.
        host = a.substr(1, close - 1);
        portText = a.substr(close + 2);
    } else {
        size_t colon = a.rfind(':');
        if (colon == std::string::npos) return failAddr("missing port in address");
        host = a.substr(0, colon);
        portText = a.substr(colon + 1);
        // An IPv6 address without brackets is refused, since "::1:8080" could be an address alone
        // or one with a port.
        if (host.find(':') != std::string::npos) return failAddr("too many colons in address");
    }
    unsigned port = 0;
    auto [end, perr] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    // The end check refuses trailing text: "80x" parses as 80 but stops before the x.
    if (portText.empty() || perr != std::errc() || end != portText.data() + portText.size() || port > 65535)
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
            tcp::resolver resolver(core_.ioc);
            // This lookup blocks the calling thread until the resolver answers.
            auto results = resolver.resolve(host, portText, ec);
            if (ec || results.empty()) return failAddr("no such host");
            for (const auto& r : results) candidates.push_back({r.endpoint(), false});
        }
    }

    // The acceptor stays local until every required step has succeeded. On an early return its
    // destructor closes the descriptor and acceptor_ stays empty for the next candidate.
    auto open = [&](const tcp::endpoint& ep, bool dual) {
        boost::system::error_code ec;
        tcp::acceptor acc(core_.ioc);
        if (acc.open(ep.protocol(), ec); ec) return ec;
        ::fcntl(acc.native_handle(), F_SETFD, FD_CLOEXEC);
        acc.set_option(asio::socket_base::reuse_address(true), ec);
        if (dual) acc.set_option(asio::ip::v6_only(false), ec);
        if (acc.bind(ep, ec); ec) return ec;
        if (acc.listen(asio::socket_base::max_listen_connections, ec); ec) return ec;
        // acceptReady() calls accept4 directly until it would block; on a blocking socket that
        // last call would hang the event loop.
        if (acc.native_non_blocking(true, ec); ec) return ec;
        acceptor_.emplace(std::move(acc));
        return ec;
    };
    boost::system::error_code ec;
    for (const auto& [ep, dual] : candidates) {
        ec = open(ep, dual);
        if (!ec) {
            addr_ = a;
            return {};
        }
        // Without IPv6 on this machine the IPv4 wildcard follows; a port in
        // use is in use for both.
        if (dual && (ec == asio::error::address_in_use || ec == asio::error::access_denied)) break;
    }
    // ec holds the error of the last candidate tried.
    return base::fail(base::Error::sys(fmt::format("listen tcp {}", a), ec.value()));
}

int Listener::port() const {
    if (!acceptor_) return 0;
    boost::system::error_code ec;
    auto ep = acceptor_->local_endpoint(ec);
    return ec ? 0 : ep.port();
}

size_t Listener::cap() const {
    if (core_.opts.maxConnections) return core_.opts.maxConnections;
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return 100'000;
    // Room for the handlers' own files and the tools they run; the rest is
    // for connections and the files their replies are sent from.
    const rlim_t reserve = 64 + 2 * core_.opts.maxWorkers;
    // With a limit of 1024 and 16 workers the reserve is 96 and the cap 928. A limit of 128 or
    // less would give 16; this check also keeps the unsigned subtraction below from wrapping.
    if (r.rlim_cur <= reserve + 32) return 16;
    return static_cast<size_t>(std::min<rlim_t>(r.rlim_cur - reserve, 100'000));
}

// The wait fires once, so each path that goes on accepting must come back here. The callback holds
// `this`, so the Listener must outlive it.
void Listener::start() {
    acceptor_->async_wait(tcp::acceptor::wait_read, [this](boost::system::error_code ec) {
        if (core_.stopping || ec == asio::error::operation_aborted) return;
        if (ec) return backOff(ec.value());
        acceptReady();
    });
}

// Ends both ways back to start(): the retry timer and the pending wait complete with an error and
// their callbacks return. acceptor_ keeps its value, so listening() stays true and another
// listen() is refused.
void Listener::close() {
    boost::system::error_code ignored;
    retry_.cancel();
    if (acceptor_) acceptor_->close(ignored);
}

void Listener::backOff(int err) {
    auto now = std::chrono::steady_clock::now();
    // With a retry every 100 ms, a lasting error adds roughly 600 to quiet_ between two log lines.
    if (now - lastLog_ >= kLogEvery) {
        base::logf("http: accept error: {}{}; retrying", base::errnoText(err),
                   quiet_ ? fmt::format(" ({} more since the last report)", quiet_) : "");
        lastLog_ = now;
        quiet_ = 0;
    } else {
        ++quiet_;
    }
    // The pending connections stay queued in the kernel meanwhile.
    retry_.expires_after(kRetry);
    retry_.async_wait([this](boost::system::error_code ec) {
        if (ec || core_.stopping) return;
        start();
    });
}

// Takes over fd and closes it. Content-Length must match the body text, 24 bytes with its newline.
void Listener::turnAway(int fd) {
    static constexpr std::string_view kBusy =
        "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 5\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Connection: close\r\nContent-Length: 24\r\n\r\n503 Service Unavailable\n";
    // One attempt that neither waits on the event loop nor raises SIGPIPE if the peer is gone; the
    // result does not matter because the socket is closed next.
    [[maybe_unused]] auto n = ::send(fd, kBusy.data(), kBusy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::close(fd);
}

void Listener::acceptReady() {
    // Read once per batch, so a changed file limit takes effect at the next wakeup.
    const size_t limit = cap();
    for (;;) {
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        // accept4 sets close-on-exec atomically: the tools the agent runs
        // must not inherit client connections.
        int fd = ::accept4(acceptor_->native_handle(), reinterpret_cast<sockaddr*>(&ss), &len,
                           SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            // An interrupted call or a client that gave up while queued says nothing about the
            // listener, so the next one is tried at once.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            // Saved first, because later calls may overwrite errno.
            int err = errno;
            // Out of descriptors: an idle connection makes room.
            if (err == EMFILE || err == ENFILE) core_.evictIdle();
            // Returns without start(), even if a connection was evicted; the timer arms the next
            // wait.
            return backOff(err);
        }
        size_t count;
        {
            std::lock_guard lk(core_.regMu);
            count = core_.connCount + core_.filesOut;
        }
        // The newcomer is not counted yet, hence >=: at a cap of 928, 900 connections and 28 files
        // leave no room. The lock is released before evictIdle() runs.
        if (count >= limit && !core_.evictIdle()) {
            turnAway(fd);
            continue;
        }
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // Idle connections have no time limit, so let the kernel find peers
        // that vanished (a laptop closed mid-session) and free them.
        ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
        // A silent peer is given up after about 60 + 4 * 15 = 120 seconds.
        int idleSec = 60, intervalSec = 15, probes = 4;
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idleSec, sizeof idleSec);
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intervalSec, sizeof intervalSec);
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);

        tcp::socket s(core_.ioc);
        boost::system::error_code ec;
        // From here the socket owns fd and closes it; only a failed assign leaves that to this
        // function. The protocol must match the family the client was accepted with.
        s.assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
        if (ec) {
            ::close(fd);
            continue;
        }
        StartConnection(core_, std::move(s), formatAddr(ss));
    }
    // Reached only once the queue is empty.
    start();
}

}  // namespace pelrin::http
