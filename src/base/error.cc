/*
 * Builds errors from errno values and relabels existing ones. sys joins a context with errnoText
 * and lets the constructor derive the kind through kindOfErrno, whereas wrap and as pass a kind on
 * explicitly, so one chosen earlier is not derived again from the errno.
 */
#include "base/error.h"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace pelrin::base {

std::string errnoText(int errnum) {
    char buf[256];
    // GNU strerror_r returns a pointer that may or may not be buf.
    std::string text = strerror_r(errnum, buf, sizeof buf);
    // Two leading capitals are taken for an abbreviation and stay; "No such file" becomes "no such
    // file".
    if (!text.empty() && std::isupper(static_cast<unsigned char>(text[0])) &&
        !(text.size() > 1 && std::isupper(static_cast<unsigned char>(text[1]))))
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

ErrorKind kindOfErrno(int errnum) {
    switch (errnum) {
    case ENOENT: return ErrorKind::NotFound;
    case EEXIST:
    case ENOTEMPTY: return ErrorKind::Exists;
    case EACCES:
    case EPERM: return ErrorKind::Forbidden;
    case EROFS: return ErrorKind::ReadOnly;
    case EBUSY:
    case ETXTBSY: return ErrorKind::Busy;
    case ENOSPC:
    case EDQUOT:
    case EFBIG: return ErrorKind::Limit;
    default: return ErrorKind::Other;
    }
}

Error Error::sys(std::string_view context, int errnum) {
    std::string msg(context);
    // An empty context gives the bare system text without a leading colon.
    if (!msg.empty()) msg += ": ";
    msg += errnoText(errnum);
    return Error(std::move(msg), errnum);
}

Error Error::wrap(std::string_view prefix) const {
    std::string msg(prefix);
    msg += ": ";
    msg += message_;
    return Error(kind_, std::move(msg), errno_);
}

Error Error::as(ErrorKind kind) const { return Error(kind, message_, errno_); }

}  // namespace pelrin::base
