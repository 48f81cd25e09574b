#include "http/worker_pool.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <system_error>

#include "base/log.h"

namespace pelrin::http {
namespace {

constexpr auto kIdle = std::chrono::seconds(30);
constexpr auto kSpawnAfter = std::chrono::milliseconds(3);

// When this thread last ran a handler (timers and I/O events do not count).
thread_local std::chrono::steady_clock::time_point lastHandler;

void blockSigpipe() {
    // A reply to a client that went away must fail with EPIPE, not end the process.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
}

}  // namespace

void WorkerPool::run() {
    blockSigpipe();
    {
        std::lock_guard lk(mu_);
        ++threads_;
        while (threads_ < std::max<size_t>(limits_.warm, 1)) startThreadLocked();
        if (!watcher_.joinable()) watcher_ = std::thread([this] { watch(); });
    }
    ioc_.run();
    std::lock_guard lk(mu_);
    --threads_;
}

void WorkerPool::watch() {
    std::unique_lock lk(mu_);
    while (!joined_) {
        saturated_.wait(lk, [this] { return joined_ || (threads_ <= handlers_ && !ioc_.stopped()); });
        if (joined_) break;
        // Quick handlers give their thread back within this moment; only
        // a saturation that lasted all of it (no thread freed meanwhile)
        // starts a thread.
        const uint64_t freed = freed_;
        saturated_.wait_for(lk, kSpawnAfter);
        if (!joined_ && freed == freed_ && threads_ <= handlers_ && !ioc_.stopped()) startThreadLocked();
    }
}

void WorkerPool::startThreadLocked() {
    try {
        started_.emplace_back([this] { threadLoop(); });
        ++threads_;
    } catch (const std::system_error& e) {
        base::logf("http: cannot start a thread: {}", e.what());
    }
}

void WorkerPool::threadLoop() {
    blockSigpipe();
    lastHandler = std::chrono::steady_clock::now();
    while (!ioc_.stopped()) {
        ioc_.run_one_for(std::chrono::seconds(1));
        if (std::chrono::steady_clock::now() - lastHandler < kIdle) continue;
        std::lock_guard lk(mu_);
        if (ioc_.stopped() || joined_) break;
        // No handler for a while: leave if the warm threads and a free one
        // for the loop remain without this one.
        if (threads_ > limits_.warm && threads_ - handlers_ > 1) {
            auto self = std::find_if(started_.begin(), started_.end(),
                                     [](const std::thread& t) { return t.get_id() == std::this_thread::get_id(); });
            if (self != started_.end()) {
                retired_.push_back(std::move(*self));
                started_.erase(self);
            }
            --threads_;
            return;
        }
    }
    std::lock_guard lk(mu_);
    --threads_;
}

bool WorkerPool::enter(bool streaming) {
    std::vector<std::thread> done;
    {
        std::lock_guard lk(mu_);
        if (handlers_ >= std::max<size_t>(limits_.maxHandlers, 1)) return false;
        if (streaming && streaming_ >= std::max<size_t>(limits_.maxStreaming, 1)) return false;
        ++handlers_;
        if (streaming) ++streaming_;
        if (threads_ <= handlers_) saturated_.notify_one();
        done.swap(retired_);
    }
    lastHandler = std::chrono::steady_clock::now();
    for (auto& t : done) t.join();
    return true;
}

void WorkerPool::leave(bool streaming) {
    std::lock_guard lk(mu_);
    --handlers_;
    if (streaming) --streaming_;
    ++freed_;
}

void WorkerPool::join() {
    std::list<std::thread> threads;
    std::vector<std::thread> retired;
    {
        std::lock_guard lk(mu_);
        joined_ = true;
        threads.swap(started_);
        retired.swap(retired_);
    }
    saturated_.notify_all();
    if (watcher_.joinable()) watcher_.join();
    for (auto& t : threads) t.join();
    for (auto& t : retired) t.join();
}

}  // namespace pelrin::http
