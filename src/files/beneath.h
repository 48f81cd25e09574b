#pragma once
// Opening paths beneath a share's folder descriptor, race-free.
//
// openBeneath never leaves the share: with openat2 the kernel enforces it
// (RESOLVE_BENEATH); where that is missing (before Linux 5.6, or refused by
// a seccomp filter) or where it is stricter than we are (an absolute link
// that names a place inside the share), a walk opens one component at a
// time with O_NOFOLLOW relative to the folder before it and expands links
// itself, keeping a stack of folder descriptors so ".." never climbs above
// the share.

#include <cerrno>
#include <string>

namespace pelrin::files::detail {

// Returned (negated) when a path leaves its share.
inline constexpr int kOutside = EXDEV;  // as openat2 reports it

// Opens rel (relative, "/"-separated; "" is the share folder) beneath
// shareFd with flags (O_CLOEXEC is added). Links are followed while they
// stay inside the share; the last element is not followed when followLast
// is false. shareRoot is the share folder's path, used only to recognise
// absolute link targets that name a place inside the share. Returns the
// descriptor, or -errno with -kOutside for a path that leaves the share.
int openBeneath(int shareFd, const std::string& shareRoot, const std::string& rel, int flags,
                bool followLast = true);

// The component walk alone (what openBeneath falls back to).
int walkBeneath(int shareFd, const std::string& shareRoot, const std::string& rel, int flags,
                bool followLast);

}  // namespace pelrin::files::detail
