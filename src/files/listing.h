#pragma once
// A folder listing for folders of any size (what List returns), held compactly
// (one buffer of names and a small fixed record per entry) and written as
// JSON one row at a time, so a folder of 100,000 files costs little more
// than its sorted entries while the reply goes out.
//
// Thread safety: a Listing is a plain value; reading it from several
// threads at once is safe.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "files/fs.h"

namespace pelrin::files {

class Listing {
public:
    // The visible entries of share/rel in List's order; errors as List.
    static base::Result<Listing> Read(const FS& fs, std::string_view share, std::string_view rel);

    size_t size() const { return rows_.size(); }
    // Row i as an Entry, and its JSON object appended to out.
    Entry entry(size_t i) const;
    void appendJSON(std::string& out, size_t i) const { files::appendJSON(out, entry(i)); }

private:
    struct Row {
        uint32_t name = 0;     // offset of the name in names_, followed by its lower-case form
        uint16_t nameLen = 0;
        uint16_t lowerLen = 0;
        bool dir = false;
        int32_t nsec = 0;
        int64_t sec = 0;
        int64_t size = 0;      // bytes for files, the item count for folders
    };
    std::string_view name(const Row& r) const { return {names_.data() + r.name, r.nameLen}; }
    std::string_view lower(const Row& r) const { return {names_.data() + r.name + r.nameLen, r.lowerLen}; }

    std::string prefix_;  // "share/rel/" of every path
    std::string names_;
    std::vector<Row> rows_;
};

}  // namespace pelrin::files
