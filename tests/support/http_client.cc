/*
 * Speaks HTTP/1.1 over one socket that stays open across requests. Received bytes gather in buf_:
 * fill() adds to its end, while readLine() and readExact() take from its front, so bytes past one
 * response wait there for the next. Because of that, responses must be read in order and to their
 * end. Errors come back as results instead of exceptions, and the object owns its descriptor, with
 * -1 for none.
 */
#include "support/http_client.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/text.h"

namespace pelrin::test {

std::string HttpResponse::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (base::equalFoldASCII(k, name)) return v;
    return {};
}

// Tells a missing header from one with an empty value, which header() can't.
bool HttpResponse::hasHeader(std::string_view name) const {
    for (const auto& h : headers)
        if (base::equalFoldASCII(h.first, name)) return true;
    return false;
}

base::Result<HttpClient> HttpClient::connect(const std::string& host, int port,
                                             std::chrono::seconds timeout) {
    // The address family is left open, so a name may resolve to IPv4 and IPv6 addresses.
    // AI_NUMERICSERV skips the service name lookup, as the port is already a number.
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* res = nullptr;
    std::string portText = std::to_string(port);
    if (int rc = getaddrinfo(host.c_str(), portText.c_str(), &hints, &res); rc != 0)
        return base::fail("resolve " + host + ": " + gai_strerror(rc));
    int err = 0;
    // Tries the addresses in turn and keeps the first that connects. If none does, the error
    // reported is that of the last one tried.
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
        int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            err = errno;
            continue;
        }
        // The limit holds for each socket call, not for a whole response. When it runs out, recv
        // fails with EAGAIN, which fill() reports as a timeout.
        timeval tv{static_cast<time_t>(timeout.count()), 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
            freeaddrinfo(res);
            return HttpClient(fd);
        }
        err = errno;
        ::close(fd);
    }
    freeaddrinfo(res);
    return base::fail(base::Error::sys("connect " + host + ":" + portText, err));
}

// The source gives up its descriptor, otherwise both destructors would close the same number.
HttpClient::HttpClient(HttpClient&& o) noexcept : fd_(o.fd_), buf_(std::move(o.buf_)) { o.fd_ = -1; }

HttpClient& HttpClient::operator=(HttpClient&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.fd_;
        buf_ = std::move(o.buf_);
        o.fd_ = -1;
    }
    return *this;
}

HttpClient::~HttpClient() {
    if (fd_ >= 0) ::close(fd_);
}

