/*
 * Makes a uniquely named folder under the system's temporary directory and deletes the whole tree
 * on destruction. Setting up throws on failure, while the destructor collects errors in an
 * error_code and drops them, so a failed cleanup does not end the test run.
 */
#include "support/temp_dir.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace pelrin::test {

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "pelrin-test-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so tmpl holds the real path afterwards.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Tests may leave read-only folders behind; make them removable first.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // is_directory follows links, so without the second test a link to an outside folder would
        // have that folder's permissions changed.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
    }
    std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write(const std::string& rel, const std::string& contents) const {
    std::filesystem::path p = std::filesystem::path(path_) / rel;
    std::filesystem::create_directories(p.parent_path());
    // The unnamed stream is closed at the end of this statement, so the contents are written out
    // before the path is returned.
    std::ofstream(p, std::ios::binary) << contents;
    return p.string();
}

}  // namespace pelrin::test
