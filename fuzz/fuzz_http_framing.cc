// Request framing over raw bytes: header assembly, the framing rules,
// chunked and sized bodies read through the connection's body reader
// (with 100-continue), pipelined requests and the discard of unread
// bodies. The same bytes cut into pieces of sizes the input chooses must
// give exactly the transcript they give in one piece, and no request whose
// framing could be read two ways may come out.

#include <cstdint>
#include <string>
#include <vector>

#include "base/text.h"
#include "fuzz_util.h"
#include "http/body_reader.h"
#include "http/framing.h"
#include "http/stream.h"

namespace pelrin::fuzz {
namespace {

using namespace pelrin::http;

// The client's bytes in pieces; everything written back is kept.
class PieceStream final : public ByteStream {
public:
    PieceStream(std::string_view data, const std::vector<size_t>& sizes) : data_(data), sizes_(sizes) {}
    int fd() const override { return -1; }
    IoResult read(char* buf, size_t n) override {
        if (pos_ == data_.size()) return {IoResult::Closed};
        size_t want = sizes_.empty() ? data_.size() : std::max<size_t>(sizes_[next_++ % sizes_.size()], 1);
        size_t k = std::min({n, want, data_.size() - pos_});
        std::memcpy(buf, data_.data() + pos_, k);
        pos_ += k;
        return {IoResult::Ok, k};
    }
    IoResult write(const iovec* iov, int count, bool) override {
        size_t n = 0;
        for (int i = 0; i < count; ++i) {
            written.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
            n += iov[i].iov_len;
        }
        return {IoResult::Ok, n};
    }
    IoResult sendFile(int, uint64_t&, uint64_t) override { return {IoResult::Failed, 0, Want::Write, EIO}; }
    void shutdownSend() override {}

    std::string written;

private:
    std::string_view data_;
    const std::vector<size_t>& sizes_;
    size_t pos_ = 0, next_ = 0;
};

void checkFraming(const Request& req, bool http11) {
    bool te = req.headers.has("Transfer-Encoding");
    if (te) {
        FUZZ_CHECK(http11, "Transfer-Encoding accepted in HTTP/1.0");
        FUZZ_CHECK(!req.headers.has("Content-Length"), "Transfer-Encoding with Content-Length accepted");
        auto values = req.headers.values("Transfer-Encoding");
        FUZZ_CHECK(values.size() == 1 && base::equalFoldASCII(base::trimSpace(values[0]), "chunked"),
                   "a coding other than chunked accepted");
    }
    if (http11) FUZZ_CHECK(req.headers.values("Host").size() == 1, "HTTP/1.1 without exactly one Host accepted");
}

// Every request the bytes make, as text.
std::string assemble(std::string_view data, const std::vector<size_t>& sizes) {
    PieceStream stream(data, sizes);
    InputBuffer in;
    std::string out;
    for (int index = 0; index < 64; ++index) {
        RequestFramer framer;
        RequestFramer::Step step = RequestFramer::Step::NeedMore;
        for (;;) {
            if (!in.empty()) {
                size_t used = 0;
                step = framer.feedHeader(in.data(), in.size(), used);
                FUZZ_CHECK(used <= in.size(), "header consumed more than given");
                in.consume(used);
                if (step != RequestFramer::Step::NeedMore) break;
            }
            size_t room = 0;
            char* at = in.space(kHeaderLimit + 1024, room);
            if (!at) break;
            IoResult r = stream.read(at, room);
            if (r.kind != IoResult::Ok) break;
            in.commit(r.n);
        }
        // Refused or cut short: either way nothing more is served. (A
        // header the client never finishes may be refused early in one
        // piece and only end with the input in many.)
        if (step != RequestFramer::Step::Done) return out + "end\n";
        Request req;
        framer.fill(req);
        checkFraming(req, framer.http11());
        out += req.method + " " + req.target + " keep=" + std::to_string(framer.keepAlive()) + "\n";

        // Odd requests read half their body and leave the rest to the discard path.
        const bool expect = framer.expectContinue();
        ConnBody body(framer, in, stream, "", expect, std::chrono::milliseconds(1000));
        std::string got;
        char buf[777];
        uint64_t total = 0;
        const uint64_t readUpTo = index % 2 ? 100 : UINT64_MAX;
        bool failed = false;
        while (total < readUpTo) {
            auto n = body.read(buf, static_cast<size_t>(std::min<uint64_t>(sizeof buf, readUpTo - total)));
            if (!n) {
                failed = true;
                break;
            }
            if (*n == 0) break;
            FUZZ_CHECK(*n <= sizeof buf, "body read past the buffer");
            total += *n;
            got.append(buf, *n);
        }
        if (req.contentLength && framer.bodyDone() && !failed)
            FUZZ_CHECK(total == *req.contentLength, "sized body of the wrong length");
        out += "body " + std::to_string(total) + " " + std::to_string(std::hash<std::string>{}(got)) +
               (failed ? " failed" : "") + "\n";
        if (failed || !framer.keepAlive()) return out;
        // The discard path: at most a little of the rest, as the connection does.
        uint64_t dropped = 0;
        while (!framer.bodyDone() && dropped <= 256 * 1024) {
            if (!in.empty()) {
                auto s = framer.feedBody(in.data(), in.size(), buf, sizeof buf);
                FUZZ_CHECK(s.consumed <= in.size() && s.produced <= sizeof buf, "discard step out of bounds");
                in.consume(s.consumed);
                dropped += s.produced;
                if (s.failed) return out + "discard failed\n";
                if (s.consumed || s.produced) continue;
            }
            size_t room = 0;
            char* at = in.space(kStreamBuffer, room);
            if (!at) return out + "discard stuck\n";
            IoResult r = stream.read(at, room);
            if (r.kind != IoResult::Ok) return out + "discard cut\n";
            in.commit(r.n);
        }
        if (!framer.bodyDone()) return out + "discard limit\n";
        out += "next\n";
    }
    return out;
}

}  // namespace
}  // namespace pelrin::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace pelrin::fuzz;
    if (size < 2) return 0;
    // The first bytes give the piece sizes, the rest is what the client sends.
    size_t n = std::min<size_t>(data[0] % 8 + 1, size - 1);
    std::vector<size_t> sizes;
    for (size_t i = 1; i <= n; ++i) sizes.push_back(data[i] % 64 + 1);
    std::string_view bytes = asText(data + 1 + n, size - 1 - n);
    const std::vector<size_t> whole;
    std::string pieces = assemble(bytes, sizes);
    std::string once = assemble(bytes, whole);
    FUZZ_CHECK(pieces == once, pieces + "--- in one piece:\n" + once);
    return 0;
}
