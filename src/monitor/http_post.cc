// Webhook transport: one HTTP/1.1 POST over a plain or TLS socket, every
// wait bounded by the exchange's deadline. Only the status line of the reply
// matters; the rest is left unread and the connection closed.

#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>

#include <fmt/format.h>

#include "monitor/http_post.h"

namespace pelrin::monitor {
namespace {

using Clock = std::chrono::steady_clock;

// The reply head read before giving up on finding its status (interim 1xx
// replies included).
constexpr size_t kMaxReplyHead = 16 * 1024;

std::string durationText(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
    return fmt::format("{} ms", d.count());
}

// A write to a peer that has gone raises SIGPIPE, and OpenSSL writes with
// write(2): keep it blocked on this thread for the exchange and drop one
// that arrived, so a test binary or a tool without the agent's SIG_IGN
// does not die of a closed webhook.
class PipeGuard {
public:
    PipeGuard() {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, &old_);
    }
    ~PipeGuard() {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        const timespec zero{};
        // Pending signals are taken off before the old mask returns; otherwise unblocking would
        // deliver them at once. The zero timeout makes the call return when none is pending.
        while (sigtimedwait(&pipe, nullptr, &zero) > 0) {
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }

private:
    sigset_t old_{};
};

// Closes the descriptor it holds. A copy would close the same one twice, so ownership is passed by
// swapping the number, as connect does.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

struct SslFree {
    void operator()(SSL* s) const { SSL_free(s); }
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

// Milliseconds left until `until`, for poll; 0 once it has passed.
int msLeft(Clock::time_point until) {
    // Rounded up, so half a millisecond left still polls for 1 instead of counting as over.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for the socket to become ready; false when the time is up.
bool waitFor(int fd, short events, Clock::time_point until) {
    pollfd p{.fd = fd, .events = events, .revents = 0};
    while (true) {
        // Recomputed on each pass, so signals that interrupt poll cannot stretch the wait; a poll
        // that runs out comes back here and finds 0.
        const int left = msLeft(until);
        if (left == 0) return false;
        const int rc = ::poll(&p, 1, left);
        if (rc > 0) return true;
        if (rc < 0 && errno != EINTR) return true;  // the next call reports the socket's error
    }
}

std::string sslErrorText() {
    // Takes the oldest queued error as the reason and empties the rest, because SSL_get_error also
    // looks at this thread's queue and a leftover would distort the next result.
    const unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) return "the connection was closed";
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    const char* reason = ERR_reason_error_string(e);
    return reason ? reason : buf;
}

// Runs one request over one connection: connect, handshake for TLS, send, read the status. The
// clock starts in the constructor, and the later socket waits share its deadline. It keeps
// references to the URL and options, so both must outlive it. ssl_ stays null on plain
// connections, which is how send and receive choose their path.
class Exchange {
public:
    Exchange(const PostURL& u, const PostOptions& o)
        : url_(u), opts_(o), start_(Clock::now()), deadline_(start_ + o.deadline) {}

    base::Status run(const std::string& request) {
        if (auto st = connect(); !st) return st;
        if (url_.tls)
            if (auto st = handshake(); !st) return st;
        if (auto st = send(request); !st) return st;
        auto status = readStatus();
        if (!status) return std::unexpected(status.error());
        if (*status < 200 || *status > 299) return base::fail(fmt::format("webhook: HTTP {}", *status));
        if (ssl_) SSL_shutdown(ssl_.get());  // close_notify, without waiting for the peer's
        return {};
    }

private:
    base::Status timedOut() const {
        return base::fail(fmt::format("webhook: {} did not answer within {}", url_.host, durationText(opts_.deadline)));
    }

