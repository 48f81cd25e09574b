#pragma once
// The HTTP/1.1 server.
//
// Idle keep-alive connections wait in the event loop and hold no thread and
// no read buffer. A request's header must be complete within the header
// timeout (10 seconds) of its first byte. Bodies, replies and idle
// connections have no total time limit; a body being read or a reply being
// written that makes no progress for the stall timeout (60 seconds) ends
// its connection, so a 20 GB upload that keeps coming is never cut.
//
// Waiting on a client holds no thread, with one exception kept in its own
// budget: a handler that streams a body larger than the read-ahead (see
// connection.h). Handlers run on the event loop's threads with blocking,
// synchronous code; when maxWorkers handlers run at once, or maxStreaming
// of them stream bodies, further requests are answered 503 with
// Retry-After. "Expect: 100-continue" is answered when the handler first
// reads the body. Memory per connection is bounded by fixed buffers,
// never by body sizes; connections are capped below the open-file limit.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "http/router.h"

namespace pelrin::http {

// The certificate and key a TLS listener presents; a new generation makes
// new connections use the new pair.
struct TlsMaterial {
    std::string certPem, keyPem;
    uint64_t generation = 0;
};

struct ServerOptions {
    std::chrono::milliseconds headerTimeout{10'000};
    // No progress for this long while a body is read or a reply written
    // ends the connection.
    std::chrono::milliseconds stallTimeout{60'000};
    size_t maxWorkers = 64;       // handlers at once
    size_t maxStreaming = 0;      // of them, handlers streaming a body (0: half of maxWorkers)
    size_t maxConnections = 0;    // 0: from the open-file limit
    // Header fields on the replies the server makes itself (its 400, 431,
    // 500 and 503); handlers set their own.
    std::vector<std::pair<std::string, std::string>> layerHeaders;
    // Set: every connection speaks TLS 1.2 or 1.3 with this material, asked
    // for at each new connection. Its handshake falls under the header timeout.
    std::function<TlsMaterial()> tls;
    // The material's generation alone, asked at each new connection so the
    // pair is copied only when it changed (optional).
    std::function<uint64_t()> tlsGeneration;
    // With TLS: let the kernel encrypt file replies where it and the cipher
    // can (sendfile stays zero-copy); off, files are encrypted in user space.
    bool kernelTls = true;
};

class Server {
public:
    Server(Handler handler, ServerOptions opts = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds the address (":8080", "127.0.0.1:0", "[::1]:8080"); ":port"
    // listens on every address. The error text names the address.
    base::Status listen(const std::string& addr);
    // The bound port (useful after listening on port 0).
    int port() const;
    // Serves until stop(); returns the error that ended serving, if any.
    base::Status serve();
    // Starts serve() on its own thread (tests).
    void start();
    // Stops accepting, closes connections and joins the threads.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace pelrin::http
