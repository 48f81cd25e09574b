#include "base/error.h"

#include <cctype>
#include <cstring>

namespace pelrin::base {

std::string errnoText(int errnum) {
    char buf[256];
    // GNU strerror_r returns a pointer that may or may not be buf.
    std::string text = strerror_r(errnum, buf, sizeof buf);
    if (!text.empty() && std::isupper(static_cast<unsigned char>(text[0])) &&
        !(text.size() > 1 && std::isupper(static_cast<unsigned char>(text[1]))))
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

Error Error::sys(std::string_view context, int errnum) {
    std::string msg(context);
    if (!msg.empty()) msg += ": ";
    msg += errnoText(errnum);
    return Error(std::move(msg), errnum);
}

Error Error::wrap(std::string_view prefix) const {
    std::string msg(prefix);
    msg += ": ";
    msg += message_;
    return Error(std::move(msg), errno_);
}

}  // namespace pelrin::base
