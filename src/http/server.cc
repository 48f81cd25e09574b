// The server: the listener, the connections' shared core and the threads,
// started and stopped together.

#include "http/server.h"

#include <utility>  // before Asio: its C++20 headers miss it under C++23

#include <boost/asio.hpp>

#include <sys/socket.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/log.h"
#include "http/connection.h"
#include "http/listener.h"

namespace pelrin::http {

struct Server::Impl {
    Impl(Handler h, ServerOptions o) : core(std::move(h), std::move(o)), listener(core) {}

    Core core;
    Listener listener;

    std::mutex runMu;
    std::condition_variable runCv;
    bool serving = false;
    bool stopped = false;
    std::thread serveThread;

    base::Status serve();
    void stop();
};

base::Status Server::Impl::serve() {
    {
        std::lock_guard lk(runMu);
        if (stopped) return {};
        if (!listener.listening()) return base::fail("http: serve called before listen");
        if (serving) return base::fail("http: already serving");
        serving = true;
    }
    base::Status result;
    try {
        auto work = boost::asio::make_work_guard(core.ioc);
        listener.start();
        core.startSweeper();
        core.pool.run();
    } catch (const std::exception& e) {
        base::logf("http: serving {} failed: {}", listener.address(), e.what());
        result = base::fail(fmt::format("http: serving {}: {}", listener.address(), e.what()));
    }
    {
        std::lock_guard lk(runMu);
        serving = false;
    }
    runCv.notify_all();
    return result;
}

void Server::Impl::stop() {
    {
        std::lock_guard lk(runMu);
        if (stopped) return;
        stopped = true;
    }
    core.stopping = true;
    // Wake every wait on a client: handlers blocked on a socket and the
    // connections parked in the loop.
    {
        std::lock_guard lk(core.regMu);
        core.regStopping = true;
        for (Conn* c : core.conns) ::shutdown(ConnFd(*c), SHUT_RDWR);
    }
    core.ioc.stop();
    if (serveThread.joinable()) {
        serveThread.join();
    } else {
        std::unique_lock lk(runMu);
        runCv.wait(lk, [this] { return !serving; });
    }
    core.pool.join();

    // Every other thread is gone: finish what is still parked in the loop,
    // so the connections release themselves.
    CancelAll(core);
    listener.close();
    core.sweeper.cancel();
    core.ioc.restart();
    try {
        core.ioc.run();
    } catch (const std::exception& e) {
        base::logf("http: stopping {}: {}", listener.address(), e.what());
    }
}

Server::Server(Handler handler, ServerOptions opts)
    : impl_(std::make_unique<Impl>(std::move(handler), std::move(opts))) {}

Server::~Server() { stop(); }

base::Status Server::listen(const std::string& addr) { return impl_->listener.listen(addr); }

int Server::port() const { return impl_->listener.port(); }

base::Status Server::serve() { return impl_->serve(); }

void Server::start() {
    if (impl_->serveThread.joinable()) return;
    impl_->serveThread = std::thread([this] {
        auto st = impl_->serve();
        if (!st) base::logf("http: {}", st.error().message());
    });
}

void Server::stop() { impl_->stop(); }

}  // namespace pelrin::http
