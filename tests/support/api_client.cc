/*
 * Sends HTTP requests over plain loopback sockets and takes the replies apart by hand.
 * ApiClient::send builds the request text, opens a new connection, reads until the server closes,
 * and only then splits the bytes into status, headers and body. Cookies from one reply go into the
 * jar and out again with the next request, so a sign-in lasts across calls on the same client.
 * rawExchange uses the same socket helpers but skips the building and parsing. Socket failures
 * while connecting or sending throw; an unusable reply comes back with status 0.
 */
#include "support/api_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "base/text.h"

namespace pelrin::test {
namespace {

int connectTo(const std::string& source, int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &local.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        close(fd);
        throw std::runtime_error("bind failed");
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        throw std::runtime_error("connect failed");
    }
    return fd;
}

void sendAll(int fd, const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
        // send may take only part of the data, so the loop goes on from off. MSG_NOSIGNAL turns a
        // closed peer into an error instead of a SIGPIPE that would end the test process.
        ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0) throw std::runtime_error("send failed");
        off += static_cast<size_t>(n);
    }
}

// Reads until the server closes or the wait ends.
std::string readAll(int fd, int waitMs) {
    std::string out;
    char buf[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // waitMs limits each silence, not the whole read: with 5000, a server that sends a byte
        // every 4 seconds keeps this going. Timeout, close and error all end the loop, and the
        // caller gets what has arrived so far.
        if (poll(&p, 1, waitMs) <= 0) break;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

}  // namespace

std::string Reply::header(const std::string& name) const {
    for (const auto& [k, v] : headers)
        if (base::equalFoldASCII(k, name)) return v;
    return "";
}

std::vector<std::string> Reply::headerValues(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : headers)
        if (base::equalFoldASCII(k, name)) out.push_back(v);
    return out;
}

// With exceptions off, a body that isn't JSON gives a discarded value instead of a throw, so
// error() checks is_object() before it looks inside.
base::Json Reply::json() const { return base::Json::parse(body, nullptr, false); }

std::string Reply::error() const {
    auto j = json();
    if (j.is_object() && j.contains("error") && j["error"].is_string()) return j["error"].get<std::string>();
    return "";
}

Reply ApiClient::send(const std::string& method, const std::string& path, const std::string& body,
                      std::vector<std::pair<std::string, std::string>> headers) {
    bool ownHost = false;  // a test may name another host
    for (const auto& [k, v] : headers) ownHost = ownHost || base::equalFoldASCII(k, "Host");
    std::string req = method + " " + path + " HTTP/1.1\r\n" + (ownHost ? "" : "Host: 127.0.0.1\r\n") +
                      "Connection: close\r\n";
    if (sendPelrinHeader && method != "GET" && method != "HEAD") req += "X-Pelrin: 1\r\n";
    if (!cookies.empty()) {
        std::string c;
        // Two cookies a=1 and b=2 become "a=1; b=2".
        for (const auto& [k, v] : cookies) c += (c.empty() ? "" : "; ") + k + "=" + v;
        req += "Cookie: " + c + "\r\n";
    }
    for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
    // An empty POST, PATCH or PUT still states a length of 0; an empty DELETE or GET sends no
    // length at all.
    if (!body.empty() || method == "POST" || method == "PATCH" || method == "PUT")
        req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;

    int fd = connectTo(source_, port_);
    sendAll(fd, req);
    // The request asked for "Connection: close", so the end of the stream marks the end of the
    // reply.
    std::string raw = readAll(fd, 30000);
    close(fd);

    Reply r;
    auto headEnd = raw.find("\r\n\r\n");
    if (headEnd == std::string::npos) return r;
    std::string_view head(raw.data(), headEnd);
    auto lineEnd = head.find("\r\n");
    std::string_view status = head.substr(0, lineEnd);
    // In "HTTP/1.1 200 OK" the code sits at offsets 9 to 11, hence the minimum of 12 characters.
    if (status.size() >= 12) r.status = std::stoi(std::string(status.substr(9, 3)));
    size_t pos = lineEnd == std::string_view::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
        auto e = head.find("\r\n", pos);
        // head stops before the blank line, so the last header has no line break after it.
        if (e == std::string_view::npos) e = head.size();
        std::string_view line = head.substr(pos, e - pos);
        auto colon = line.find(':');
        if (colon != std::string_view::npos)
            r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(base::trimSpace(line.substr(colon + 1))));
        pos = e + 2;
    }
    r.body = raw.substr(headEnd + 4);
    if (base::equalFoldASCII(r.header("Transfer-Encoding"), "chunked")) {
        // Streamed replies: the pieces joined (a cut-off body stays cut off).
        std::string joined;
        size_t at = 0;
        while (at < r.body.size()) {
            auto eol = r.body.find("\r\n", at);
            if (eol == std::string::npos) break;
            const size_t n = std::strtoull(r.body.c_str() + at, nullptr, 16);
            // For "5\r\nhello\r\n0\r\n\r\n", eol is 1, the data starts at 3 and the next size line
            // at 1+2+5+2 = 10, where the 0 ends the loop. A piece that arrived only in part is
            // dropped whole.
            if (n == 0 || eol + 2 + n > r.body.size()) break;
            joined.append(r.body, eol + 2, n);
            at = eol + 2 + n + 2;
        }
        r.body = std::move(joined);
    }
    for (const auto& sc : r.headerValues("Set-Cookie")) {
        auto eq = sc.find('=');
        auto semi = sc.find(';');
        std::string name = sc.substr(0, eq);
        // "sid=abc; Path=/" has eq 3 and semi 7, so the value is the 3 characters from offset 4.
        // An empty value or Max-Age=0 is how a server deletes a cookie, so the name leaves the
        // jar.
        std::string value = sc.substr(eq + 1, semi == std::string::npos ? std::string::npos : semi - eq - 1);
        if (value.empty() || sc.find("Max-Age=0") != std::string::npos) cookies.erase(name);
        else cookies[name] = value;
    }
    return r;
}

// If the server keeps the connection open, this returns waitMs after the last byte.
std::string rawExchange(int port, const std::string& bytes, int waitMs) {
    int fd = connectTo("127.0.0.1", port);
    sendAll(fd, bytes);
    std::string out = readAll(fd, waitMs);
    close(fd);
    return out;
}

}  // namespace pelrin::test
