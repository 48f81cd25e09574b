#pragma once
// A data volume with the share "Photos" and, beside the volume, a folder
// "outside" that no operation may ever touch. Parametrized over both ways
// of resolving paths, so every test runs against the kernel's openat2 and
// against the component walk.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "files/fs.h"
#include "support/temp_dir.h"

namespace pelrin::files {

class ShareTest : public ::testing::TestWithParam<Resolution> {
protected:
    void SetUp() override {
        setResolution(GetParam());
        fs.Root = tmp.path() + "/data";
        outside = tmp.path() + "/outside";
        std::filesystem::create_directories(fs.Root + "/Photos");
        tmp.write("outside/secret.txt", "SECRET");
    }
    void TearDown() override { setResolution(Resolution::Auto); }

    std::string at(const std::string& rel) const { return fs.Root + "/Photos/" + rel; }
    void put(const std::string& rel, const std::string& contents) const { tmp.write("data/Photos/" + rel, contents); }
    void link(const std::string& target, const std::string& rel) const {
        ASSERT_EQ(symlink(target.c_str(), at(rel).c_str()), 0) << rel;
    }
    static std::string read(const std::string& path) {
        std::ifstream f(path, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    // Every name below a folder with its contents ("" for folders), links not followed.
    static std::map<std::string, std::string> tree(const std::string& dir) {
        std::map<std::string, std::string> out;
        for (auto& e : std::filesystem::recursive_directory_iterator(dir)) {
            auto rel = std::filesystem::relative(e.path(), dir).string();
            out[rel] = e.is_regular_file() && !e.is_symlink() ? read(e.path().string()) : "";
        }
        return out;
    }

    test::TempDir tmp;
    FS fs;
    std::string outside;
};

// A reader over a string, handing out at most chunk bytes per call.
inline Reader stringReader(std::string data, size_t chunk = 1000) {
    auto pos = std::make_shared<size_t>(0);
    return [data = std::move(data), chunk, pos](char* buf, size_t len) -> base::Result<size_t> {
        size_t n = std::min({len, chunk, data.size() - *pos});
        std::copy_n(data.data() + *pos, n, buf);
        *pos += n;
        return n;
    };
}

inline std::string resolverName(const ::testing::TestParamInfo<Resolution>& info) {
    return info.param == Resolution::Auto ? "Auto" : "Walk";
}

}  // namespace pelrin::files
