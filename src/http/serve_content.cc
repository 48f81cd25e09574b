/*
 * Answers a request for an open file: serveContent weighs the request's conditions and ranges
 * against the file's size, time and any entity tag, then hands the descriptor to the
 * ResponseWriter. Conditions come first, because they can end the reply with 412 or 304 before a
 * type is chosen or a range parsed. The type comes from the name's extension, or else from the
 * first 512 bytes. The time checks rest on the date parser and formatter here, which work without
 * the process locale. FdGuard closes the descriptor on each path that does not pass it on.
 */
#include "http/serve_content.h"

#include <cerrno>
#include <ctime>
#include <limits>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/error.h"
#include "base/random.h"
#include "base/text.h"

namespace pelrin::http {
namespace {

using namespace std::string_view_literals;

// ---- content types ----------------------------------------------------------

struct MimeEntry {
    // Written without the dot; the lookup ignores ASCII case.
    std::string_view ext;
    std::string_view type;
};

constexpr MimeEntry kMimeTypes[] = {
    {"7z", "application/x-7z-compressed"},
    {"aac", "audio/aac"},
    {"avi", "video/x-msvideo"},
    {"avif", "image/avif"},
    {"bmp", "image/bmp"},
    {"bz2", "application/x-bzip2"},
    {"css", "text/css; charset=utf-8"},
    {"csv", "text/csv; charset=utf-8"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"epub", "application/epub+zip"},
    {"flac", "audio/flac"},
    {"gif", "image/gif"},
    {"gz", "application/gzip"},
    {"heic", "image/heic"},
    {"heif", "image/heif"},
    {"htm", "text/html; charset=utf-8"},
    {"html", "text/html; charset=utf-8"},
    {"ico", "image/x-icon"},
    {"ics", "text/calendar; charset=utf-8"},
    {"img", "application/octet-stream"},
    {"iso", "application/x-iso9660-image"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "text/javascript; charset=utf-8"},
    {"json", "application/json"},
    {"log", "text/plain; charset=utf-8"},
    {"m3u", "audio/x-mpegurl"},
    {"m3u8", "application/vnd.apple.mpegurl"},
    {"m4a", "audio/mp4"},
    {"m4v", "video/mp4"},
    {"map", "application/json"},
    {"md", "text/markdown; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"mkv", "video/x-matroska"},
    {"mov", "video/quicktime"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"odp", "application/vnd.oasis.opendocument.presentation"},
    {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {"odt", "application/vnd.oasis.opendocument.text"},
    {"oga", "audio/ogg"},
    {"ogg", "audio/ogg"},
    {"ogv", "video/ogg"},
    {"opus", "audio/ogg"},
    {"otf", "font/otf"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"rar", "application/vnd.rar"},
    {"rtf", "application/rtf"},
    {"svg", "image/svg+xml"},
    {"tar", "application/x-tar"},
    {"tgz", "application/gzip"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"ttf", "font/ttf"},
    {"txt", "text/plain; charset=utf-8"},
    {"vcf", "text/vcard"},
    {"wasm", "application/wasm"},
    {"wav", "audio/wav"},
    {"webm", "video/webm"},
    {"webmanifest", "application/manifest+json"},
    {"webp", "image/webp"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"xml", "text/xml; charset=utf-8"},
    {"xz", "application/x-xz"},
    {"zip", "application/zip"},
};

// A signature of the WHATWG MIME sniffing standard: mask byte 0 is a
// wildcard, an empty mask means every byte counts.
struct Signature {
    std::string_view pattern;
    // Either empty or exactly as long as pattern, since matches indexes both with the same i.
    std::string_view mask;
    std::string_view type;
};

// The first match wins. The sv suffix keeps the full length of patterns with zero bytes, where a
// plain C string would end at the first one. "\x00" stands apart from "asm" because the "a" would
// otherwise be read as another hex digit of the escape.
constexpr Signature kSignatures[] = {
    {"%PDF-"sv, {}, "application/pdf"},
    {"%!PS-Adobe-"sv, {}, "application/postscript"},
    {"\xFE\xFF"sv, {}, "text/plain; charset=utf-16be"},
    {"\xFF\xFE"sv, {}, "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF"sv, {}, "text/plain; charset=utf-8"},
    {"\x00\x00\x01\x00"sv, {}, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, {}, "image/x-icon"},
    {"BM"sv, {}, "image/bmp"},
    {"GIF87a"sv, {}, "image/gif"},
    {"GIF89a"sv, {}, "image/gif"},
    {"RIFF\0\0\0\0WEBPVP"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"},
    {"\x89PNG\r\n\x1A\n"sv, {}, "image/png"},
    {"\xFF\xD8\xFF"sv, {}, "image/jpeg"},
    {"FORM\0\0\0\0AIFF"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv, "audio/aiff"},
    {"ID3"sv, {}, "audio/mpeg"},
    {"OggS\0"sv, {}, "application/ogg"},
    {"MThd\0\0\0\x06"sv, {}, "audio/midi"},
    {"RIFF\0\0\0\0AVI "sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv, "video/avi"},
    {"RIFF\0\0\0\0WAVE"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv, "audio/wave"},
    {"\x1A\x45\xDF\xA3"sv, {}, "video/webm"},
    {"\x00\x01\x00\x00"sv, {}, "font/ttf"},
    {"OTTO"sv, {}, "font/otf"},
    {"ttcf"sv, {}, "font/collection"},
    {"wOFF"sv, {}, "font/woff"},
    {"wOF2"sv, {}, "font/woff2"},
    {"\x1F\x8B\x08"sv, {}, "application/x-gzip"},
    {"PK\x03\x04"sv, {}, "application/zip"},
    {"Rar!\x1A\x07\x00"sv, {}, "application/x-rar-compressed"},
    {"Rar!\x1A\x07\x01\x00"sv, {}, "application/x-rar-compressed"},
    {"\x00"
     "asm"sv,
     {},
     "application/wasm"},
};

// Must be upper case: isHTML raises only the data, so a lower-case letter here could not match.
constexpr std::string_view kHTMLTags[] = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV",  "<FONT", "<TABLE",
    "<A",             "<STYLE", "<TITLE", "<B",    "<BODY",   "<BR", "<P",   "<!--",
};

// The mask is applied to both sides, so under a 0 byte both become 0 and agree. That is how the
// four bytes after "RIFF" can hold any value. Data shorter than the pattern is no match.
bool matches(std::string_view data, const Signature& s) {
    if (data.size() < s.pattern.size()) return false;
    for (size_t i = 0; i < s.pattern.size(); ++i) {
        auto m = s.mask.empty() ? 0xFFu : static_cast<unsigned char>(s.mask[i]);
        if ((static_cast<unsigned char>(data[i]) & m) != (static_cast<unsigned char>(s.pattern[i]) & m))
            return false;
    }
    return true;
}

// Changes only a to z, whatever the locale, and takes negative char values, which toupper must not
// be given.
char upperASCII(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Expects leading blanks to be stripped already. "<br>" fails on the entry "<B", because an "r"
// follows it, and then matches "<BR".
bool isHTML(std::string_view data) {
    for (std::string_view tag : kHTMLTags) {
        // One byte beyond the tag is needed for the check of what ends it.
        if (data.size() < tag.size() + 1) continue;
        bool same = true;
        for (size_t i = 0; i < tag.size() && same; ++i) same = upperASCII(data[i]) == tag[i];
        // The tag must end there, with a blank or ">".
        if (same && (data[tag.size()] == ' ' || data[tag.size()] == '>')) return true;
    }
    return false;
}

// An ISO base media file ("ftyp" box) with an "mp4" brand.
bool isMP4(std::string_view d) {
    if (d.size() < 12) return false;
    // Goes through unsigned char so that bytes from 0x80 up are not sign-extended into the shifts
    // below.
    auto u = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(d[i])); };
    // The box size is big-endian: bytes 00 00 00 18 give 24.
    uint32_t box = (u(0) << 24) | (u(1) << 16) | (u(2) << 8) | u(3);
    // The whole box must be in the data, which keeps the loop below in bounds. As sniffContentType
    // passes at most 512 bytes, a larger box is not recognised.
    if (d.size() < box || box % 4 != 0 || d.substr(4, 4) != "ftyp") return false;
    // Brands are four bytes each, of which three are compared: a box of 24 checks offsets 8, 16
    // and 20.
    for (size_t st = 8; st + 3 <= box; st += 4) {
        if (st == 12) continue;  // the minor version, not a brand
        if (d.substr(st, 3) == "mp4") return true;
    }
    return false;
}

// Tab, line feed, form feed, carriage return and escape (0x1B) count as text, and so do all bytes
// from 0x20 up, so UTF-8 text is not taken for binary.
bool isBinaryByte(unsigned char c) {
    return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

// ---- HTTP dates ------------------------------------------------------------

constexpr std::string_view kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::string_view kLongDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                          "Thursday", "Friday", "Saturday"};
// The index is the month counted from 0, as word returns it and fromCivil expects it;
// formatHTTPTime subtracts 1 to get here.
constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Reads a fixed layout from the front of s. The first mismatch clears ok, and from then on the
// steps consume nothing and the numbers come back as 0. A caller can therefore run through a whole
// layout and test once at the end, but it must test both ok and that s is empty, or trailing text
// would pass.
struct Cursor {
    std::string_view s;
    bool ok = true;

    void lit(std::string_view want) {
        if (ok && s.starts_with(want)) s.remove_prefix(want.size());
        else ok = false;
    }
    // Takes exactly n digits, so "06" with n = 2 gives 6 and "6 " fails. The comma expressions
    // clear ok and return 0 in one step.
    int num(size_t n) {
        int v = 0;
        if (!ok || s.size() < n) return ok = false, 0;
        for (size_t i = 0; i < n; ++i) {
            if (s[i] < '0' || s[i] > '9') return ok = false, 0;
            v = v * 10 + (s[i] - '0');
        }
        s.remove_prefix(n);
        return v;
    }
    // Returns the index of the first word that s begins with. With kDays, "Sunday, ..." matches
    // "Sun" and leaves "day, ...", so the following lit(", ") fails and the long-day layout gets
    // its turn.
    template <size_t N>
    int word(const std::string_view (&words)[N]) {
        for (size_t i = 0; ok && i < N; ++i) {
            if (s.starts_with(words[i])) {
                s.remove_prefix(words[i].size());
                return static_cast<int>(i);
            }
        }
        ok = false;
        return 0;
    }
    // Checks only the digits and colons; fromCivil rejects values such as 25:00:00.
    void clock(int& h, int& m, int& sec) {
        h = num(2);
        lit(":");
        m = num(2);
        lit(":");
        sec = num(2);
    }
};

// month counts from 0 here, while unixFromCivil takes it from 1. A date that does not exist gives
// nullopt, and so does second 60, a leap second.
std::optional<base::Time> fromCivil(int year, int month, int day, int h, int m, int s) {
    static constexpr int kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 0 || month > 11 || day < 1 || day > kMonthDays[month] || h > 23 || m > 59 || s > 59)
        return std::nullopt;
    // February is listed with 29 days, so other years are sorted out here: 2000 and 2024 are leap
    // years, 1900 is not.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (month == 1 && day == 29 && !leap) return std::nullopt;
    // Not timegm: its time_t may end in 2038.
    return base::Time::fromUnix(base::unixFromCivil(year, month + 1, day, h, m, s));
}

// ---- conditions ------------------------------------------------------------

enum class Cond { None, True, False };

bool isGetOrHead(const Request& r) { return r.method == "GET" || r.method == "HEAD"; }

// An entity tag at the front of s (after blanks): W/"x" or "x", and the rest.
std::pair<std::string_view, std::string_view> scanETag(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    // The returned tag keeps its W/ and quotes, which the match functions rely on. An empty tag ""
    // in quotes is valid; a failed scan gives an empty view instead.
    size_t start = s.starts_with("W/") ? 2 : 0;
    if (s.size() < start + 2 || s[start] != '"') return {};
    for (size_t i = start + 1; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
        // Blanks and control characters end the scan as a failure. A comma is allowed inside a
        // tag, which is why lists are walked with this function and not split at commas.
        if (!(c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80)) return {};
    }
    return {};
}

// A weak tag matches nothing here, not even itself, because the first character has to be the
// quote.
bool strongMatch(std::string_view a, std::string_view b) { return a == b && !a.empty() && a[0] == '"'; }

// Ignores the W/ on either side, so W/"x" equals "x".
bool weakMatch(std::string_view a, std::string_view b) {
    if (a.starts_with("W/")) a.remove_prefix(2);
    if (b.starts_with("W/")) b.remove_prefix(2);
    return a == b;
}

// Walks a list of entity tags; "*" and a match give `onMatch`.
Cond checkETagList(std::string_view list, std::string_view etag, bool weak, Cond onMatch) {
    // The two callers want opposite results: a match is True for If-Match and False for
    // If-None-Match.
    const Cond onMiss = onMatch == Cond::True ? Cond::False : Cond::True;
    for (;;) {
        list = base::trimSpace(list);
        if (list.empty()) break;
        if (list.front() == ',') {
            list.remove_prefix(1);
            continue;
        }
        // "*" matches even when the reply has no entity tag.
        if (list.front() == '*') return onMatch;
        auto [tag, rest] = scanETag(list);
        // A malformed element ends the walk and counts as a miss; the tags before it have already
        // been compared.
        if (tag.empty()) break;
        if (weak ? (!etag.empty() && weakMatch(tag, etag)) : strongMatch(tag, etag)) return onMatch;
        list = rest;
    }
    return onMiss;
}

// Needs a strong match, so when no entity tag is set only "*" can succeed.
Cond checkIfMatch(const Request& r, std::string_view etag) {
    std::string_view v = r.headers.get("If-Match");
    if (v.empty()) return Cond::None;
    return checkETagList(v, etag, false, Cond::True);
}

// False means that the client's copy is still current. Weak comparison is enough for that.
Cond checkIfNoneMatch(const Request& r, std::string_view etag) {
    std::string_view v = r.headers.get("If-None-Match");
    if (v.empty()) return Cond::None;
    return checkETagList(v, etag, true, Cond::False);
}

// Dates compare in whole seconds: that is all Last-Modified carries.
Cond checkIfUnmodifiedSince(const Request& r, std::optional<int64_t> modSec) {
    std::string_view v = r.headers.get("If-Unmodified-Since");
    // An unknown file time, like an unreadable date below, makes the header count as absent.
    if (v.empty() || !modSec) return Cond::None;
    auto t = parseHTTPTime(v);
    if (!t) return Cond::None;
    return *modSec <= t->unixSeconds() ? Cond::True : Cond::False;
}

// True means changed since then, so the file is sent. An equal second counts as unchanged: file
// time 1000 against a header of 1000 gives False.
Cond checkIfModifiedSince(const Request& r, std::optional<int64_t> modSec) {
    if (!isGetOrHead(r)) return Cond::None;
    std::string_view v = r.headers.get("If-Modified-Since");
    if (v.empty() || !modSec) return Cond::None;
    auto t = parseHTTPTime(v);
    if (!t) return Cond::None;
    return *modSec <= t->unixSeconds() ? Cond::False : Cond::True;
}

// None and True both keep the Range header; False drops it, so the whole file is sent. A tag is
// tried first and has to match strongly. A date must equal the file's second exactly, not just be
// later, and an unreadable one gives False, since the client's part may belong to other content.
Cond checkIfRange(const Request& r, std::string_view etag, std::optional<int64_t> modSec) {
    if (!isGetOrHead(r)) return Cond::None;
    std::string_view v = base::trimSpace(r.headers.get("If-Range"));
    if (v.empty()) return Cond::None;
    if (auto tag = scanETag(v).first; !tag.empty()) return strongMatch(tag, etag) ? Cond::True : Cond::False;
    if (!modSec) return Cond::False;
    auto t = parseHTTPTime(v);
    return t && t->unixSeconds() == *modSec ? Cond::True : Cond::False;
}

// ---- ranges ----------------------------------------------------------------

struct ByteRange {
    uint64_t start = 0;
    uint64_t length = 0;
};

// Ignore serves the whole file, Ranges a part of it, and the other two end in a 416.
enum class RangeKind { Ignore, Ranges, Unsatisfiable, Malformed };

struct ParsedRange {
    RangeKind kind = RangeKind::Ignore;
    // Filled only when kind is Ranges, and then never empty.
    std::vector<ByteRange> ranges;
};

// Accepts digits only, no sign or blanks, up to the largest int64_t.
std::optional<uint64_t> parseDigits(std::string_view s) {
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        uint64_t d = static_cast<uint64_t>(c - '0');
        // Tests before multiplying, so v cannot overflow. If the limit were 127, v = 12 and d = 8
        // would give (127 - 8) / 10 = 11, and 12 is refused because 128 is too large; d = 7 gives
        // 12 and passes.
        if (v > (kMax - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

// One bad item makes the whole header Malformed, while an item outside the file is only dropped.
// For a size of 1000, "bytes=0-99,-200,5000-" gives the ranges {0, 100} and {800, 200}.
ParsedRange parseRange(std::string_view header, uint64_t size) {
    ParsedRange out;
    size_t eq = header.find('=');
    if (eq == std::string_view::npos) return {RangeKind::Malformed, {}};
    // Ranges in a unit we do not know are ignored.
    if (!base::equalFoldASCII(base::trimSpace(header.substr(0, eq)), "bytes")) return out;
    std::string_view list = header.substr(eq + 1);
    bool any = false, noOverlap = false;
    for (size_t from = 0; from <= list.size();) {
        // The last item has no comma, so comma becomes list.size() and from moves past it, which
        // ends the loop.
        size_t comma = std::min(list.find(',', from), list.size());
        std::string_view item = base::trimSpace(list.substr(from, comma - from));
        from = comma + 1;
        if (item.empty()) continue;  // empty list elements are allowed
        any = true;
        size_t dash = item.find('-');
        if (dash == std::string_view::npos) return {RangeKind::Malformed, {}};
        std::string_view first = base::trimSpace(item.substr(0, dash));
        std::string_view last = base::trimSpace(item.substr(dash + 1));
        // "-n" asks for the last n bytes.
        if (first.empty()) {
            auto n = parseDigits(last);
            if (!n) return {RangeKind::Malformed, {}};
            // "-0" is well formed but selects no byte.
            if (*n == 0) {
                noOverlap = true;
                continue;
            }
            // Clipped so that size - len cannot wrap: "-5000" of 1000 bytes gives {0, 1000}.
            uint64_t len = std::min(*n, size);
            out.ranges.push_back({size - len, len});
            continue;
        }
        auto a = parseDigits(first);
        if (!a) return {RangeKind::Malformed, {}};
        std::optional<uint64_t> b;
        if (!last.empty()) {
            b = parseDigits(last);
            // An end before the start, as in "5-2", is an error and not an empty range.
            if (!b || *b < *a) return {RangeKind::Malformed, {}};
        }
        // Has to come before size - 1 is computed, which would wrap for a size of 0.
        if (*a >= size) {
            noOverlap = true;
            continue;
        }
        // Ends are inclusive, hence the + 1 below: "900-5000" of 1000 bytes ends at 999 and has
        // length 100, the same as "900-".
        uint64_t end = b ? std::min(*b, size - 1) : size - 1;
        out.ranges.push_back({*a, end - *a + 1});
    }
    // The list held nothing but blanks and commas.
    if (!any) return {RangeKind::Malformed, {}};
    if (out.ranges.empty()) return {noOverlap ? RangeKind::Unsatisfiable : RangeKind::Malformed, {}};
    out.kind = RangeKind::Ranges;
    return out;
}

// Owns a descriptor for one scope. Copying is disabled, since two guards would close the same
// number twice.
class FdGuard {
public:
    explicit FdGuard(int fd) : fd_(fd) {}
    ~FdGuard() {
        if (fd_ >= 0) ::close(fd_);
    }
    // Leaves -1 behind, so the destructor does nothing once the descriptor is passed on.
    int release() { return std::exchange(fd_, -1); }
    FdGuard(const FdGuard&) = delete;
    FdGuard& operator=(const FdGuard&) = delete;

private:
    int fd_;
};

void plainError(ResponseWriter& w, int status, std::string_view text) {
    w.header().set("Content-Type", "text/plain; charset=utf-8");
    // Must precede write, which would otherwise fix the status at 200.
    w.writeHeader(status);
    w.write(text);
    w.write("\n");
}

}  // namespace

std::string_view mimeTypeByExtension(std::string_view name) {
    size_t slash = name.rfind('/');
    // Drops the directories first, so that the dot in "v1.2/readme" is not taken for an extension.
    if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
    size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return {};
    // Only the last extension counts: "a.tar.gz" is looked up as "gz". An empty result, as for
    // "name.", makes serveContent sniff the bytes instead.
    std::string_view ext = name.substr(dot + 1);
    for (const auto& e : kMimeTypes)
        if (base::equalFoldASCII(e.ext, ext)) return e.type;
    return {};
}

// Markup is looked for after leading blanks, but signatures must start at the first byte, so they
// are tested on the untrimmed data. The test for binary bytes comes last because it would claim
// many of the formats with a signature. Empty data falls through to plain text.
std::string_view sniffContentType(std::string_view data) {
    if (data.size() > 512) data = data.substr(0, 512);
    std::string_view trimmed = data;
    while (!trimmed.empty() &&
           (trimmed.front() == '\t' || trimmed.front() == '\n' || trimmed.front() == '\x0C' ||
            trimmed.front() == '\r' || trimmed.front() == ' '))
        trimmed.remove_prefix(1);
    if (isHTML(trimmed)) return "text/html; charset=utf-8";
    if (trimmed.starts_with("<?xml")) return "text/xml; charset=utf-8";
    for (const auto& s : kSignatures)
        if (matches(data, s)) return s.type;
    if (isMP4(data)) return "video/mp4";
    for (char c : data)
        if (isBinaryByte(static_cast<unsigned char>(c))) return "application/octet-stream";
    return "text/plain; charset=utf-8";
}

std::string formatHTTPTime(base::Time t) {
    // Not gmtime: its time_t may end in 2038.
    const base::Civil c = base::civilFromUnix(t.unixSeconds());
    // Names from our own tables: strftime would follow the process locale.
    return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[c.weekday], c.day,
                       kMonths[c.month - 1], c.year, c.hour, c.minute, c.second);
}

// Tries the three layouts in turn, each from the start of the text. The weekday must be a known
// name but is not compared with the date. Once a layout fits, its result is final, so an
// impossible date such as 31 Feb gives nullopt without trying the others.
std::optional<base::Time> parseHTTPTime(std::string_view text) {
    int h = 0, m = 0, s = 0;
    {  // IMF-fixdate: Sun, 06 Nov 1994 08:49:37 GMT
        Cursor c{text};
        c.word(kDays);
        c.lit(", ");
        int day = c.num(2);
        c.lit(" ");
        int mon = c.word(kMonths);
        c.lit(" ");
        int year = c.num(4);
        c.lit(" ");
        c.clock(h, m, s);
        c.lit(" GMT");
        if (c.ok && c.s.empty()) return fromCivil(year, mon, day, h, m, s);
    }
    {  // RFC 850: Sunday, 06-Nov-94 08:49:37 GMT
        Cursor c{text};
        c.word(kLongDays);
        c.lit(", ");
        int day = c.num(2);
        c.lit("-");
        int mon = c.word(kMonths);
        c.lit("-");
        int year = c.num(2);
        c.lit(" ");
        c.clock(h, m, s);
        c.lit(" GMT");
        // Two-digit years pivot at 69: 68 becomes 2068, 69 becomes 1969 and 94 becomes 1994.
        year += year < 69 ? 2000 : 1900;
        if (c.ok && c.s.empty()) return fromCivil(year, mon, day, h, m, s);
    }
    {  // asctime: Sun Nov  6 08:49:37 1994
        Cursor c{text};
        c.word(kDays);
        c.lit(" ");
        int mon = c.word(kMonths);
        c.lit(" ");
        int day = 0;
        // A one-digit day is padded with a second blank, as in "Nov  6"; otherwise two digits
        // follow, as in "Nov 16".
        if (c.ok && c.s.starts_with(" ")) {
            c.lit(" ");
            day = c.num(1);
        } else {
            day = c.num(2);
        }
        c.lit(" ");
        c.clock(h, m, s);
        c.lit(" ");
        int year = c.num(4);
        if (c.ok && c.s.empty()) return fromCivil(year, mon, day, h, m, s);
    }
    return std::nullopt;
}

// Picks the simplest form that can carry the name: report.pdf goes bare, "my file.txt" goes in
// quotes, and a name with other than plain ASCII is percent-escaped.
std::string contentDisposition(std::string_view type, std::string_view filename) {
    std::string out(type);
    out += "; ";
    // An empty name is no token, so it is written as a pair of quotes.
    bool plain = true, token = !filename.empty();
    for (char ch : filename) {
        auto c = static_cast<unsigned char>(ch);
        // A tab leaves the name plain but fails the token test below, so it ends up in quotes.
        if ((c < 0x20 && c != '\t') || c >= 0x7F) plain = false;
        if (c <= 0x20 || c >= 0x7F || std::string_view("()<>@,;:\\\"/[]?=").find(ch) != std::string_view::npos)
            token = false;
    }
    if (!plain) {
        // Bytes outside printable ASCII (UTF-8 names, and control characters
        // that must never reach a header) go as RFC 5987 percent-escapes.
        out += "filename*=utf-8''";
        // Percent sign, quote and asterisk are left out because they have a meaning in the
        // extended form itself, so they are escaped too.
        constexpr std::string_view kAttrChars = "!#$&+-.^_`|~";
        for (char ch : filename) {
            auto c = static_cast<unsigned char>(ch);
            bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        kAttrChars.find(ch) != std::string_view::npos;
            // Works byte by byte: a blank becomes %20 and the two UTF-8 bytes of "é" become
            // %C3%A9.
            if (keep) out += ch;
            else out += fmt::format("%{:02X}", c);
        }
        return out;
    }
    out += "filename=";
    if (token) {
        out += filename;
        return out;
    }
    out += '"';
    for (char ch : filename) {
        // Inside quotes these two would end the string or start an escape.
        if (ch == '"' || ch == '\\') out += '\\';
        out += ch;
    }
    out += '"';
    return out;
}

// Takes over fd in every case, errors included, so the caller must not close it. The status must
// still be unset, because the first one wins in ResponseWriter. Headers set beforehand matter: an
// ETag feeds the conditions and a Content-Type is kept.
void serveContent(ResponseWriter& w, const Request& req, std::string_view name, int fd, int64_t size,
                  base::Time modified) {
    FdGuard guard(fd);
    if (fd < 0 || size < 0) {
        plainError(w, 500, "file not readable");
        return;
    }
    const uint64_t usize = static_cast<uint64_t>(size);

    // The zero time and the epoch stand for "not known".
    std::optional<int64_t> modSec;
    if (!modified.isZero() && (modified.unixSeconds() != 0 || modified.nanos() != 0)) {
        modSec = modified.unixSeconds();
        w.header().set("Last-Modified", formatHTTPTime(modified));
    }

    // Preconditions in the order of RFC 9110 section 13.2.2. We make no
    // entity tags ourselves; a caller may have set one.
    const std::string etag(w.header().get("ETag"));
    Cond c = checkIfMatch(req, etag);
    // The date counts only when If-Match is absent, as a tag is the more exact test.
    if (c == Cond::None) c = checkIfUnmodifiedSince(req, modSec);
    if (c == Cond::False) {
        w.writeHeader(412);
        return;
    }
    Cond inm = checkIfNoneMatch(req, etag);
    // For other methods a matching tag means the precondition failed, and 304 would make no sense.
    if (inm == Cond::False && !isGetOrHead(req)) {
        w.writeHeader(412);
        return;
    }
    // If-Modified-Since is asked only when If-None-Match is absent. A tag that differs gives True
    // and forces a full reply, even if the date says unchanged.
    if (inm == Cond::False || (inm == Cond::None && checkIfModifiedSince(req, modSec) == Cond::False)) {
        w.header().remove("Content-Type");
        w.header().remove("Content-Encoding");
        // The entity tag already identifies the client's copy, so the date is not needed beside
        // it.
        if (w.header().has("ETag")) w.header().remove("Last-Modified");
        w.writeHeader(304);
        return;
    }

    if (!w.header().has("Content-Type")) {
        std::string_view type = mimeTypeByExtension(name);
        if (type.empty()) {
            char head[512];
            size_t want = static_cast<size_t>(std::min<uint64_t>(usize, sizeof head));
            size_t got = 0;
            // pread leaves the file offset alone for whoever sends the file.
            while (got < want) {
                ssize_t n = ::pread(fd, head + got, want - got, static_cast<off_t>(got));
                // A signal interrupted the read before any byte arrived; the same read is tried
                // again.
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) {
                    plainError(w, 500, base::Error::sys("read " + std::string(name), errno).message());
                    return;
                }
                // The file is shorter than size says; the type is judged from the bytes that were
                // read.
                if (n == 0) break;
                got += static_cast<size_t>(n);
            }
            type = sniffContentType(std::string_view(head, got));
        }
        w.header().set("Content-Type", std::string(type));
    }
    w.header().set("Accept-Ranges", "bytes");

    std::string_view rangeHeader = req.headers.get("Range");
    // Ranges are defined for GET only (HEAD answers as GET would); an empty
    // file has no byte to point at, so it is always served whole.
    if (!isGetOrHead(req) || usize == 0 || checkIfRange(req, etag, modSec) == Cond::False) rangeHeader = {};
    if (!rangeHeader.empty()) {
        ParsedRange pr = parseRange(rangeHeader, usize);
        switch (pr.kind) {
            // An unknown unit leaves the switch and gets the whole file below.
            case RangeKind::Ignore:
                break;
            case RangeKind::Malformed:
                // RFC 9110 would let us ignore a Range we cannot parse; like
                // common servers we refuse it, so a broken client notices.
            case RangeKind::Unsatisfiable:
                w.header().set("Content-Range", fmt::format("bytes */{}", usize));
                plainError(w, 416, "invalid range");
                return;
            case RangeKind::Ranges: {
                // A single range is sent as bare bytes with its place in a header: "bytes=0-99" of
                // 1000 gives "bytes 0-99/1000".
                if (pr.ranges.size() == 1) {
                    const ByteRange& r = pr.ranges.front();
                    w.header().set("Content-Range",
                                   fmt::format("bytes {}-{}/{}", r.start, r.start + r.length - 1, usize));
                    w.writeHeader(206);
                    // release passes ownership to the writer; without it the guard would close the
                    // descriptor before it is sent.
                    w.sendFile(guard.release(), r.start, r.length);
                    return;
                }
                // Ranges that add up to more than the file (overlapping or
                // repeated ones) would make us send it many times over: an
                // attack, not a request, so the whole file is served once.
                uint64_t total = 0;
                for (const auto& r : pr.ranges) total += r.length;
                // Leaves the switch for the 200 below: "0-599,400-999" of 1000 bytes adds up to
                // 1200.
                if (total > usize) break;
                // Random, so that the file's own bytes are very unlikely to contain the delimiter.
                const std::string boundary = base::randomHex(16);
                // Copied before the header is replaced below, because each part repeats the file's
                // own type.
                const std::string type(w.header().get("Content-Type"));
                std::vector<FileSlice> slices;
                // The line break before each boundary but the first ends the file bytes of the
                // part before it.
                for (const auto& r : pr.ranges)
                    slices.push_back({fmt::format("{}--{}\r\nContent-Type: {}\r\nContent-Range: bytes {}-{}/{}\r\n\r\n",
                                                  slices.empty() ? "" : "\r\n", boundary, type, r.start,
                                                  r.start + r.length - 1, usize),
                                      r.start, r.length});
                w.header().set("Content-Type", "multipart/byteranges; boundary=" + boundary);
                w.writeHeader(206);
                // The closing text ends the last part and marks the end with the trailing dashes;
                // fileLength counts it too.
                w.sendFileSlices(guard.release(), std::move(slices), fmt::format("\r\n--{}--\r\n", boundary));
                return;
            }
        }
    }
    // Reached without a usable Range, or with ranges that add up to more than the file.
    w.writeHeader(200);
    w.sendFile(guard.release(), 0, usize);
}

}  // namespace pelrin::http
