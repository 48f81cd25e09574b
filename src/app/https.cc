/*
 * Runs the HTTPS side of the agent. StartHttps opens the stored identity, has it cover the box's
 * current names, and puts a second server on the handler the plain listener uses. The server
 * reaches the certificate through callbacks, so a renewed pair needs no new listener. Only once
 * the address is bound is the API server told about TLS, and a background thread then repeats the
 * name check.
 */
#include "app/https.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/log.h"

namespace pelrin::app {
namespace {

// Addresses a household device may use to reach the box: private and
// link-local IPv4, unique-local and link-local IPv6, and loopback.
bool reachableAtHome(const sockaddr* a) {
    if (a->sa_family == AF_INET) {
        // Host byte order puts the first octet in the top bits, so a right shift leaves just the
        // network prefix to compare.
        uint32_t v = ntohl(reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr);
        // The second test is a 12-bit prefix: 172.16 to 172.31 all shift down to 0xAC1, while
        // 172.32 gives 0xAC2.
        return (v >> 24) == 10 || (v >> 20) == (172u << 4 | 1) || (v >> 16) == (192u << 8 | 168) ||
               (v >> 16) == (169u << 8 | 254) || (v >> 24) == 127;
    }
    if (a->sa_family == AF_INET6) {
        const in6_addr& v = reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr;
        // The mask ignores the lowest bit of the first byte, so both fc and fd prefixes match.
        return (v.s6_addr[0] & 0xfe) == 0xfc || IN6_IS_ADDR_LINKLOCAL(&v) || IN6_IS_ADDR_LOOPBACK(&v);
    }
    return false;
}

}  // namespace

tls::Names boxNames(bool sim) {
    if (sim) return {.hostname = "pelrin-sim", .addresses = {"192.168.1.50", "127.0.0.1", "::1"}};
    tls::Names n;
    // Zero-filled and passed one byte short, so a host name cut off at the limit still ends in a
    // null.
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0) n.hostname = host;
    ifaddrs* list = nullptr;
    // Without the interface list the certificate can still carry the host name.
    if (::getifaddrs(&list) != 0) return n;
    for (ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
        // An interface may have no address, so the null test must come first. reachableAtHome also
        // drops other address families, which is why the code below may treat anything but AF_INET
        // as IPv6.
        if (!ifa->ifa_addr || !(ifa->ifa_flags & IFF_UP) || !reachableAtHome(ifa->ifa_addr)) continue;
        char text[INET6_ADDRSTRLEN] = {};
        const void* raw = ifa->ifa_addr->sa_family == AF_INET
                              ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr)
                              : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr)->sin6_addr);
        if (::inet_ntop(ifa->ifa_addr->sa_family, raw, text, sizeof text)) n.addresses.emplace_back(text);
    }
    ::freeifaddrs(list);
    return n;
}

http::ServerOptions HttpsOptions(tls::Identity& identity) {
    http::ServerOptions opts = api::Server::HttpOptions();
    // The callbacks keep a plain pointer, so the identity must outlive the server. Https declares
    // the server after the identity and therefore destroys it first.
    opts.tls = [id = &identity] {
        tls::Current c = id->Get();
        return http::TlsMaterial{.certPem = std::move(c.pair.certPem), .keyPem = std::move(c.pair.keyPem),
                                 .generation = c.generation};
    };
    opts.tlsGeneration = [id = &identity] { return id->Generation(); };
    return opts;
}

base::Result<std::unique_ptr<Https>> StartHttps(api::Server& server, const http::Handler& handler,
                                                const std::string& stateDir, const std::string& addr, bool sim) {
    auto https = std::make_unique<Https>();
    auto id = tls::Identity::Open(stateDir);
    if (!id) return base::fail(id.error().wrap("tls"));
    https->identity = std::move(*id);
    tls::Identity* identity = https->identity.get();
    if (auto r = identity->Ensure(boxNames(sim)); !r) return base::fail(r.error().wrap("tls"));

    https->server = std::make_unique<http::Server>(handler, HttpsOptions(*identity));
    // A failed bind returns before server.Tls is set, so the API server never points at an
    // identity that is about to be freed.
    if (auto r = https->server->listen(addr); !r) return base::fail(r.error());
    server.Tls = identity;
    server.TlsPort = https->server->port();
    server.TlsNames = [sim] { return boxNames(sim); };
    https->server->start();
    // A new address from the router or a certificate near its end is noticed within the hour.
    https->renewer = std::jthread([identity, sim](std::stop_token stop) {
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock lock(mu);
        while (!cv.wait_for(lock, stop, std::chrono::hours(1), [] { return false; })) {
            // A failure here is only logged, unlike the first Ensure, which stops the start-up.
            if (auto r = identity->Ensure(boxNames(sim)); !r) base::logf("tls: {}", r.error().message());
        }
    });
    return https;
}

}  // namespace pelrin::app
