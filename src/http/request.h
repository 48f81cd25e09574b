#pragma once
// One HTTP request as handlers see it. Knows no domain.
//
// A Request lives on the worker thread that runs its handler; it is not
// shared. The body is read on demand, straight from the connection.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace pelrin::http {

// Header fields in arrival order; names compare without regard to case.
class Headers {
public:
    // The first value of name, or empty.
    std::string_view get(std::string_view name) const;
    bool has(std::string_view name) const;
    std::vector<std::string_view> values(std::string_view name) const;
    void set(std::string name, std::string value);   // replaces every earlier value
    void add(std::string name, std::string value);   // appends one more
    void remove(std::string_view name);
    const std::vector<std::pair<std::string, std::string>>& all() const { return fields_; }

private:
    std::vector<std::pair<std::string, std::string>> fields_;
};

// Streams the request body from the connection. Reads block the worker thread.
class BodyReader {
public:
    virtual ~BodyReader() = default;
    // Up to n bytes into buf; 0 at the end of the body. An error means the
    // client went away or sent a malformed body.
    virtual base::Result<size_t> read(char* buf, size_t n) = 0;
};

struct Cookie {
    std::string name;
    std::string value;
};

class Request {
public:
    std::string method;       // "GET", "POST", ...
    std::string target;       // as received: "/api/files?share=Media"
    std::string path;         // the target's path, percent-decoded
    std::string rawPath;      // the target's path as received
    std::string rawQuery;     // the text after "?", as received
    Headers headers;
    std::string remoteAddr;   // "192.168.1.20:51234", "[::1]:51234"
    bool tls = false;
    BodyReader* body = nullptr;  // never null while the handler runs
    std::optional<uint64_t> contentLength;  // when the client sent one

    // The first value of a query parameter, decoded ("+" is a space); empty if absent.
    std::string query(std::string_view name) const;
    bool hasQuery(std::string_view name) const;
    // Every value of a repeated query parameter, in order.
    std::vector<std::string> queryValues(std::string_view name) const;
    // Cookies from every "Cookie" header, in order.
    std::vector<Cookie> cookies() const;
    // The first cookie of that name.
    std::optional<std::string> cookie(std::string_view name) const;
    // A "{name}" segment matched by the router.
    std::string_view pathValue(std::string_view name) const;

    std::map<std::string, std::string, std::less<>> pathValues;  // filled by the router
};

// Percent-decoding of a path or query component; nullopt when malformed.
std::optional<std::string> unescape(std::string_view s, bool plusIsSpace);

// A character of an RFC 9110 token (header names, media types, parameter
// names): a letter, a digit or one of !#$%&'*+-.^_`|~.
bool isTokenChar(char c);

}  // namespace pelrin::http
