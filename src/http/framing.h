#pragma once
// Request assembly from raw bytes (internal to the http module): the
// request line and header fields, the framing rules, and the body decoded
// from its Content-Length or chunked coding. No sockets: the connection
// feeds it whatever arrived, and the fuzz target feeds it anything.
//
// Framing is refused (status 400, the connection ends) when it could be
// read two ways: a Transfer-Encoding other than exactly "chunked" (a final
// coding that is not chunked, codings we do not implement, an empty
// value), Transfer-Encoding together with Content-Length, Transfer-Encoding
// in HTTP/1.0, conflicting lengths, and an HTTP/1.1 request without exactly
// one Host. A header beyond the limit is 431.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "http/request.h"

namespace pelrin::http {

inline constexpr uint32_t kHeaderLimit = 16 * 1024;  // request line and fields

class RequestFramer {
public:
    RequestFramer();
    ~RequestFramer();
    RequestFramer(const RequestFramer&) = delete;
    RequestFramer& operator=(const RequestFramer&) = delete;

    enum class Step { NeedMore, Done, Failed };

    // Consumes header bytes from data (everything received and not yet
    // consumed). Done once the header is complete and its framing accepted.
    Step feedHeader(const char* data, size_t size, size_t& consumed);

    // Decodes body bytes from data into out (at most cap). Failed on a
    // malformed chunked body.
    struct BodyStep {
        size_t consumed = 0;
        size_t produced = 0;
        bool failed = false;
    };
    BodyStep feedBody(const char* data, size_t size, char* out, size_t cap);

    bool headerDone() const;
    bool bodyDone() const;
    // After the header: the request as handlers see it (body not set).
    void fill(Request& req) const;
    bool http11() const;
    bool keepAlive() const;
    bool expectContinue() const;
    // Body bytes still to come when the length is known.
    std::optional<uint64_t> remaining() const;

    // After Failed: the status for the reply and a short reason.
    int failStatus() const { return failStatus_; }
    const std::string& failReason() const { return failReason_; }

private:
    Step fail(int status, std::string reason);
    Step checkFraming();

    struct Impl;
    std::unique_ptr<Impl> impl_;
    int failStatus_ = 0;
    std::string failReason_;
};

}  // namespace pelrin::http
