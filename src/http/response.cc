/*
 * Collects what a handler wants to reply and turns cookies and status codes into header text. A
 * status of 0 means undecided; writing data, setting a producer or attaching a file settles it at
 * 200, so an explicit status has to come first. Bytes gather in body_ until flush hands them to
 * hook_, while a file reply keeps a descriptor with its slices, and the writer closes that
 * descriptor unless it has been released.
 */
#include "http/response.h"

#include <unistd.h>

namespace pelrin::http {

std::string SetCookie::serialize() const {
    std::string out = name + "=" + value;
    if (!path.empty()) out += "; Path=" + path;
    // An unset maxAge writes nothing, which leaves a session cookie; -5 is raised to 0.
    if (maxAge) out += "; Max-Age=" + std::to_string(*maxAge > 0 ? *maxAge : 0);
    if (httpOnly) out += "; HttpOnly";
    if (secure) out += "; Secure";
    if (!sameSite.empty()) out += "; SameSite=" + sameSite;
    return out;
}

void ResponseWriter::writeHeader(int status) {
    if (status_ == 0) status_ = status;
}

void ResponseWriter::write(std::string_view data) {
    if (status_ == 0) status_ = 200;
    body_.append(data);
}

bool ResponseWriter::flush() {
    // A failed hook call is final: later flushes report false without calling hook_ again.
    if (streamFailed_) return false;
    // Without a hook, or with a file attached, nothing is pushed: body_ is kept and the call
    // counts as success.
    if (!hook_ || fd_ >= 0) return true;
    if (status_ == 0) status_ = 200;
    // The first flush calls the hook even with an empty body_; only later empty ones are skipped.
    if (streamed_ && body_.empty()) return true;
    streamed_ = true;
    const bool ok = hook_(*this, body_);
    body_.clear();  // the capacity stays: the next piece reuses it
    if (!ok) streamFailed_ = true;
    return ok;
}

void ResponseWriter::sendFile(int fd, uint64_t offset, uint64_t length) {
    sendFileSlices(fd, {FileSlice{"", offset, length}}, "");
}

void ResponseWriter::sendFileSlices(int fd, std::vector<FileSlice> slices, std::string after) {
    if (status_ == 0) status_ = 200;
    // A second file reply replaces the first, whose descriptor would otherwise leak; the same
    // descriptor passed again must stay open.
    if (fd_ >= 0 && fd_ != fd) ::close(fd_);
    fd_ = fd;
    slices_ = std::move(slices);
    after_ = std::move(after);
}

void ResponseWriter::stream(BodyStream producer) {
    if (status_ == 0) status_ = 200;
    stream_ = std::move(producer);
}

uint64_t ResponseWriter::fileLength() const {
    uint64_t n = after_.size();
    // Two slices of 100 bytes with 80-byte texts and a 40-byte after_ give 40 + 180 + 180 = 400.
    for (const auto& s : slices_) n += s.before.size() + s.length;
    return n;
}

ResponseWriter::~ResponseWriter() {
    // releaseFile leaves -1 here, so a descriptor handed over is not closed twice.
    if (fd_ >= 0) ::close(fd_);
}

std::string_view statusText(int status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non-Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Request Entity Too Large";
        case 414: return "Request URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Requested Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 425: return "Too Early";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 507: return "Insufficient Storage";
        // An unlisted status gives an empty view, which callers have to expect.
        default: return {};
    }
}

}  // namespace pelrin::http
