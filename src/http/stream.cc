// The plain TCP stream: recv, sendmsg and sendfile on a non-blocking socket.

#include "http/stream.h"

#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace pelrin::http {
namespace {

// One sendfile call moves at most about 2 GiB; keep each call short so
// the thread returns to other connections between pieces.
constexpr uint64_t kSendFilePiece = 1 << 20;

// Reads errno, so it must run straight after the failed call, before anything else can overwrite
// it. Callers retry EINTR themselves, so it would count as Failed here.
IoResult fromErrno(Want want) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {IoResult::Again, 0, want};
    if (errno == EPIPE || errno == ECONNRESET) return {IoResult::Closed};
    return {IoResult::Failed, 0, want, errno};
}

class TcpStream final : public ByteStream {
public:
    explicit TcpStream(int fd) : fd_(fd) {}
    int fd() const override { return fd_; }

    IoResult read(char* buf, size_t n) override {
        for (;;) {
            ssize_t got = ::recv(fd_, buf, n, 0);
            if (got > 0) return {IoResult::Ok, static_cast<size_t>(got)};
            // Zero is the peer's orderly end of sending. A call with n == 0 would also land here,
            // so callers must offer room for at least one byte.
            if (got == 0) return {IoResult::Closed};
            if (errno == EINTR) continue;
            return fromErrno(Want::Read);
        }
    }

    IoResult write(const iovec* iov, int count, bool more) override {
        msghdr msg{};
        msg.msg_iov = const_cast<iovec*>(iov);
        msg.msg_iovlen = static_cast<size_t>(count);
        for (;;) {
            // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise
            // SIGPIPE, which by default ends the process; with it the call gives EPIPE, reported
            // as Closed. The count may be less than the iovecs hold.
            ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
            if (n >= 0) return {IoResult::Ok, static_cast<size_t>(n)};
            if (errno == EINTR) continue;
            return fromErrno(Want::Write);
        }
    }

    IoResult sendFile(int file, uint64_t& offset, uint64_t length) override {
        // sendfile advances this copy and leaves the file's own position alone; the caller's
        // offset changes only once bytes have moved. length must be above zero, or the zero result
        // below reads as a short file.
        auto off = static_cast<off_t>(offset);
        for (;;) {
            ssize_t n = ::sendfile(fd_, file, &off, static_cast<size_t>(std::min(length, kSendFilePiece)));
            if (n > 0) {
                offset = static_cast<uint64_t>(off);
                return {IoResult::Ok, static_cast<size_t>(n)};
            }
            // The file is shorter than announced: it is never padded.
            if (n == 0) return {IoResult::Failed, 0, Want::Write, EIO};
            if (errno == EINTR) continue;
            return fromErrno(Want::Write);
        }
    }

    void shutdownSend() override { ::shutdown(fd_, SHUT_WR); }

private:
    int fd_;
};

}  // namespace

std::unique_ptr<ByteStream> NewTcpStream(int fd) { return std::make_unique<TcpStream>(fd); }

bool WaitReady(const ByteStream& s, Want want, Clock::time_point deadline) {
    if (want == Want::Read && s.buffered()) return true;
    pollfd p{s.fd(), static_cast<short>(want == Want::Read ? POLLIN : POLLOUT), 0};
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        // The cast above rounds down, so one millisecond is added to avoid waking early. The cap
        // keeps the value within int, and the loop polls again: 150,000 ms left becomes waits of
        // about 60,000, 60,000 and 30,001.
        int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left + 1, 60'000)));
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) return true;
    }
}

bool WriteAllBlocking(ByteStream& s, std::string_view data, std::chrono::milliseconds stall) {
    auto deadline = Clock::now() + stall;
    while (!data.empty()) {
        iovec iov{const_cast<char*>(data.data()), data.size()};
        IoResult r = s.write(&iov, 1, false);
        if (r.kind == IoResult::Ok) {
            data.remove_prefix(r.n);
            deadline = Clock::now() + stall;
            continue;
        }
        // Waits for r.want rather than Write, since a TLS write may need a read first. Waiting
        // leaves the deadline as it was.
        if (r.kind != IoResult::Again || !WaitReady(s, r.want, deadline)) return false;
    }
    return true;
}

}  // namespace pelrin::http
