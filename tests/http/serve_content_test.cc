/*
 * Drives serveContent against real files in a temporary folder and inspects the ResponseWriter it
 * fills, without sending anything. The fixture's serve opens the file, passes the descriptor on
 * and remembers its number, so a test can check whether the descriptor ended up in the writer or
 * was closed. The tests cover byte ranges, conditional headers, content types and files beyond 4
 * GiB. The last two tests call the date and Content-Disposition helpers directly.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http/serve_content.h"
#include "support/temp_dir.h"

namespace pelrin::http {
namespace {

using namespace std::string_literals;

// 2024-03-01T12:00:00.5Z: the half second checks that dates compare in whole seconds.
const base::Time kModified = base::Time::fromUnix(1709294400, 500'000'000);
// The same instant as kModified without its half second, since HTTP dates carry whole seconds
// only. Tests use it both as the expected Last-Modified and as the date a client sends back.
constexpr const char* kModifiedText = "Fri, 01 Mar 2024 12:00:00 GMT";

// F_GETFD changes nothing and fails on a number that is not open. The answer is meaningful only
// until something else opens a descriptor, because the system reuses the lowest free number; call
// this right after serve.
bool fdIsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

class ServeContentTest : public ::testing::Test {
protected:
    // Callers fill this with designated initializers, which must follow the order of the fields
    // here, so reordering them breaks the calls. Fields left out keep their defaults: a GET of a
    // file with a known modification time.
    struct Call {
        std::string file;  // path below the temporary folder
        std::vector<std::pair<std::string, std::string>> headers;
        std::string method = "GET";
        base::Time modified = kModified;
        std::string name;  // defaults to the file
    };

    // Serves the file; lastFd_ keeps the descriptor number handed over.
    std::unique_ptr<ResponseWriter> serve(const Call& c, ResponseWriter* preset = nullptr) {
        // Takes ownership of preset, so a caller passes a writer made with new and must not delete
        // it. A preset lets a test set headers before serveContent sees them.
        std::unique_ptr<ResponseWriter> w(preset ? preset : new ResponseWriter);
        Request req;
        req.method = c.method;
        for (const auto& [k, v] : c.headers) req.headers.add(k, v);
        std::string path = dir_.path() + "/" + c.file;
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0) << path;
        struct stat st{};
        fstat(fd, &st);
        // Recorded before the call, since serveContent may close the descriptor and the number
        // could not be learned afterwards.
        lastFd_ = fd;
        serveContent(*w, req, c.name.empty() ? c.file : c.name, fd, st.st_size, c.modified);
        return w;
    }

    // The test framework builds a new fixture for each test, so files written by one test are not
    // seen by another.
    test::TempDir dir_;
    int lastFd_ = -1;
};

// Repeats the alphabet up to n bytes. The tests that use it compare offsets and lengths, so it is
// the size that matters.
std::string pattern(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += static_cast<char>('a' + i % 26);
    return s;
}

TEST_F(ServeContentTest, Ranges) {
    dir_.write("data.txt", pattern(1000));
    struct Case {
        std::string range;
        int status;
        std::string contentRange;  // empty: none
        uint64_t offset, length;   // the file slice, for 200 and 206
    };
    // Ends are inclusive, so "0-499" is 500 bytes, and an end past the file is cut: "500-5000"
    // becomes 500-999. A suffix counts from the end: "-100" starts at 1000 - 100 = 900, and
    // "-5000" covers the whole file yet still answers 206. In "1000-,2-3" the first range starts
    // beyond the last byte and is dropped, leaving one range and a plain 206. "0-600,500-999" asks
    // for 601 + 500 = 1101 bytes of 1000, so the whole file is sent. An unknown unit is ignored,
    // while malformed byte ranges get 416.
    const Case cases[] = {
        {"", 200, "", 0, 1000},
        {"bytes=0-0", 206, "bytes 0-0/1000", 0, 1},
        {"bytes=0-499", 206, "bytes 0-499/1000", 0, 500},
        {"bytes=-100", 206, "bytes 900-999/1000", 900, 100},
        {"bytes=-5000", 206, "bytes 0-999/1000", 0, 1000},
        {"bytes=990-", 206, "bytes 990-999/1000", 990, 10},
        {"bytes=500-5000", 206, "bytes 500-999/1000", 500, 500},
        {"BYTES = 10-19 , ", 206, "bytes 10-19/1000", 10, 10},
        {"bytes=1000-,2-3", 206, "bytes 2-3/1000", 2, 2},
        // Ranges adding up to more than the file are ignored as an attack.
        {"bytes=0-999,0-999", 200, "", 0, 1000},
        {"bytes=0-600,500-999", 200, "", 0, 1000},
        {"pages=1-2", 200, "", 0, 1000},
        {"bytes=1000-", 416, "bytes */1000", 0, 0},
        {"bytes=5000-6000", 416, "bytes */1000", 0, 0},
        {"bytes=-0", 416, "bytes */1000", 0, 0},
        {"bytes=5-1", 416, "bytes */1000", 0, 0},
        {"bytes=abc", 416, "bytes */1000", 0, 0},
        {"bytes=1-x", 416, "bytes */1000", 0, 0},
        {"bytes=", 416, "bytes */1000", 0, 0},
        {"bytes=99999999999999999999-", 416, "bytes */1000", 0, 0},
        {"0-10", 416, "bytes */1000", 0, 0},
    };
    for (const auto& c : cases) {
        Call call{.file = "data.txt"};
        // The empty row sends no Range header at all, which differs from sending one with an empty
        // value.
        if (!c.range.empty()) call.headers = {{"Range", c.range}};
        auto w = serve(call);
        EXPECT_EQ(w->status(), c.status) << c.range;
        EXPECT_EQ(w->header().get("Content-Range"), c.contentRange) << c.range;
        if (c.status == 416) {
            // A 416 carries no file, so serveContent must close the descriptor itself; nobody else
            // holds it.
            EXPECT_EQ(w->fileFd(), -1) << c.range;
            EXPECT_FALSE(fdIsOpen(lastFd_)) << c.range;
            continue;
        }
        // The writer gets the very descriptor that was opened, not a duplicate.
        EXPECT_EQ(w->fileFd(), lastFd_) << c.range;
        EXPECT_EQ(w->fileOffset(), c.offset) << c.range;
        EXPECT_EQ(w->fileLength(), c.length) << c.range;
        EXPECT_EQ(w->header().get("Accept-Ranges"), "bytes");
        EXPECT_EQ(w->header().get("Content-Type"), "text/plain; charset=utf-8");
    }
}

