#pragma once
// Fixture trees for the probe tests: a temporary root folder holding the
// kernel files a test needs, and a folder of fake tools that can be made
// the whole of PATH, so no tool of the test machine is ever run.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace pelrin::hw::testing {

class Tree {
public:
    Tree() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "pelrin-hw-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        root_ = tmpl;
        std::filesystem::create_directories(bin());
    }
    ~Tree() {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    Tree(const Tree&) = delete;
    Tree& operator=(const Tree&) = delete;

    const std::string& root() const { return root_; }
    std::string path(std::string_view rel) const {
        while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
        return root_ + "/" + std::string(rel);
    }
    // The fake tools' folder (not inside any kernel path).
    std::string bin() const { return root_ + "/fake-bin"; }

    void write(std::string_view rel, std::string_view content) const {
        const std::filesystem::path p = path(rel);
        std::filesystem::create_directories(p.parent_path());
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        ASSERT_TRUE(out.good()) << p;
    }
    void mkdir(std::string_view rel) const { std::filesystem::create_directories(path(rel)); }
    // A symbolic link at rel whose text is target, as sysfs lays out its
    // class folders and device links (targets are relative, like the kernel's).
    void link(std::string_view rel, const std::string& target) const {
        const std::filesystem::path p = path(rel);
        std::filesystem::create_directories(p.parent_path());
        std::filesystem::create_symlink(target, p);
    }

    // An executable /bin/sh script named name in bin(); body follows the
    // shebang line. Scripts must name other programs by absolute path.
    void tool(std::string_view name, std::string_view body) const {
        const std::string p = bin() + "/" + std::string(name);
        {
            std::ofstream out(p, std::ios::trunc);
            out << "#!/bin/sh\n" << body << "\n";
        }
        ::chmod(p.c_str(), 0755);
    }

private:
    std::string root_;
};

// Sets PATH for the guard's lifetime and restores it afterwards.
class PathGuard {
public:
    explicit PathGuard(const std::string& path) {
        if (const char* old = std::getenv("PATH")) old_ = old;
        ::setenv("PATH", path.c_str(), 1);
    }
    ~PathGuard() {
        if (old_) ::setenv("PATH", old_->c_str(), 1);
        else ::unsetenv("PATH");
    }
    PathGuard(const PathGuard&) = delete;
    PathGuard& operator=(const PathGuard&) = delete;

private:
    std::optional<std::string> old_;
};

}  // namespace pelrin::hw::testing
