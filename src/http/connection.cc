#include "http/connection.h"

#include <linux/sockios.h>
#include <malloc.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstring>
#include <exception>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "base/log.h"
#include "base/text.h"
#include "http/body_reader.h"
#include "http/framing.h"
#include "http/reply_writer.h"
#include "http/stream.h"

namespace pelrin::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using std::chrono::milliseconds;

namespace {

// A body up to this size is read by the event loop before its handler
// runs; a larger one streams to the handler.
constexpr size_t kReadAhead = 8 * 1024;
constexpr size_t kHeaderBuffer = kHeaderLimit + 1024;
// An unread body up to this size is discarded after the reply so the
// connection stays open, if it arrives within kDiscardTime; else the
// connection closes.
constexpr uint64_t kDiscardLimit = 256 * 1024;
constexpr milliseconds kDiscardTime{1000};
// After a reply that ends the connection, keep reading (and dropping) what
// the client still sends for a moment: closing with unread bytes makes the
// kernel send a reset, which can destroy the reply before the client reads it.
constexpr milliseconds kLinger{500};
constexpr uint64_t kTrimAfter = 64 * 1024;

int64_t toTicks(Clock::time_point t) { return t.time_since_epoch().count(); }

}  // namespace

struct Conn : std::enable_shared_from_this<Conn> {
    Conn(Core& c, tcp::socket s, std::string r)
        : core(c), sock(std::move(s)), fd(sock.native_handle()), stream(c.newStream(fd)), remote(std::move(r)) {}
    ~Conn() {
        unregister();
        dropFile();
    }

    Core& core;
    tcp::socket sock;
    const int fd;
    std::unique_ptr<ByteStream> stream;
    std::string remote;

    // Registry places (under core.regMu).
    std::list<Conn*>::iterator regIt, idleIt;
    bool registered = false, isIdle = false;
    // When the pending wait ends (steady clock ticks; 0: never). Read by the sweeper.
    std::atomic<int64_t> deadline{0};
    // While a reply goes out: bytes the kernel still held for the client at
    // the last look. A client that reads slowly empties the send queue
    // without the socket turning writable for a while; that is progress.
    std::atomic<bool> writing{false};
    std::atomic<int64_t> unsent{-1};
    bool countsFile = false;  // counted in core.filesOut

    InputBuffer in;
    // One request and its reply; an idle connection has none.
    struct Exchange {
        RequestFramer framer;
        std::string ahead;  // the body read ahead
        std::optional<base::Error> aheadError;
        std::unique_ptr<ResponseWriter> reply;
        std::optional<ReplySender> sender;
        bool discardAfter = false;
        uint64_t discarded = 0;
        bool streamedOut = false;  // the handler flushed: the head and chunks are out
    };
    std::unique_ptr<Exchange> ex;
    bool keep = false;

    using Step = void (Conn::*)();

    void start();
    void goIdle();
    void beginRequest();
    void readHeader();
    void readAhead();
    void dispatch(bool streaming);
    // True when the handler streamed its reply itself (ok: it all went out).
    bool runHandler(bool streaming, bool& ok);
    void reject(int status, std::string_view detail);
    void sendReply();
    void writeReply();
    void replyDone();
    void discard();
    void finish();
    void lingerClose();
    void lingerRead();
    void close();
    void dropFile() {
        if (countsFile) --core.filesOut;
        countsFile = false;
    }

    void waitThen(Want want, Step next);
    void setDeadline(milliseconds d) { deadline = toTicks(Clock::now() + d); }
    void clearDeadline() { deadline = 0; }
    void setIdle(bool on);
    void unregister();
};

// ---- Core --------------------------------------------------------------------

Core::Core(Handler h, ServerOptions o)
    : handler(std::move(h)), opts(std::move(o)),
      pool(ioc, PoolLimits{.maxHandlers = std::max<size_t>(opts.maxWorkers, 1),
                           .maxStreaming = opts.maxStreaming ? opts.maxStreaming
                                                             : std::max<size_t>(opts.maxWorkers / 2, 1),
                           .warm = 1}) {}