    base::Status connect() {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = url_.hostIsIP ? AI_NUMERICHOST : 0;
        addrinfo* res = nullptr;
        const std::string port = std::to_string(url_.port);
        const int rc = ::getaddrinfo(url_.host.c_str(), port.c_str(), &hints, &res);
        if (rc != 0) return base::fail(fmt::format("webhook: cannot resolve {}: {}", url_.host, gai_strerror(rc)));
        std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(res, freeaddrinfo);

        // The addresses share one limit, counted from the start of the exchange, so a connection
        // that hangs ends the attempt instead of moving on to the next address. With a connect
        // timeout of 5 s and a deadline of 3 s the limit is the deadline, and timedOut reports it.
        const Clock::time_point until = std::min(deadline_, start_ + opts_.connectTimeout);
        int lastErr = 0;
        for (addrinfo* ai = res; ai; ai = ai->ai_next) {
            // Each continue below closes this socket through s; errno is saved first because close
            // may change it.
            Fd s{::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol)};
            if (s.fd < 0) {
                lastErr = errno;
                continue;
            }
            if (::connect(s.fd, ai->ai_addr, ai->ai_addrlen) != 0) {
                if (errno != EINPROGRESS) {
                    lastErr = errno;
                    continue;
                }
                if (!waitFor(s.fd, POLLOUT, until)) {
                    if (until == deadline_) return timedOut();
                    return base::fail(fmt::format("webhook: connecting to {} timed out after {}", url_.host,
                                                  durationText(opts_.connectTimeout)));
                }
                // POLLOUT also fires when a connect fails, so only SO_ERROR tells whether it went
                // through.
                int err = 0;
                socklen_t len = sizeof err;
                ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len);
                if (err != 0) {
                    lastErr = err;
                    continue;
                }
            }
            std::swap(fd_.fd, s.fd);
            return {};
        }
        return base::fail(fmt::format("webhook: cannot connect to {} port {}: {}", url_.host, url_.port,
                                      base::errnoText(lastErr)),
                          lastErr);
    }

    base::Status handshake() {
        ctx_.reset(SSL_CTX_new(TLS_client_method()));
        if (!ctx_) return base::fail("webhook: cannot start TLS");
        SSL_CTX_set_min_proto_version(ctx_.get(), TLS1_2_VERSION);
        // With this mode a client handshake fails on a certificate that does not verify; the name
        // set further down is part of that check.
        SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, nullptr);
        const int loaded = opts_.caFile.empty() ? SSL_CTX_set_default_verify_paths(ctx_.get())
                                                : SSL_CTX_load_verify_file(ctx_.get(), opts_.caFile.c_str());
        if (loaded != 1) return base::fail("webhook: cannot load the trusted certificates");
        ssl_.reset(SSL_new(ctx_.get()));
        if (!ssl_ || SSL_set_fd(ssl_.get(), fd_.fd) != 1) return base::fail("webhook: cannot start TLS");
        // The certificate must name the host as written: a DNS name (no
        // partial wildcards), or the IP address itself. SNI carries names only.
        X509_VERIFY_PARAM* vp = SSL_get0_param(ssl_.get());
        int named;
        if (url_.hostIsIP) {
            named = X509_VERIFY_PARAM_set1_ip_asc(vp, url_.host.c_str());
        } else {
            X509_VERIFY_PARAM_set_hostflags(vp, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            named = X509_VERIFY_PARAM_set1_host(vp, url_.host.c_str(), 0) &&
                    SSL_set_tlsext_host_name(ssl_.get(), url_.host.c_str());
        }
        if (named != 1) return base::fail("webhook: cannot start TLS");

        while (true) {
            const int rc = SSL_connect(ssl_.get());
            if (rc == 1) return {};
            if (auto st = waitSsl(rc); !st) {
                // A rejected certificate otherwise shows up as a general TLS failure, so the
                // verify result is asked for the exact reason; a timeout with nothing rejected
                // keeps its own text.
                const long verify = SSL_get_verify_result(ssl_.get());
                if (verify != X509_V_OK)
                    return base::fail(fmt::format("webhook: the certificate of {} is not trusted: {}", url_.host,
                                                  X509_verify_cert_error_string(verify)));
                return st;
            }
        }
    }

