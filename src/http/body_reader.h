#pragma once
// The request body as a handler reads it (internal to the http module).
//
// A small body has usually been read by the event loop before the handler
// runs (the prefix); the rest comes from the stream with blocking reads on
// the handler's thread, each allowed to wait at most the stall timeout for
// progress, so a body that keeps coming is never cut and one that stops is.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "http/framing.h"
#include "http/request.h"
#include "http/stream.h"

namespace pelrin::http {

// Bytes received and not yet consumed; memory only while in use.
class InputBuffer {
public:
    const char* data() const { return buf_.get() + begin_; }
    size_t size() const { return end_ - begin_; }
    bool empty() const { return begin_ == end_; }
    void consume(size_t n);
    // Room for more bytes, growing the buffer up to limit; nullptr when full.
    char* space(size_t limit, size_t& room);
    // Grows the buffer to at least n bytes now (a streaming body reads in
    // large pieces; space() alone grows only when the buffer fills).
    void reserve(size_t n);
    void commit(size_t n) { end_ += n; }
    // Frees the memory if nothing is pending.
    void releaseIfEmpty();

private:
    std::unique_ptr<char[]> buf_;
    size_t cap_ = 0, begin_ = 0, end_ = 0;
};

inline constexpr size_t kStreamBuffer = 64 * 1024;  // while a body streams

class ConnBody final : public BodyReader {
public:
    ConnBody(RequestFramer& framer, InputBuffer& in, ByteStream& stream, std::string prefix, bool expectContinue,
             std::chrono::milliseconds stall)
        : framer_(framer), in_(in), stream_(stream), prefix_(std::move(prefix)),
          continuePending_(expectContinue), stall_(stall) {}

    base::Result<size_t> read(char* out, size_t n) override;

    bool failed() const { return error_.has_value(); }
    // The client asked to be told before sending the body and never was.
    bool continuePending() const { return continuePending_; }
    // Body bytes handed to the handler.
    uint64_t delivered() const { return delivered_; }

private:
    base::Result<size_t> failWith(base::Error e);

    RequestFramer& framer_;
    InputBuffer& in_;
    ByteStream& stream_;
    std::string prefix_;
    size_t prefixRead_ = 0;
    bool continuePending_;
    std::chrono::milliseconds stall_;
    std::optional<base::Error> error_;
    uint64_t delivered_ = 0;
};

}  // namespace pelrin::http
