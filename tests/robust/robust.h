#pragma once
// Shared pieces of the robustness tests: the built agent on a port of its
// own, raw loopback sockets, process figures, and the switches for the long
// modes (PELRIN_LONG=1) and for tests that need root.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/api_client.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace pelrin::test::robust {

// g++ names the sanitizers with macros, clang with __has_feature.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define PELRIN_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(PELRIN_SANITIZED)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

// The long modes (thousands of iterations, minutes) run only when asked for.
inline bool longMode() {
    const char* v = std::getenv("PELRIN_LONG");
    return v && std::string(v) == "1";
}

inline bool isRoot() { return ::geteuid() == 0; }

// Sockets for both ends of many connections live in this one process.
inline void raiseFileLimit(rlim_t want) {
    rlimit r{};
    ::getrlimit(RLIMIT_NOFILE, &r);
    if (r.rlim_cur >= want) return;
    r.rlim_cur = std::min(want, r.rlim_max);
    if (r.rlim_cur < want && isRoot()) r.rlim_cur = r.rlim_max = want;
    ::setrlimit(RLIMIT_NOFILE, &r);
}

inline rlim_t fileLimit() {
    rlimit r{};
    ::getrlimit(RLIMIT_NOFILE, &r);
    return r.rlim_cur;
}

// A loopback port nobody listens on right now.
inline int freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// A connected, blocking loopback socket (or -1).
inline int dial(int port, const char* source = "127.0.0.1") {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &local.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline bool sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Waits up to waitMs for the peer to close (true) or send something.
inline bool closedWithin(int fd, int waitMs) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    char buf[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return true;
    }
}

// "VmRSS" (or another field) of /proc/<pid>/status, in kB; "self" works.
inline long procStatusKB(const std::string& pid, const std::string& field) {
    std::ifstream in("/proc/" + pid + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
    }
    return -1;
}

inline std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Marks the constructor that starts the agent through a wrapper command.
struct Wrapped {};

// The agent binary with -sim in a folder of its own, on a free port. The
// port is picked before the agent binds it, so another test may take it in
// between; ready() then starts the agent again on another one.
class SimAgent {
public:
    explicit SimAgent(std::string dir, std::vector<std::string> extra = {}) : dir_(std::move(dir)) {
        argv_ = {agentBinary(), "-sim", "-listen", "127.0.0.1:{port}"};
        argv_.insert(argv_.end(), extra.begin(), extra.end());
        launch();
    }
    // Starts the agent through a wrapper (unshare, a shell) that execs it;
    // argv is the wrapper's command, "{port}" replaced.
    SimAgent(std::string dir, std::vector<std::string> wrapper, Wrapped) : dir_(std::move(dir)), argv_(std::move(wrapper)) {
        launch();
    }

    // True once GET /api/session answers.
    bool ready(std::chrono::seconds wait = std::chrono::seconds(30)) {
        auto until = std::chrono::steady_clock::now() + wait;
        for (int tries = 0; std::chrono::steady_clock::now() < until;) {
            try {
                if (client().get("/api/session").status == 200) return true;
            } catch (const std::exception&) {
            }
            if (proc_->wait(std::chrono::milliseconds(50))) {
                if (proc_->output().find("address already in use") == std::string::npos || ++tries > 5) return false;
                launch();
            }
        }
        return false;
    }

    ApiClient client(const std::string& source = "127.0.0.1") const { return ApiClient(port_, source); }
    int port() const { return port_; }
    Process& process() { return *proc_; }
    void kill() { proc_->kill(); }

private:
    void launch() {
        port_ = freePort();
        std::vector<std::string> args = argv_;
        for (auto& a : args) {
            auto at = a.find("{port}");
            if (at != std::string::npos) a.replace(at, 6, std::to_string(port_));
        }
        std::string prog = args.front();
        args.erase(args.begin());
        proc_.reset();
        proc_ = std::make_unique<Process>(prog, args, dir_);
    }

    std::string dir_;
    std::vector<std::string> argv_;
    int port_ = 0;
    std::unique_ptr<Process> proc_;
};

// A signed-in client or a test failure.
inline ApiClient signIn(ApiClient c, const std::string& user, const std::string& password) {
    base::Json body;
    body["username"] = user;
    body["password"] = password;
    Reply r = c.postJSON("/api/login", body);
    EXPECT_EQ(r.status, 200) << r.body;
    return c;
}

// A multipart/form-data body with one file part per (name, content).
inline std::pair<std::string, std::string> multipartBody(const std::vector<std::pair<std::string, std::string>>& files,
                                                         const std::string& boundary = "robustBoundary7") {
    std::string body;
    for (const auto& [name, content] : files) {
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name +
                "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n";
    }
    body += "--" + boundary + "--\r\n";
    return {"multipart/form-data; boundary=" + boundary, body};
}

}  // namespace pelrin::test::robust
