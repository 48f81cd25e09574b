/*
 * Drains a request's body stream into one string, stopping at a zero-byte or failed read; after a
 * failure the caller gets what had arrived.
 */
#include "support/request_body.h"

namespace pelrin::test {

std::string readBody(http::Request& req) {
    std::string body;
    char buf[4096];
    while (true) {
        auto n = req.body->read(buf, sizeof buf);
        if (!n || *n == 0) break;
        body.append(buf, *n);
    }
    return body;
}

}  // namespace pelrin::test