bool Core::evictIdle() {
    std::lock_guard lk(regMu);
    if (idle.empty()) return false;
    Conn* c = idle.front();
    idle.pop_front();
    c->isIdle = false;
    ::shutdown(c->fd, SHUT_RDWR);  // its idle wait ends and it closes
    return true;
}

std::unique_ptr<ByteStream> Core::newStream(int fd) {
    if (!opts.tls) return NewTcpStream(fd);
    std::shared_ptr<TlsContext> ctx;
    {
        std::lock_guard lk(tlsMu_);
        const auto now = std::chrono::steady_clock::now();
        const bool same = tlsCtx_ && opts.tlsGeneration && opts.tlsGeneration() == tlsGeneration_ &&
                          now - tlsMade_ <= std::chrono::hours(24);
        TlsMaterial m;
        if (!same) m = opts.tls();
        if (!same && (!tlsCtx_ || m.generation != tlsGeneration_ || now - tlsMade_ > std::chrono::hours(24))) {
            auto made = TlsContext::Make(m.certPem, m.keyPem, opts.kernelTls);
            if (made) {
                tlsCtx_ = *made;
                tlsGeneration_ = m.generation;
                tlsMade_ = now;
            } else {
                base::logLine(made.error().message());
            }
        }
        ctx = tlsCtx_;
    }
    // Without a usable certificate (ctx null) the connection fails at once.
    return NewTlsStream(fd, std::move(ctx));
}

std::chrono::milliseconds Core::sweepTick() const {
    auto shortest = std::min(opts.headerTimeout, opts.stallTimeout);
    return std::clamp(shortest / 4, milliseconds(10), milliseconds(250));
}

void Core::sweep() {
    const int64_t now = toTicks(Clock::now());
    std::lock_guard lk(regMu);
    for (Conn* c : conns) {
        int64_t d = c->deadline.load(std::memory_order_relaxed);
        if (d == 0 || d > now) continue;
        if (c->writing) {
            int queued = 0;
            if (::ioctl(c->fd, SIOCOUTQ, &queued) == 0 && queued < c->unsent.exchange(queued)) {
                c->deadline = toTicks(Clock::now() + opts.stallTimeout);
                continue;
            }
        }
        c->deadline = 0;
        ::shutdown(c->fd, SHUT_RDWR);
    }
}

void Core::startSweeper() {
    sweeper.expires_after(sweepTick());
    sweeper.async_wait([this](boost::system::error_code ec) {
        if (ec || stopping) return;
        sweep();
        startSweeper();
    });
}

void StartConnection(Core& core, tcp::socket sock, std::string remote) {
    auto c = std::make_shared<Conn>(core, std::move(sock), std::move(remote));
    c->start();
}

// ---- registry ----------------------------------------------------------------

void Conn::start() {
    {
        std::lock_guard lk(core.regMu);
        regIt = core.conns.insert(core.conns.end(), this);
        registered = true;
        ++core.connCount;
        if (core.regStopping) ::shutdown(fd, SHUT_RDWR);
    }
    goIdle();
}

void Conn::unregister() {
    // Before the socket closes, so nobody shuts down a reused descriptor number.
    std::lock_guard lk(core.regMu);
    if (!registered) return;
    if (isIdle) core.idle.erase(idleIt);
    isIdle = false;
    core.conns.erase(regIt);
    registered = false;
    --core.connCount;
}

void Conn::setIdle(bool on) {
    std::lock_guard lk(core.regMu);
    if (!registered || on == isIdle) return;
    if (on) idleIt = core.idle.insert(core.idle.end(), this);
    else core.idle.erase(idleIt);
    isIdle = on;
}

void Conn::close() {
    clearDeadline();
    writing = false;
    dropFile();
    unregister();
    boost::system::error_code ignored;
    sock.close(ignored);
}

// ---- waiting -----------------------------------------------------------------

void Conn::waitThen(Want want, Step next) {
    // TLS may hold decoded bytes that no readiness of the socket announces.
    if (want == Want::Read && stream->buffered()) {
        asio::post(core.ioc, [self = shared_from_this(), next] { ((*self).*next)(); });
        return;
    }
    sock.async_wait(want == Want::Read ? tcp::socket::wait_read : tcp::socket::wait_write,
                    [self = shared_from_this(), next](boost::system::error_code ec) {
                        if (ec || self->core.stopping) return self->close();
                        ((*self).*next)();
                    });
}

