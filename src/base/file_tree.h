#pragma once
// A read-only tree of files held in memory (the console's files compiled
// into the program). Names are relative, with "/" between folders
// ("index.html", "assets/index-1a2b.js"); a folder exists when some file
// lies beneath it.

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace pelrin::base {

class FileTree {
public:
    FileTree() = default;
    // The contents must outlive the tree (static data of the program, or test strings).
    void add(std::string name, std::string_view contents) { files_[std::move(name)] = contents; }

    bool empty() const { return files_.empty(); }
    // The file's bytes; nullopt for a folder or a missing name.
    std::optional<std::string_view> file(std::string_view name) const;
    bool isDir(std::string_view name) const;
    bool exists(std::string_view name) const { return file(name).has_value() || isDir(name); }
    const std::map<std::string, std::string_view, std::less<>>& files() const { return files_; }

private:
    std::map<std::string, std::string_view, std::less<>> files_;
};

}  // namespace pelrin::base
