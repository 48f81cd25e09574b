// TLS streams: OpenSSL over a non-blocking socket, with sendfile through
// kernel TLS when OpenSSL could hand the keys to the kernel, and a copy
// through one buffer otherwise.

#include "http/tls_stream.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace pelrin::http {
namespace {

// Bytes copied per SSL_write when the kernel cannot encrypt: many full
// records per call, read from the file once.
constexpr size_t kCopyPiece = 256 * 1024;

std::string sslError(std::string_view what) {
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    char text[256] = {};
    if (e) ERR_error_string_n(e, text, sizeof text);
    return std::string(what) + (e ? std::string(": ") + text : "");
}

class TlsStream final : public ByteStream {
public:
    // Without a context every operation fails, which ends the connection.
    TlsStream(int fd, std::shared_ptr<TlsContext> ctx)
        : fd_(fd), ctx_(std::move(ctx)), ssl_(ctx_ ? SSL_new(ctx_->get()) : nullptr) {
        if (ssl_) {
            SSL_set_fd(ssl_, fd_);
            SSL_set_accept_state(ssl_);
        }
    }
    ~TlsStream() override {
        if (ssl_) SSL_free(ssl_);
    }

    int fd() const override { return fd_; }

    IoResult read(char* buf, size_t n) override {
        if (!ssl_) return {IoResult::Failed, 0, Want::Read, ENOMEM};
        size_t got = 0;
        if (SSL_read_ex(ssl_, buf, n, &got) == 1) return {IoResult::Ok, got};
        return fromSsl(Want::Read);
    }

    IoResult write(const iovec* iov, int count, bool) override {
        if (!ssl_) return {IoResult::Failed, 0, Want::Write, ENOMEM};
        // TLS has no gather write: small pieces are joined so they share records.
        const char* data = nullptr;
        size_t len = 0;
        if (count == 1) {
            // What is joined was a prefix of this piece: it starts with the same bytes.
            pendingJoin_.clear();
            data = static_cast<const char*>(iov[0].iov_base);
            len = iov[0].iov_len;
        } else if (!pendingJoin_.empty()) {
            data = pendingJoin_.data();
            len = pendingJoin_.size();
        } else {
            for (int i = 0; i < count && pendingJoin_.size() < kCopyPiece; i++) {
                size_t take = std::min(iov[i].iov_len, kCopyPiece - pendingJoin_.size());
                pendingJoin_.append(static_cast<const char*>(iov[i].iov_base), take);
            }
            data = pendingJoin_.data();
            len = pendingJoin_.size();
        }
        size_t done = 0;
        if (SSL_write_ex(ssl_, data, len, &done) == 1) {
            if (count != 1) pendingJoin_.erase(0, done);
            return {IoResult::Ok, done};
        }
        return fromSsl(Want::Write);
    }

    IoResult sendFile(int file, uint64_t& offset, uint64_t length) override {
        if (!ssl_) return {IoResult::Failed, 0, Want::Write, ENOMEM};
        if (BIO_get_ktls_send(SSL_get_wbio(ssl_)) && copyHeld_ == 0) {
            size_t piece = static_cast<size_t>(std::min<uint64_t>(length, 1 << 20));
            ossl_ssize_t n = SSL_sendfile(ssl_, file, static_cast<off_t>(offset), piece, 0);
            if (n > 0) {
                offset += static_cast<uint64_t>(n);
                return {IoResult::Ok, static_cast<size_t>(n)};
            }
            if (n == 0) return {IoResult::Failed, 0, Want::Write, EIO};
            return fromSsl(Want::Write);
        }
        // Without the kernel: the bytes of [offset, offset + held) wait in
        // the buffer until OpenSSL has taken them (a retried write must offer
        // the same bytes).
        if (!copy_) copy_ = std::make_unique<char[]>(kCopyPiece);
        if (copyHeld_ == 0) {
            const size_t want = static_cast<size_t>(std::min<uint64_t>(length, kCopyPiece));
            ssize_t got;
            do got = ::pread(file, copy_.get(), want, static_cast<off_t>(offset));
            while (got < 0 && errno == EINTR);
            // The file is shorter than announced: it is never padded.
            if (got <= 0) return {IoResult::Failed, 0, Want::Write, got == 0 ? EIO : errno};
            copyAt_ = 0;
            copyHeld_ = static_cast<size_t>(got);
        }
        size_t done = 0;
        if (SSL_write_ex(ssl_, copy_.get() + copyAt_, copyHeld_, &done) == 1) {
            copyAt_ += done;
            copyHeld_ -= done;
            offset += done;
            return {IoResult::Ok, done};
        }
        return fromSsl(Want::Write);
    }

