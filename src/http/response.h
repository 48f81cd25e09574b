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
#include <vector>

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

// One piece of a file reply: text written first, then length bytes of the
// file from offset (the parts of a multipart/byteranges reply).
struct FileSlice {
    std::string before;
    uint64_t offset = 0;
    uint64_t length = 0;
};

class ResponseWriter {
public:
    Headers& header() { return headers_; }
    const Headers& header() const { return headers_; }
    // The status; the first call wins (later calls are ignored), default 200.
    void writeHeader(int status);
    // Appends to the in-memory body (implies status 200 if none was set).
    void write(std::string_view data);
    // The body is length bytes of fd from offset; the connection owns fd
    // from here on and closes it after sending.
    void sendFile(int fd, uint64_t offset, uint64_t length);
    // The body is the slices in order, then after; the connection owns fd.
    void sendFileSlices(int fd, std::vector<FileSlice> slices, std::string after);
    void setCookie(const SetCookie& c) { headers_.add("Set-Cookie", c.serialize()); }

    int status() const { return status_ == 0 ? 200 : status_; }
    bool statusWritten() const { return status_ != 0; }
    const std::string& body() const { return body_; }
    int fileFd() const { return fd_; }
    uint64_t fileOffset() const { return slices_.empty() ? 0 : slices_.front().offset; }
    // Every byte of a file reply: the slices with their texts, and the closing text.
    uint64_t fileLength() const;
    const std::vector<FileSlice>& fileSlices() const { return slices_; }
    const std::string& fileAfter() const { return after_; }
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
    std::vector<FileSlice> slices_;
    std::string after_;
};

// The standard reason phrase for a status ("Not Found").
std::string_view statusText(int status);

}  // namespace pelrin::http
