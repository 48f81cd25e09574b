#pragma once
// The HTTP/1.1 listener.
//
// Idle keep-alive connections wait in one event-loop thread and hold no
// worker and no read buffer. When a request's first byte arrives its header
// must be complete within the header timeout (10 seconds), else the
// connection is closed. The handler then runs on a worker thread with
// blocking reads of the body and blocking writes of the reply; bodies,
// replies and idle connections have no time limit. "Expect: 100-continue"
// is answered when the handler first reads the body. Workers are started on
// demand and a few are kept warm; memory per connection is bounded by
// fixed buffers, never by body sizes.

#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"
#include "http/router.h"

namespace pelrin::http {

struct ServerOptions {
    std::chrono::milliseconds headerTimeout{10'000};
    size_t maxWorkers = 64;       // requests beyond this wait for a free worker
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