TEST_F(ServeContentTest, SeveralRangesAsMultipartByteranges) {
    dir_.write("data.txt", pattern(1000));
    // Two ranges survive here, 0-1 and the last three bytes, 997-999. They come to 5 bytes, well
    // below the file size, so they are not ignored.
    auto w = serve(Call{.file = "data.txt", .headers = {{"Range", "bytes=0-1,-3"}}});
    EXPECT_EQ(w->status(), 206);
    const std::string type(w->header().get("Content-Type"));
    const std::string prefix = "multipart/byteranges; boundary=";
    ASSERT_EQ(type.substr(0, prefix.size()), prefix);
    // The boundary is read from the reply because the test cannot know it in advance. The same
    // text must then appear before each part and at the end.
    const std::string b = type.substr(prefix.size());
    ASSERT_EQ(w->fileSlices().size(), 2u);
    // The first part starts directly with the dashes. Later ones begin with a line break, which
    // ends the file bytes of the part before them.
    EXPECT_EQ(w->fileSlices()[0].before,
              "--" + b + "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Range: bytes 0-1/1000\r\n\r\n");
    EXPECT_EQ(w->fileSlices()[0].offset, 0u);
    EXPECT_EQ(w->fileSlices()[0].length, 2u);
    EXPECT_EQ(w->fileSlices()[1].before,
              "\r\n--" + b + "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Range: bytes 997-999/1000\r\n\r\n");
    EXPECT_EQ(w->fileSlices()[1].offset, 997u);
    EXPECT_EQ(w->fileAfter(), "\r\n--" + b + "--\r\n");
    // The length covers the complete body, not just file bytes: both part headers, 2 and 3 bytes
    // of data, and the closing boundary. A length without the headers would cut the reply short
    // for the client.
    EXPECT_EQ(w->fileLength(), w->fileSlices()[0].before.size() + 2 + w->fileSlices()[1].before.size() + 3 +
                                   w->fileAfter().size());
}

