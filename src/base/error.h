#pragma once
// One way to report failures across modules: an Error value beside the result.

#include <expected>
#include <string>
#include <utility>

namespace pvx {

struct Error {
  enum class Kind {
    Failed,       // the operation was attempted and failed
    NotFound,     // the thing asked for does not exist
    Unsupported,  // the system does not offer the operation (e.g. an information level)
  };
  Kind kind = Kind::Failed;
  std::string message;  // the system's or the library's own text
  long code = 0;        // system error code where there is one, else 0

  bool isNotFound() const { return kind == Kind::NotFound; }
  bool isUnsupported() const { return kind == Kind::Unsupported; }
};

inline Error makeError(std::string message, long code = 0) {
  return Error{Error::Kind::Failed, std::move(message), code};
}
inline Error notFoundError(std::string message, long code = 0) {
  return Error{Error::Kind::NotFound, std::move(message), code};
}

// A value or the error that kept it from being made. Dropping one unread is
// a compile error: a caller either handles the failure or says in code why
// it may be ignored (`(void)` with a comment).
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(std::expected<T, Error> other) : std::expected<T, Error>(std::move(other)) {}
};

// Success or an error; `if (!status)` tests for failure.
using Status = Result<void>;

inline std::unexpected<Error> fail(std::string message, long code = 0) {
  return std::unexpected(makeError(std::move(message), code));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

inline Status ok() { return {}; }

}  // namespace pvx
