#pragma once
// Error values and Result<T>: failures travel as values, never as exceptions.
// An Error carries the message shown to users and, when the failure came from
// the operating system, its errno, which survives wrapping so that a
// read-only volume is recognised wherever it surfaces.

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace pelrin::base {

class Error {
public:
    Error() = default;
    explicit Error(std::string message, int errnum = 0)
        : message_(std::move(message)), errno_(errnum) {}

    // An operating-system failure: "<context>: <strerror text>" with the errno kept.
    static Error sys(std::string_view context, int errnum);

    const std::string& message() const { return message_; }
    int errnum() const { return errno_; }

    // "<prefix>: <message>", errno kept.
    Error wrap(std::string_view prefix) const;

private:
    std::string message_;
    int errno_ = 0;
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
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace pelrin::base
