/*
 * Feeds a request body to its handler piece by piece and manages the receive buffer beneath it. A
 * read is served from the prefix first, then from buffered bytes decoded by the framer, and waits
 * on the stream only when those yield nothing. Received bytes pass through space, commit, data and
 * consume in that order. Buffer and framer belong to the connection, which can carry on from where
 * the last read stopped.
 */
#include "http/body_reader.h"

#include <algorithm>
#include <cstring>

namespace pelrin::http {

// n must not exceed size(). Going back to the start once drained spares space() a move.
void InputBuffer::consume(size_t n) {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
}

// Pending bytes move to the front only when the end is reached: with 4096 bytes of capacity and
// 1000 consumed, 3096 move and room is 1000. Pointers from data() are stale afterwards.
char* InputBuffer::space(size_t limit, size_t& room) {
    if (begin_ > 0 && end_ == cap_) {
        std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    // Start small: most requests are a few hundred bytes, and every
    // connection that is sending a header holds this buffer.
    if (end_ == cap_ && cap_ < limit) reserve(std::min(limit, std::max<size_t>(cap_ * 2, 4096)));
    room = cap_ - end_;
    return room ? buf_.get() + end_ : nullptr;
}

void InputBuffer::reserve(size_t n) {
    if (cap_ >= n) return;
    auto bigger = std::make_unique<char[]>(n);
    if (end_ > begin_) std::memcpy(bigger.get(), buf_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
    buf_ = std::move(bigger);
    cap_ = n;
}

void InputBuffer::releaseIfEmpty() {
    if (!empty()) return;
    buf_.reset();
    cap_ = begin_ = end_ = 0;
}

// Keeps a copy so that every later read reports the same error.
base::Result<size_t> ConnBody::failWith(base::Error e) {
    error_ = e;
    return base::fail(std::move(e));
}

base::Result<size_t> ConnBody::read(char* out, size_t n) {
    if (error_) return base::fail(*error_);
    if (n == 0) return size_t{0};
    if (prefixRead_ < prefix_.size()) {
        size_t k = std::min(n, prefix_.size() - prefixRead_);
        std::memcpy(out, prefix_.data() + prefixRead_, k);
        prefixRead_ += k;
        if (prefixRead_ == prefix_.size()) std::string().swap(prefix_), prefixRead_ = 0;
        delivered_ += k;
        return k;
    }
    // Checked after the prefix, because the framer may have finished while decoded bytes were
    // still waiting there.
    if (framer_.bodyDone()) return size_t{0};
    if (continuePending_) {
        // Cleared before writing, so the go-ahead is sent once, at the first read that needs the
        // stream.
        continuePending_ = false;
        if (!WriteAllBlocking(stream_, "HTTP/1.1 100 Continue\r\n\r\n", stall_))
            return failWith(base::Error("http: writing 100 Continue failed"));
    }
    in_.reserve(kStreamBuffer);
    auto deadline = Clock::now() + stall_;
    for (;;) {
        if (!in_.empty()) {
            auto step = framer_.feedBody(in_.data(), in_.size(), out, n);
            in_.consume(step.consumed);
            if (step.failed) {
                // What was decoded before the fault still reaches the
                // handler, however the bytes were split into packets.
                auto e = base::Error("http: malformed request body: " + framer_.failReason());
                if (step.produced == 0) return failWith(std::move(e));
                // Reported by the next read, after the caller has had these bytes.
                error_ = std::move(e);
            }
            if (step.produced > 0) {
                delivered_ += step.produced;
                return step.produced;
            }
            if (framer_.bodyDone()) return size_t{0};
        }
        size_t room = 0;
        char* at = in_.space(kStreamBuffer, room);
        if (!at) return failWith(base::Error("http: malformed request body: chunk header too long"));
        IoResult r = stream_.read(at, room);
        switch (r.kind) {
        case IoResult::Ok:
            in_.commit(r.n);
            // Each arrival renews the full wait, so only a pause is limited, not the whole body.
            deadline = Clock::now() + stall_;
            break;
        case IoResult::Again:
            if (!WaitReady(stream_, r.want, deadline))
                return failWith(base::Error("http: request body stalled"));
            break;
        // A complete body has returned above, so a close here is always premature.
        case IoResult::Closed:
            return failWith(base::Error("http: unexpected end of request body"));
        case IoResult::Failed:
            return failWith(base::Error::sys("http: reading request body", r.err));
        }
    }
}

}  // namespace pelrin::http
