#pragma once
// A blocking HTTP/1.1 client for API tests: one connection per request,
// a cookie jar, the X-Pelrin header on changing calls unless told otherwise.

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"

namespace pelrin::test {

struct Reply {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string header(const std::string& name) const;           // first value, case-insensitive
    std::vector<std::string> headerValues(const std::string& name) const;
    base::Json json() const;                                     // null when not JSON
    std::string error() const;                                   // the "error" member
};

class ApiClient {
public:
    // source: the local address to connect from (any 127.x.y.z works on Linux),
    // so tests can play several clients.
    explicit ApiClient(int port, std::string source = "127.0.0.1") : port_(port), source_(std::move(source)) {}

    Reply get(const std::string& path) { return send("GET", path, ""); }
    Reply post(const std::string& path, const std::string& body = "") { return send("POST", path, body); }
    Reply postJSON(const std::string& path, const base::Json& body) { return send("POST", path, base::dumpJSON(body)); }
    Reply send(const std::string& method, const std::string& path, const std::string& body,
               std::vector<std::pair<std::string, std::string>> headers = {});

    bool sendPelrinHeader = true;  // on every non-GET/HEAD request
    std::map<std::string, std::string> cookies;  // the jar, filled from Set-Cookie

private:
    int port_;
    std::string source_;
};

// Sends raw bytes and returns everything the server writes until it closes
// the connection or the wait ends.
std::string rawExchange(int port, const std::string& bytes, int waitMs = 5000);

}  // namespace pelrin::test
