#pragma once
// A streaming zip writer: entries go out as they are added, stored (no
// compression), each followed by a data descriptor, so nothing is known in
// advance and nothing is written twice. Entries and archives of 4 GiB and
// more use the ZIP64 records; names that are valid UTF-8 are marked so.
//
// Memory: one output buffer (flushed to the sink whenever it fills) and
// the central directory, which grows by about 50 bytes plus the name per
// entry; callers bound the number of entries.
//
// Not thread-safe: one writer belongs to one download.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace pelrin::files {

// CRC-32 (the zip and gzip polynomial) of data, continuing from crc.
uint32_t crc32(uint32_t crc, const void* data, size_t len);

class ZipWriter {
public:
    // Receives the archive in pieces of up to the buffer size; false stops
    // the writer (every later call returns false).
    using Sink = std::function<bool(std::string_view)>;

    explicit ZipWriter(Sink sink, size_t bufferSize = 256 * 1024);

    // A folder entry: name without the trailing "/" (it is added).
    bool AddFolder(std::string_view name, int64_t mtimeUnix, uint32_t mode);

    // A file entry: BeginFile, then any number of Space/Commit rounds
    // holding at most maxSize bytes in all, then EndFile. maxSize decides
    // whether the entry needs ZIP64 records.
    bool BeginFile(std::string_view name, int64_t mtimeUnix, uint32_t mode, uint64_t maxSize);
    // Free room at the end of the output buffer, where the caller reads
    // the file's next bytes (at least 64 KiB after a flush).
    char* Space(size_t& room);
    // The caller placed n bytes at Space().
    bool Commit(size_t n);
    bool EndFile();

    // The central directory and its end records, then the last flush.
    bool Finish();

    // Bytes of archive produced so far.
    uint64_t Offset() const { return offset_ + used_; }
    bool ok() const { return ok_; }

private:
    bool header(std::string_view name, int64_t mtimeUnix, uint32_t mode, bool dir, bool zip64);
    void centralRecord(uint64_t crc, uint64_t size);
    bool put(std::string_view bytes);
    bool flush();

    Sink sink_;
    std::unique_ptr<char[]> buf_;
    size_t cap_;
    size_t used_ = 0;
    uint64_t offset_ = 0;  // archive bytes already handed to the sink
    bool ok_ = true;

    // The entry being written.
    std::string name_;
    uint64_t headerOffset_ = 0;
    uint32_t dosTime_ = 0;
    uint32_t mode_ = 0;
    bool dir_ = false;
    bool zip64_ = false;
    bool utf8_ = false;
    uint32_t crc_ = 0;
    uint64_t size_ = 0;

    // The central directory in fixed blocks: it grows without copying and
    // costs what it holds, never twice that while a buffer is enlarged.
    struct Central {
        std::vector<std::string> blocks;
        uint64_t size = 0;
        void append(const std::string& rec);
    };
    Central central_;
    uint64_t entries_ = 0;
};

}  // namespace pelrin::files