    // After an SSL call returned rc <= 0: waits when OpenSSL asks to, and
    // fails otherwise.
    base::Status waitSsl(int rc) {
        // Has to come straight after the failed call, since the result depends on the thread's
        // error queue and errno is read next. The direction OpenSSL wants may differ from the
        // caller's: a read can wait for POLLOUT.
        const int err = SSL_get_error(ssl_.get(), rc);
        short events = err == SSL_ERROR_WANT_READ ? POLLIN : err == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
        if (events == 0) {
            const int sys = errno;
            // errno is used only when OpenSSL reports a system error with nothing queued, as after
            // a connection reset; a close_notify has fixed text, and the rest comes from the
            // queue.
            std::string why = err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 && sys != 0 ? base::errnoText(sys)
                              : err == SSL_ERROR_ZERO_RETURN                                 ? "the connection was closed"
                                                                                              : sslErrorText();
            return base::fail(fmt::format("webhook: TLS with {} failed: {}", url_.host, why));
        }
        if (!waitFor(fd_.fd, events, deadline_)) return timedOut();
        return {};
    }

    base::Status send(std::string_view data) {
        while (!data.empty()) {
            if (ssl_) {
                size_t n = 0;
                // A retry must repeat the same buffer and length. data shrinks only after success,
                // so that holds across waits.
                const int rc = SSL_write_ex(ssl_.get(), data.data(), data.size(), &n);
                if (rc == 1) {
                    data.remove_prefix(n);
                    continue;
                }
                if (auto st = waitSsl(rc); !st) return st;
                continue;
            }
            const ssize_t n = ::send(fd_.fd, data.data(), data.size(), MSG_NOSIGNAL);
            if (n >= 0) {
                data.remove_prefix(static_cast<size_t>(n));
            } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (!waitFor(fd_.fd, POLLOUT, deadline_)) return timedOut();
            } else if (errno != EINTR) {
                const int e = errno;
                return base::fail(fmt::format("webhook: sending to {} failed: {}", url_.host, base::errnoText(e)), e);
            }
        }
        return {};
    }

    // Some bytes of the reply; 0 when the peer closed.
    base::Result<size_t> receive(char* buf, size_t size) {
        while (true) {
            if (ssl_) {
                size_t n = 0;
                const int rc = SSL_read_ex(ssl_.get(), buf, size, &n);
                if (rc == 1) return n;
                const int err = SSL_get_error(ssl_.get(), rc);
                // The peer's close_notify is reported as 0, just as recv reports a closed plain
                // connection, so readStatus handles both alike.
                if (err == SSL_ERROR_ZERO_RETURN) return 0;
                if (auto st = waitSsl(rc); !st) return std::unexpected(st.error());
                continue;
            }
            const ssize_t n = ::recv(fd_.fd, buf, size, 0);
            if (n >= 0) return static_cast<size_t>(n);
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (!waitFor(fd_.fd, POLLIN, deadline_)) return timedOut().error();
            } else if (errno != EINTR) {
                const int e = errno;
                return base::Error(fmt::format("webhook: reading from {} failed: {}", url_.host, base::errnoText(e)), e);
            }
        }
    }

    // Reads until the reply head shows its final status; what follows is
    // left unread.
    base::Result<int> readStatus() {
        std::string head;
        while (true) {
            // The whole head is parsed again after each read, before the size check, so a status
            // completed by the last allowed bytes still counts.
            const int status = replyStatus(head);
            if (status > 0) return status;
            if (status < 0) return base::Error(fmt::format("webhook: {} did not answer in HTTP", url_.host));
            if (head.size() >= kMaxReplyHead)
                return base::Error(fmt::format("webhook: the reply of {} has no status line in its first {} bytes",
                                               url_.host, kMaxReplyHead));
            char buf[4096];
            // The size check above leaves room for at least one byte; a request for 0 bytes could
            // return 0 and look like a closed connection.
            auto n = receive(buf, std::min(sizeof buf, kMaxReplyHead - head.size()));
            if (!n) return std::unexpected(n.error());
            if (*n == 0) return base::Error(fmt::format("webhook: {} closed the connection without a reply", url_.host));
            head.append(buf, *n);
        }
    }

    const PostURL& url_;
    const PostOptions& opts_;
    const Clock::time_point start_, deadline_;
    // Members are destroyed in reverse order: the SSL object goes first and the socket it uses
    // last. SSL_set_fd does not take over the descriptor, so Fd alone closes it.
    Fd fd_;
    std::unique_ptr<SSL_CTX, SslFree> ctx_;
    std::unique_ptr<SSL, SslFree> ssl_;
};

}  // namespace

