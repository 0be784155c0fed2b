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

template <class T>
using Result = std::expected<T, Error>;

// Success or an error; `if (!status)` tests for failure.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message, long code = 0) {
  return std::unexpected(makeError(std::move(message), code));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

inline Status ok() { return {}; }

}  // namespace pvx