    bool buffered() const override { return ssl_ && SSL_pending(ssl_) > 0; }

    void shutdownSend() override {
        if (ssl_) SSL_shutdown(ssl_);  // best effort: the close_notify, never waited for
        ::shutdown(fd_, SHUT_WR);
    }

    bool kernelTls() const { return ssl_ && BIO_get_ktls_send(SSL_get_wbio(ssl_)); }

private:
    IoResult fromSsl(Want asked) {
        const int saved = errno;
        switch (SSL_get_error(ssl_, 0)) {
            case SSL_ERROR_WANT_READ: ERR_clear_error(); return {IoResult::Again, 0, Want::Read};
            case SSL_ERROR_WANT_WRITE: ERR_clear_error(); return {IoResult::Again, 0, Want::Write};
            case SSL_ERROR_ZERO_RETURN: ERR_clear_error(); return {IoResult::Closed};
            case SSL_ERROR_SYSCALL:
                ERR_clear_error();
                if (saved == EAGAIN || saved == EWOULDBLOCK) return {IoResult::Again, 0, asked};
                if (saved == 0 || saved == EPIPE || saved == ECONNRESET) return {IoResult::Closed};
                return {IoResult::Failed, 0, asked, saved};
            default:
                // A broken handshake or record: the peer does not speak our TLS.
                ERR_clear_error();
                return {IoResult::Failed, 0, asked, EPROTO};
        }
    }

    int fd_;
    std::shared_ptr<TlsContext> ctx_;
    SSL* ssl_;
    std::string pendingJoin_;
    std::unique_ptr<char[]> copy_;  // made at the first file sent without the kernel
    size_t copyAt_ = 0, copyHeld_ = 0;
};

}  // namespace

base::Result<std::shared_ptr<TlsContext>> TlsContext::Make(const std::string& certPem, const std::string& keyPem,
                                                           bool kernelTls) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) return base::fail(sslError("tls: cannot make a context"));
    std::shared_ptr<TlsContext> out(new TlsContext(ctx));
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    if (kernelTls) SSL_CTX_set_options(ctx, SSL_OP_ENABLE_KTLS);
    // Idle keep-alive connections give their record buffers back.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                              SSL_MODE_RELEASE_BUFFERS);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER);

    BIO* cb = BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size()));
    X509* leaf = cb ? PEM_read_bio_X509(cb, nullptr, nullptr, nullptr) : nullptr;
    bool ok = leaf && SSL_CTX_use_certificate(ctx, leaf) == 1;
    if (leaf) X509_free(leaf);
    while (ok) {
        X509* extra = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
        if (!extra) {
            ERR_clear_error();
            break;
        }
        if (SSL_CTX_add0_chain_cert(ctx, extra) != 1) {
            X509_free(extra);
            ok = false;
        }
    }
    if (cb) BIO_free(cb);
    BIO* kb = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
    // No pass phrase callback: an encrypted key is refused, never prompted for.
    auto noPass = [](char*, int, int, void*) { return 0; };
    EVP_PKEY* key = kb ? PEM_read_bio_PrivateKey(kb, nullptr, noPass, nullptr) : nullptr;
    if (kb) BIO_free(kb);
    ok = ok && key && SSL_CTX_use_PrivateKey(ctx, key) == 1 && SSL_CTX_check_private_key(ctx) == 1;
    if (key) EVP_PKEY_free(key);
    if (!ok) return base::fail(sslError("tls: cannot use the certificate"));
    return out;
}

TlsContext::~TlsContext() { SSL_CTX_free(ctx_); }

std::unique_ptr<ByteStream> NewTlsStream(int fd, std::shared_ptr<TlsContext> ctx) {
    return std::make_unique<TlsStream>(fd, std::move(ctx));
}

bool UsesKernelTls(const ByteStream& s) {
    auto* t = dynamic_cast<const TlsStream*>(&s);
    return t && t->kernelTls();
}

}  // namespace pelrin::http
