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

#include <string>
#include <string_view>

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

// Quotes one argument for a command line by the rules of CommandLineToArgvW.
std::wstring quoteArgument(const std::wstring& arg);

}  // namespace pvx::win32
