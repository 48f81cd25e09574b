/*
 * Drives the multipart/form-data reader with bodies built in memory and checks the names, content
 * types and bytes that come out, or the error text. The bodies reach the reader through small
 * BodyReader classes that choose how many bytes each read yields, so a delimiter can be cut at
 * different places. In most of the tests readAll() runs the loop the reader expects: next() for a
 * part, read() until it yields 0, then next() again until it yields a null part. Tables cover the
 * boundary, path and header rules; the later tests cover skipped parts, random bodies and a 50 MB
 * part that is generated as it is read.
 */
#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http/multipart.h"

namespace pelrin::http {
namespace {

// Hands out a body in chunks whose sizes a function chooses.
class ChunkedBody : public BodyReader {
public:
    // The default chunk of 1 GiB is larger than the bodies here, so reads are then bounded only by
    // the caller's buffer and the data left.
    ChunkedBody(std::string data, std::function<size_t()> chunk = [] { return size_t{1} << 30; })
        : data_(std::move(data)), chunk_(std::move(chunk)) {}
    base::Result<size_t> read(char* buf, size_t n) override {
        // The smallest of three limits wins: with n = 4096, 10 bytes left and a chunk of 3, the
        // read yields 3. The chunk is raised to at least 1 because a result of 0 means the end of
        // the body and must come only once the data has run out.
        size_t k = std::min({n, data_.size() - pos_, std::max<size_t>(chunk_(), 1)});
        std::copy_n(data_.data() + pos_, k, buf);
        pos_ += k;
        return k;
    }

private:
    std::string data_;
    size_t pos_ = 0;
    std::function<size_t()> chunk_;
};

// Delivers its head and then an error where an ordinary body would report its end with 0, like a
// connection lost in mid-upload.
class FailingBody : public BodyReader {
public:
    explicit FailingBody(std::string head) : head_(std::move(head)) {}
    base::Result<size_t> read(char* buf, size_t n) override {
        if (head_.empty()) return base::fail("connection reset by peer");
        size_t k = std::min(n, head_.size());
        std::copy_n(head_.data(), k, buf);
        head_.erase(0, k);
        return k;
    }

private:
    std::string head_;
};

// One part as the tests compare it. The defaulted == covers all four strings, so whole vectors of
// parts can be checked at once; a field the part did not send is expected as an empty string.
struct ParsedPart {
    std::string formName, fileName, contentType, content;
    bool operator==(const ParsedPart&) const = default;
};

// Every part read whole with reads of `bufSize`; the error text on failure.
base::Result<std::vector<ParsedPart>> readAll(MultipartReader& mr, size_t bufSize = 4096) {
    std::vector<ParsedPart> out;
    // The buffer size is the caller's choice so that content can be split on the output side too,
    // independently of the chunks the body arrives in.
    std::vector<char> buf(bufSize);
    for (;;) {
        auto p = mr.next();
        if (!p) return base::fail(p.error());
        // Success has two forms: a part, or a null part once the final boundary was read. Only the
        // latter ends the loop normally.
        if (!*p) return out;
        // Names and headers are copied out before the next call to next(), which makes this part's
        // handle stale.
        ParsedPart pp{(*p)->formName(), (*p)->fileName(), std::string((*p)->headers().get("Content-Type")), {}};
        for (;;) {
            auto n = (*p)->read(buf.data(), buf.size());
            // An error in the middle of a part discards the parts already collected; the caller
            // gets either the full list or the error.
            if (!n) return base::fail(n.error());
            if (*n == 0) break;
            pp.content.append(buf.data(), *n);
        }
        out.push_back(std::move(pp));
    }
}

// Writes one part in wire form: part("B", "", "x") gives "--B\r\n\r\nx\r\n". An empty disposition
// leaves the header out altogether, and the blank line still follows. The last CRLF belongs to the
// next delimiter and not to the content, so the result must be followed by another part() or by
// closing().
std::string part(std::string_view boundary, std::string_view disposition, std::string_view content) {
    std::string s = "--" + std::string(boundary) + "\r\n";
    if (!disposition.empty()) s += "Content-Disposition: " + std::string(disposition) + "\r\n";
    s += "\r\n";
    s += content;
    s += "\r\n";
    return s;
}

std::string closing(std::string_view boundary) { return "--" + std::string(boundary) + "--\r\n"; }

TEST(MultipartBoundary, Table) {
    struct Case {
        std::string contentType;
        std::string want;  // the boundary, or the error text
        bool ok;
    };
    // Type and parameter names match in any letter case, a trailing semicolon is allowed and the
    // extended form is percent-decoded, so a%20b becomes "a b". A value that cannot be parsed,
    // including one with the boundary given twice, is reported as the wrong type; a well-formed
    // one whose boundary is absent or empty gets the other message.
    const Case cases[] = {
        {"multipart/form-data; boundary=abc123", "abc123", true},
        {"Multipart/Form-Data; BOUNDARY=abc123", "abc123", true},
        {"multipart/form-data;boundary=\"quoted boundary:1\"", "quoted boundary:1", true},
        {"multipart/form-data; charset=utf-8; boundary=----WebKitFormBoundaryx7Q", "----WebKitFormBoundaryx7Q", true},
        {"multipart/form-data; boundary=abc;", "abc", true},
        {"multipart/form-data; boundary*=utf-8''a%20b", "a b", true},
        {"", "request Content-Type isn't multipart/form-data", false},
        {"application/json", "request Content-Type isn't multipart/form-data", false},
        {"multipart/mixed; boundary=abc", "request Content-Type isn't multipart/form-data", false},
        {"multipart/form-data; boundary=\"unterminated", "request Content-Type isn't multipart/form-data", false},
        {"multipart/form-data; boundary=a; boundary=b", "request Content-Type isn't multipart/form-data", false},
        {"multipart/form-data; =x", "request Content-Type isn't multipart/form-data", false},
        {"multipart/form-data", "no multipart boundary param in Content-Type", false},
        {"multipart/form-data; name=x", "no multipart boundary param in Content-Type", false},
        {"multipart/form-data; boundary=\"\"", "no multipart boundary param in Content-Type", false},
    };
    for (const auto& c : cases) {
        auto r = multipartBoundary(c.contentType);
        // Must be an ASSERT: the next line reads the value or the error depending on c.ok, and
        // only one of them exists.
        ASSERT_EQ(r.has_value(), c.ok) << c.contentType;
        EXPECT_EQ(c.ok ? *r : r.error().message(), c.want) << c.contentType;
    }
}

TEST(MultipartPath, LastPathElement) {
    // Trailing slashes are dropped before the last element is taken, so "dir/" gives "dir", while
    // a path of slashes alone gives "/". Dots are not resolved: "a/.." stays "..".
    const std::pair<std::string, std::string> cases[] = {
        {"", ""}, {"a.txt", "a.txt"}, {"dir/sub/a.txt", "a.txt"}, {"/abs/a", "a"},
        {"/", "/"}, {"///", "/"}, {"dir/", "dir"}, {"a/..", ".."},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(lastPathElement(in), want) << in;
}

TEST(MultipartReader, DispositionNames) {
    struct Case {
        std::string disposition;
        std::string formName, fileName;
    };
    // A file name is cut to its last path element after decoding: a%2Fb.txt becomes a/b.txt and
    // then b.txt. The extended filename* wins over a plain filename. A backslash escapes a quote
    // but is otherwise kept, so C:\dir\a.txt comes through whole. A disposition other than
    // form-data gives no form name but still a file name, and one that cannot be parsed gives
    // neither, without failing the part.
    const Case cases[] = {
        {"form-data; name=\"file\"; filename=\"report.pdf\"", "file", "report.pdf"},
        {"form-data; name=file; filename=\"dir/sub/photo.jpg\"", "file", "photo.jpg"},
        {"form-data; name=\"file\"; filename=\"/\"", "file", "/"},
        {"form-data; name=\"note\"", "note", ""},
        {"form-data; name=\"file\"; filename=\"\"", "file", ""},
        {"form-data; name=\"f\"; filename*=utf-8''r%C3%A9sum%C3%A9.pdf", "f", "r\xC3\xA9sum\xC3\xA9.pdf"},
        {"form-data; name=\"f\"; filename*=UTF-8'en'a%2Fb.txt; filename=\"plain.txt\"", "f", "b.txt"},
        {"form-data; name=\"f\"; filename=\"say \\\"hi\\\".txt\"", "f", "say \"hi\".txt"},
        {"form-data; name=\"f\"; filename=\"C:\\dir\\a.txt\"", "f", "C:\\dir\\a.txt"},
        {"FORM-DATA; NAME=\"x\"; FILENAME=\"y\"", "x", "y"},
        {"attachment; name=\"x\"; filename=\"y.txt\"", "", "y.txt"},
        {"form-data; name=\"broken", "", ""},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        ChunkedBody body(part("B", c.disposition, "x") + closing("B"));
        MultipartReader mr(body, "B");
        auto parts = readAll(mr);
        ASSERT_TRUE(parts) << c.disposition << ": " << parts.error().message();
        ASSERT_EQ(parts->size(), 1u);
        EXPECT_EQ((*parts)[0].formName, c.formName) << c.disposition;
        EXPECT_EQ((*parts)[0].fileName, c.fileName) << c.disposition;
        EXPECT_EQ((*parts)[0].content, "x");
    }
}

TEST(MultipartReader, QuotedBoundaryEndToEnd) {
    auto boundary = multipartBoundary("multipart/form-data; boundary=\"with space:and=colon\"");
    ASSERT_TRUE(boundary);
    std::string b = *boundary;
    // Text before the first boundary line and after the closing one is not part of the form, so
    // neither may show up in the parts.
    ChunkedBody body("preamble text\r\n" + part(b, "form-data; name=\"a\"", "one") +
                     part(b, "form-data; name=\"b\"; filename=\"b.bin\"", "two") + closing(b) + "epilogue");
    MultipartReader mr(body, b);
    auto parts = readAll(mr);
    ASSERT_TRUE(parts) << parts.error().message();
    std::vector<ParsedPart> want = {{"a", "", "", "one"}, {"b", "b.bin", "", "two"}};
    EXPECT_EQ(*parts, want);
}

TEST(MultipartReader, BoundaryLineRules) {
    struct Case {
        std::string name;
        std::string body;
        std::vector<std::string> contents;  // empty with error set means failure
        std::string error;
    };
    // A delimiter counts only at the start of a line and only when the boundary is followed by
    // optional blanks and the line end, or by the closing dashes. So "--BX", "--B-y" and "--B z"
    // stay content, as does "--B" right after the blank line when no CRLF of its own precedes it.
    // In the empty-content case the first blank line ends the headers and the next CRLF already
    // belongs to the delimiter.
    const Case cases[] = {
        {"padding after boundaries", "--B  \t\r\n\r\nabc\r\n--B\t\r\n\r\ndef\r\n--B--", {"abc", "def"}, ""},
        {"final boundary without CRLF or epilogue", "--B\r\n\r\nabc\r\n--B--", {"abc"}, ""},
        {"boundary look-alikes are content",
         "--B\r\n\r\nx\r\n--BX\r\n--B-y\r\n--B z\r\n-B\r\n\r\n--B--", {"x\r\n--BX\r\n--B-y\r\n--B z\r\n-B\r\n"}, ""},
        {"content starting with dashes", "--B\r\n\r\n--B\r\n--B--", {"--B"}, ""},
        {"empty content and no headers", "--B\r\n\r\n\r\n--B\r\n\r\n\r\n--B--", {"", ""}, ""},
        {"only the final boundary", "--B--\r\n", {}, ""},
        {"preamble with a look-alike", "xx--B\r\n--Bz\r\n--B\r\n\r\nok\r\n--B--", {"ok"}, ""},
        {"empty body", "", {}, "multipart: unexpected EOF"},
        {"no boundary at all", "just text", {}, "multipart: unexpected EOF"},
        {"missing final boundary", "--B\r\n\r\nabc", {}, "multipart: unexpected EOF"},
        {"cut inside the delimiter", "--B\r\n\r\nabc\r\n--", {}, "multipart: unexpected EOF"},
        {"cut after the delimiter", "--B\r\n\r\nabc\r\n--B", {}, "multipart: unexpected EOF"},
        {"cut inside headers", "--B\r\nContent-Disposition: form-data", {}, "multipart: unexpected EOF"},
        {"header without colon", "--B\r\nnot a header\r\n\r\nx\r\n--B--", {}, "multipart: malformed part header"},
        {"folded header first", "--B\r\n continued\r\n\r\nx\r\n--B--", {}, "multipart: malformed part header"},
    };
    for (const auto& c : cases) {
        // The five bytes of "\r\n--B" arrive one at a time, cut by steps of three, or together
        // with the whole body; the outcome must not depend on which.
        for (size_t chunk : {size_t{1}, size_t{3}, size_t{1} << 20}) {
            ChunkedBody body(c.body, [chunk] { return chunk; });
            MultipartReader mr(body, "B");
            auto parts = readAll(mr);
            // The error text decides what is expected, since an empty list of contents is also the
            // right result for a body with only the final boundary.
            if (!c.error.empty()) {
                ASSERT_FALSE(parts) << c.name;
                EXPECT_EQ(parts.error().message(), c.error) << c.name;
                // The failure sticks.
                auto again = mr.next();
                ASSERT_FALSE(again) << c.name;
                EXPECT_EQ(again.error().message(), c.error) << c.name;
                continue;
            }
            ASSERT_TRUE(parts) << c.name << ": " << parts.error().message();
            std::vector<std::string> got;
            for (auto& p : *parts) got.push_back(p.content);
            EXPECT_EQ(got, c.contents) << c.name << " chunk " << chunk;
            // After the final boundary next() goes on returning a null part and not an error.
            auto after = mr.next();
            ASSERT_TRUE(after);
            EXPECT_FALSE(*after) << c.name;
        }
    }
}

TEST(MultipartReader, FoldedHeaderContinues) {
    // The disposition spans three lines, continued once after a space and once after a tab; both
    // names must be found in the joined value.
    ChunkedBody body("--B\r\nContent-Disposition: form-data;\r\n name=\"a\";\r\n\tfilename=\"f.txt\"\r\n"
                     "Content-Type: text/plain\r\n\r\nx\r\n--B--");
    MultipartReader mr(body, "B");
    auto parts = readAll(mr);
    ASSERT_TRUE(parts) << parts.error().message();
    std::vector<ParsedPart> want = {{"a", "f.txt", "text/plain", "x"}};
    EXPECT_EQ(*parts, want);
}

TEST(MultipartReader, HeaderLimit) {
    // The header name, the colon and space, and the two line ends add 12 bytes, so this block is
    // 28 bytes under the limit. The other value exceeds the limit by itself.
    std::string fine(MultipartReader::kMaxHeaderBytes - 40, 'a');
    std::string big(MultipartReader::kMaxHeaderBytes + 10, 'a');
    for (auto [value, ok] : {std::pair{fine, true}, std::pair{big, false}}) {
        ChunkedBody body("--B\r\nX-Long: " + value + "\r\n\r\nx\r\n--B--", [] { return size_t{1000}; });
        MultipartReader mr(body, "B");
        auto parts = readAll(mr);
        ASSERT_EQ(parts.has_value(), ok);
        if (!ok) {
            EXPECT_EQ(parts.error().message(), "multipart: part headers too large");
        }
    }
    // Without a terminating blank line, the reader gives up at the limit
    // instead of waiting for the whole body.
    ChunkedBody endless("--B\r\nX: " + std::string(200 * 1024, 'a'));
    MultipartReader mr(endless, "B");
    auto p = mr.next();
    ASSERT_FALSE(p);
    // This body also ends without a blank line, which would otherwise read as an unexpected EOF;
    // the message shows that the limit was hit first.
    EXPECT_EQ(p.error().message(), "multipart: part headers too large");
}

TEST(MultipartReader, BodyErrorsPassThrough) {
    FailingBody body("--B\r\n\r\npartial content");
    MultipartReader mr(body, "B");
    auto parts = readAll(mr);
    ASSERT_FALSE(parts);
    // The body's own message must arrive unchanged, without the "multipart: " prefix of the
    // reader's errors.
    EXPECT_EQ(parts.error().message(), "connection reset by peer");
}

TEST(MultipartReader, SkipsAnUnreadPart) {
    std::string big(300 * 1024, 'z');
    // Six bytes replace six, so the size stays 300 KiB. The text looks like a closing delimiter
    // but goes on with 'z', so skipping a part has to apply the same delimiter rules as reading
    // one.
    big.replace(1000, 6, "\r\n--B-");
    ChunkedBody body(part("B", "form-data; name=\"skipped\"", big) + part("B", "form-data; name=\"half\"", big) +
                         part("B", "form-data; name=\"last\"", "tail") + closing("B"),
                     [] { return size_t{777}; });
    MultipartReader mr(body, "B");

    auto first = mr.next();
    ASSERT_TRUE(first && *first);
    EXPECT_EQ((*first)->formName(), "skipped");

    // Nothing of the first part was read, so next() has to pass over all of its content to find
    // this one.
    auto second = mr.next();
    ASSERT_TRUE(second && *second);
    EXPECT_EQ((*second)->formName(), "half");
    char buf[100];
    auto n = (*second)->read(buf, sizeof buf);
    ASSERT_TRUE(n);
    // A read may return fewer bytes than asked for, so only the *n bytes received are compared.
    EXPECT_EQ(std::string(buf, *n), big.substr(0, *n));
    // The first part's handle is stale now.
    auto stale = (*first)->read(buf, sizeof buf);
    ASSERT_TRUE(stale);
    // A stale handle reports the end of its part; it must not take bytes from the part that is now
    // current.
    EXPECT_EQ(*stale, 0u);

    // The second part was left after at most 100 bytes, so this call skips from the middle of a
    // part.
    auto third = mr.next();
    ASSERT_TRUE(third && *third);
    EXPECT_EQ((*third)->formName(), "last");
    std::string got;
    for (;;) {
        auto k = (*third)->read(buf, sizeof buf);
        ASSERT_TRUE(k);
        if (*k == 0) break;
        got.append(buf, *k);
    }
    EXPECT_EQ(got, "tail");
    auto end = mr.next();
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end);
}

// A body made of random parts whose contents are full of near-boundaries,
// delivered in random chunks, must come back exactly.
TEST(MultipartReader, RandomRoundTrip) {
    // The fixed seed makes a failure repeatable with the same standard library. The chunk sizes
    // below come from the same generator while the reader runs, so a change in how often the
    // reader calls read() also changes the bodies of later iterations.
    std::mt19937_64 rng(20240611);
    auto uniform = [&](size_t lo, size_t hi) { return std::uniform_int_distribution<size_t>(lo, hi)(rng); };
    const std::string bchars = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ'()+_,-./:=?";
    // The last entry is an escaped quote and two others are multi-byte UTF-8. There is no slash
    // among them, because a file name would then be cut to its last path element and no longer
    // match.
    const std::vector<std::string> nameBits = {"a", "Z", "7", " ", "-", "_", ".", "\xC3\xA9", "\xE2\x82\xAC", "\\\""};

    for (int iter = 0; iter < 150; ++iter) {
        std::string boundary;
        // RFC 2046 allows boundaries of 1 to 70 characters; the very short ones make accidental
        // near-matches in the content common.
        size_t blen = uniform(1, 70);
        for (size_t i = 0; i < blen; ++i) boundary += bchars[uniform(0, bchars.size() - 1)];
        if (boundary.back() == ' ') boundary.back() = 'x';

        // Snippets that look like the start of a delimiter but are not one.
        std::vector<std::string> traps = {"\r\n--", "\r\n", "\r", "--", "\r\n-", "--" + boundary,
                                          "\r\n--" + boundary.substr(0, uniform(0, boundary.size() - 1)),
                                          "\r\r\n--" + boundary.substr(0, boundary.size() / 2)};
        // About one step in ten adds a whole trap and the others a random byte, so the result can
        // be somewhat longer than len.
        auto randomContent = [&](size_t len) {
            std::string s;
            while (s.size() < len) {
                if (uniform(0, 9) == 0) s += traps[uniform(0, traps.size() - 1)];
                else s += static_cast<char>(uniform(0, 255));
            }
            // Traps in a row can spell a real delimiter (short boundaries
            // especially); a sender never puts one in a part, so break those.
            const std::string delim = "\r\n--" + boundary;
            // Overwriting the CR keeps the length, and the search can resume at the same index
            // because the changed byte no longer matches there.
            for (size_t at = s.find(delim); at != std::string::npos; at = s.find(delim, at)) s[at] = 'r';
            return s;
        };
        // Returns the name as the reader should report it and as it is written between quotes. The
        // pieces a, \" and 7 give a"7 for the first and a\"7 for the second.
        auto randomName = [&] {
            std::string raw, quoted;
            size_t n = uniform(1, 8);
            for (size_t i = 0; i < n; ++i) {
                const std::string& bit = nameBits[uniform(0, nameBits.size() - 1)];
                quoted += bit;
                raw += bit == "\\\"" ? "\"" : bit;
            }
            return std::pair{raw, quoted};
        };

        std::vector<ParsedPart> want;
        std::string body;
        // The preamble ends with CRLF so that the first boundary starts a line.
        if (uniform(0, 1)) body += "preamble " + std::to_string(iter) + "\r\n";
        // With no parts the body holds just the final boundary, and the reader must return an
        // empty list.
        size_t nparts = uniform(0, 5);
        for (size_t i = 0; i < nparts; ++i) {
            // About one part in four is 20 to 200 KiB long; the rest have at most 3000 bytes
            // before traps add to them, and may be empty.
            size_t len = uniform(0, 3) == 0 ? uniform(20 * 1024, 200 * 1024) : uniform(0, 3000);
            ParsedPart p;
            auto [form, formQ] = randomName();
            p.formName = form;
            std::string cd = "form-data; name=\"" + formQ + "\"";
            if (uniform(0, 1)) {
                auto [file, fileQ] = randomName();
                p.fileName = file;
                cd += "; filename=\"" + fileQ + "\"";
            }
            // The index in the type exposes a header that is reported for the wrong part.
            if (uniform(0, 1)) p.contentType = "application/x-test-" + std::to_string(i);
            p.content = len == 0 ? std::string() : randomContent(len);

            body += "--" + boundary + std::string(uniform(0, 1) ? "" : " \t") + "\r\n";
            body += "Content-Disposition: " + cd + "\r\n";
            if (!p.contentType.empty()) body += "Content-Type: " + p.contentType + "\r\n";
            body += "\r\n" + p.content + "\r\n";
            want.push_back(std::move(p));
        }
        // No CRLF is added in front, since a part or the preamble already ended with one, or else
        // the body starts here.
        body += "--" + boundary + "--";
        // The epilogue contains a genuine boundary line, which must not start another part once
        // the closing one was seen.
        if (uniform(0, 1)) body += "\r\nepilogue with \r\n--" + boundary + "\r\n in it";

        const size_t maxChunk = std::vector<size_t>{1, 5, 100, 8192, 100 * 1024}[uniform(0, 4)];
        // Each read draws a new size, so the cuts are uneven within one body; a maximum of 1
        // delivers it byte by byte.
        ChunkedBody reader(body, [&] { return uniform(1, maxChunk); });
        MultipartReader mr(reader, boundary);
        auto got = readAll(mr, uniform(1, 70000));
        ASSERT_TRUE(got) << "iteration " << iter << ": " << got.error().message();
        ASSERT_EQ(got->size(), want.size()) << "iteration " << iter;
        for (size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ((*got)[i].formName, want[i].formName) << "iteration " << iter << " part " << i;
            EXPECT_EQ((*got)[i].fileName, want[i].fileName) << "iteration " << iter << " part " << i;
            EXPECT_EQ((*got)[i].contentType, want[i].contentType) << "iteration " << iter << " part " << i;
            // Compared inside EXPECT_TRUE so that a mismatch does not print the binary contents,
            // which can reach 200 KiB.
            EXPECT_TRUE((*got)[i].content == want[i].content) << "iteration " << iter << " part " << i;
        }
    }
}

// A large part goes through without the reader ever holding more than its
// buffer: the bytes pulled from the body stay within one buffer of the
// bytes handed out.
TEST(MultipartReader, LargePartStreamsWithBoundedMemory) {
    constexpr uint64_t kSize = 50ull * 1000 * 1000;
    const std::string head = "--bnd\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.bin\"\r\n\r\n";
    const std::string tail = "\r\n--bnd--\r\n";
    // The byte depends only on its offset, so the check can recompute it without keeping the 50
    // MB, and a dropped or repeated piece shows as a mismatch. Offset 0 gives 0; offset 1 gives
    // 2654435761 >> 13 = 324027, whose low eight bits are 187.
    auto contentByte = [](uint64_t i) { return static_cast<char>((i * 2654435761u) >> 13); };

    // Produces head, content and tail on demand from one running position and records how the
    // reader pulls from it. Only references to head and tail are kept, so both strings must
    // outlive the object.
    class GeneratedBody : public BodyReader {
    public:
        GeneratedBody(const std::string& head, const std::string& tail, char (*gen)(uint64_t))
            : head_(head), tail_(tail), gen_(gen) {}
        base::Result<size_t> read(char* buf, size_t n) override {
            const uint64_t total = head_.size() + kSize + tail_.size();
            // The total is 74 + 50,000,000 + 11 bytes. Once the position reaches it, k is 0, which
            // signals the end of the body.
            size_t k = static_cast<size_t>(std::min<uint64_t>(n, total - pos_));
            for (size_t i = 0; i < k; ++i, ++pos_) {
                if (pos_ < head_.size()) buf[i] = head_[pos_];
                else if (pos_ < head_.size() + kSize) buf[i] = gen_(pos_ - head_.size());
                else buf[i] = tail_[pos_ - head_.size() - kSize];
            }
            // Records the size asked for, not the size delivered, so an oversized request is
            // noticed even near the end of the data.
            maxRequest = std::max(maxRequest, n);
            return k;
        }
        uint64_t pulled() const { return pos_; }
        size_t maxRequest = 0;

    private:
        const std::string& head_;
        const std::string& tail_;
        char (*gen_)(uint64_t);
        uint64_t pos_ = 0;
    };

    // The unary plus turns the lambda into a plain function pointer, which works only while it
    // captures nothing.
    GeneratedBody body(head, tail, +contentByte);
    MultipartReader mr(body, "bnd");
    auto p = mr.next();
    ASSERT_TRUE(p && *p);
    EXPECT_EQ((*p)->fileName(), "big.bin");
    std::vector<char> buf(256 * 1024);
    uint64_t delivered = 0, maxHeld = 0;
    bool same = true;
    for (;;) {
        auto n = (*p)->read(buf.data(), buf.size());
        ASSERT_TRUE(n) << n.error().message();
        if (*n == 0) break;
        // The offset of buf[i] is counted from the bytes delivered before this read, so delivered
        // may grow only after the loop. Comparing stops at the first mismatch.
        for (size_t i = 0; i < *n && same; ++i) same = buf[i] == contentByte(delivered + i);
        delivered += *n;
        // Bytes pulled but not yet handed out. With 100,000 pulled, the head of 74 and 60,000
        // delivered, 39,926 are held. The subtraction cannot wrap, because the whole head was
        // pulled before the part was returned and content is delivered only after it was pulled.
        // Tail bytes read ahead count as held too.
        maxHeld = std::max(maxHeld, body.pulled() - head.size() - delivered);
    }
    EXPECT_TRUE(same);
    EXPECT_EQ(delivered, kSize);
    EXPECT_LE(maxHeld, MultipartReader::kBufferSize);
    EXPECT_LE(body.maxRequest, MultipartReader::kBufferSize);
    auto end = mr.next();
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end);
}

}  // namespace
}  // namespace pelrin::http