void Conn::goIdle() {
    // An idle connection keeps no buffer and no deadline: memory per idle
    // client is the socket and this record.
    clearDeadline();
    in.releaseIfEmpty();
    if (stream->buffered()) {
        asio::post(core.ioc, [self = shared_from_this()] { self->beginRequest(); });
        return;
    }
    setIdle(true);
    sock.async_wait(tcp::socket::wait_read, [self = shared_from_this()](boost::system::error_code ec) {
        self->setIdle(false);
        if (ec || self->core.stopping) return self->close();
        self->beginRequest();
    });
}

// ---- the request header ------------------------------------------------------

void Conn::beginRequest() {
    ex = std::make_unique<Exchange>();
    setDeadline(core.opts.headerTimeout);
    readHeader();
}

void Conn::readHeader() {
    for (;;) {
        if (!in.empty()) {
            size_t used = 0;
            auto step = ex->framer.feedHeader(in.data(), in.size(), used);
            in.consume(used);
            if (step == RequestFramer::Step::Failed) return reject(ex->framer.failStatus(), ex->framer.failReason());
            if (step == RequestFramer::Step::Done) {
                if (ex->framer.bodyDone()) return dispatch(false);
                // The client waits for a go-ahead: the handler decides.
                if (ex->framer.expectContinue()) return dispatch(true);
                setDeadline(core.opts.stallTimeout);
                return readAhead();
            }
        }
        size_t room = 0;
        char* at = in.space(kHeaderBuffer, room);
        if (!at) return reject(431, "request header too large");
        IoResult r = stream->read(at, room);
        if (r.kind == IoResult::Again) return waitThen(r.want, &Conn::readHeader);
        if (r.kind != IoResult::Ok) return close();  // the client went away
        in.commit(r.n);
    }
}

void Conn::readAhead() {
    for (;;) {
        if (!in.empty()) {
            size_t have = ex->ahead.size();
            ex->ahead.resize(kReadAhead);
            auto step = ex->framer.feedBody(in.data(), in.size(), ex->ahead.data() + have, kReadAhead - have);
            ex->ahead.resize(have + step.produced);
            in.consume(step.consumed);
            if (step.consumed || step.produced) setDeadline(core.opts.stallTimeout);
            if (step.failed) {
                // The handler sees what came and then the error, as if it read it.
                ex->aheadError = base::Error("http: malformed request body: " + ex->framer.failReason());
                return dispatch(false);
            }
            if (ex->framer.bodyDone()) return dispatch(false);
            if (ex->ahead.size() == kReadAhead) return dispatch(true);
        }
        size_t room = 0;
        char* at = in.space(kReadAhead, room);
        if (!at) return reject(400, "chunk header too long");
        IoResult r = stream->read(at, room);
        if (r.kind == IoResult::Again) return waitThen(r.want, &Conn::readAhead);
        if (r.kind != IoResult::Ok) {
            if (ex->ahead.empty()) return close();
            // What came is the handler's to keep (a piece of a resumable
            // upload), followed by the error; its reply finds no one.
            keep = false;
            ex->aheadError = base::Error("http: the client went away mid-body");
            return dispatch(false);
        }
        in.commit(r.n);
    }
}

// ---- the handler -------------------------------------------------------------

void Conn::dispatch(bool streaming) {
    clearDeadline();
    if (core.stopping) return close();
    if (!core.pool.enter(streaming)) return reject(503, "the agent is busy, try again shortly");
    bool ok = true;
    const bool out = runHandler(streaming, ok);
    core.pool.leave(streaming);
    if (!out) return sendReply();
    if (!ok) return close();
    replyDone();
}

