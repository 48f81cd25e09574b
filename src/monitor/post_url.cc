// The webhook URL parser: only the forms a webhook needs, so nothing odd
// reaches the request line or the Host header.

#include <arpa/inet.h>

#include <cctype>

#include "monitor/http_post.h"

namespace pelrin::monitor {
namespace {

// The cast keeps isxdigit defined for bytes from 0x80 up, which are negative where char is signed.
bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Labels of letters, digits and inner hyphens, 1 to 63 bytes, 253 in all.
bool validDNSName(std::string_view h) {
    if (h.empty() || h.size() > 253) return false;
    size_t start = 0;
    // The loop runs while start equals the size, so a trailing dot leaves one last empty label to
    // refuse. "a." comes back with start 2 and size 2 and fails; "a" ends with start 2 and size 1.
    while (start <= h.size()) {
        size_t end = h.find('.', start);
        if (end == std::string_view::npos) end = h.size();
        std::string_view label = h.substr(start, end - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (char c : label)
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
        start = end + 1;
    }
    return true;
}

// Printable ASCII without spaces, with every '%' starting a two-digit escape.
bool validTarget(std::string_view t) {
    for (size_t i = 0; i < t.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(t[i]);
        if (c <= 0x20 || c >= 0x7f) return false;
        // The length test comes first, so t[i + 1] and t[i + 2] are read only when they exist.
        // "%4" has i + 2 equal to its size and is refused; "%41" goes on to the digit tests.
        if (c == '%' && (i + 2 >= t.size() || !isHex(t[i + 1]) || !isHex(t[i + 2]))) return false;
    }
    return true;
}

}  // namespace

base::Result<PostURL> parsePostURL(std::string_view url) {
    PostURL u;
    const size_t sep = url.find("://");
    // Without "://" the scheme becomes empty and fails the check below. So sep + 3 is computed
    // only from a real position; from npos it would wrap round to 2.
    std::string scheme(url.substr(0, sep == std::string_view::npos ? 0 : sep));
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme == "https") u.tls = true;
    else if (scheme != "http") return base::fail(base::ErrorKind::Invalid, "webhook: the URL must start with http:// or https://");
    std::string_view rest = url.substr(sep + 3);

    // The authority ends at whichever of the three comes first, so "h?x=/" splits at the '?'. With
    // none of them the authority is the whole rest and the target stays empty.
    const size_t authEnd = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authEnd);
    std::string_view target = authEnd == std::string_view::npos ? std::string_view() : rest.substr(authEnd);
    // Only the authority is searched, so an '@' in the path or query is still accepted.
    if (authority.find('@') != std::string_view::npos)
        return base::fail(base::ErrorKind::Invalid, "webhook: the URL must not hold a user name or password");
    if (target.find('#') != std::string_view::npos)
        return base::fail(base::ErrorKind::Invalid, "webhook: the URL must not hold a fragment (#)");

    std::string_view portText;
    const auto badHost = [] { return base::fail(base::ErrorKind::Invalid, "webhook: the URL's host is not a valid name or address"); };
    if (authority.starts_with('[')) {
        const size_t close = authority.find(']');
        if (close == std::string_view::npos) return badHost();
        // The brackets are dropped here: "[::1]:8080" gives the host "::1", and the port is read
        // from what follows the ']'.
        u.host = std::string(authority.substr(1, close - 1));
        // inet_pton stops at a NUL byte: only the characters of an address may be there.
        if (u.host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos) return badHost();
        in6_addr a6{};
        if (inet_pton(AF_INET6, u.host.c_str(), &a6) != 1) return badHost();
        u.hostIsIP = true;
        std::string_view after = authority.substr(close + 1);
        if (!after.empty() && !after.starts_with(':')) return badHost();
        if (!after.empty()) portText = after.substr(1);
        // For "[::1]:" the substr above yields an empty text, which would pass for no port at all.
        // A lone ":" fails the digit test instead.
        if (after == ":") portText = ":";  // an empty port is refused below
    } else {
        const size_t colon = authority.find(':');
        u.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) portText = authority.size() == colon + 1 ? ":" : authority.substr(colon + 1);
        const bool numeric = !u.host.empty() && u.host.find_first_not_of("0123456789.") == std::string::npos;
        if (numeric) {
            // All digits and dots is an IPv4 address or nothing: "1.2.3" and
            // "999.1.1.1" are not names to look up.
            in_addr a4{};
            if (inet_pton(AF_INET, u.host.c_str(), &a4) != 1) return badHost();
            u.hostIsIP = true;
        } else if (!validDNSName(u.host)) {
            return badHost();
        }
    }

    u.port = u.tls ? 443 : 80;
    if (!portText.empty()) {
        unsigned long n = 0;
        // The limit of five digits keeps stoul within range, so it cannot throw. At most 99999
        // gets through to the range check, which then refuses it.
        const bool digits = portText.size() <= 5 && portText.find_first_not_of("0123456789") == std::string_view::npos;
        if (digits) n = std::stoul(std::string(portText));
        if (!digits || n < 1 || n > 65535)
            return base::fail(base::ErrorKind::Invalid, "webhook: the URL's port must be a number from 1 to 65535");
        u.port = static_cast<uint16_t>(n);
    }

    if (!validTarget(target))
        return base::fail(base::ErrorKind::Invalid,
                          "webhook: the URL's path holds characters that must be percent-encoded");
    // A request line needs a path, so an empty target becomes "/" and "?x=1" becomes "/?x=1".
    u.target = target.empty() ? "/" : target.starts_with('?') ? "/" + std::string(target) : std::string(target);
    return u;
}

}  // namespace pelrin::monitor
