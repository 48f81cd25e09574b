#pragma once
// A temporary folder removed with everything in it when the test ends.

#include <string>

namespace pelrin::test {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    // Writes a file below the folder, creating its parents.
    std::string write(const std::string& rel, const std::string& contents) const;

private:
    std::string path_;
};

}  // namespace pelrin::test