base::Status HttpClient::send(std::string_view bytes) {
    while (!bytes.empty()) {
        // A short send drops the sent part from the view and goes round again; EINTR means nothing
        // was sent, so the same bytes are retried.
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return base::fail(base::Error::sys("send", errno));
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

base::Status HttpClient::sendRequest(std::string_view method, std::string_view target,
                                     const std::vector<std::pair<std::string, std::string>>& headers,
                                     std::string_view body) {
    std::string out;
    out.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
    bool hasHost = false, hasFraming = false;
    for (const auto& [k, v] : headers) {
        // Headers from the caller win: a Host, Content-Length or Transfer-Encoding given here
        // turns off the automatic one. This lets a test send framing that doesn't fit the body.
        // The body goes out as it stands, so a chunked one must already be encoded.
        if (base::equalFoldASCII(k, "Host")) hasHost = true;
        if (base::equalFoldASCII(k, "Transfer-Encoding") || base::equalFoldASCII(k, "Content-Length"))
            hasFraming = true;
        out.append(k).append(": ").append(v).append("\r\n");
    }
    if (!hasHost) out.append("Host: localhost\r\n");
    if (!hasFraming && !body.empty())
        out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
    out.append("\r\n");
    out.append(body);
    return send(out);
}

base::Result<HttpResponse> HttpClient::request(
    std::string_view method, std::string_view target,
    const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body) {
    if (auto st = sendRequest(method, target, headers, body); !st) return base::fail(st.error());
    for (;;) {
        auto r = readResponse(method == "HEAD");
        // Interim 1xx responses are skipped: after a 100 the loop reads on to the final 200. A
        // status below 100, such as the 0 that atoi gives for a code without digits, is returned
        // instead of waiting for another response.
        if (!r || r->status >= 200 || r->status < 100) return r;
    }
}

// Does one successful recv. Success means at least one byte was added, so the loops in the callers
// move forward; close, timeout and other errors each get their own message.
base::Status HttpClient::fill() {
    char tmp[64 * 1024];
    for (;;) {
        ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
        if (n > 0) {
            buf_.append(tmp, static_cast<size_t>(n));
            return {};
        }
        if (n == 0) return base::fail("connection closed by server");
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return base::fail("timed out waiting for the server");
        return base::fail(base::Error::sys("recv", errno));
    }
}

base::Result<std::string> HttpClient::readLine() {
    for (;;) {
        // The line ending may arrive split over two reads, so the search runs over the whole
        // buffer after each fill.
        size_t nl = buf_.find("\r\n");
        if (nl != std::string::npos) {
            std::string line = buf_.substr(0, nl);
            buf_.erase(0, nl + 2);
            return line;
        }
        if (auto st = fill(); !st) return base::fail(st.error());
    }
}

base::Status HttpClient::readExact(size_t n, std::string& out) {
    // Nothing leaves buf_ until all n bytes are there, so a failure keeps what was received. Bytes
    // beyond n stay for the next read.
    while (buf_.size() < n)
        if (auto st = fill(); !st) return st;
    out.append(buf_, 0, n);
    buf_.erase(0, n);
    return {};
}

base::Result<HttpResponse> HttpClient::readResponse(bool forHead) {
    HttpResponse r;
    auto status = readLine();
    if (!status) return base::fail(status.error());
    // "HTTP/1.1 200 OK"
    size_t sp = status->find(' ');
    // In "HTTP/1.1 200" sp is 8 and the size 12, just enough for three digits after the space.
    if (sp == std::string::npos || status->size() < sp + 4)
        return base::fail("malformed status line: " + *status);
    r.version = status->substr(0, sp);
    r.status = std::atoi(status->substr(sp + 1, 3).c_str());
    for (;;) {
        auto line = readLine();
        if (!line) return base::fail(line.error());
        if (line->empty()) break;
        size_t colon = line->find(':');
        if (colon == std::string::npos) return base::fail("malformed header line: " + *line);
        r.headers.emplace_back(line->substr(0, colon),
                               std::string(base::trimSpace(std::string_view(*line).substr(colon + 1))));
    }
    // These responses have no body even when a Content-Length is present; reading on would wait
    // for bytes that don't come.
    if (forHead || r.status < 200 || r.status == 204 || r.status == 304) return r;
    if (base::equalFoldASCII(r.header("Transfer-Encoding"), "chunked")) {
        for (;;) {
            auto sizeLine = readLine();
            if (!sizeLine) return base::fail(sizeLine.error());
            size_t n = std::strtoull(sizeLine->c_str(), nullptr, 16);
            // The zero chunk ends the body. Trailers are read and dropped up to the blank line, so
            // buf_ then starts at the next response.
            if (n == 0) {
                for (;;) {  // trailers
                    auto t = readLine();
                    if (!t) return base::fail(t.error());
                    if (t->empty()) return r;
                }
            }
            if (auto st = readExact(n, r.body); !st) return base::fail(st.error());
            std::string crlf;
            // The line break after the data isn't part of the chunk size. Left in place, it would
            // read as an empty size line, which parses as 0 and would end the body early.
            if (auto st = readExact(2, crlf); !st) return base::fail(st.error());
        }
    }
    if (r.hasHeader("Content-Length")) {
        size_t n = std::strtoull(r.header("Content-Length").c_str(), nullptr, 10);
        if (auto st = readExact(n, r.body); !st) return base::fail(st.error());
        return r;
    }
    // No framing: the body runs to the end of the connection.
    for (;;) {
        // A timeout ends the body just as a close does, and the caller gets what has come in. buf_
        // serves as the body here, including bytes already read along with the headers.
        auto st = fill();
        if (!st) break;
    }
    r.body = std::move(buf_);
    buf_.clear();
    return r;
}

// Reads and throws away what still arrives until the connection ends; a reset counts as closed.
// False means the receive timeout ran out or another error came first. Bytes already in buf_ are
// left alone.
bool HttpClient::waitClosed() {
    char tmp[64 * 1024];
    for (;;) {
        ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
        if (n > 0) continue;
        if (n == 0) return true;
        if (errno == EINTR) continue;
        if (errno == ECONNRESET) return true;
        return false;
    }
}

}  // namespace pelrin::test
