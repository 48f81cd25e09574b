#include "http/worker_pool.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <system_error>

#include "base/log.h"

namespace pelrin::http {
namespace {

constexpr auto kIdle = std::chrono::seconds(30);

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
    }
    ioc_.run();
    std::lock_guard lk(mu_);
    --threads_;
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
    while (!ioc_.stopped()) {
        if (ioc_.run_one_for(kIdle) > 0) continue;
        std::lock_guard lk(mu_);
        if (ioc_.stopped() || joined_) break;
        // Idle for a while: leave if the warm threads and a free one for
        // the loop remain without this one.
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
        // Keep one thread free for the event loop.
        if (threads_ <= handlers_ && !joined_) startThreadLocked();
        done.swap(retired_);
    }
    for (auto& t : done) t.join();
    return true;
}

void WorkerPool::leave(bool streaming) {
    std::lock_guard lk(mu_);
    --handlers_;
    if (streaming) --streaming_;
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
    for (auto& t : threads) t.join();
    for (auto& t : retired) t.join();
}

}  // namespace pelrin::http
