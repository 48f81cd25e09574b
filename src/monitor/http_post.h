#pragma once
// The webhook transport's parts: the strict URL parser and the POST with its
// limits and trust spelled out, so tests can shorten the deadline and trust
// a certificate of their own. httpPost (notify.h) is httpPostWith with the
// defaults below.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "monitor/notify.h"

namespace pelrin::monitor {

// A webhook URL taken apart: http or https, a host (a DNS name, an IPv4
// address or a bracketed IPv6 address, kept without brackets), a port and
// the request target ("/" when the URL has no path).
struct PostURL {
    bool tls = false;
    std::string host;
    bool hostIsIP = false;
    uint16_t port = 0;
    std::string target;
};

// Refuses anything else, each with its own "webhook: ..." text: another
// scheme, a user name or password, a fragment, a malformed host or port,
// and a path or query with spaces, controls, non-ASCII bytes or a broken
// percent escape.
base::Result<PostURL> parsePostURL(std::string_view url);

// The final status of a reply head read so far, interim 1xx replies
// skipped: 200 to 999, 0 while more bytes are needed, -1 for a reply that
// is not HTTP/1.x.
int replyStatus(std::string_view head);

struct PostOptions {
    std::chrono::milliseconds connectTimeout{5'000};
    std::chrono::milliseconds deadline{15'000};  // the whole exchange, connect included
    std::string caFile;  // PEM certificates to trust; empty: the system's store
};

base::Status httpPostWith(const Post& p, const PostOptions& o);

}  // namespace pelrin::monitor
