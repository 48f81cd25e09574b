#include "api/reply.h"

#include "base/json_read_body.h"

#include <cerrno>
#include <limits>
#include <optional>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

namespace pelrin::api {

void writeJSON(http::ResponseWriter& w, int status, const base::Json& value) {
    w.header().set("Content-Type", "application/json");
    w.header().set("Cache-Control", "no-store");
    w.writeHeader(status);
    std::string text = base::dumpJSON(value);
    text += '\n';
    w.write(text);
}

void writeJSONText(http::ResponseWriter& w, int status, std::string_view json) {
    w.header().set("Content-Type", "application/json");
    w.header().set("Cache-Control", "no-store");
    w.writeHeader(status);
    w.write(json);
    w.write("\n");
}

void writeErr(http::ResponseWriter& w, int status, const base::Error& err) {
    if (err.errnum() == EROFS) {
        writeErr(w, 409, kReadOnlyText);
        return;
    }
    writeErr(w, status, err.message());
}

void writeErr(http::ResponseWriter& w, int status, std::string_view message) {
    base::Json j;
    j["error"] = std::string(message);
    writeJSON(w, status, j);
}

base::Result<base::Json> readJSON(http::Request& req) {
    // Read one byte past the limit to tell a full 1 MiB body from a larger one.
    std::string body;
    if (req.contentLength) body.reserve(static_cast<size_t>(std::min<uint64_t>(*req.contentLength, kMaxBody)));
    bool tooLarge = false;
    char buf[16384];
    while (true) {
        auto n = req.body->read(buf, sizeof buf);
        if (!n) return base::fail(n.error());
        if (*n == 0) break;
        if (body.size() + *n > kMaxBody) {
            body.append(buf, kMaxBody - body.size());
            tooLarge = true;
            break;
        }
        body.append(buf, *n);
    }
    if (std::string_view(body).find_first_not_of(" \t\r\n") == std::string_view::npos) {
        if (tooLarge) return base::fail("http: request body too large");
        return base::fail("unexpected end of JSON input");
    }
    // One value is decoded; whatever follows it is not read.
    auto value = base::ParseJSONLimited(body);
    // A value cut off by the limit reads as malformed; report the limit.
    if (!value && tooLarge) return base::fail("http: request body too large");
    return value;
}

}  // namespace pelrin::api
