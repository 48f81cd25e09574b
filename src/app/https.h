#pragma once
// The HTTPS listener beside the plain one: the box's certificate, kept
// current, and a second http::Server on the same handler.

#include <memory>
#include <string>
#include <thread>

#include "api/server.h"
#include "base/error.h"
#include "http/server.h"
#include "tls/identity.h"

namespace pelrin::app {

// The names the box's certificate carries: its host name and every private
// or loopback address of an interface that is up (the simulator's fixed ones under -sim).
tls::Names boxNames(bool sim);

// Server options for a TLS listener that presents the identity's current pair.
http::ServerOptions HttpsOptions(tls::Identity& identity);

struct Https {
    std::unique_ptr<tls::Identity> identity;
    std::unique_ptr<http::Server> server;
    std::jthread renewer;  // checks the certificate every hour
};

// Opens the certificate in the state folder (making it at first start),
// listens on addr and serves on its own threads. Wires server.Tls.
base::Result<std::unique_ptr<Https>> StartHttps(api::Server& server, const http::Handler& handler,
                                                const std::string& stateDir, const std::string& addr, bool sim);

}  // namespace pelrin::app