TEST_F(ServeContentTest, RangesOnEmptyFileAndOtherMethods) {
    dir_.write("empty.bin", "");
    dir_.write("data.bin", pattern(100));
    // No range can be satisfied in an empty file, but the answer is an ordinary empty 200 instead
    // of 416.
    auto w = serve({.file = "empty.bin", .headers = {{"Range", "bytes=-5"}}});
    EXPECT_EQ(w->status(), 200);
    EXPECT_EQ(w->fileLength(), 0u);

    // HEAD is treated like GET here, so the writer still records the 10 byte slice. POST ignores
    // Range and gets all 100 bytes.
    w = serve({.file = "data.bin", .headers = {{"Range", "bytes=0-9"}}, .method = "HEAD"});
    EXPECT_EQ(w->status(), 206);
    EXPECT_EQ(w->fileLength(), 10u);

    w = serve({.file = "data.bin", .headers = {{"Range", "bytes=0-9"}}, .method = "POST"});
    EXPECT_EQ(w->status(), 200);
    EXPECT_EQ(w->fileLength(), 100u);
}

TEST_F(ServeContentTest, Conditions) {
    dir_.write("doc.txt", "hello");
    const std::string same = kModifiedText;
    const std::string before = "Fri, 01 Mar 2024 11:59:59 GMT";
    const std::string after = "Fri, 01 Mar 2024 12:00:01 GMT";
    struct Case {
        std::string what;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string method;
        int status;
    };
    // The file time is half a second past 12:00:00, so the "same second" rows pass only if the
    // fraction is dropped: otherwise the file would look newer than the client's date. Dates that
    // cannot be parsed leave their condition out. No ETag is set in these rows, so a named tag
    // never matches and only "*" does. The file has 5 bytes, so "bytes=9-" alone would be 416; the
    // If-Range mismatch discards the range before it is judged.
    const Case cases[] = {
        {"no condition", {}, "GET", 200},
        {"IMS same second", {{"If-Modified-Since", same}}, "GET", 304},
        {"IMS same second, HEAD", {{"If-Modified-Since", same}}, "HEAD", 304},
        {"IMS later", {{"If-Modified-Since", after}}, "GET", 304},
        {"IMS earlier", {{"If-Modified-Since", before}}, "GET", 200},
        {"IMS in RFC 850 form", {{"If-Modified-Since", "Friday, 01-Mar-24 12:00:00 GMT"}}, "GET", 304},
        {"IMS in asctime form", {{"If-Modified-Since", "Fri Mar  1 12:00:00 2024"}}, "GET", 304},
        {"IMS unparseable", {{"If-Modified-Since", "yesterday"}}, "GET", 200},
        {"IMS ignored for POST", {{"If-Modified-Since", same}}, "POST", 200},
        {"IUS earlier", {{"If-Unmodified-Since", before}}, "GET", 412},
        {"IUS earlier, POST", {{"If-Unmodified-Since", before}}, "POST", 412},
        {"IUS same second", {{"If-Unmodified-Since", same}}, "GET", 200},
        {"IUS unparseable", {{"If-Unmodified-Since", "soon"}}, "GET", 200},
        {"IUS beats IMS", {{"If-Unmodified-Since", before}, {"If-Modified-Since", same}}, "GET", 412},
        {"If-Range same date", {{"Range", "bytes=1-2"}, {"If-Range", same}}, "GET", 206},
        {"If-Range other date", {{"Range", "bytes=1-2"}, {"If-Range", before}}, "GET", 200},
        {"If-Range entity tag", {{"Range", "bytes=1-2"}, {"If-Range", "\"abc\""}}, "GET", 200},
        {"If-Range garbage", {{"Range", "bytes=1-2"}, {"If-Range", "whenever"}}, "GET", 200},
        {"If-Range keeps a bad range from 416", {{"Range", "bytes=9-"}, {"If-Range", before}}, "GET", 200},
        {"If-None-Match star", {{"If-None-Match", "*"}}, "GET", 304},
        {"If-None-Match star, POST", {{"If-None-Match", "*"}}, "POST", 412},
        {"If-None-Match other tag overrides IMS", {{"If-None-Match", "\"x\""}, {"If-Modified-Since", same}}, "GET", 200},
        {"If-Match star", {{"If-Match", "*"}}, "GET", 200},
        {"If-Match a tag we never made", {{"If-Match", "\"x\""}}, "GET", 412},
    };
    for (const auto& c : cases) {
        auto w = serve({.file = "doc.txt", .headers = c.headers, .method = c.method});
        EXPECT_EQ(w->status(), c.status) << c.what;
        // Last-Modified is expected on every outcome in the table, including 304 and 412.
        EXPECT_EQ(w->header().get("Last-Modified"), kModifiedText) << c.what;
        const bool sendsFile = c.status == 200 || c.status == 206;
        EXPECT_EQ(w->fileFd() >= 0, sendsFile) << c.what;
        // For 304 and 412 no file goes out, so the descriptor has to be closed already when
        // serveContent returns.
        if (!sendsFile) {
            EXPECT_FALSE(fdIsOpen(lastFd_)) << c.what;
        }
        if (c.status == 304) {
            EXPECT_FALSE(w->header().has("Content-Type")) << c.what;
        }
    }
}

