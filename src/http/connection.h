#pragma once
// The connection state machine and what its connections share (internal
// to the http module).
//
// A connection waits in the event loop for everything a client does:
// while idle (no buffer, no deadline), while its header arrives (the
// header timeout from the first byte), while a small body arrives (read
// ahead into memory, so the handler never waits on the client for it),
// while its reply goes out and while an unread body is discarded. Those
// waits hold no thread; the last three end when the client makes no
// progress for the stall timeout. Only a handler that streams a body
// larger than the read-ahead waits on the client from its thread, under
// the same stall rule and within its own budget (WorkerPool).
//
// At most one operation of a connection is pending at any time, so its
// steps never run at once; the sweeper and stop() reach it only through
// the registry (shutting the socket down, which ends the pending wait).

#include <utility>  // before Asio: its C++20 headers miss it under C++23

#include <boost/asio.hpp>

#include <atomic>
#include <chrono>
#include <list>
#include <mutex>
#include <string>

#include "http/router.h"
#include "http/server.h"
#include "http/worker_pool.h"

namespace pelrin::http {

struct Conn;

struct Core {
    Core(Handler h, ServerOptions o);

    Handler handler;
    ServerOptions opts;
    std::atomic<bool> stopping{false};

    // Every live connection, and the idle ones oldest first. Declared
    // before the io_context: connections its handlers still hold
    // unregister themselves while it is destroyed.
    std::mutex regMu;
    std::list<Conn*> conns;
    std::list<Conn*> idle;
    size_t connCount = 0;
    // Replies being sent from a file: each holds a second descriptor.
    std::atomic<size_t> filesOut{0};
    bool regStopping = false;

    boost::asio::io_context ioc;
    WorkerPool pool;
    boost::asio::steady_timer sweeper{ioc};

    // Shuts the oldest idle connection down to make room; false if none is idle.
    bool evictIdle();
    // Ends waits whose deadline passed; runs on the event loop every tick.
    void sweep();
    void startSweeper();
    std::chrono::milliseconds sweepTick() const;
};

// Takes an accepted, non-blocking socket into the state machine.
void StartConnection(Core& core, boost::asio::ip::tcp::socket sock, std::string remote);

}  // namespace pelrin::http

namespace pelrin::http {
// For stop(): a connection's descriptor, and cancelling every pending wait
// once no thread runs the loop.
int ConnFd(const Conn& c);
void CancelAll(Core& core);
}  // namespace pelrin::http
