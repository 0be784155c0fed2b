#pragma once
// Windows paths past the classic length limit. Win32 file calls refuse a path
// of 260 characters or more (folders: 248) unless it is written in the
// extended-length form "\\?\C:\..." or "\\?\UNC\server\share\...", which the
// system takes as it is, without its usual clean-up of the text.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pvx {

// Paths of at least this many UTF-16 units are given the extended-length form.
inline constexpr size_t kLongPathThreshold = 248;

// The UTF-8 Windows path text as Win32 file calls must receive it: shorter than
// kLongPathThreshold UTF-16 units, or already in a "\\?\" or "\\.\" form, it
// is returned unchanged; longer, it gets the extended-length prefix with the
// clean-up the system would otherwise have done ("/" becomes "\", "." elements
// and repeated separators go, ".." removes the element before it). Fails for a
// long path that is not absolute (relative, "C:x" or "\x"), which has no
// extended-length form.
Result<std::string> extendedLengthPath(std::string_view path);

// The number of UTF-16 units the UTF-8 text takes.
size_t utf16Length(std::string_view utf8);

}  // namespace pvx
