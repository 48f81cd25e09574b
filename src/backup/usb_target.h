#pragma once
// A USB backup target held by descriptor beneath the USB root.
//
// The target is checked lexically when a job is made, but the drive is
// the household's: a folder on it may be swapped for a link at any time.
// So the target is opened one component at a time from the USB root's own
// folder, never following a link, and the version folder is made and old
// versions removed relative to that descriptor, never through a path:
// no link can make the agent, running as root, make or remove anything
// outside the target.

#include <string>

#include "base/error.h"

namespace pelrin::backup {

// An owned descriptor of an open target folder.
class TargetDir {
public:
    TargetDir() = default;
    explicit TargetDir(int fd) : fd_(fd) {}
    ~TargetDir();
    TargetDir(TargetDir&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    TargetDir& operator=(TargetDir&& o) noexcept;
    int get() const { return fd_; }

private:
    int fd_ = -1;
};

// Opens target (a path below root, both absolute) as a folder, refusing a
// link anywhere below root: errno ENOENT, ENOTDIR or ELOOP then, and EXDEV
// for a target that is not below root.
base::Result<TargetDir> openTarget(const std::string& root, const std::string& target);

// Makes the folder name in the target (0755); an existing folder is fine.
base::Status makeVersionAt(const TargetDir& dir, const std::string& target, const std::string& name);

// Removes the oldest version folders of the target until at most keep
// remain, each removed wholly by descriptor (links inside are removed, never
// followed). The first listing or removal error is returned.
base::Status pruneAt(const TargetDir& dir, const std::string& target, int keep);

}  // namespace pelrin::backup