TEST_F(ServeContentTest, CallerETagIsHonoured) {
    dir_.write("doc.txt", "hello");
    // Returns a raw pointer because serve takes ownership of it. Each call needs a new writer, as
    // the previous one already carries a reply.
    auto withTag = [] {
        auto* w = new ResponseWriter;
        w->header().set("ETag", "\"v1\"");
        return w;
    };
    // If-None-Match compares weakly, so W/"v1" matches the strong tag "v1" and gives 304.
    auto w = serve({.file = "doc.txt", .headers = {{"If-None-Match", "W/\"v1\""}}}, withTag());
    EXPECT_EQ(w->status(), 304);
    EXPECT_FALSE(w->header().has("Last-Modified"));  // the tag is the validator now
    // A list matches if one of its tags does; here "v0" fails and "v1" succeeds.
    w = serve({.file = "doc.txt", .headers = {{"If-Match", "\"v0\", \"v1\""}}}, withTag());
    EXPECT_EQ(w->status(), 200);
    w = serve({.file = "doc.txt", .headers = {{"Range", "bytes=0-1"}, {"If-Range", "\"v1\""}}}, withTag());
    EXPECT_EQ(w->status(), 206);
}

TEST_F(ServeContentTest, UnknownModificationTime) {
    dir_.write("doc.txt", "hello");
    // Both a default Time and the Unix epoch count as "not known". No Last-Modified is sent and
    // both date conditions are skipped. If the epoch were taken as a real date, the
    // If-Modified-Since below, from 2024, would turn the reply into a 304.
    for (base::Time t : {base::Time{}, base::Time::fromUnix(0)}) {
        auto w = serve({.file = "doc.txt",
                        .headers = {{"If-Modified-Since", kModifiedText}, {"If-Unmodified-Since", "Thu, 01 Jan 1970 00:00:00 GMT"}},
                        .modified = t});
        EXPECT_EQ(w->status(), 200);
        EXPECT_FALSE(w->header().has("Last-Modified"));
        // If-Range with a date cannot match an unknown time: the whole file.
        w = serve({.file = "doc.txt", .headers = {{"Range", "bytes=0-1"}, {"If-Range", kModifiedText}}, .modified = t});
        EXPECT_EQ(w->status(), 200);
    }
}

