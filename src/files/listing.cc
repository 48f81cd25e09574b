/*
 * Reads one folder through a descriptor and packs its visible entries into small rows that point
 * into a shared name buffer. Read fills both in directory order, then sorts only the rows, so
 * their offsets stay good; entry rebuilds a full Entry from a row on demand.
 */
#include "files/listing.h"

#include <algorithm>

#include "base/json.h"
#include "base/time.h"
#include "files/share_dir.h"

namespace pelrin::files {

using namespace detail;

base::Result<Listing> Listing::Read(const FS& fs, std::string_view share, std::string_view rel) {
    auto t = target(fs, share, rel, "open");
    if (!t) return base::fail(t.error());
    ShareDir s;
    if (int e = openShare(*t, s)) return base::fail(sysError("open", t->full(), e));
    int fd = s.open(t->rel, O_RDONLY | O_DIRECTORY);
    if (fd < 0) return base::fail(sysError("open", t->full(), -fd));
    UniqueFd dir(fd);

    Listing l;
    l.prefix_ = std::string(share) + (t->rel.empty() ? "" : "/" + t->rel) + "/";
    std::string n;
    int e = forEachEntry(dir.get(), [&](std::string_view name, unsigned char) {
        if (name.front() == '.' || name.size() > UINT16_MAX) return;
        n.assign(name);
        struct stat st{};
        // An entry that vanished since its name was read is left out rather than failing the whole
        // listing.
        if (fstatat(dir.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
        Row r;
        r.dir = S_ISDIR(st.st_mode);
        r.sec = st.st_mtim.tv_sec;
        r.nsec = static_cast<int32_t>(st.st_mtim.tv_nsec);
        r.size = r.dir ? countEntries(dir.get(), n) : static_cast<int64_t>(st.st_size);
        r.name = static_cast<uint32_t>(l.names_.size());
        r.nameLen = static_cast<uint16_t>(name.size());
        const std::string low = lowerName(name);
        r.lowerLen = static_cast<uint16_t>(std::min<size_t>(low.size(), UINT16_MAX));
        // For "Ab" at offset 10 with lower form "ab", the buffer gains "Abab": the name starts at
        // 10, the lower form at 12, the next row's name at 14.
        l.names_.append(name);
        l.names_.append(low, 0, r.lowerLen);
        l.rows_.push_back(r);
    });
    if (e != 0) return base::fail(sysError("readdirent", t->full(), e));
    std::sort(l.rows_.begin(), l.rows_.end(), [&l](const Row& a, const Row& b) {
        if (a.dir != b.dir) return a.dir;
        const int c = l.lower(a).compare(l.lower(b));
        if (c != 0) return c < 0;
        // Names equal in lower case, such as "A" and "a", are ordered by their exact bytes, so the
        // result doesn't depend on directory order.
        return l.name(a) < l.name(b);
    });
    l.rows_.shrink_to_fit();
    return l;
}

Entry Listing::entry(size_t i) const {
    const Row& r = rows_[i];
    Entry e;
    e.Name = name(r);
    e.Path = prefix_;
    e.Path += e.Name;
    e.Dir = r.dir;
    e.Size = r.dir ? 0 : r.size;
    e.Items = r.dir ? r.size : 0;
    e.Modified = base::Time::fromUnix(r.sec, r.nsec);
    e.Kind = r.dir ? "folder" : kindOf(e.Name);
    return e;
}

}  // namespace pelrin::files
