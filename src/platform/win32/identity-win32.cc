#include "platform/win32/win32_util.h"  // before <sddl.h>, which needs <windows.h>

#include <sddl.h>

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
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buf(size ? size : 1);
    if (!GetTokenInformation(token.get(), TokenUser, buf.data(), size, &size)) return fail(win32Error(GetLastError()));
    auto* user = reinterpret_cast<TOKEN_USER*>(buf.data());
    wchar_t* text = nullptr;
    if (!ConvertSidToStringSidW(user->User.Sid, &text)) return fail(win32Error(GetLastError()));
    std::string sid = narrow(text);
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
    DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
    if (n == 0) return std::nullopt;
    std::wstring value(n, L'\0');
    n = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
    value.resize(n);
    return narrow(value);
  }

  std::vector<std::string> driveRoots() override {
    // No "insert a disk" dialogs for empty removable drives.
    UINT previous = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    std::vector<std::string> roots;
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
      std::string root = std::string(1, letter) + ":\\";
      if (GetFileAttributesW(widen(root).c_str()) != INVALID_FILE_ATTRIBUTES) roots.push_back(root);
    }
    SetErrorMode(previous);
    return roots;
  }
};

}  // namespace

std::unique_ptr<UserIdentity> makeUserIdentity() { return std::make_unique<Win32Identity>(); }
std::unique_ptr<Environment> makeEnvironment() { return std::make_unique<Win32Environment>(); }

}  // namespace pvx::win32
