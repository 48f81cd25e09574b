#pragma once
// Which Host names first-run setup answers to.
//
// A web page the owner visits can point its own name at the box (DNS
// rebinding) and so talk to an unset box as a same-origin page. Names that
// can only be the box itself, or names of the local network, are accepted:
// an IP literal, "localhost", a single-label name, a name ending in
// ".local", ".lan" or ".home.arpa", and the box's own host name.

#include <string_view>

namespace pelrin::api {

// host is the request's Host header (a port, brackets around IPv6 and one
// trailing dot are allowed); boxName the box's host name.
bool setupHostAllowed(std::string_view host, std::string_view boxName);

}  // namespace pelrin::api