TEST_F(ServeContentTest, TypeByExtension) {
    // Case does not matter, as "PHOTO.JPG" shows, and only the last extension counts:
    // "backup.tar.gz" is gzip, not tar, and "index-1a2b.js.map" is JSON, not JavaScript.
    const std::pair<std::string, std::string> cases[] = {
        {"index.html", "text/html; charset=utf-8"},
        {"style.css", "text/css; charset=utf-8"},
        {"app.js", "text/javascript; charset=utf-8"},
        {"data.json", "application/json"},
        {"notes.txt", "text/plain; charset=utf-8"},
        {"README.md", "text/markdown; charset=utf-8"},
        {"logo.svg", "image/svg+xml"},
        {"a.png", "image/png"},
        {"PHOTO.JPG", "image/jpeg"},
        {"b.jpeg", "image/jpeg"},
        {"c.gif", "image/gif"},
        {"d.webp", "image/webp"},
        {"IMG_1.HEIC", "image/heic"},
        {"e.avif", "image/avif"},
        {"favicon.ico", "image/x-icon"},
        {"site.webmanifest", "application/manifest+json"},
        {"index-1a2b.js.map", "application/json"},
        {"doc.pdf", "application/pdf"},
        {"x.zip", "application/zip"},
        {"backup.tar.gz", "application/gzip"},
        {"y.tar", "application/x-tar"},
        {"clip.mp4", "video/mp4"},
        {"clip.mov", "video/quicktime"},
        {"film.mkv", "video/x-matroska"},
        {"v.webm", "video/webm"},
        {"song.mp3", "audio/mpeg"},
        {"s.flac", "audio/flac"},
        {"s.wav", "audio/wav"},
        {"s.m4a", "audio/mp4"},
        {"s.ogg", "audio/ogg"},
        {"list.m3u", "audio/x-mpegurl"},
        {"w.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {"w.xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        {"w.pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
        {"card.vcf", "text/vcard"},
        // The extension wins over the bytes: this one holds text.
        {"disk.img", "application/octet-stream"},
    };
    for (const auto& [name, want] : cases) {
        dir_.write(name, "plain text content\n");
        auto w = serve({.file = name});
        EXPECT_EQ(w->header().get("Content-Type"), want) << name;
        // The directory's own dot must not be mistaken for the start of an extension.
        EXPECT_EQ(mimeTypeByExtension("dir.d/" + name), want) << name;
    }
    // The dot belongs to the folder, so the file has no extension. The empty result is what sends
    // serveContent on to look at the bytes.
    EXPECT_EQ(mimeTypeByExtension("folder.png/file"), "");
    EXPECT_EQ(mimeTypeByExtension("noext"), "");
}

TEST_F(ServeContentTest, TypeBySniffing) {
    // Literals with zero bytes need the s suffix, or the string would end at the first zero. The
    // "ftyp" rows are split in two because 'f' is a hex digit and would otherwise be read as part
    // of \x18. Leading white space is skipped before markup, and a tag must be complete: "<pre>"
    // is not taken for "<p>". With no known signature, control bytes such as \x01 or a zero mean
    // binary, while tab, form feed and escape still count as text. An empty file is text.
    const std::pair<std::string, std::string> cases[] = {
        {"<!DOCTYPE html><html></html>", "text/html; charset=utf-8"},
        {"\n\t <HTML lang=en>", "text/html; charset=utf-8"},
        {"<p>hi</p>", "text/html; charset=utf-8"},
        {"<!-- note -->", "text/html; charset=utf-8"},
        {"<pre>not a listed tag", "text/plain; charset=utf-8"},
        {"  <?xml version=\"1.0\"?><a/>", "text/xml; charset=utf-8"},
        {"%PDF-1.7\n", "application/pdf"},
        {"%!PS-Adobe-3.0", "application/postscript"},
        {"\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s, "image/png"},
        {"\xFF\xD8\xFF\xE0\0\x10JFIF"s, "image/jpeg"},
        {"GIF89a\x01\0\x01\0"s, "image/gif"},
        {"BM\x36\0\0\0"s, "image/bmp"},
        {"RIFF\x24\0\0\0WEBPVP8 "s, "image/webp"},
        {"\0\0\x01\0\x01\0"s, "image/x-icon"},
        {"RIFF\x24\0\0\0WAVEfmt "s, "audio/wave"},
        {"RIFF\x24\0\0\0AVI LIST"s, "video/avi"},
        {"ID3\x04\0\0\0\0\0\0"s, "audio/mpeg"},
        {"OggS\0\x02\0\0"s, "application/ogg"},
        {"\x1A\x45\xDF\xA3\x01\0"s, "video/webm"},
        {"\0\0\0\x18" "ftypmp42\0\0\0\0mp42isom"s, "video/mp4"},
        {"\0\0\0\x18" "ftypqt  \0\0\0\0qt  qt  "s, "application/octet-stream"},
        {"PK\x03\x04\x14\0"s, "application/zip"},
        {"\x1F\x8B\x08\0\0\0"s, "application/x-gzip"},
        {"Rar!\x1A\x07\x01\0"s, "application/x-rar-compressed"},
        {"\0asm\x01\0\0\0"s, "application/wasm"},
        {"\0\x01\0\0\0\x0F"s, "font/ttf"},
        {"OTTO\0\x0A"s, "font/otf"},
        {"wOFF\0\x01"s, "font/woff"},
        {"wOF2\0\x01"s, "font/woff2"},
        {"\xEF\xBB\xBFtext with a BOM", "text/plain; charset=utf-8"},
        {"plain words\r\nand lines\t\x0C\x1B", "text/plain; charset=utf-8"},
        {"caf\xC3\xA9 UTF-8 is text", "text/plain; charset=utf-8"},
        {"bin\x01\x02\x03"s, "application/octet-stream"},
        {"nul\0"s, "application/octet-stream"},
        {"", "text/plain; charset=utf-8"},
    };
    int i = 0;
    for (const auto& [data, want] : cases) {
        std::string name = "sniff" + std::to_string(i++);  // no extension
        dir_.write(name, data);
        auto w = serve({.file = name});
        EXPECT_EQ(w->header().get("Content-Type"), want) << name;
        // Sniffing must not move the offset the file is sent from.
        EXPECT_EQ(lseek(w->fileFd(), 0, SEEK_CUR), 0) << name;
    }
    // Only the first 512 bytes count: binary after them is not looked at.
    dir_.write("long", std::string(512, 'a') + "\x01"s);
    EXPECT_EQ(serve({.file = "long"})->header().get("Content-Type"), "text/plain; charset=utf-8");

    // A type the caller chose stays.
    dir_.write("page.html", "<html>");
    auto* preset = new ResponseWriter;
    preset->header().set("Content-Type", "application/x-custom");
    // Neither the .html extension nor the "<html>" content may replace the preset type. The writer
    // belongs to serve's result, so preset must not be used after this statement.
    EXPECT_EQ(serve({.file = "page.html"}, preset)->header().get("Content-Type"), "application/x-custom");
}

TEST_F(ServeContentTest, SparseFileOverFourGiB) {
    // 5 GiB is 5368709120 bytes, more than 32 bits can hold, so an offset or length narrowed on
    // the way would show up as a wrong number.
    constexpr int64_t kSize = 5LL * 1024 * 1024 * 1024;
    std::string path = dir_.write("big.img", "");
    // Extending the file with truncate leaves a hole, so the test does not have to write 5 GiB of
    // data.
    ASSERT_EQ(truncate(path.c_str(), kSize), 0);

    // The last byte is 5368709119, so the slice has 5368709119 - 5368709000 + 1 = 120 bytes.
    auto w = serve({.file = "big.img", .headers = {{"Range", "bytes=5368709000-"}}});
    EXPECT_EQ(w->status(), 206);
    EXPECT_EQ(w->header().get("Content-Range"), "bytes 5368709000-5368709119/5368709120");
    EXPECT_EQ(w->fileOffset(), 5368709000u);
    EXPECT_EQ(w->fileLength(), 120u);

    // 4294967296 is 2 to the power of 32, which would become 0 if cut to 32 bits.
    w = serve({.file = "big.img", .headers = {{"Range", "bytes=4294967296-4294967305"}}});
    EXPECT_EQ(w->header().get("Content-Range"), "bytes 4294967296-4294967305/5368709120");
    EXPECT_EQ(w->fileOffset(), 4294967296u);
    EXPECT_EQ(w->fileLength(), 10u);

    w = serve({.file = "big.img"});
    EXPECT_EQ(w->status(), 200);
    EXPECT_EQ(w->fileLength(), static_cast<uint64_t>(kSize));

    // The start equals the file size, one past the last byte, so nothing can be sent.
    w = serve({.file = "big.img", .headers = {{"Range", "bytes=5368709120-"}}});
    EXPECT_EQ(w->status(), 416);
    EXPECT_EQ(w->header().get("Content-Range"), "bytes */5368709120");
}

TEST(ServeContentDates, FormatAndParse) {
    EXPECT_EQ(formatHTTPTime(base::Time::fromUnix(784111777)), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(formatHTTPTime(kModified), kModifiedText);
    // This time no longer fits a signed 32-bit count of seconds.
    EXPECT_EQ(formatHTTPTime(base::Time::fromUnix(4102444800)), "Fri, 01 Jan 2100 00:00:00 GMT");

    // The first three rows write one instant in the three forms HTTP accepts; the two-digit year
    // 94 means 1994. Parsing is strict otherwise: the zone must be GMT, the day needs two digits,
    // 29 February needs a leap year, hour 24 is refused, and nothing may follow the date.
    const std::pair<std::string, std::optional<int64_t>> cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
        {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
        {"Sun Nov  6 08:49:37 1994", 784111777},
        {"Thu, 29 Feb 2024 00:00:00 GMT", 1709164800},
        {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
        {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Thu, 29 Feb 2023 00:00:00 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37 GMT trailing", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, want] : cases) {
        auto t = parseHTTPTime(text);
        // Stops at the first mismatch, because the values below are read only when both sides
        // agree that there is one.
        ASSERT_EQ(t.has_value(), want.has_value()) << text;
        if (t) {
            EXPECT_EQ(t->unixSeconds(), *want) << text;
        }
    }
}

TEST(ContentDisposition, Table) {
    struct Case {
        std::string type, name, want;
    };
    // The name takes the simplest form that can carry it. Plain token characters, '%' included, go
    // unquoted. Spaces, parentheses, tabs or an empty name need quotes, with a backslash before
    // each quote and backslash inside. Bytes outside ASCII and line breaks switch to filename*,
    // where UTF-8 bytes are percent-encoded, so the two bytes of an accented e become %C3%A9.
    const Case cases[] = {
        {"attachment", "report.pdf", "attachment; filename=report.pdf"},
        {"inline", "100%_done.txt", "inline; filename=100%_done.txt"},
        {"attachment", "my file.pdf", "attachment; filename=\"my file.pdf\""},
        {"attachment", "a(1).txt", "attachment; filename=\"a(1).txt\""},
        {"attachment", "say \"hi\" \\o/.txt", "attachment; filename=\"say \\\"hi\\\" \\\\o/.txt\""},
        {"attachment", "tab\there", "attachment; filename=\"tab\there\""},
        {"attachment", "", "attachment; filename=\"\""},
        {"attachment", "r\xC3\xA9sum\xC3\xA9.pdf", "attachment; filename*=utf-8''r%C3%A9sum%C3%A9.pdf"},
        {"inline", "caf\xC3\xA9 menu (v2).pdf", "inline; filename*=utf-8''caf%C3%A9%20menu%20%28v2%29.pdf"},
        // Line breaks never reach the header as they are.
        {"attachment", "a\r\nSet-Cookie: x", "attachment; filename*=utf-8''a%0D%0ASet-Cookie%3A%20x"},
    };
    for (const auto& c : cases) EXPECT_EQ(contentDisposition(c.type, c.name), c.want) << c.name;
}

}  // namespace
}  // namespace pelrin::http
