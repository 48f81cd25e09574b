#pragma once
// The byte stream under one connection (internal to the http module).
//
// Plain TCP today. Everything above it (header assembly, body reading, the
// reply writer) talks to this seam only, so a TLS stream over the same
// descriptor can be slotted in: its reads and writes may want the other
// readiness (a TLS read can need a write first), which IoResult names, and
// it may hold decoded bytes that no readiness event announces (buffered()).
//
// Every operation is non-blocking. The stream never owns the descriptor.

#include <sys/uio.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace pelrin::http {

enum class Want { Read, Write };

struct IoResult {
    enum Kind { Ok, Again, Closed, Failed };
    Kind kind = Ok;
    size_t n = 0;              // bytes moved (Ok)
    Want want = Want::Read;    // with Again: the readiness to wait for
    int err = 0;               // with Failed: the errno
};

class ByteStream {
public:
    virtual ~ByteStream() = default;
    virtual int fd() const = 0;
    virtual IoResult read(char* buf, size_t n) = 0;
    // more: further bytes follow at once (lets the kernel fill segments).
    virtual IoResult write(const iovec* iov, int count, bool more) = 0;
    // Up to length bytes of file from offset, which advances. A stream that
    // cannot hand a file to the kernel copies it through a buffer.
    virtual IoResult sendFile(int file, uint64_t& offset, uint64_t length) = 0;
    // Decoded bytes waiting inside the stream.
    virtual bool buffered() const { return false; }
    virtual void shutdownSend() = 0;
};

// The plain TCP stream over a connected, non-blocking socket.
std::unique_ptr<ByteStream> NewTcpStream(int fd);

using Clock = std::chrono::steady_clock;

// Blocks until the stream's descriptor has the readiness, the deadline
// passes (false) or the socket fails or is shut down (true: the next
// operation reports it).
bool WaitReady(const ByteStream& s, Want want, Clock::time_point deadline);

// Writes every byte, waiting between writes; each write that moves bytes
// pushes the deadline stall further. False when the client stalls or goes away.
bool WriteAllBlocking(ByteStream& s, std::string_view data, std::chrono::milliseconds stall);

}  // namespace pelrin::http
