/*
 * Answers questions about the current user and the surroundings of the process: SID, elevation,
 * environment variables, drive roots and the shell's known folders. The two classes hold no state,
 * so each call asks the system afresh and calls may come in any order. Text crosses the boundary
 * through widen and narrow. Identity failures carry the system's error, while the optional lookups
 * report only that nothing was found.
 */
#include "platform/win32/win32_util.h"  // before <sddl.h>, which needs <windows.h>

#include <sddl.h>
#include <shlobj.h>

#include <string_view>
#include <vector>

#include "platform/win32/backends.h"

namespace pvx::win32 {
namespace {

class Win32Identity : public UserIdentity {
 public:
  Result<std::string> currentUserSid() override {
    Handle token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.out())) return fail(win32Error(GetLastError()));
    DWORD size = 0;
    // This call is expected to fail: it only stores the needed size, since a SID varies in length.
    // If it leaves 0, the second call fails and reports the error.
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buf(size ? size : 1);
    if (!GetTokenInformation(token.get(), TokenUser, buf.data(), size, &size)) return fail(win32Error(GetLastError()));
    // User.Sid points into buf, so buf must outlive the conversion to text.
    auto* user = reinterpret_cast<TOKEN_USER*>(buf.data());
    wchar_t* text = nullptr;
    if (!ConvertSidToStringSidW(user->User.Sid, &text)) return fail(win32Error(GetLastError()));
    std::string sid = narrow(text);
    // ConvertSidToStringSidW allocates the string with LocalAlloc; it is released only after
    // narrow has made its own string.
    LocalFree(text);
    return sid;
  }

  // TokenElevation, not TokenElevationType: with User Account Control off an
  // administrator's token is of the default type and still elevated.
  Result<bool> isElevated() override {
    Handle token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.out())) return fail(win32Error(GetLastError()));
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    if (!GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &size))
      return fail(win32Error(GetLastError()));
    return elevation.TokenIsElevated != 0;
  }
};

class Win32Environment : public Environment {
 public:
  std::optional<std::string> get(const std::string& name) override {
    std::wstring wname = widen(name);
    // With no buffer the result counts the terminating zero: "abc" gives 4 and a variable set to
    // nothing gives 1, so 0 means it could not be read.
    DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
    if (n == 0) return std::nullopt;
    std::wstring value(n, L'\0');
    n = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
    // On success the second call counts without the zero, so "abc" shrinks from 4 to 3 characters.
    value.resize(n);
    return narrow(value);
  }

  std::vector<std::string> driveRoots() override {
    // No "insert a disk" dialogs for empty removable drives.
    UINT previous = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    std::vector<std::string> roots;
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
      std::string root = std::string(1, letter) + ":\\";
      // A root without readable attributes, such as a drive with no disk in it, is left out; the
      // rest come in letter order, as "C:\".
      if (GetFileAttributesW(widen(root).c_str()) != INVALID_FILE_ATTRIBUTES) roots.push_back(root);
    }
    // The error mode belongs to the whole process, so the previous one must be put back.
    SetErrorMode(previous);
    return roots;
  }

  std::optional<std::string> knownFolder(std::string_view name) override {
    struct Known {
      std::string_view name;
      GUID id;
    };
    // The shell's KNOWNFOLDERIDs, written out here so that no GUID library is needed.
    static const Known kKnown[] = {
        {"Desktop", {0xb4bfcc3a, 0xdb2c, 0x424c, {0xb0, 0x29, 0x7f, 0xe9, 0x9a, 0x87, 0xc6, 0x41}}},
        {"Documents", {0xfdd39ad0, 0x238f, 0x46af, {0xad, 0xb4, 0x6c, 0x85, 0x48, 0x03, 0x69, 0xc7}}},
        {"Downloads", {0x374de290, 0x123f, 0x4565, {0x91, 0x64, 0x39, 0xc4, 0x92, 0x5e, 0x46, 0x7b}}},
        {"Favorites", {0x1777f761, 0x68ad, 0x4d8a, {0x87, 0xbd, 0x30, 0xb7, 0x59, 0xfa, 0x33, 0xdd}}},
        {"Music", {0x4bd8d571, 0x6d19, 0x48d3, {0xbe, 0x97, 0x42, 0x22, 0x20, 0x08, 0x0e, 0x43}}},
        {"Pictures", {0x33e28130, 0x4e1e, 0x4676, {0x83, 0x5a, 0x98, 0x39, 0x5c, 0x3b, 0xc3, 0xbb}}},
        {"Videos", {0x18989b1d, 0x99b5, 0x455b, {0x84, 0x1c, 0xab, 0x7c, 0x74, 0xe4, 0xdd, 0xfc}}},
    };
    for (const Known& known : kKnown) {
      // Names match exactly, including case; one that is not in the table ends as nullopt.
      if (known.name != name) continue;
      wchar_t* path = nullptr;
      const HRESULT result = SHGetKnownFolderPath(known.id, 0, nullptr, &path);
      std::optional<std::string> found;
      if (SUCCEEDED(result) && path && *path) found = narrow(path);
      // The shell's buffer must be freed even when the call failed; CoTaskMemFree accepts null.
      CoTaskMemFree(path);
      return found;
    }
    return std::nullopt;
  }
};

}  // namespace

std::unique_ptr<UserIdentity> makeUserIdentity() { return std::make_unique<Win32Identity>(); }
std::unique_ptr<Environment> makeEnvironment() { return std::make_unique<Win32Environment>(); }

}  // namespace pvx::win32
