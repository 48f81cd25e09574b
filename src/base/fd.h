#pragma once
// Whole writes to a file descriptor.

#include <string_view>

namespace pelrin::base {

// Writes every byte of data to fd (a file or a blocking pipe), going on
// after short writes and EINTR. Returns 0, or the errno of the failed write.
int writeAll(int fd, std::string_view data);

}  // namespace pelrin::base