// Gives the final status (200 or more), 0 when more bytes are needed, or -1 when the text is not
// an HTTP/1 reply. Interim replies are skipped: when "HTTP/1.1 100 Continue" and a blank line come
// before a complete "HTTP/1.1 204 No Content" line, the first head ends at offset 21, pos moves to
// 25 and 204 is returned.
int replyStatus(std::string_view head) {
    size_t pos = 0;  // where the current reply's status line starts
    while (true) {
        const size_t eol = head.find("\r\n", pos);
        if (eol == std::string_view::npos) {
            // A line that cannot become a status line is refused early.
            std::string_view part = head.substr(pos, 8);
            // An empty head or "HTT" can still grow into a reply and gives 0; "SSH-2.0" gives -1
            // at once.
            return std::string_view("HTTP/1.").starts_with(part.substr(0, 7)) ? 0 : -1;
        }
        std::string_view line = head.substr(pos, eol - pos);
        const auto digit = [&](size_t i) { return std::isdigit(static_cast<unsigned char>(line[i])) != 0; };
        // "HTTP/1.x NNN reason"
        if (line.size() < 12 || !line.starts_with("HTTP/1.") || !digit(7) || line[8] != ' ' || !digit(9) ||
            !digit(10) || !digit(11) || (line.size() > 12 && line[12] != ' '))
            return -1;
        const int status = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
        // Without this, "000" would come back as 0 and be taken for an unfinished head.
        if (status < 100) return -1;
        if (status >= 200) return status;
        const size_t end = head.find("\r\n\r\n", pos);  // an interim reply's head ends here
        if (end == std::string_view::npos) return 0;
        pos = end + 4;
    }
}

namespace {

// A line break inside a value would end the header early and make the rest a line of its own.
bool oneLine(std::string_view v) { return v.find_first_of("\r\n") == std::string_view::npos; }

}  // namespace

base::Status httpPostWith(const Post& p, const PostOptions& o) {
    auto url = parsePostURL(p.URL);
    if (!url) return std::unexpected(url.error());
    if (!oneLine(p.Token) || !oneLine(p.ContentType))
        return base::fail(base::ErrorKind::Invalid, "webhook: a header value holds a line break");

    // The port goes into Host only when it is not the scheme's own: https on 8443 adds :8443, on
    // 443 nothing.
    const bool defaultPort = url->port == (url->tls ? 443 : 80);
    // A colon marks an IPv6 address, which needs brackets in Host: ::1 becomes [::1]. The parsed
    // URL keeps it bare, the form getaddrinfo takes.
    const std::string host = url->host.find(':') != std::string::npos ? "[" + url->host + "]" : url->host;
    std::string request = fmt::format("POST {} HTTP/1.1\r\nHost: {}{}\r\nUser-Agent: pelrind\r\nContent-Type: {}\r\n",
                                      url->target, host, defaultPort ? "" : ":" + std::to_string(url->port),
                                      p.ContentType);
    if (!p.Token.empty()) request += "Authorization: Bearer " + p.Token + "\r\n";
    request += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", p.Body.size());
    request += p.Body;

    // Declared before the exchange so that it is destroyed after it: SIGPIPE stays blocked while
    // the connection is torn down.
    PipeGuard pipe;
    // Errors left in this thread's OpenSSL queue by earlier work would be read as this exchange's;
    // the second call does the same for whoever uses OpenSSL next.
    ERR_clear_error();
    Exchange ex(*url, o);
    auto st = ex.run(request);
    ERR_clear_error();
    return st;
}

base::Status httpPost(const Post& p) { return httpPostWith(p, PostOptions{}); }

}  // namespace pelrin::monitor
