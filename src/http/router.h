#pragma once
// Method-and-path routing. A pattern is "METHOD /exact/path" where a
// "{name}" segment matches exactly one non-empty segment. A GET pattern also
// answers HEAD. A request that no pattern takes (including a known path
// with another method) goes to the fallback: there is no 405.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.h"
#include "http/response.h"

namespace pelrin::http {

using Handler = std::function<void(ResponseWriter&, Request&)>;

class Router {
public:
    // Registration happens before serving; the table is then read-only.
    void handle(std::string_view pattern, Handler h);
    void fallback(Handler h) { fallback_ = std::move(h); }
    // Matches on the decoded path; fills req.pathValues.
    void serve(ResponseWriter& w, Request& req) const;

private:
    struct Route {
        std::string method;
        std::vector<std::string> segments;  // "{id}" kept as written
        Handler handler;
    };
    std::vector<Route> routes_;
    Handler fallback_;
};

}  // namespace pelrin::http
