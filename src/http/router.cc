/*
 * Splits patterns and request paths at the slashes and picks the route whose segments fit best.
 * handle fills routes_ before serving starts; serve then scans the table for each request, ranks
 * the matches, stores the wildcard values in the request and calls the winner's handler. When
 * nothing matches, the fallback answers, or a plain 404 if none was set.
 */
#include "http/router.h"

#include <limits>

#include "base/log.h"
#include "base/text.h"

namespace pelrin::http {

namespace {

// "/a/b/" -> ["", "a", "b", ""]: the empty last element keeps a trailing
// slash significant.
std::vector<std::string_view> splitPath(std::string_view path) {
    // The elements are views into path, so its text must outlive them; handle therefore copies
    // them into strings.
    std::vector<std::string_view> out;
    size_t start = 0;
    for (;;) {
        size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) {
            out.push_back(path.substr(start));
            return out;
        }
        out.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
}

// Needs a name between the braces, so "{}" is matched as literal text.
bool isWildcard(std::string_view seg) {
    return seg.size() > 2 && seg.front() == '{' && seg.back() == '}';
}

void notFound(ResponseWriter& w, Request&) {
    w.header().set("Content-Type", "text/plain; charset=utf-8");
    // The status has to come before write, which would settle it at 200.
    w.writeHeader(404);
    w.write("404 page not found\n");
}

}  // namespace

void Router::handle(std::string_view pattern, Handler h) {
    size_t sp = pattern.find(' ');
    if (sp == std::string_view::npos || sp == 0 || sp + 1 >= pattern.size() ||
        pattern[sp + 1] != '/') {
        base::logf("http: ignoring malformed route pattern {}", base::quote(pattern));
        return;
    }
    Route r;
    r.method = std::string(pattern.substr(0, sp));
    for (auto seg : splitPath(pattern.substr(sp + 1))) r.segments.emplace_back(seg);
    r.handler = std::move(h);
    routes_.push_back(std::move(r));
}

void Router::serve(ResponseWriter& w, Request& req) const {
    auto segs = splitPath(req.path);
    // Among the matching routes the one that names the method itself beats
    // a GET route answering HEAD, and fewer "{name}" segments beat more, so
    // "/api/users/me" wins over "/api/users/{id}". Ties go to the first
    // registered.
    const Route* best = nullptr;
    int bestRank = std::numeric_limits<int>::max();
    for (const auto& r : routes_) {
        bool exactMethod = r.method == req.method;
        if (!exactMethod && !(r.method == "GET" && req.method == "HEAD")) continue;
        if (r.segments.size() != segs.size()) continue;
        int wild = 0;
        bool ok = true;
        for (size_t i = 0; i < segs.size() && ok; ++i) {
            if (isWildcard(r.segments[i])) {
                ok = !segs[i].empty();
                ++wild;
            } else {
                ok = r.segments[i] == segs[i];
            }
        }
        if (!ok) continue;
        // The wildcard count outweighs the method: for HEAD /users/me, "GET /users/me" has rank 1
        // and beats "HEAD /users/{id}" with rank 2.
        int rank = wild * 2 + (exactMethod ? 0 : 1);
        if (rank < bestRank) {
            best = &r;
            bestRank = rank;
        }
    }
    // Cleared before the fallback too, so no handler sees values left from an earlier match.
    req.pathValues.clear();
    if (!best) {
        if (fallback_) fallback_(w, req);
        else notFound(w, req);
        return;
    }
    for (size_t i = 0; i < segs.size(); ++i) {
        const auto& s = best->segments[i];
        if (isWildcard(s)) req.pathValues[s.substr(1, s.size() - 2)] = std::string(segs[i]);
    }
    // best points into routes_, so a handler must not register routes: growth would move the Route
    // while it runs.
    best->handler(w, req);
}

}  // namespace pelrin::http
