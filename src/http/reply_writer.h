#pragma once
// Writing a reply (internal to the http module): the status line and
// header fields, then the in-memory body or the file slices through
// sendfile. The sender is resumable: each step() writes what the stream
// takes and says which readiness to wait for, so the connection can hand
// the wait to the event loop instead of holding a thread.

#include <string>
#include <utility>
#include <vector>

#include "http/response.h"
#include "http/stream.h"

namespace pelrin::http {

// Header fields the server adds to replies it makes itself (its own
// errors and refusals); handlers set their own.
using FieldList = std::vector<std::pair<std::string, std::string>>;

struct ReplyShape {
    bool http11 = true;
    bool head = false;   // HEAD: the header only
    bool keep = true;    // the connection stays open afterwards
};

// The status line and fields; framing fields (Content-Length,
// Transfer-Encoding, Connection) are always ours.
std::string ReplyHead(const ResponseWriter& w, const ReplyShape& shape);

// A small plain-text reply the server makes itself ("400 Bad Request: ...").
void LayerReply(ResponseWriter& w, int status, std::string_view detail, const FieldList& fields);

class ReplySender {
public:
    // w must outlive the sender.
    ReplySender(const ResponseWriter& w, const ReplyShape& shape);

    // Writes as much as the stream takes: Ok when everything is out,
    // Again with the readiness to wait for, Closed or Failed.
    IoResult step(ByteStream& s);
    // Bytes written so far (the connection's progress clock).
    uint64_t sent() const { return headSent_ + bodySent_ + beforeTotal_ + fileTotal_ + afterSent_; }

private:
    const ResponseWriter& w_;
    std::string head_;
    size_t headSent_ = 0;
    bool memory_ = false;      // the in-memory body follows the head
    size_t bodySent_ = 0;
    bool file_ = false;
    size_t slice_ = 0;         // the file slice being sent
    size_t beforeSent_ = 0;    // of its leading text
    uint64_t fileSent_ = 0;    // of its file bytes
    size_t afterSent_ = 0;
    uint64_t beforeTotal_ = 0, fileTotal_ = 0;
};

}  // namespace pelrin::http
