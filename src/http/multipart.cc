/*
 * Streams a form-data body as parts with parsed headers and content read on demand. next() skips
 * to a delimiter, reads the header block, lets parseMediaType pick the names out of it, and
 * returns a Part whose read() comes back to readPart(). They share one buffer: scan() moves safe_
 * over bytes proven to be content, readers advance pos_ up to it, and fill() compacts and appends
 * at end_. A scan that stops short must be repeated after fill(), since new bytes may complete a
 * held-back delimiter.
 */
#include "http/multipart.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include "base/text.h"
#include "http/request.h"

namespace pelrin::http {
namespace {

constexpr std::string_view kTSpecials = "()<>@,;:\\\"/[]?=";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trimLeft(std::string_view s) {
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    return s;
}

// Cuts the leading run of token characters off s. An empty result leaves s unchanged, and callers
// take it as a syntax error.
std::string_view consumeToken(std::string_view& s) {
    size_t i = 0;
    while (i < s.size() && isTokenChar(s[i])) ++i;
    std::string_view tok = s.substr(0, i);
    s.remove_prefix(i);
    return tok;
}

// A parameter value: a token or a quoted-string. Inside quotes a backslash
// escapes only a special character; before anything else it is kept, so a
// Windows path sent unescaped ("C:\dir\a.txt") survives. Bare values may
// carry bytes over 0x7F, which some clients send for file names.
std::optional<std::string> consumeValue(std::string_view& s) {
    if (s.empty()) return std::nullopt;
    if (s.front() != '"') {
        size_t i = 0;
        while (i < s.size() && (isTokenChar(s[i]) || static_cast<unsigned char>(s[i]) >= 0x80)) ++i;
        if (i == 0) return std::nullopt;
        std::string v(s.substr(0, i));
        s.remove_prefix(i);
        return v;
    }
    std::string v;
    for (size_t i = 1; i < s.size(); ++i) {
        char c = s[i];
        if (c == '"') {
            s.remove_prefix(i + 1);
            return v;
        }
        if (c == '\r' || c == '\n') return std::nullopt;
        // Taking s[++i] drops the backslash and stores what follows, which also keeps an escaped
        // quote from ending the value: "a\"b\d" gives a"b\d, because d is not in kTSpecials.
        if (c == '\\' && i + 1 < s.size() && kTSpecials.find(s[i + 1]) != std::string_view::npos) c = s[++i];
        v += c;
    }
    return std::nullopt;  // unterminated
}

// RFC 2231 "charset'language'%XX..." in UTF-8 or US-ASCII.
std::optional<std::string> decodeExtended(std::string_view v) {
    size_t q1 = v.find('\'');
    if (q1 == std::string_view::npos) return std::nullopt;
    size_t q2 = v.find('\'', q1 + 1);
    if (q2 == std::string_view::npos) return std::nullopt;
    std::string charset = base::toLowerASCII(v.substr(0, q1));
    if (charset != "utf-8" && charset != "us-ascii") return std::nullopt;
    std::string out;
    for (size_t i = q2 + 1; i < v.size(); ++i) {
        if (v[i] != '%') {
            out += v[i];
            continue;
        }
        // Two characters must follow the percent sign, so a trailing "%4" fails. "%C3" gives 12 *
        // 16 + 3 = 195, one raw byte; longer UTF-8 sequences are rebuilt from consecutive escapes.
        if (i + 2 >= v.size()) return std::nullopt;
        int hi = base::hexValue(v[i + 1]), lo = base::hexValue(v[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

// "type" or "type/subtype", both tokens.
bool validType(std::string_view t) {
    // The tokens must use up the text: "form-data" and "text/plain" pass, "text/" and "text/plain
    // x" do not.
    std::string_view rest = t;
    if (consumeToken(rest).empty()) return false;
    if (rest.empty()) return true;
    if (rest.front() != '/') return false;
    rest.remove_prefix(1);
    if (consumeToken(rest).empty()) return false;
    return rest.empty();
}

}  // namespace

// Plain and extended parameters are collected apart and merged after the loop, so "filename*" wins
// over "filename" whichever comes first. A syntax error in one parameter rejects the whole text.
std::optional<MediaType> parseMediaType(std::string_view text) {
    MediaType mt;
    size_t semi = text.find(';');
    std::string_view type = base::trimSpace(text.substr(0, semi));
    if (!validType(type)) return std::nullopt;
    mt.type = base::toLowerASCII(type);

    std::map<std::string, std::string, std::less<>> extended;
    std::set<std::string, std::less<>> extendedSeen;
    std::string_view rest = semi == std::string_view::npos ? std::string_view{} : text.substr(semi);
    for (;;) {
        rest = trimLeft(rest);
        if (rest.empty()) break;
        if (rest.front() != ';') return std::nullopt;
        rest = trimLeft(rest.substr(1));
        if (rest.empty()) break;  // a trailing ";" is common and harmless
        std::string name = base::toLowerASCII(consumeToken(rest));
        if (name.empty()) return std::nullopt;
        rest = trimLeft(rest);
        if (rest.empty() || rest.front() != '=') return std::nullopt;
        rest = trimLeft(rest.substr(1));
        auto value = consumeValue(rest);
        if (!value) return std::nullopt;

        // Just one star, at the very end, marks an extended value. "filename*" is stored as
        // "filename"; "filename*0*" has an earlier star and stays a plain parameter under its full
        // name.
        if (name.size() > 1 && name.back() == '*' &&
            name.find('*') == name.size() - 1) {
            name.pop_back();
            // The name is recorded before decoding, so a repeated "filename*" is an error even if
            // the first one could not be decoded.
            if (!extendedSeen.insert(name).second) return std::nullopt;
            // An extended value we cannot decode is dropped; the plain one stands.
            if (auto dec = decodeExtended(*value)) extended.emplace(std::move(name), std::move(*dec));
            continue;
        }
        if (mt.params.contains(name)) return std::nullopt;
        mt.params.emplace(std::move(name), std::move(*value));
    }
    for (auto& [name, value] : extended) mt.params[name] = std::move(value);
    return mt;
}

std::string lastPathElement(std::string_view path) {
    if (path.empty()) return {};
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    if (path.empty()) return "/";
    size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The type is compared in lower case because parseMediaType folded it. The boundary keeps its
// case, as the delimiter search compares exact bytes.
base::Result<std::string> multipartBoundary(std::string_view contentType) {
    auto mt = parseMediaType(contentType);
    if (!mt || mt->type != "multipart/form-data")
        return base::fail("request Content-Type isn't multipart/form-data");
    auto it = mt->params.find("boundary");
    if (it == mt->params.end() || it->second.empty())
        return base::fail("no multipart boundary param in Content-Type");
    return it->second;
}

// ---- the reader -------------------------------------------------------------

base::Result<size_t> Part::read(char* buf, size_t n) {
    if (reader_ == nullptr) return size_t{0};
    return reader_->readPart(index_, buf, n);
}

MultipartReader::MultipartReader(BodyReader& body, std::string boundary)
    : body_(body), delimiter_("\r\n--" + boundary), buf_(std::make_unique<char[]>(kBufferSize)) {
    // The first boundary may open the body without a line break before it;
    // a virtual CRLF in front lets one delimiter search serve every boundary.
    buf_[0] = '\r';
    buf_[1] = '\n';
    end_ = 2;
    // A constructor returns no result, so this failure surfaces at the first next(). The limit
    // keeps the delimiter far smaller than the buffer, which has to hold it whole to find it.
    if (boundary.size() > kMaxBoundary) {
        state_ = State::Failed;
        error_ = base::Error("multipart: boundary too long");
    }
}

MultipartReader::~MultipartReader() = default;

// Makes an error permanent: next() and readPart() test Failed first and return error_ again.
// fill(), skipToDelimiter() and readHeaders() merely return their errors, so their callers must
// pass them through here.
std::unexpected<base::Error> MultipartReader::failWith(base::Error e) {
    state_ = State::Failed;
    error_ = std::move(e);
    return base::fail(error_);
}

// Whether the delimiter text at p ends a part: it must be followed by "--"
// (the final boundary) or by optional blanks and CRLF. Anything else means
// the bytes belong to the content.
MultipartReader::Match MultipartReader::delimiterAt(size_t p) const {
    const Match more = eof_ ? Match::No : Match::NeedMore;
    size_t q = p + delimiter_.size();
    if (q >= end_) return more;
    // With boundary "b", CRLF "--b--" is Yes, CRLF "--bar" is No, and CRLF "--b-" at the end of
    // the buffer needs one more byte.
    if (buf_[q] == '-') {
        if (q + 1 >= end_) return more;
        return buf_[q + 1] == '-' ? Match::Yes : Match::No;
    }
    while (q < end_ && (buf_[q] == ' ' || buf_[q] == '\t')) ++q;
    if (q >= end_) return more;
    if (buf_[q] != '\r') return Match::No;
    if (q + 1 >= end_) return more;
    return buf_[q + 1] == '\n' ? Match::Yes : Match::No;
}

// Advances safe_ over the bytes that cannot start a delimiter; sets found_
// when one starts at safe_. Bytes that might begin one are held back until
// more of the body has arrived.
void MultipartReader::scan() {
    const std::string_view delim = delimiter_;
    const std::string_view hay(buf_.get() + safe_, end_ - safe_);
    size_t from = 0;
    for (;;) {
        size_t p = hay.find(delim, from);
        if (p == std::string_view::npos) break;
        Match m = delimiterAt(safe_ + p);
        if (m == Match::No) {
            from = p + 1;
            continue;
        }
        safe_ += p;
        // On NeedMore found_ stays false with safe_ at the candidate, so the scan after the next
        // fill() tests the same spot again.
        found_ = m == Match::Yes;
        return;
    }
    // Only a tail shorter than the delimiter can still begin one, so k starts there. With the
    // 5-byte delimiter CRLF "--b" and the 7 bytes "data" CR LF "-", k starts at 3 and stops at the
    // CR at 4: "data" is released and the rest is held back.
    size_t k = std::max(from, hay.size() >= delim.size() ? hay.size() - delim.size() + 1 : size_t{0});
    if (!eof_) {
        for (; k < hay.size(); ++k) {
            if (hay[k] != '\r') continue;
            if (delim.starts_with(hay.substr(k))) break;
        }
    } else {
        k = hay.size();
    }
    safe_ += k;
}

// Slides the unconsumed bytes to the front, then reads once into the free space. Offsets relative
// to pos_ survive the call, absolute ones do not. The end of the body sets eof_ but still returns
// success, so callers test eof_ before they ask for more.
base::Status MultipartReader::fill() {
    if (pos_ > 0) {
        std::memmove(buf_.get(), buf_.get() + pos_, end_ - pos_);
        safe_ -= pos_;
        end_ -= pos_;
        pos_ = 0;
    }
    // Only a boundary line padded with blanks beyond the buffer gets here.
    if (end_ == kBufferSize) return base::fail("multipart: malformed boundary line");
    auto r = body_.read(buf_.get() + end_, kBufferSize - end_);
    if (!r) return base::fail(r.error());
    if (*r == 0) eof_ = true;
    end_ += std::min(*r, kBufferSize - end_);
    return {};
}

base::Status MultipartReader::skipToDelimiter() {
    for (;;) {
        if (!found_) scan();
        pos_ = safe_;
        if (found_) return {};
        if (eof_) return base::fail("multipart: unexpected EOF");
        if (auto st = fill(); !st) return st;
    }
}

base::Result<Headers> MultipartReader::readHeaders() {
    size_t scanned = 0;  // bytes after pos_ known to hold no terminator start
    for (;;) {
        std::string_view avail(buf_.get() + pos_, end_ - pos_);
        // A blank line right after the boundary line means a part without headers. The search
        // below would miss it and run on into the content.
        if (avail.starts_with("\r\n")) {
            pos_ += 2;
            return Headers{};
        }
        size_t e = avail.find("\r\n\r\n", scanned);
        if (e != std::string_view::npos) {
            if (e + 2 > kMaxHeaderBytes) return base::fail("multipart: part headers too large");
            // The block keeps the CRLF of its last line, so nl below is always found. No line in
            // it is empty, since e is the first double CRLF, and line.front() is therefore valid.
            std::string_view block = avail.substr(0, e + 2);
            pos_ += e + 4;
            std::vector<std::pair<std::string, std::string>> fields;
            while (!block.empty()) {
                size_t nl = block.find("\r\n");
                std::string_view line = block.substr(0, nl);
                block.remove_prefix(nl + 2);
                if (line.front() == ' ' || line.front() == '\t') {
                    // An obsolete folded line continues the previous value.
                    if (fields.empty()) return base::fail("multipart: malformed part header");
                    std::string_view more = base::trimSpace(line);
                    if (!more.empty()) {
                        fields.back().second += ' ';
                        fields.back().second += more;
                    }
                    continue;
                }
                size_t colon = line.find(':');
                if (colon == std::string_view::npos || colon == 0) return base::fail("multipart: malformed part header");
                std::string_view name = line.substr(0, colon);
                if (!std::all_of(name.begin(), name.end(), isTokenChar))
                    return base::fail("multipart: malformed part header");
                fields.emplace_back(std::string(name), std::string(base::trimSpace(line.substr(colon + 1))));
            }
            Headers h;
            for (auto& [k, v] : fields) h.add(std::move(k), std::move(v));
            return h;
        }
        // A block within the limit has e at most 16382 and its terminator ends by byte 16386, so
        // 16388 bytes without one prove it too large.
        if (avail.size() >= kMaxHeaderBytes + 4) return base::fail("multipart: part headers too large");
        if (eof_) return base::fail("multipart: unexpected EOF");
        // The last 3 bytes may begin a terminator split between two reads, so they are searched
        // again.
        scanned = avail.size() >= 3 ? avail.size() - 3 : 0;
        if (auto st = fill(); !st) return base::fail(st.error());
    }
}

base::Result<std::optional<Part>> MultipartReader::next() {
    if (state_ == State::Failed) return base::fail(error_);
    if (state_ == State::Done) return std::optional<Part>{};

    if (auto st = skipToDelimiter(); !st) return failWith(st.error());
    // delimiterAt has seen the whole boundary line in the buffer.
    pos_ += delimiter_.size();
    found_ = false;
    if (buf_[pos_] == '-') {
        state_ = State::Done;
        pos_ = safe_ = end_;
        return std::optional<Part>{};
    }
    while (buf_[pos_] == ' ' || buf_[pos_] == '\t') ++pos_;
    pos_ += 2;
    // fill() subtracts pos_ from safe_, which would wrap around if safe_ still lagged behind while
    // readHeaders() runs.
    safe_ = pos_;

    auto headers = readHeaders();
    if (!headers) return failWith(headers.error());
    state_ = State::Body;
    safe_ = pos_;
    // The new number makes handles to earlier parts stale, because readPart() compares it with
    // theirs.
    ++index_;

    Part part;
    part.reader_ = this;
    part.index_ = index_;
    part.headers_ = std::move(*headers);
    if (auto cd = part.headers_.get("Content-Disposition"); !cd.empty()) {
        // An unparseable Content-Disposition is not an error: the part is still returned, with
        // both names empty.
        if (auto mt = parseMediaType(cd)) {
            if (mt->type == "form-data")
                if (auto it = mt->params.find("name"); it != mt->params.end()) part.formName_ = it->second;
            if (auto it = mt->params.find("filename"); it != mt->params.end())
                part.fileName_ = lastPathElement(it->second);
        }
    }
    return std::optional<Part>(std::move(part));
}

base::Result<size_t> MultipartReader::readPart(uint64_t index, char* buf, size_t n) {
    if (state_ == State::Failed) return base::fail(error_);
    if (index != index_ || state_ != State::Body || n == 0) return size_t{0};
    // Loops until a content byte is released or the delimiter is found. If the body ends early,
    // the content before the end is handed out first and the error comes once pos_ has caught up
    // with safe_.
    while (safe_ == pos_ && !found_) {
        scan();
        if (safe_ > pos_ || found_) break;
        if (eof_) return failWith(base::Error("multipart: unexpected EOF"));
        if (auto st = fill(); !st) return failWith(st.error());
    }
    // With the delimiter found and no content left, k is 0 and stays so until next(). A k below n
    // alone does not mean the end of the part.
    size_t k = std::min(n, safe_ - pos_);
    std::memcpy(buf, buf_.get() + pos_, k);
    pos_ += k;
    return k;
}

}  // namespace pelrin::http
