// Request assembly over Beast's parser, with the framing rules Beast leaves
// to its caller checked on the complete header.

#include "http/framing.h"

#include <utility>  // before Asio: its C++20 headers miss it under C++23

#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>

#include <limits>

#include "base/text.h"

namespace pelrin::http {

namespace bhttp = boost::beast::http;
using Parser = bhttp::request_parser<bhttp::buffer_body>;

// Impl keeps the Beast parser out of the header, so code that includes it compiles without Beast.
struct RequestFramer::Impl {
    Parser parser;
};

RequestFramer::RequestFramer() : impl_(std::make_unique<Impl>()) {
    impl_->parser.header_limit(kHeaderLimit);
    // body_limit(boost::none) rejects every body in this Boost; bodies are
    // unlimited here, the handlers bound what they read.
    impl_->parser.body_limit(std::numeric_limits<uint64_t>::max());
}

// Defined here and not in the header because unique_ptr needs the complete Impl to delete it.
RequestFramer::~RequestFramer() = default;

// Records the reply's status and reason and returns Failed, so a check can refuse in one
// statement. A nonzero failStatus_ also marks the framer as failed for later feedHeader() calls.
RequestFramer::Step RequestFramer::fail(int status, std::string reason) {
    failStatus_ = status;
    failReason_ = std::move(reason);
    return Step::Failed;
}

// The caller drops exactly `consumed` bytes and offers the rest again, with more behind them,
// after NeedMore. Bytes past the blank line that ends the header are left unconsumed; they belong
// to the body and go to feedBody().
RequestFramer::Step RequestFramer::feedHeader(const char* data, size_t size, size_t& consumed) {
    consumed = 0;
    // Failure is final: later calls consume nothing and the first status and reason stay.
    if (failStatus_) return Step::Failed;
    auto& p = impl_->parser;
    while (!p.is_header_done()) {
        if (consumed == size) return Step::NeedMore;
        boost::system::error_code ec;
        size_t n = p.put(boost::asio::const_buffer(data + consumed, size - consumed), ec);
        consumed += n;
        if (ec == bhttp::error::need_more) {
            // No progress means the parser needs a longer run of bytes than it was given; trying
            // again with the same input would loop forever.
            if (n == 0) return Step::NeedMore;
            continue;
        }
        if (ec == bhttp::error::header_limit) return fail(431, "request header too large");
        if (ec) return fail(400, ec.message());
    }
    return checkFraming();
}

RequestFramer::Step RequestFramer::checkFraming() {
    const auto& msg = impl_->parser.get();
    int hosts = 0;
    bool te = false, cl = false;
    std::string codings;
    // Fields are counted in a full pass because a lookup by name would show just the first of
    // several. Two fields "gzip" and "chunked" join to "gzip,chunked", which is refused below.
    for (const auto& f : msg) {
        std::string_view name = f.name_string();
        if (base::equalFoldASCII(name, "Host")) ++hosts;
        else if (base::equalFoldASCII(name, "Content-Length")) cl = true;
        else if (base::equalFoldASCII(name, "Transfer-Encoding")) {
            // Every field counts, an empty one too: "" then "chunked" is
            // the list ", chunked", not "chunked".
            if (te) codings += ',';
            te = true;
            codings += std::string(f.value());
        }
    }
    if (te) {
        if (msg.version() < 11) return fail(400, "Transfer-Encoding in an HTTP/1.0 request");
        if (cl) return fail(400, "both Transfer-Encoding and Content-Length");
        // Only chunked is implemented, and it must be the one coding: any
        // other list could be read with a different length by a proxy.
        if (!base::equalFoldASCII(base::trimSpace(codings), "chunked"))
            return fail(400, "unsupported Transfer-Encoding");
    }
    // An HTTP/1.0 request passes with any number of Host fields, including none.
    if (msg.version() >= 11 && hosts != 1)
        return fail(400, hosts == 0 ? "missing Host header" : "more than one Host header");
    return Step::Done;
}

// Stops when the body is complete, the input is used up or out is full, so the caller must keep
// what was not consumed. With a 5-byte body "hello" and cap 4, the first call consumes and
// produces 4 bytes; the next one delivers "o".
RequestFramer::BodyStep RequestFramer::feedBody(const char* data, size_t size, char* out, size_t cap) {
    BodyStep step;
    auto& p = impl_->parser;
    while (!p.is_done() && step.consumed < size && step.produced < cap) {
        auto& body = p.get().body();
        body.data = out + step.produced;
        body.size = cap - step.produced;
        boost::system::error_code ec;
        size_t n = p.put(boost::asio::const_buffer(data + step.consumed, size - step.consumed), ec);
        // Beast shrinks body.size to the space still free, so the difference from cap is the total
        // written over all rounds.
        step.produced = cap - body.size;
        // The parser outlives this call, but out belongs to the caller; no pointer to it may stay
        // behind.
        body.data = nullptr;
        body.size = 0;
        step.consumed += n;
        if (ec == bhttp::error::need_buffer) continue;
        if (ec == bhttp::error::need_more) {
            if (n == 0) break;  // a chunk header is not complete yet
            continue;
        }
        if (ec) {
            step.failed = true;
            failStatus_ = 400;
            failReason_ = ec.message();
            break;
        }
    }
    return step;
}

bool RequestFramer::headerDone() const { return impl_->parser.is_header_done(); }
bool RequestFramer::bodyDone() const { return impl_->parser.is_done(); }
bool RequestFramer::http11() const { return impl_->parser.get().version() >= 11; }
bool RequestFramer::keepAlive() const { return impl_->parser.keep_alive(); }

bool RequestFramer::expectContinue() const {
    // A request without a body is already done after its header, so it never asks for a go-ahead.
    if (!http11() || bodyDone()) return false;
    auto it = impl_->parser.get().find("Expect");
    return it != impl_->parser.get().end() &&
           base::equalFoldASCII(base::trimSpace(std::string_view(it->value())), "100-continue");
}

// nullopt means the length is unknown, as in a chunked body, and must not be taken for zero.
std::optional<uint64_t> RequestFramer::remaining() const {
    if (bodyDone()) return uint64_t{0};
    if (auto r = impl_->parser.content_length_remaining()) return *r;
    return std::nullopt;
}

void RequestFramer::fill(Request& req) const {
    const auto& msg = impl_->parser.get();
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    // Splits at the first '?': "/a?b=1?c" gives the path "/a" and the query "b=1?c". Without one,
    // q is npos and the path is the whole target. Nothing is percent-decoded here.
    size_t q = req.target.find('?');
    req.rawPath = req.target.substr(0, q);
    if (q != std::string::npos) req.rawQuery = req.target.substr(q + 1);
    for (const auto& f : msg) req.headers.add(std::string(f.name_string()), std::string(f.value()));
    if (auto n = impl_->parser.content_length()) req.contentLength = *n;
}

}  // namespace pelrin::http
