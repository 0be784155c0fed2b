#pragma once
// The only header that includes <windows.h>. Conversions between the program's
// UTF-8 and the system's UTF-16, and Win32 error codes turned into Error.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/error.h"

namespace pvx::win32 {

std::wstring widen(std::string_view text);
std::string narrow(std::wstring_view text);

// The system's message for a Win32 error code, without its line end.
std::string errorMessage(DWORD code);

// An Error for a code captured right after the failing call. ERROR_FILE_NOT_FOUND,
// ERROR_PATH_NOT_FOUND and ERROR_SERVICE_DOES_NOT_EXIST count as NotFound;
// ERROR_INVALID_LEVEL and ERROR_NOT_SUPPORTED as Unsupported.
Error win32Error(DWORD code);

// The path as every Win32 file call and tool command line takes it: a long one
// (kLongPathThreshold units or more) in the extended-length form, a shorter one
// as it is. Fails for a long path that is not absolute.
Result<std::wstring> systemPath(const std::filesystem::path& path);

// The FILETIME (100-nanosecond steps since 1601-01-01, UTC) of a time in
// seconds since 1970.
inline FILETIME fileTimeOf(int64_t unixSeconds) {
  constexpr int64_t kEpochDifference = 11644473600LL;
  const uint64_t ticks = static_cast<uint64_t>(unixSeconds + kEpochDifference) * 10000000ULL;
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(ticks);
  ft.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return ft;
}

// Quotes one argument for a command line by the rules of CommandLineToArgvW.
std::wstring quoteArgument(const std::wstring& arg);

// Owns one system handle and closes it with Close when it goes; move-only.
// A null handle, and for HANDLE also INVALID_HANDLE_VALUE, is no handle.
template <class H, void (*Close)(H)>
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(H h) : h_(h) {}
  UniqueHandle(UniqueHandle&& other) noexcept : h_(other.release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }

  H get() const { return h_; }
  // Where a call that opens something stores its handle (on an empty owner).
  H* out() { return &h_; }
  explicit operator bool() const { return holds(h_); }
  H release() { return std::exchange(h_, H{}); }
  void reset(H h = H{}) {
    if (holds(h_)) Close(h_);
    h_ = h;
  }

 private:
  static bool holds(H h) {
    if constexpr (std::is_same_v<H, HANDLE>) return h != nullptr && h != INVALID_HANDLE_VALUE;
    return h != nullptr;
  }
  H h_{};
};

inline void closeHandle(HANDLE h) { CloseHandle(h); }
inline void closeKey(HKEY key) { RegCloseKey(key); }
inline void closeServiceHandle(SC_HANDLE handle) { CloseServiceHandle(handle); }

// Files, pipes, processes and tokens.
using Handle = UniqueHandle<HANDLE, closeHandle>;
using KeyHandle = UniqueHandle<HKEY, closeKey>;
// The service manager and services.
using ScHandle = UniqueHandle<SC_HANDLE, closeServiceHandle>;

}  // namespace pvx::win32
