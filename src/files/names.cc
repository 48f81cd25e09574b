// The store's pure functions: console paths, names, kinds and the JSON of a
// listing row.

#include <algorithm>
#include <array>
#include <utility>

#include "base/path.h"
#include "base/text.h"
#include "files/fs.h"
#include "files/path.h"

namespace pelrin::files {

// Cuts at the first slash only: "photos/a/b.jpg" gives "photos" and "a/b.jpg". A path without a
// slash is all share, with an empty rest.
SharePath Split(std::string_view p) {
    std::string clean = base::cleanRel(p);
    auto slash = clean.find('/');
    if (slash == std::string::npos) return {clean, ""};
    return {clean.substr(0, slash), clean.substr(slash + 1)};
}

bool validName(std::string_view name) {
    // The limit counts bytes, not characters, as Linux file systems usually do for a single name.
    if (name.empty() || name == "." || name == ".." || name.size() > 255) return false;
    // The explicit length of 3 keeps the NUL in the set. A view made from the bare literal would
    // end before it, and a name holding a NUL would pass.
    return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// Only the top of a share reserves the name; in a subfolder ".trash" is an ordinary name.
bool reservedName(std::string_view folder, std::string_view name) { return folder.empty() && name == ".trash"; }

std::string kindOf(std::string_view name) {
    static constexpr std::pair<std::string_view, std::string_view> kKinds[] = {
        {".png", "image"}, {".jpg", "image"}, {".jpeg", "image"}, {".gif", "image"},
        {".bmp", "image"}, {".webp", "image"}, {".heic", "image"}, {".avif", "image"},
        {".raw", "image"}, {".cr2", "image"}, {".nef", "image"},
        {".mp4", "video"}, {".mov", "video"}, {".mkv", "video"}, {".m4v", "video"},
        {".avi", "video"}, {".webm", "video"},
        {".mp3", "audio"}, {".m4a", "audio"}, {".aac", "audio"}, {".wav", "audio"},
        {".ogg", "audio"}, {".flac", "audio"},
        {".doc", "doc"}, {".docx", "doc"}, {".txt", "doc"}, {".md", "doc"},
        {".rtf", "doc"}, {".odt", "doc"}, {".pages", "doc"},
        {".xls", "sheet"}, {".xlsx", "sheet"}, {".csv", "sheet"}, {".ods", "sheet"},
        {".numbers", "sheet"},
        {".ppt", "slides"}, {".pptx", "slides"}, {".key", "slides"}, {".odp", "slides"},
        {".pdf", "pdf"},
        {".zip", "archive"}, {".tar", "archive"}, {".gz", "archive"}, {".7z", "archive"},
        {".rar", "archive"}, {".bz2", "archive"}, {".xz", "archive"}, {".iso", "archive"},
        {".img", "archive"},
        {".c", "code"}, {".go", "code"}, {".py", "code"}, {".js", "code"}, {".ts", "code"},
        {".rs", "code"}, {".sh", "code"}, {".css", "code"}, {".html", "code"},
        {".json", "code"}, {".yml", "code"}, {".yaml", "code"},
    };
    // Adding or dropping a table entry means changing this number too, or the build stops.
    static_assert(std::size(kKinds) == 61);
    std::string_view base = name.substr(name.rfind('/') + 1);  // npos + 1 == 0
    // Only the last dot of the last element counts: "x.tar.gz" is looked up as ".gz",
    // "a/Photo.JPG" as ".jpg", and "v1.zip/readme" has no extension at all.
    auto dot = base.rfind('.');
    if (dot == std::string_view::npos) return "file";
    const std::string ext = base::toLowerASCII(base.substr(dot));
    for (const auto& [e, kind] : kKinds)
        if (e == ext) return std::string(kind);
    return "file";
}

void to_json(base::Json& j, const Entry& e) {
    j = base::Json::object();
    j["name"] = e.Name;
    j["path"] = e.Path;
    j["dir"] = e.Dir;
    j["size"] = e.Size;
    j["modified"] = base::formatRFC3339Local(e.Modified);
    j["kind"] = e.Kind;
    j["items"] = e.Items;
}

// Gives the same fields as to_json but appends straight to the text, without building a Json
// object for the row. A field changed in one must be changed in the other.
void appendJSON(std::string& out, const Entry& e) {
    out += "{\"name\":";
    base::appendJSONString(out, e.Name);
    out += ",\"path\":";
    base::appendJSONString(out, e.Path);
    out += e.Dir ? ",\"dir\":true,\"size\":" : ",\"dir\":false,\"size\":";
    out += std::to_string(e.Size);
    out += ",\"modified\":";
    base::appendJSONString(out, base::formatRFC3339Local(e.Modified));
    out += ",\"kind\":";
    base::appendJSONString(out, e.Kind);
    out += ",\"items\":";
    out += std::to_string(e.Items);
    out += '}';
}

}  // namespace pelrin::files
