#pragma once
// Error values and Result<T>: failures travel as values, never as exceptions.
// An Error carries the message shown to users and, when the failure came from
// the operating system, its errno, which survives wrapping so that a
// read-only volume is recognised wherever it surfaces, and a kind, which
// says what went wrong for callers that act on it (a reply's status) so
// that nobody compares message texts.

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace pelrin::base {

// Set where the error is made and kept by wrap. Without one, an error
// takes the kind of its errno (kindOfErrno), and Other when there is none.
enum class ErrorKind {
    Other,        // nothing a caller tells apart
    NotFound,     // the named thing does not exist
    Exists,       // the name is taken
    Outside,      // a path leaves the folder it must stay in
    Forbidden,    // the caller lacks the right
    ReadOnly,     // the volume or record cannot be changed right now
    Invalid,      // the request can never succeed as given
    Conflict,     // refused in the current state
    Busy,         // refused until something running ends
    Limit,        // a budget, quota or space limit would be exceeded
    Unavailable,  // the service or tool is not there
};

// The kind an operating-system failure has: ENOENT NotFound, EEXIST and
// ENOTEMPTY Exists, EACCES and EPERM Forbidden, EROFS ReadOnly, EBUSY and
// ETXTBSY Busy, ENOSPC, EDQUOT and EFBIG Limit; any other Other.
ErrorKind kindOfErrno(int errnum);

class Error {
public:
    Error() = default;
    explicit Error(std::string message, int errnum = 0)
        : message_(std::move(message)), errno_(errnum), kind_(kindOfErrno(errnum)) {}
    Error(ErrorKind kind, std::string message, int errnum = 0)
        : message_(std::move(message)), errno_(errnum), kind_(kind) {}

    // An operating-system failure: "<context>: <strerror text>" with the
    // errno kept, of the errno's kind.
    static Error sys(std::string_view context, int errnum);

    const std::string& message() const { return message_; }
    int errnum() const { return errno_; }
    ErrorKind kind() const { return kind_; }

    // "<prefix>: <message>", errno and kind kept.
    Error wrap(std::string_view prefix) const;
    // The same error of another kind (a lower layer's failure that means
    // something more definite to this one).
    Error as(ErrorKind kind) const;

private:
    std::string message_;
    int errno_ = 0;
    ErrorKind kind_ = ErrorKind::Other;
};

// The lower-case system text for an errno ("no such file or directory").
std::string errnoText(int errnum);

template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
public:
    using std::expected<T, Error>::expected;
    Result(Error e) : std::expected<T, Error>(std::unexpect, std::move(e)) {}
};

using Status = Result<void>;

inline std::unexpected<Error> fail(std::string message, int errnum = 0) {
    return std::unexpected<Error>(Error(std::move(message), errnum));
}
inline std::unexpected<Error> fail(ErrorKind kind, std::string message, int errnum = 0) {
    return std::unexpected<Error>(Error(kind, std::move(message), errnum));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace pelrin::base
