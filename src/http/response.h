#pragma once
// The reply a handler builds. The connection writes it when the handler
// returns: status line, headers (with Content-Length), then the body.
//
// A body is either bytes collected in memory (JSON replies, small pages) or
// a slice of an open file sent with sendfile(2), so downloads never pass
// through user-space buffers. For HEAD requests the connection writes the
// headers only.

#include <cstdint>
#include <string>
#include <string_view>

#include "http/request.h"

namespace pelrin::http {

struct SetCookie {
    std::string name;
    std::string value;
    std::string path;
    std::optional<int64_t> maxAge;   // seconds; 0 or less deletes the cookie ("Max-Age=0")
    bool httpOnly = false;
    bool secure = false;
    std::string sameSite;            // "Strict", "Lax", "None" or empty
    std::string serialize() const;   // the Set-Cookie value
};

class ResponseWriter {
public:
    Headers& header() { return headers_; }
    // The status; the first call wins (later calls are ignored), default 200.
    void writeHeader(int status);
    // Appends to the in-memory body (implies status 200 if none was set).
    void write(std::string_view data);
    // The body is length bytes of fd from offset; the connection owns fd
    // from here on and closes it after sending.
    void sendFile(int fd, uint64_t offset, uint64_t length);
    void setCookie(const SetCookie& c) { headers_.add("Set-Cookie", c.serialize()); }

    int status() const { return status_ == 0 ? 200 : status_; }
    bool statusWritten() const { return status_ != 0; }
    const std::string& body() const { return body_; }
    int fileFd() const { return fd_; }
    uint64_t fileOffset() const { return fileOffset_; }
    uint64_t fileLength() const { return fileLength_; }
    // Detaches the file descriptor (the caller closes it).
    int releaseFile() { int fd = fd_; fd_ = -1; return fd; }

    ResponseWriter() = default;
    ResponseWriter(const ResponseWriter&) = delete;
    ResponseWriter& operator=(const ResponseWriter&) = delete;
    ~ResponseWriter();

private:
    Headers headers_;
    int status_ = 0;
    std::string body_;
    int fd_ = -1;
    uint64_t fileOffset_ = 0;
    uint64_t fileLength_ = 0;
};

// The standard reason phrase for a status ("Not Found").
std::string_view statusText(int status);

}  // namespace pelrin::http
