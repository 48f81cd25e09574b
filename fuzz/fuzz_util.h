#pragma once
// Helpers shared by the fuzz targets: a scratch folder that lives as long as
// the fuzzing process, a body reader that hands out bytes in chunk sizes the
// input chooses, and a check that aborts (so libFuzzer keeps the input).

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.h"

namespace pelrin::fuzz {

// Aborts with a message: libFuzzer reports the crash and saves the input.
[[noreturn]] inline void die(const char* what, std::string_view detail = {}) {
    std::fprintf(stderr, "fuzz check failed: %s %.*s\n", what, static_cast<int>(detail.size()), detail.data());
    std::abort();
}

#define FUZZ_CHECK(cond, detail) \
    do {                         \
        if (!(cond)) ::pelrin::fuzz::die(#cond, (detail)); \
    } while (0)

// A folder below $TMPDIR removed when the process ends normally.
class Scratch {
public:
    Scratch() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "pelrin-fuzz-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) die("mkdtemp");
        path_ = tmpl;
    }
    ~Scratch() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }
    std::string write(const std::string& rel, std::string_view contents) const {
        std::filesystem::path p = std::filesystem::path(path_) / rel;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary | std::ios::trunc).write(contents.data(), static_cast<std::streamsize>(contents.size()));
        return p.string();
    }

private:
    std::string path_;
};

// Hands out data in chunks whose sizes come from a list (cycled), so the
// parsers see every way a body can be split across reads.
class ChunkedBody final : public http::BodyReader {
public:
    ChunkedBody(std::string_view data, std::vector<size_t> sizes) : data_(data), sizes_(std::move(sizes)) {
        if (sizes_.empty()) sizes_.push_back(1 << 20);
    }
    base::Result<size_t> read(char* buf, size_t n) override {
        size_t want = std::max<size_t>(sizes_[next_++ % sizes_.size()], 1);
        size_t k = std::min({n, want, data_.size() - pos_});
        if (k == 0) return size_t{0};
        std::memcpy(buf, data_.data() + pos_, k);
        pos_ += k;
        return k;
    }

private:
    std::string_view data_;
    std::vector<size_t> sizes_;
    size_t pos_ = 0;
    size_t next_ = 0;
};

inline std::string_view asText(const uint8_t* data, size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

}  // namespace pelrin::fuzz
