/*
 * Turns a finished ResponseWriter into bytes on a stream. ReplyHead builds the header text once,
 * when the ReplySender is constructed, and step() then sends the head and either the in-memory
 * body or the file slices with their surrounding text. Progress lives in the sender's counters, so
 * after Again the same step() call resumes at the exact byte. The writer's body and slices are
 * read in place and must not change between steps.
 */
#include "http/reply_writer.h"

#include <fmt/format.h>

#include "base/text.h"
#include "base/time.h"
#include "http/request.h"
#include "http/serve_content.h"

namespace pelrin::http {
namespace {

std::string httpDate() { return formatHTTPTime(base::Time::now()); }

bool validHeaderName(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name)
        if (!isTokenChar(c)) return false;
    return true;
}

int replyStatus(const ResponseWriter& w) {
    int status = w.status();
    return status < 100 || status > 999 ? 500 : status;
}

constexpr uint64_t kTurn = 4 << 20;

// ReplyHead uses this to decide on framing fields and ReplySender to decide on sending a body; the
// two must agree, or the client would misjudge where the reply ends.
bool statusHasBody(int status) { return status >= 200 && status != 204 && status != 304; }

// Text pieces of a reply are sent in turns; returns Ok when piece is out.
IoResult sendPiece(ByteStream& s, std::string_view piece, size_t& sent, bool more) {
    // sent belongs to the caller and survives an early return, so a later call continues behind
    // the bytes already taken.
    while (sent < piece.size()) {
        iovec iov{const_cast<char*>(piece.data() + sent), piece.size() - sent};
        IoResult r = s.write(&iov, 1, more);
        if (r.kind != IoResult::Ok) return r;
        sent += r.n;
    }
    return {};
}

}  // namespace

std::string ReplyHead(const ResponseWriter& w, const ReplyShape& shape) {
    int status = replyStatus(w);
    bool file = w.fileFd() >= 0;
    uint64_t length = file ? w.fileLength() : w.body().size();
    std::string h;
    h.reserve(512);
    h += shape.http11 ? "HTTP/1.1 " : "HTTP/1.0 ";
    h += std::to_string(status);
    h += ' ';
    std::string_view reason = statusText(status);
    // A status without a known reason text, such as 799, would read "799 status code 799".
    h += reason.empty() ? fmt::format("status code {}", status) : std::string(reason);
    h += "\r\n";
    for (const auto& [name, value] : w.header().all()) {
        // Framing is ours; a bad name or a line break in a value would let
        // text chosen by a client split the reply.
        if (base::equalFoldASCII(name, "Content-Length") || base::equalFoldASCII(name, "Transfer-Encoding") ||
            base::equalFoldASCII(name, "Connection") || !validHeaderName(name))
            continue;
        h += name;
        h += ": ";
        // Each CR or LF becomes one space, so the value keeps its length and stays on one line.
        for (char ch : value) h += (ch == '\r' || ch == '\n') ? ' ' : ch;
        h += "\r\n";
    }
    if (statusHasBody(status))
        h += shape.chunked ? std::string("Transfer-Encoding: chunked\r\n") : fmt::format("Content-Length: {}\r\n", length);
    if (!w.header().has("Date")) h += "Date: " + httpDate() + "\r\n";
    // HTTP/1.1 connections persist by default and need a field only to close; HTTP/1.0 has to be
    // told to keep one open.
    if (!shape.keep) h += "Connection: close\r\n";
    else if (!shape.http11) h += "Connection: keep-alive\r\n";
    h += "\r\n";
    return h;
}

void LayerReply(ResponseWriter& w, int status, std::string_view detail, const FieldList& fields) {
    // The extra fields go in first, so a Content-Type among them is overridden by the plain-text
    // one.
    for (const auto& [name, value] : fields) w.header().set(name, value);
    w.header().set("Content-Type", "text/plain; charset=utf-8");
    w.writeHeader(status);
    w.write(fmt::format("{} {}", status, statusText(status)));
    if (!detail.empty()) w.write(fmt::format(": {}", detail));
    w.write("\n");
}

ReplySender::ReplySender(const ResponseWriter& w, const ReplyShape& shape) : w_(w), head_(ReplyHead(w, shape)) {
    bool body = !shape.head && statusHasBody(replyStatus(w));
    file_ = body && w.fileFd() >= 0;
    memory_ = body && !file_ && !w.body().empty();
}

IoResult ReplySender::step(ByteStream& s) {
    if (memory_) {
        // Head and body in one write while both are pending.
        while (headSent_ < head_.size()) {
            iovec iov[2] = {{head_.data() + headSent_, head_.size() - headSent_},
                            {const_cast<char*>(w_.body().data()), w_.body().size()}};
            IoResult r = s.write(iov, 2, false);
            if (r.kind != IoResult::Ok) return r;
            // The stream takes bytes in order, so the head is credited first. With a 200-byte head
            // and 500 bytes written, 300 count for the body, the loop ends and sendPiece goes on
            // from 300.
            size_t fromHead = std::min(r.n, head_.size() - headSent_);
            headSent_ += fromHead;
            bodySent_ += r.n - fromHead;
        }
        return sendPiece(s, w_.body(), bodySent_, false);
    }
    if (IoResult r = sendPiece(s, head_, headSent_, file_); r.kind != IoResult::Ok) return r;
    if (!file_) return {};
    const auto& slices = w_.fileSlices();
    uint64_t turn = 0;  // bytes sent in this step: a fast reader yields to others now and then
    // The per-slice counters are reset only when moving to the next slice. A return from inside
    // the loop skips that, which lets the next step resume mid-slice.
    for (; slice_ < slices.size(); ++slice_, beforeSent_ = 0, fileSent_ = 0) {
        const FileSlice& sl = slices[slice_];
        size_t beforeWas = beforeSent_;
        IoResult br = sendPiece(s, sl.before, beforeSent_, true);
        // Added before the result is checked, so sent() also counts a piece that was only partly
        // written.
        beforeTotal_ += beforeSent_ - beforeWas;
        if (br.kind != IoResult::Ok) return br;
        while (fileSent_ < sl.length) {
            uint64_t offset = sl.offset + fileSent_;
            IoResult r = s.sendFile(w_.fileFd(), offset, sl.length - fileSent_);
            if (r.kind != IoResult::Ok) return r;
            fileSent_ += r.n;
            fileTotal_ += r.n;
            turn += r.n;
            // After 4194304 file bytes the step gives up its turn although the stream still
            // accepts data. Nothing is lost: fileSent_ is already updated, and turn starts from 0
            // in the next step.
            if (turn >= kTurn && fileSent_ < sl.length) return {IoResult::Again, 0, Want::Write};
        }
    }
    return sendPiece(s, w_.fileAfter(), afterSent_, false);
}

}  // namespace pelrin::http