bool Conn::runHandler(bool streaming, bool& ok) {
    Request req;
    ex->framer.fill(req);
    req.remoteAddr = remote;
    req.tls = static_cast<bool>(core.opts.tls);
    const bool http11 = ex->framer.http11();
    keep = ex->framer.keepAlive();
    class AheadBody final : public BodyReader {
    public:
        AheadBody(std::string& data, std::optional<base::Error>& err) : data_(data), err_(err) {}
        base::Result<size_t> read(char* out, size_t n) override {
            if (pos_ == data_.size() && err_) return base::fail(*err_);
            size_t k = std::min(n, data_.size() - pos_);
            std::memcpy(out, data_.data() + pos_, k);
            pos_ += k;
            return k;
        }

    private:
        std::string& data_;
        std::optional<base::Error>& err_;
        size_t pos_ = 0;
    };
    std::optional<AheadBody> whole;
    std::optional<ConnBody> streamed;
    if (streaming) {
        if (in.size() == 0) in.releaseIfEmpty();
        streamed.emplace(ex->framer, in, *stream, std::move(ex->ahead), ex->framer.expectContinue(), core.opts.stallTimeout);
        req.body = &*streamed;
    } else {
        whole.emplace(ex->ahead, ex->aheadError);
        req.body = &*whole;
    }

    ex->reply = std::make_unique<ResponseWriter>();
    // A body too large to hold goes out from this thread, in chunks, under
    // the stall rule: a handler that flushes (a big listing) or one that
    // leaves a producer (a zip) writes the head at its first piece.
    const bool isHead = req.method == "HEAD";
    const auto stall = core.opts.stallTimeout;
    auto sendPiece = [this, isHead, stall, http11](ResponseWriter& rw, std::string_view piece) {
        if (!ex->streamedOut) {
            ex->streamedOut = true;
            // HTTP/1.0 has no chunks: the close ends the body.
            if (!http11) keep = false;
            const ReplyShape shape{.http11 = http11, .head = isHead, .keep = keep, .chunked = http11};
            if (!WriteAllBlocking(*stream, ReplyHead(rw, shape), stall)) return false;
        }
        if (isHead || piece.empty()) return true;
        if (!http11) return WriteAllBlocking(*stream, piece, stall);
        return WriteAllBlocking(*stream, fmt::format("{:x}\r\n", piece.size()), stall) &&
               WriteAllBlocking(*stream, piece, stall) && WriteAllBlocking(*stream, "\r\n", stall);
    };
    if (http11) ex->reply->setStreamHook(sendPiece);
    if (auto path = unescape(req.rawPath, false)) {
        req.path = std::move(*path);
        const char* failure = nullptr;
        std::string what;
        try {
            if (core.handler) core.handler(*ex->reply, req);
            else LayerReply(*ex->reply, 404, "", core.opts.layerHeaders);
        } catch (const std::exception& e) {
            failure = "exception";
            what = e.what();
        } catch (...) {
            failure = "unknown exception";
        }
        if (failure) {
            base::logf("http: handler for {} {} from {} failed: {}{}{}", req.method, base::quote(req.path), remote,
                       failure, what.empty() ? "" : ": ", what);
            // A streamed reply is cut off: the client sees a broken body.
            if (ex->streamedOut) {
                ok = false;
                return true;
            }
            // Nothing has reached the client yet, so a clean 500 replaces
            // whatever the handler had built.
            ex->reply = std::make_unique<ResponseWriter>();
            LayerReply(*ex->reply, 500, "", core.opts.layerHeaders);
        }
    } else {
        LayerReply(*ex->reply, 400, "invalid URL escape", core.opts.layerHeaders);
        keep = false;
    }

    // What a handler built from a large body (a parsed JSON tree, say) is
    // freed by now: give the pages back to the system instead of keeping
    // them in the allocator's free lists of this thread.
    if (streamed && streamed->delivered() >= kTrimAfter) ::malloc_trim(0);

    // An unread body: the reply goes out first; a little of the rest is
    // then discarded to keep the connection, more is not waited for.
    bool failed = (streamed && streamed->failed()) || ex->aheadError;
    if (failed) keep = false;
    if (keep && !ex->framer.bodyDone()) {
        auto left = ex->framer.remaining();
        if (streamed && streamed->continuePending()) keep = false;  // the client still waits for our go-ahead
        else if (left && *left > kDiscardLimit) keep = false;
        else ex->discardAfter = true;
    }
    for (auto v : ex->reply->header().values("Connection"))
        if (base::equalFoldASCII(base::trimSpace(v), "close")) keep = false;
    if (core.stopping) keep = false;
    ex->ahead.clear();
    ResponseWriter& rw = *ex->reply;
    if (!ex->streamedOut && rw.producer() && rw.fileFd() < 0 && !isHead) {
        // The head, then whatever the producer makes.
        ok = sendPiece(rw, {}) && rw.producer()([&](std::string_view data) { return sendPiece(rw, data); });
        if (!ok) return true;
        ok = !http11 || WriteAllBlocking(*stream, "0\r\n\r\n", stall);
        return true;
    }
    if (ex->streamedOut) {
        // The rest of the body, then the last chunk.
        ok = rw.flush() && (isHead || !http11 || WriteAllBlocking(*stream, "0\r\n\r\n", stall));
        return true;
    }
    ex->sender.emplace(*ex->reply, ReplyShape{.http11 = http11, .head = isHead, .keep = keep});
    return false;
}

