/*
 * Reads a release directory's manifest.json, compares the files it lists with their SHA-256
 * digests and turns the results into JSON. LoadManifest returns the parsed manifest together with
 * the exact text it came from. VerifyHashes takes that manifest, checks each name before it builds
 * a path from it, and hashes the file through hashFile. A file that cannot be checked does not
 * stop the run: its entry carries the reason in place of the digest.
 */
#include "release/manifest.h"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <memory>
#include <stdexcept>

#include "base/json_read.h"
#include "base/state_file.h"
#include "base/text.h"

namespace pelrin::release {
namespace {

// Files are hashed in pieces of this size, so memory use does not grow with the file.
constexpr size_t kHashBuffer = 64 * 1024;

std::string hex(const unsigned char* p, size_t n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        // The high half of the byte comes first: 0x3f gives "3f".
        out += digits[p[i] >> 4];
        out += digits[p[i] & 0x0f];
    }
    return out;
}

// Lets the unique_ptr below free the context on every return path of hashFile, the failing ones
// included.
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

struct FdCloser {
    int fd;
    ~FdCloser() {
        // The descriptor is negative when open failed, and then there is nothing to close.
        if (fd >= 0) ::close(fd);
    }
};

// A listed name may only ever address a file directly inside the release
// directory: no folder part, no parent or hidden entries, no NUL (which
// would cut the path short).
bool plainName(std::string_view name) {
    if (name.empty() || name.front() == '.') return false;
    return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

base::Status parseManifest(const base::Json& doc, Manifest& m) {
    base::JsonReader r(doc, "manifest");
    r.get("product", m.Product);
    r.get("version", m.Version);
    r.get("boards", m.Boards);
    r.get("builtAt", m.BuiltAt);
    r.get("minFreeMB", m.MinFreeMB);
    if (auto st = r.status(); !st) return st;
    if (!doc.is_object()) return {};
    const base::Json* files = base::memberFold(doc, "files");
    // A missing or null list is no error at this point and leaves Files empty; VerifyHashes is
    // where an empty list is refused.
    if (!files || files->is_null()) return {};
    if (!files->is_array())
        return base::fail("json: cannot decode " + std::string(files->type_name()) +
                          " into field \"files\" of type list");
    for (const base::Json& item : *files) {
        File f;
        base::JsonReader fr(item, "File");
        fr.get("name", f.Name);
        fr.get("role", f.Role);
        fr.get("size", f.Size);
        fr.get("sha256", f.SHA256);
        if (auto st = fr.status(); !st) return st;
        m.Files.push_back(std::move(f));
    }
    return {};
}

}  // namespace

base::Result<LoadedManifest> LoadManifest(const std::string& dir) {
    auto raw = base::readFile(base::joinPath(dir, "manifest.json"));
    if (!raw) return base::fail(raw.error());
    LoadedManifest out;
    out.Raw = std::move(*raw);
    base::Json doc;
    try {
        // Parses out.Raw and not *raw, whose text was moved away just above.
        doc = base::Json::parse(out.Raw);
    } catch (const std::exception& e) {
        // The parser reports bad JSON by throwing; it is caught here so that callers see only a
        // failed Result.
        return base::fail(base::Error(std::string("manifest.json: ") + e.what()));
    }
    if (auto st = parseManifest(doc, out.Manifest); !st) return base::fail(st.error().wrap("manifest.json"));
    return out;
}

std::string sha256Hex(std::string_view data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
    return hex(md, len);
}

base::Result<std::string> hashFile(const std::string& path) {
    FdCloser f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) return base::fail(base::Error::sys("open " + path, errno));
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return base::fail("sha256: init failed");
    std::vector<unsigned char> buf(kHashBuffer);
    for (;;) {
        ssize_t n = ::read(f.fd, buf.data(), buf.size());
        if (n < 0) {
            // A signal interrupted the read before any byte arrived, so the same read is simply
            // tried again.
            if (errno == EINTR) continue;
            return base::fail(base::Error::sys("read " + path, errno));
        }
        if (n == 0) break;
        // Only the n bytes just read go in; the rest of the buffer may still hold data from an
        // earlier round.
        if (EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n)) != 1)
            return base::fail("sha256: update failed");
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) return base::fail("sha256: final failed");
    // The buffer has room for the longest digest OpenSSL knows, so len is needed to take just the
    // 32 bytes of SHA-256, which become 64 digits.
    return hex(md, len);
}

base::Result<std::vector<HashResult>> VerifyHashes(const std::string& dir, const Manifest& m) {
    // An empty result would look like a release in which no file failed, so an empty list is an
    // error.
    if (m.Files.empty()) return base::fail("manifest lists no files");
    std::vector<HashResult> out;
    out.reserve(m.Files.size());
    for (const File& f : m.Files) {
        // hex() writes lower case and the comparison below is exact, so a digest listed in
        // capitals must be lowered first.
        HashResult h{.Name = f.Name, .Expected = base::toLowerASCII(f.SHA256)};
        // The name is tested before joinPath sees it, so a refused name is never opened.
        if (!plainName(f.Name)) {
            h.Actual = "refused: file name must be a plain name";
        } else if (auto d = hashFile(base::joinPath(dir, f.Name)); !d) {
            h.Actual = "error: " + d.error().message();
        } else {
            h.Actual = *d;
            // OK is set only here, after a digest was computed. In the other branches Actual holds
            // a message, not a digest.
            h.OK = h.Actual == h.Expected;
        }
        out.push_back(std::move(h));
    }
    return out;
}

void to_json(base::Json& j, const File& f) {
    j = base::Json::object();
    j["name"] = f.Name;
    j["role"] = f.Role;
    j["size"] = f.Size;
    j["sha256"] = f.SHA256;
}

void to_json(base::Json& j, const Manifest& m) {
    j = base::Json::object();
    j["product"] = m.Product;
    j["version"] = m.Version;
    // Starting from an explicit array writes an empty list as [] instead of leaving the key out;
    // the same goes for "files".
    j["boards"] = base::Json::array();
    for (const auto& b : m.Boards) j["boards"].push_back(b);
    j["builtAt"] = m.BuiltAt;
    j["minFreeMB"] = m.MinFreeMB;
    j["files"] = base::Json::array();
    for (const auto& f : m.Files) j["files"].push_back(f);
}

// "actual" may hold an error text, so readers should go by "ok".
void to_json(base::Json& j, const HashResult& h) {
    j = base::Json::object();
    j["name"] = h.Name;
    j["expected"] = h.Expected;
    j["actual"] = h.Actual;
    j["ok"] = h.OK;
}

}  // namespace pelrin::release
