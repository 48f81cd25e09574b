#pragma once
// A small blocking HTTP/1.1 client over a plain POSIX socket, for tests that
// talk to a real server on a loopback port. One Client is one connection;
// requests on it reuse the connection while the server keeps it open.
//
// Reads give up after a generous receive timeout so a broken server fails
// a test instead of hanging it.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace pelrin::test {

struct HttpResponse {
    int status = 0;
    std::string version;  // "HTTP/1.1"
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The first value of a header (names compare without regard to case), or empty.
    std::string header(std::string_view name) const;
    bool hasHeader(std::string_view name) const;
};

class HttpClient {
public:
    // Connects to host:port ("127.0.0.1", "::1").
    static base::Result<HttpClient> connect(const std::string& host, int port,
                                            std::chrono::seconds timeout = std::chrono::seconds(30));
    HttpClient(HttpClient&& o) noexcept;
    HttpClient& operator=(HttpClient&& o) noexcept;
    ~HttpClient();

    // Sends one request and reads its reply, skipping "100 Continue".
    // A body gets a Content-Length unless headers carry Transfer-Encoding.
    base::Result<HttpResponse> request(
        std::string_view method, std::string_view target,
        const std::vector<std::pair<std::string, std::string>>& headers = {},
        std::string_view body = {});

    // The request bytes as they go out, without reading anything.
    base::Status sendRequest(std::string_view method, std::string_view target,
                             const std::vector<std::pair<std::string, std::string>>& headers = {},
                             std::string_view body = {});
    // Raw bytes, as written.
    base::Status send(std::string_view bytes);
    // Reads the next reply, "100 Continue" included; forHead: no body follows.
    base::Result<HttpResponse> readResponse(bool forHead = false);
    // True once the server has closed the connection (reads to end of file;
    // unread reply bytes are dropped). False if it is still open after the timeout.
    bool waitClosed();

    int fd() const { return fd_; }

private:
    explicit HttpClient(int fd) : fd_(fd) {}
    base::Result<std::string> readLine();
    base::Status readExact(size_t n, std::string& out);
    base::Status fill();

    int fd_ = -1;
    std::string buf_;  // received, not yet consumed
};

}  // namespace pelrin::test
