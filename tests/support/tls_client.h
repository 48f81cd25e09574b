#pragma once
// A blocking TLS 1.x client for tests, made with OpenSSL's own client: one
// connection, one request, the whole reply read back.

#include <openssl/ssl.h>

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "support/api_client.h"

namespace pelrin::test {

struct TlsOptions {
    int minVersion = TLS1_2_VERSION;
    int maxVersion = TLS1_3_VERSION;
    // Trusted certificate (PEM); empty: the server's certificate is not checked.
    std::string trust;
    std::string verifyHost;  // a DNS name or an IP literal the certificate must name
};

struct TlsReply {
    Reply reply;
    std::string version;   // "TLSv1.3"
    std::string peerCertFingerprint;
};

// Connects to 127.0.0.1:port, handshakes and sends one request; the error
// says where it failed ("handshake: ...").
base::Result<TlsReply> tlsRequest(int port, const TlsOptions& o, const std::string& method, const std::string& target,
                                  const std::vector<std::pair<std::string, std::string>>& headers = {},
                                  const std::string& body = "");

}  // namespace pelrin::test
