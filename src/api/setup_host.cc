/*
 * Decides whether a Host header names the box or its local network. The header is trimmed, then a
 * bracketed IPv6 literal is judged on its own; anything else loses its port and one trailing dot
 * and is tested as IPv4, then as a name. Empty or malformed input is refused.
 */
#include "api/setup_host.h"

#include <arpa/inet.h>

#include <cctype>
#include <string>

#include "base/text.h"

namespace pelrin::api {
namespace {

// The strict size comparison demands something before the suffix, so ".local" alone does not
// match.
bool endsWithFold(std::string_view s, std::string_view suffix) {
    return s.size() > suffix.size() && base::equalFoldASCII(s.substr(s.size() - suffix.size()), suffix);
}

bool isIP(std::string_view name, int family) {
    unsigned char buf[16];
    return inet_pton(family, std::string(name).c_str(), buf) == 1;
}

}  // namespace

bool setupHostAllowed(std::string_view host, std::string_view boxName) {
    host = base::trimSpace(host);
    if (host.empty()) return false;
    std::string_view name;
    if (host.front() == '[') {
        auto close = host.find(']');
        if (close == std::string_view::npos) return false;
        std::string_view rest = host.substr(close + 1);
        if (!rest.empty() && rest.front() != ':') return false;
        // For "[::1]:80" close is 4, so three characters from index 1 give "::1".
        return isIP(host.substr(1, close - 1), AF_INET6);
    }
    // Without a colon find returns npos and substr keeps the whole host.
    name = host.substr(0, host.find(':'));
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    if (name.empty()) return false;
    if (isIP(name, AF_INET)) return true;
    // Names are letters, digits, '-' and '.'; anything else is no name of ours.
    for (char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.')) return false;
    if (name.find('.') == std::string_view::npos) return true;  // localhost and every single label
    if (endsWithFold(name, ".local") || endsWithFold(name, ".lan") || endsWithFold(name, ".home.arpa")) return true;
    return !boxName.empty() && base::equalFoldASCII(name, boxName);
}

}  // namespace pelrin::api
