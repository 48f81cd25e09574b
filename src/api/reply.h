#pragma once
// The only way endpoints write replies and read JSON bodies.
//
// writeJSON: compact JSON plus a newline, "Content-Type: application/json",
// "Cache-Control: no-store"; <, > and & inside strings are \u-escaped.
// writeErr: {"error": text}; an error that carries EROFS becomes 409 with
// the read-only message whatever the caller passed.
// readJSON: at most 1 MiB of body, one JSON value; member names match
// without regard to letter case (exact match preferred), unknown members
// are ignored.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/json_read.h"
#include "http/request.h"
#include "http/response.h"

namespace pelrin::api {

inline constexpr size_t kMaxBody = 1 << 20;
inline constexpr const char* kReadOnlyText = "The data volume is read-only right now, so nothing can be changed.";

void writeJSON(http::ResponseWriter& w, int status, const base::Json& value);
// The status and JSON headers of a reply whose text the caller writes (and
// may flush) itself, ending with a newline as writeJSON does.
void beginJSON(http::ResponseWriter& w, int status);
// The same for a document already encoded (by base::appendJSONString and friends).
void writeJSONText(http::ResponseWriter& w, int status, std::string_view json);
void writeErr(http::ResponseWriter& w, int status, const base::Error& err);
void writeErr(http::ResponseWriter& w, int status, std::string_view message);

// Reads and parses the body. Errors: "http: request body too large",
// "unexpected end of JSON input" for an empty body, the parser's message otherwise.
base::Result<base::Json> readJSON(http::Request& req);

// Request records are decoded from the parsed body with base::JsonReader.
using Members = base::JsonReader;

}  // namespace pelrin::api
