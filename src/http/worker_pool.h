#pragma once
// The threads that run the event loop and the handlers (internal to the
// http module).
//
// Every thread runs the one io_context; a handler runs on the thread whose
// event completed its request header, so a request costs no hand-over
// between threads. While a handler runs, its thread is lost to the loop:
// when every thread has been in a handler for a moment (kSpawnAfter), the
// watcher starts another, up to the limit, so slow handlers (bcrypt, a
// tool, a file copy) never stop the loop while quick ones do not crowd
// the CPUs with threads. Threads beyond the warm ones that ran no handler
// for a while leave.
//
// Two budgets decide whether a request may run at all: handlers at once
// (maxHandlers) and, among them, handlers that may wait on a client for
// their body (maxStreaming). A request over either is refused (the
// connection answers 503) instead of queueing.

#include <utility>  // before Asio: its C++20 headers miss it under C++23

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace pelrin::http {

struct PoolLimits {
    size_t maxHandlers = 64;
    size_t maxStreaming = 32;
    size_t warm = 1;   // threads kept when idle: the caller of run()
};

class WorkerPool {
public:
    WorkerPool(boost::asio::io_context& ioc, PoolLimits limits) : ioc_(ioc), limits_(limits) {}
    ~WorkerPool() { join(); }

    // The calling thread serves until the io_context stops, with more
    // threads started as needed.
    void run();
    // Joins every thread started (after the io_context stopped).
    void join();

    // Claims a handler slot for a request; false when saturated.
    bool enter(bool streaming);
    void leave(bool streaming);

private:
    void startThreadLocked();
    void threadLoop();
    void watch();

    boost::asio::io_context& ioc_;
    PoolLimits limits_;
    std::mutex mu_;
    size_t threads_ = 0;      // in the loop or in a handler
    size_t handlers_ = 0;
    size_t streaming_ = 0;
    uint64_t freed_ = 0;      // handlers finished, ever
    std::list<std::thread> started_;
    std::vector<std::thread> retired_;
    bool joined_ = false;
    // The watcher sleeps until every thread is in a handler.
    std::condition_variable saturated_;
    std::thread watcher_;
};

}  // namespace pelrin::http
