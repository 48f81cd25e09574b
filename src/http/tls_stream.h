#pragma once
// TLS over a connection's socket (internal to the http module).
//
// TlsContext is the listener's OpenSSL context: TLS 1.2 and 1.3 only with
// OpenSSL's default ciphers, no compression, no renegotiation, kernel TLS
// where the kernel and cipher allow it, idle connections without buffers.
// It is made again when the certificate changes or after a day, so session
// ticket keys are rotated. The stream does the handshake on its first reads
// (the header deadline covers it) and maps OpenSSL's wants to the stream's.

#include <openssl/ssl.h>

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "http/stream.h"

namespace pelrin::http {

class TlsContext {
public:
    // PEM key and certificate (the chain after the first); the error names the reason.
    static base::Result<std::shared_ptr<TlsContext>> Make(const std::string& certPem, const std::string& keyPem,
                                                          bool kernelTls = true);
    ~TlsContext();
    SSL_CTX* get() const { return ctx_; }

private:
    explicit TlsContext(SSL_CTX* c) : ctx_(c) {}
    SSL_CTX* ctx_;
};

// A TLS stream over a connected, non-blocking socket. Keeps the context alive.
std::unique_ptr<ByteStream> NewTlsStream(int fd, std::shared_ptr<TlsContext> ctx);

// Whether the stream sends with kernel TLS (for the benchmark's report).
bool UsesKernelTls(const ByteStream& s);

}  // namespace pelrin::http
