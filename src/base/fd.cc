/*
 * Repeats write on what is left of the view until it is empty; empty data returns 0 without a
 * call.
 */
#include "base/fd.h"

#include <unistd.h>

#include <cerrno>

namespace pelrin::base {

int writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t w = ::write(fd, data.data(), data.size());
        if (w < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data.remove_prefix(static_cast<size_t>(w));
    }
    return 0;
}

}  // namespace pelrin::base
