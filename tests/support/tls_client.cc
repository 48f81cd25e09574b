/*
 * Sends one HTTP request over a fresh TLS connection to the loopback address and returns the
 * parsed reply with the negotiated version and the certificate's SHA-256 fingerprint. tlsRequest
 * turns the options into a context, connects, shakes hands, writes, reads until SSL_read stops,
 * and hands the bytes to parse. The request asks for Connection: close because parse looks at no
 * length: the body is whatever follows the blank line.
 */
#include "support/tls_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

namespace pelrin::test {
namespace {

// Reports the oldest queued OpenSSL error, then empties the queue so that leftovers cannot be
// taken for the cause of a later failure.
std::string sslText() {
    char buf[256] = {};
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    ERR_clear_error();
    return buf;
}

// Splits a whole HTTP/1.1 reply (read to the end) into status, headers and body.
Reply parse(const std::string& raw) {
    Reply r;
    size_t end = raw.find("\r\n\r\n");
    // A reply cut off before the blank line gives a default Reply, not an error.
    if (end == std::string::npos) return r;
    size_t line = raw.find("\r\n");
    // In "HTTP/1.1 200 OK" the version and a space fill indexes 0 to 8, so the code is the three
    // characters from index 9.
    if (raw.size() > 12) r.status = std::atoi(raw.substr(9, 3).c_str());
    size_t at = line + 2;
    // The last header's line break sits exactly at end, so find succeeds for each header line and
    // at then steps past end. With no headers the loop is skipped.
    while (at < end) {
        size_t eol = raw.find("\r\n", at);
        std::string h = raw.substr(at, eol - at);
        size_t colon = h.find(':');
        if (colon != std::string::npos) {
            // Spaces after the colon are dropped; a header with nothing else there gets an empty
            // value.
            size_t v = h.find_first_not_of(' ', colon + 1);
            r.headers.emplace_back(h.substr(0, colon), v == std::string::npos ? "" : h.substr(v));
        }
        at = eol + 2;
    }
    r.body = raw.substr(end + 4);
    return r;
}

}  // namespace

base::Result<TlsReply> tlsRequest(int port, const TlsOptions& o, const std::string& method, const std::string& target,
                                  const std::vector<std::pair<std::string, std::string>>& headers,
                                  const std::string& body) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    // The client itself allows every version asked for, so a refusal is the server's.
    SSL_CTX_set_security_level(ctx, 0);
    SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=0");
    SSL_CTX_set_min_proto_version(ctx, o.minVersion);
    SSL_CTX_set_max_proto_version(ctx, o.maxVersion);
    if (!o.trust.empty()) {
        BIO* b = BIO_new_mem_buf(o.trust.data(), static_cast<int>(o.trust.size()));
        X509* cert = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
        BIO_free(b);
        // The store takes its own reference, so the one from PEM_read_bio_X509 is still freed
        // below; X509_free accepts null.
        if (cert) X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), cert);
        X509_free(cert);
        // With this mode a certificate that does not verify ends the handshake, so it reaches the
        // caller as a "handshake: ..." error.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A server that falls silent makes a read fail after ten seconds instead of blocking the test.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    SSL* ssl = SSL_new(ctx);
    // Shared cleanup, to be run once on each way out; SSL_free goes first, and out keeps no
    // pointer into what is freed.
    auto done = [&] {
        SSL_free(ssl);
        SSL_CTX_free(ctx);
        ::close(fd);
    };
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        done();
        return base::fail("connect failed");
    }
    SSL_set_fd(ssl, fd);
    if (!o.verifyHost.empty()) {
        X509_VERIFY_PARAM* p = SSL_get0_param(ssl);
        in_addr ip{};
        // An IPv4 literal is matched against the certificate's address entries, other text against
        // its host names. Server name indication carries host names, not addresses, so it is set
        // in the second branch alone.
        if (inet_pton(AF_INET, o.verifyHost.c_str(), &ip) == 1) X509_VERIFY_PARAM_set1_ip_asc(p, o.verifyHost.c_str());
        else {
            X509_VERIFY_PARAM_set1_host(p, o.verifyHost.c_str(), 0);
            SSL_set_tlsext_host_name(ssl, o.verifyHost.c_str());
        }
    }
    if (SSL_connect(ssl) != 1) {
        std::string why = sslText();
        done();
        return base::fail("handshake: " + why);
    }
    TlsReply out;
    out.version = SSL_get_version(ssl);
    // get1 hands over a reference, which is why the certificate is freed below.
    if (X509* peer = SSL_get1_peer_certificate(ssl)) {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned n = 0;
        X509_digest(peer, EVP_sha256(), md, &n);
        // Upper-case byte pairs joined by colons, as in "0A:FF"; the 32 bytes of SHA-256 make 95
        // characters.
        for (unsigned i = 0; i < n; i++) out.peerCertFingerprint += fmt::format("{}{:02X}", i ? ":" : "", md[i]);
        X509_free(peer);
    }
    std::string req = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n", method, target);
    for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
    // An empty POST still announces "Content-Length: 0"; another method without a body sends no
    // length.
    if (!body.empty() || method == "POST") req += fmt::format("Content-Length: {}\r\n", body.size());
    req += "\r\n" + body;
    if (SSL_write(ssl, req.data(), static_cast<int>(req.size())) <= 0) {
        done();
        return base::fail("write failed");
    }
    std::string raw;
    char buf[65536];
    for (;;) {
        int n = SSL_read(ssl, buf, sizeof buf);
        // The server's close, an error and the receive timeout all end the reading here; what has
        // arrived by then is parsed.
        if (n <= 0) break;
        raw.append(buf, static_cast<size_t>(n));
    }
    done();
    out.reply = parse(raw);
    return out;
}

}  // namespace pelrin::test