void Conn::reject(int status, std::string_view detail) {
    ex->reply = std::make_unique<ResponseWriter>();
    if (status == 503) ex->reply->header().set("Retry-After", "5");
    LayerReply(*ex->reply, status, detail, core.opts.layerHeaders);
    keep = false;
    ex->discardAfter = false;
    ex->sender.emplace(*ex->reply, ReplyShape{.http11 = true, .head = false, .keep = false});
    sendReply();
}

// ---- the reply ---------------------------------------------------------------

void Conn::sendReply() {
    if (ex->reply->fileFd() >= 0 && !countsFile) {
        countsFile = true;
        ++core.filesOut;
    }
    unsent = INT64_MAX;
    writing = true;
    setDeadline(core.opts.stallTimeout);
    writeReply();
}

void Conn::writeReply() {
    uint64_t before = ex->sender->sent();
    IoResult r = ex->sender->step(*stream);
    if (ex->sender->sent() != before) {
        unsent = INT64_MAX;  // a new baseline for the send queue
        setDeadline(core.opts.stallTimeout);
    }
    if (r.kind == IoResult::Ok) return replyDone();
    if (r.kind == IoResult::Again) return waitThen(r.want, &Conn::writeReply);
    close();
}

void Conn::replyDone() {
    writing = false;
    ex->sender.reset();
    ex->reply.reset();
    dropFile();
    if (ex->discardAfter) {
        setDeadline(kDiscardTime);
        return discard();
    }
    finish();
}

void Conn::discard() {
    char scratch[16 * 1024];
    for (;;) {
        if (!in.empty()) {
            auto step = ex->framer.feedBody(in.data(), in.size(), scratch, sizeof scratch);
            in.consume(step.consumed);
            ex->discarded += step.produced;
            if (step.failed || ex->discarded > kDiscardLimit) {
                keep = false;
                return finish();
            }
            if (ex->framer.bodyDone()) return finish();
        }
        size_t room = 0;
        char* at = in.space(kStreamBuffer, room);
        if (!at) {
            keep = false;
            return finish();
        }
        IoResult r = stream->read(at, room);
        if (r.kind == IoResult::Again) return waitThen(r.want, &Conn::discard);
        if (r.kind != IoResult::Ok) return close();
        in.commit(r.n);
    }
}

void Conn::finish() {
    ex.reset();
    if (!keep || core.stopping) return lingerClose();
    // Bytes of a pipelined request already here: go on, from the loop
    // rather than deeper in this stack.
    if (!in.empty()) {
        asio::post(sock.get_executor(), [self = shared_from_this()] {
            if (self->core.stopping) return self->close();
            self->beginRequest();
        });
        return;
    }
    goIdle();
}

void Conn::lingerClose() {
    stream->shutdownSend();
    in = InputBuffer();
    setDeadline(kLinger);
    lingerRead();
}

void Conn::lingerRead() {
    char scratch[4096];
    for (;;) {
        IoResult r = stream->read(scratch, sizeof scratch);
        if (r.kind == IoResult::Again) return waitThen(r.want, &Conn::lingerRead);
        if (r.kind != IoResult::Ok) return close();
    }
}

}  // namespace pelrin::http

namespace pelrin::http {

int ConnFd(const Conn& c) { return c.fd; }

void CancelAll(Core& core) {
    std::lock_guard lk(core.regMu);
    for (Conn* c : core.conns) {
        boost::system::error_code ignored;
        c->sock.cancel(ignored);
    }
}

}  // namespace pelrin::http
