// The zip records, little-endian, as the format's application note lays
// them out: local header, data, data descriptor for each entry; then the
// central directory, the ZIP64 end records when anything overflows 32 bits
// (or the entry count 16 bits), and the end of central directory record.

#include "files/zip_writer.h"

#include <time.h>

#include <algorithm>
#include <bit>
#include <cstring>

namespace pelrin::files {
namespace {

// These signatures read "PK" and two type bytes once le32 has put them in the file, low byte
// first: 0x04034b50 becomes 50 4b 03 04.
constexpr uint32_t kLocalSig = 0x04034b50;
constexpr uint32_t kDescriptorSig = 0x08074b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kZip64EndSig = 0x06064b50;
constexpr uint32_t kZip64LocatorSig = 0x07064b50;
constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint16_t kMadeBy = (3 << 8) | 45;  // Unix, format 4.5
constexpr uint16_t kNeeds = 20;              // stored data, folders, descriptors
constexpr uint16_t kNeeds64 = 45;            // ZIP64 records
constexpr uint16_t kFlagDescriptor = 1 << 3;
constexpr uint16_t kFlagUTF8 = 1 << 11;
constexpr uint32_t kMax32 = 0xFFFFFFFF;
constexpr size_t kMinRoom = 64 * 1024;

// Eight tables: eight bytes per step instead of one.
struct CrcTables {
    uint32_t t[8][256];
    // Row 0 is the CRC step for one byte; t[k][i] is the same byte followed by k zero bytes. CRC
    // is linear over xor, so crc32 can look up eight bytes separately and xor the results.
    CrcTables() {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[0][i] = c;
        }
        for (uint32_t i = 0; i < 256; ++i)
            for (int k = 1; k < 8; ++k) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    }
};
const CrcTables kCrc;

void le16(std::string& o, uint16_t v) {
    o += static_cast<char>(v & 0xFF);
    o += static_cast<char>(v >> 8);
}
void le32(std::string& o, uint32_t v) {
    for (int i = 0; i < 4; ++i) o += static_cast<char>((v >> (8 * i)) & 0xFF);
}
void le64(std::string& o, uint64_t v) {
    for (int i = 0; i < 8; ++i) o += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// The lead byte fixes the length: 0xC3 >> 5 is 6, so two bytes. A stray continuation byte gives 0
// and fails, as does a sequence cut off by the end of the string.
bool validUTF8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (len == 0 || i + len > s.size()) return false;
        for (size_t k = 1; k < len; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += len;
    }
    return true;
}

bool isASCII(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// MS-DOS date and time (local, two-second resolution, 1980 to 2107).
uint32_t dosTime(int64_t unix) {
    time_t t = static_cast<time_t>(unix);
    struct tm tm{};
    if (!localtime_r(&t, &tm) || tm.tm_year < 80) return (1 << 21) | (1 << 16);  // 1980-01-01
    // Year 127 is the last that fits seven bits, so later times are held at 2107-12-31 23:59:58
    // instead of wrapping.
    if (tm.tm_year > 207) return (127u << 25) | (12u << 21) | (31u << 16) | (23u << 11) | (59u << 5) | 29u;
    return (static_cast<uint32_t>(tm.tm_year - 80) << 25) | (static_cast<uint32_t>(tm.tm_mon + 1) << 21) |
           (static_cast<uint32_t>(tm.tm_mday) << 16) | (static_cast<uint32_t>(tm.tm_hour) << 11) |
           (static_cast<uint32_t>(tm.tm_min) << 5) | static_cast<uint32_t>(tm.tm_sec / 2);
}

}  // namespace

// Takes and returns the finished (inverted) value; inverting it again on entry lets a caller chain
// pieces. Start with 0: the CRC of "ab" passed in with "c" gives the CRC of "abc".
uint32_t crc32(uint32_t crc, const void* data, size_t len) {
    const auto* p = static_cast<const unsigned char*>(data);
    uint32_t c = ~crc;
    while (len >= 8) {
        uint32_t a, b;
        std::memcpy(&a, p, 4);
        std::memcpy(&b, p + 4, 4);
        // The lookups below expect the first byte in the low eight bits, which a plain load gives
        // only on little-endian machines.
        if constexpr (std::endian::native == std::endian::big) {
            a = __builtin_bswap32(a);
            b = __builtin_bswap32(b);
        }
        a ^= c;
        // Each byte uses the row for the number of bytes after it in this step: the first has
        // seven behind it and uses t[7], the last uses t[0].
        c = kCrc.t[7][a & 0xFF] ^ kCrc.t[6][(a >> 8) & 0xFF] ^ kCrc.t[5][(a >> 16) & 0xFF] ^ kCrc.t[4][a >> 24] ^
            kCrc.t[3][b & 0xFF] ^ kCrc.t[2][(b >> 8) & 0xFF] ^ kCrc.t[1][(b >> 16) & 0xFF] ^ kCrc.t[0][b >> 24];
        p += 8;
        len -= 8;
    }
    while (len--) c = kCrc.t[0][(c ^ *p++) & 0xFF] ^ (c >> 8);
    return ~c;
}

ZipWriter::ZipWriter(Sink sink, size_t bufferSize)
    : sink_(std::move(sink)), buf_(new char[std::max(bufferSize, 2 * kMinRoom)]),
      cap_(std::max(bufferSize, 2 * kMinRoom)) {}

// A refusal by the sink stays in ok_ and stops all later output. Moving used_ into offset_ leaves
// Offset() unchanged by a flush.
bool ZipWriter::flush() {
    if (!ok_ || used_ == 0) return ok_;
    ok_ = sink_(std::string_view(buf_.get(), used_));
    offset_ += used_;
    used_ = 0;
    return ok_;
}

// Pieces larger than the free room are split over several flushes. A buffer that is exactly full
// waits for the next byte before it is flushed.
bool ZipWriter::put(std::string_view bytes) {
    while (ok_ && !bytes.empty()) {
        if (used_ == cap_ && !flush()) return false;
        const size_t n = std::min(bytes.size(), cap_ - used_);
        std::memcpy(buf_.get() + used_, bytes.data(), n);
        used_ += n;
        bytes.remove_prefix(n);
    }
    return ok_;
}

// Sets the state of the current entry, which Commit, EndFile and centralRecord use later, so one
// entry must end before the next begins.
bool ZipWriter::header(std::string_view name, int64_t mtimeUnix, uint32_t mode, bool dir, bool zip64) {
    name_.assign(name);
    if (dir) name_ += '/';
    // Taken before put adds the header; it counts bytes still in the buffer, as the central
    // directory needs the position in the archive.
    headerOffset_ = Offset();
    dosTime_ = dosTime(mtimeUnix);
    mode_ = mode;
    dir_ = dir;
    zip64_ = zip64;
    // Plain ASCII needs no mark; other valid UTF-8 is marked, anything else
    // goes out as the bytes the file system holds.
    utf8_ = !isASCII(name_) && validUTF8(name_);
    crc_ = 0;
    size_ = 0;
    std::string h;
    h.reserve(30 + name_.size() + 20);
    le32(h, kLocalSig);
    le16(h, zip64 ? kNeeds64 : kNeeds);
    le16(h, static_cast<uint16_t>(kFlagDescriptor | (utf8_ ? kFlagUTF8 : 0)));
    le16(h, 0);  // stored
    le32(h, dosTime_);
    le32(h, 0);  // the CRC and sizes follow the data
    // All ones send the reader to the ZIP64 extra field below. Its sizes are zero for now, since
    // the real ones are known only at the descriptor.
    le32(h, zip64 ? kMax32 : 0);
    le32(h, zip64 ? kMax32 : 0);
    le16(h, static_cast<uint16_t>(name_.size()));
    // Two bytes of tag, two of length and two 8-byte sizes make 20.
    le16(h, zip64 ? 20 : 0);
    h += name_;
    if (zip64) {
        le16(h, 0x0001);
        le16(h, 16);
        le64(h, 0);
        le64(h, 0);
    }
    return put(h);
}

// A record may straddle blocks, because Finish writes them back to back. With 65500 bytes in the
// last block, a record of 100 puts 36 there and 64 in a new one.
void ZipWriter::Central::append(const std::string& rec) {
    constexpr size_t kBlock = 64 * 1024;
    std::string_view left = rec;
    while (!left.empty()) {
        if (blocks.empty() || blocks.back().size() == kBlock) {
            blocks.emplace_back();
            blocks.back().reserve(kBlock);
        }
        const size_t n = std::min(left.size(), kBlock - blocks.back().size());
        blocks.back().append(left.substr(0, n));
        left.remove_prefix(n);
    }
    size += rec.size();
}

void ZipWriter::centralRecord(uint64_t crc, uint64_t size) {
    // The comparison includes 0xFFFFFFFF itself, since that value in the 32-bit field means "look
    // in the extra field".
    const bool bigSize = size >= kMax32;
    const bool bigOffset = headerOffset_ >= kMax32;
    // Only the values that overflow go into the extra field, sizes before offset. A small file
    // beyond 4 GiB has extra = 8 and a field of 12 bytes with its tag and length.
    const uint16_t extra = static_cast<uint16_t>((bigSize ? 16 : 0) + (bigOffset ? 8 : 0));
    std::string c;
    c.reserve(46 + name_.size() + 28);
    le32(c, kCentralSig);
    le16(c, kMadeBy);
    le16(c, zip64_ || extra ? kNeeds64 : kNeeds);
    le16(c, static_cast<uint16_t>(kFlagDescriptor | (utf8_ ? kFlagUTF8 : 0)));
    le16(c, 0);
    le32(c, dosTime_);
    le32(c, static_cast<uint32_t>(crc));
    le32(c, bigSize ? kMax32 : static_cast<uint32_t>(size));
    le32(c, bigSize ? kMax32 : static_cast<uint32_t>(size));
    le16(c, static_cast<uint16_t>(name_.size()));
    le16(c, extra ? static_cast<uint16_t>(extra + 4) : 0);
    le16(c, 0);  // comment
    le16(c, 0);  // disk
    le16(c, 0);  // internal attributes
    // The high half is the Unix mode, as kMadeBy announces; 0x10 is the MS-DOS directory
    // attribute.
    le32(c, (mode_ << 16) | (dir_ ? 0x10 : 0));
    le32(c, bigOffset ? kMax32 : static_cast<uint32_t>(headerOffset_));
    c += name_;
    if (extra) {
        le16(c, 0x0001);
        le16(c, extra);
        if (bigSize) {
            le64(c, size);
            le64(c, size);
        }
        if (bigOffset) le64(c, headerOffset_);
    }
    central_.append(c);
    ++entries_;
}

// A folder has no data, but its header sets the descriptor flag, so a descriptor with zero CRC and
// sizes must follow. The central record comes last, so an entry whose bytes were refused is not
// listed.
bool ZipWriter::AddFolder(std::string_view name, int64_t mtimeUnix, uint32_t mode) {
    if (!header(name, mtimeUnix, mode, true, false)) return false;
    std::string d;
    le32(d, kDescriptorSig);
    le32(d, 0);
    le32(d, 0);
    le32(d, 0);
    if (!put(d)) return false;
    centralRecord(0, 0);
    return true;
}

// The choice of ZIP64 has to be made from the upper bound, because the header may have left the
// buffer before the true size is known.
bool ZipWriter::BeginFile(std::string_view name, int64_t mtimeUnix, uint32_t mode, uint64_t maxSize) {
    return header(name, mtimeUnix, mode, false, maxSize >= kMax32);
}

// After a refusal by the sink, room is 0. The pointer goes stale with the next call that adds
// bytes, so Commit must come directly after the read.
char* ZipWriter::Space(size_t& room) {
    if (cap_ - used_ < kMinRoom) (void)flush();
    room = ok_ ? cap_ - used_ : 0;
    return buf_.get() + used_;
}

bool ZipWriter::Commit(size_t n) {
    if (!ok_) return false;
    n = std::min(n, cap_ - used_);
    // The bytes already lie in the buffer, so the CRC is taken in place, before used_ moves past
    // them.
    crc_ = crc32(crc_, buf_.get() + used_, n);
    used_ += n;
    size_ += n;
    return true;
}

bool ZipWriter::EndFile() {
    std::string d;
    le32(d, kDescriptorSig);
    le32(d, crc_);
    // The width must match what header announced, even if the file ended up small: 8-byte sizes
    // with ZIP64, else 4-byte ones. Both sizes are equal because data is stored.
    if (zip64_) {
        le64(d, size_);
        le64(d, size_);
    } else {
        le32(d, static_cast<uint32_t>(size_));
        le32(d, static_cast<uint32_t>(size_));
    }
    if (!put(d)) return false;
    centralRecord(crc_, size_);
    return true;
}

bool ZipWriter::Finish() {
    const uint64_t cdOffset = Offset();
    const uint64_t cdSize = central_.size;
    for (auto& block : central_.blocks) {
        if (!put(block)) return false;
        // Frees each block once it is copied out; clear() could keep its memory.
        std::string().swap(block);
    }
    // The limits themselves count as overflow: exactly 65535 entries would read as the ZIP64
    // marker.
    const bool big = entries_ >= 0xFFFF || cdSize >= kMax32 || cdOffset >= kMax32;
    std::string e;
    if (big) {
        const uint64_t endOffset = Offset();
        le32(e, kZip64EndSig);
        // The record's length without its signature and this field: 2 + 2 + 4 + 4 + four times 8.
        le64(e, 44);
        le16(e, kMadeBy);
        le16(e, kNeeds64);
        le32(e, 0);
        le32(e, 0);
        le64(e, entries_);
        le64(e, entries_);
        le64(e, cdSize);
        le64(e, cdOffset);
        // The locator must sit directly before the end record, where readers working back from the
        // tail look for it; it gives them the ZIP64 record's offset.
        le32(e, kZip64LocatorSig);
        le32(e, 0);
        le64(e, endOffset);
        le32(e, 1);
    }
    le32(e, kEndSig);
    le16(e, 0);
    le16(e, 0);
    le16(e, big ? 0xFFFF : static_cast<uint16_t>(entries_));
    le16(e, big ? 0xFFFF : static_cast<uint16_t>(entries_));
    le32(e, big ? kMax32 : static_cast<uint32_t>(cdSize));
    le32(e, big ? kMax32 : static_cast<uint32_t>(cdOffset));
    le16(e, 0);
    // A small archive may still be wholly in the buffer here, so this flush decides whether it
    // reached the sink.
    return put(e) && flush();
}

}  // namespace pelrin::files
