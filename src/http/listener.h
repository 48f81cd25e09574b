#pragma once
// The listening socket and the accept loop (internal to the http module).
//
// Connections are capped below the open-file limit: their sockets and the
// files their replies are sent from, with room left for the handlers. At the cap, or when the system runs out
// of descriptors, the oldest idle keep-alive connection is closed to make
// room, so a new client always gets in while any connection is idle; with
// none idle the newcomer is told 503. Accept errors back off and are
// logged once per minute at most.

#include <utility>  // before Asio: its C++20 headers miss it under C++23

#include <boost/asio.hpp>

#include <chrono>
#include <optional>
#include <string>

#include "base/error.h"
#include "http/connection.h"

namespace pelrin::http {

class Listener {
public:
    explicit Listener(Core& core) : core_(core) {}

    base::Status listen(const std::string& addr);
    bool listening() const { return acceptor_.has_value(); }
    int port() const;
    const std::string& address() const { return addr_; }
    void start();
    void close();

    // The connection cap in force (from the options or the open-file limit).
    size_t cap() const;

private:
    void acceptReady();
    void backOff(int err);
    void turnAway(int fd);

    Core& core_;
    std::string addr_;
    std::optional<boost::asio::ip::tcp::acceptor> acceptor_;
    boost::asio::steady_timer retry_{core_.ioc};
    std::chrono::steady_clock::time_point lastLog_{};
    size_t quiet_ = 0;  // errors not logged since the last line
};

}  // namespace pelrin::http
