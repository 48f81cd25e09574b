#pragma once
// Static-file replies: content type, Last-Modified, conditional requests
// (RFC 9110 section 13) and single byte ranges (RFC 9110 section 14), with
// the bytes going out through ResponseWriter::sendFile.
//
// Sizes and offsets are 64-bit everywhere, so files over 4 GiB work on
// 32-bit targets too.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/time.h"
#include "http/request.h"
#include "http/response.h"

namespace pelrin::http {

// Builds the reply for the file open at fd, size bytes long, modified at
// `modified` (the zero time or the Unix epoch mean "unknown": no
// Last-Modified, no date conditions), named `name` for its content type.
// serveContent owns fd from the call on: it hands it to w.sendFile or
// closes it. A Content-Type or ETag header the caller set beforehand is
// kept and used. HEAD gets the same reply; the connection drops the body.
//
// Replies: 200 with the whole file; 206 with "Content-Range" for one
// satisfiable range; 304 (GET/HEAD) or 412 when a condition says so; 416
// with "Content-Range: bytes */size" for a Range that is unsatisfiable or
// malformed (common servers refuse those too; ignoring them would also be
// allowed); 500 when the file cannot be read for sniffing or fd/size are
// invalid.
void serveContent(ResponseWriter& w, const Request& req, std::string_view name, int fd, int64_t size,
                  base::Time modified);

// A Content-Disposition value: `type; filename=...` with the name as a
// token, as a quoted-string with backslash escapes, or, when it holds bytes
// outside printable ASCII, as RFC 5987 `filename*=utf-8''%XX...`.
std::string contentDisposition(std::string_view type, std::string_view filename);

// The content type for the file name's extension (case-insensitive); empty
// when the extension is unknown.
std::string_view mimeTypeByExtension(std::string_view name);

// The content type sniffed from the first bytes of a file (at most 512 are
// looked at), after the WHATWG MIME sniffing signatures; text without
// binary bytes is "text/plain; charset=utf-8", the rest
// "application/octet-stream".
std::string_view sniffContentType(std::string_view data);

// HTTP dates: written as IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT");
// read in that form and the obsolete RFC 850 and asctime forms.
std::string formatHTTPTime(base::Time t);
std::optional<base::Time> parseHTTPTime(std::string_view text);

}  // namespace pelrin::http
