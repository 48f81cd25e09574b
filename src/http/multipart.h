#pragma once
// Streaming reader of multipart/form-data request bodies (RFC 7578, RFC 2046).
//
// The reader pulls the body through the request's BodyReader into one
// fixed buffer (kBufferSize) and hands out part contents as they stream
// past, so memory stays bounded whatever the part sizes: uploads of many
// gigabytes go straight from the socket into their file.
//
// A MultipartReader and its Parts belong to one thread (the request's
// worker). A Part is a handle into its reader: it is valid while the reader
// lives and until the next call of next(), after which its read() gives 0.
//
// Errors (all sticky: once the body is broken every later call repeats it):
//   "multipart: unexpected EOF"           the body ended before the final boundary
//   "multipart: part headers too large"   a part's header block over kMaxHeaderBytes
//   "multipart: malformed part header"    a header line without a name and a colon
//   "multipart: malformed boundary line"  a boundary line that never ends
//   "multipart: boundary too long"        a boundary the buffer cannot hold
//   and the BodyReader's own errors, unchanged.
// Line breaks around boundaries and in part headers are CRLF, as every
// browser sends them. The epilogue after the final boundary is not read.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/request.h"

namespace pelrin::http {

// The boundary parameter of a request's Content-Type. Errors:
// "request Content-Type isn't multipart/form-data" (absent, unparseable or
// another type) and "no multipart boundary param in Content-Type".
base::Result<std::string> multipartBoundary(std::string_view contentType);

// A media type and its parameters as in Content-Type and Content-Disposition
// (RFC 2045 section 5.1, with RFC 2231 "name*=charset'lang'%XX" values):
// the type and the parameter names lower-cased, values unquoted. An extended
// "name*" value wins over a plain "name". nullopt when the text is malformed
// or a parameter appears twice.
struct MediaType {
    std::string type;  // "multipart/form-data", "form-data", "attachment", ...
    std::map<std::string, std::string, std::less<>> params;
};
std::optional<MediaType> parseMediaType(std::string_view text);

// The last element of a slash-separated path, as a base-name function
// gives it: trailing slashes dropped, then the text after the last "/";
// a name of slashes only is "/"; an empty name stays empty.
std::string lastPathElement(std::string_view path);

class MultipartReader;

class Part {
public:
    const Headers& headers() const { return headers_; }
    // The "name" parameter of a form-data Content-Disposition; empty otherwise.
    const std::string& formName() const { return formName_; }
    // The last path element of the Content-Disposition "filename" (or
    // "filename*") parameter; empty when there is none.
    const std::string& fileName() const { return fileName_; }
    // Up to n bytes of the part's content; 0 at its end (or once the reader
    // has moved on to another part).
    base::Result<size_t> read(char* buf, size_t n);

private:
    friend class MultipartReader;
    MultipartReader* reader_ = nullptr;
    uint64_t index_ = 0;
    Headers headers_;
    std::string formName_;
    std::string fileName_;
};

class MultipartReader {
public:
    static constexpr size_t kBufferSize = 64 * 1024;
    static constexpr size_t kMaxHeaderBytes = 16 * 1024;
    static constexpr size_t kMaxBoundary = 1024;

    // The body is read through body, which must outlive the reader.
    MultipartReader(BodyReader& body, std::string boundary);
    MultipartReader(const MultipartReader&) = delete;
    MultipartReader& operator=(const MultipartReader&) = delete;
    ~MultipartReader();

    // The next part, nullopt after the final boundary. The unread rest of the
    // current part is skipped.
    base::Result<std::optional<Part>> next();

private:
    friend class Part;
    enum class State { Preamble, Body, Done, Failed };
    enum class Match { Yes, No, NeedMore };

    base::Result<size_t> readPart(uint64_t index, char* buf, size_t n);
    void scan();
    Match delimiterAt(size_t p) const;
    base::Status fill();
    base::Status skipToDelimiter();
    base::Result<Headers> readHeaders();
    std::unexpected<base::Error> failWith(base::Error e);

    BodyReader& body_;
    std::string delimiter_;             // CRLF "--" boundary
    std::unique_ptr<char[]> buf_;
    size_t pos_ = 0;                    // first unconsumed byte
    size_t safe_ = 0;                   // [pos_, safe_) is part content for sure
    size_t end_ = 0;                    // end of the bytes read so far
    bool found_ = false;                // a delimiter starts at safe_
    bool eof_ = false;
    State state_ = State::Preamble;
    uint64_t index_ = 0;                // the current part's number (1, 2, ...)
    base::Error error_;
};

}  // namespace pelrin::http
