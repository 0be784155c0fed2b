#include <algorithm>
#include <memory>
#include <utility>

#include "platform/win32/backends.h"
#include "platform/win32/win32_util.h"

namespace pvx::win32 {
namespace {

// The registry functions return their error code instead of setting the last error.
Error registryError(LSTATUS status) { return win32Error(static_cast<DWORD>(status)); }

Result<std::unique_ptr<RegistryKey>> openBelow(HKEY parent, const std::string& path, uint32_t access);

// The names that enumAt(index, buffer, &length) gives for index 0, 1, ...
// Keys and values may be added while we enumerate, so the count and the
// longest name only size the first attempt: stop on ERROR_NO_MORE_ITEMS and
// grow the buffer on ERROR_MORE_DATA.
template <class EnumAt>
Result<std::vector<std::string>> enumerateNames(DWORD count, DWORD maxLen, EnumAt enumAt) {
  std::vector<std::string> names;
  names.reserve(count);
  std::wstring buffer(std::max<DWORD>(maxLen + 1, 256), L'\0');
  for (DWORD index = 0;;) {
    DWORD len = static_cast<DWORD>(buffer.size());
    LSTATUS rc = enumAt(index, buffer.data(), &len);
    if (rc == ERROR_NO_MORE_ITEMS) return names;
    if (rc == ERROR_MORE_DATA) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != ERROR_SUCCESS) return fail(registryError(rc));
    names.push_back(narrow(std::wstring_view(buffer.data(), len)));
    ++index;
  }
}

class Win32Key : public RegistryKey {
 public:
  explicit Win32Key(KeyHandle key) : key_(std::move(key)) {}

  Result<std::vector<std::string>> subKeyNames() override {
    DWORD count = 0, maxLen = 0;
    LSTATUS rc = RegQueryInfoKeyW(key_.get(), nullptr, nullptr, nullptr, &count, &maxLen, nullptr, nullptr, nullptr,
                                  nullptr, nullptr, nullptr);
    if (rc != ERROR_SUCCESS) return fail(registryError(rc));
    return enumerateNames(count, maxLen, [this](DWORD index, wchar_t* name, DWORD* len) {
      return RegEnumKeyExW(key_.get(), index, name, len, nullptr, nullptr, nullptr, nullptr);
    });
  }

  Result<std::vector<std::string>> valueNames() override {
    DWORD count = 0, maxLen = 0;
    LSTATUS rc = RegQueryInfoKeyW(key_.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count, &maxLen,
                                  nullptr, nullptr, nullptr);
    if (rc != ERROR_SUCCESS) return fail(registryError(rc));
    return enumerateNames(count, maxLen, [this](DWORD index, wchar_t* name, DWORD* len) {
      return RegEnumValueW(key_.get(), index, name, len, nullptr, nullptr, nullptr, nullptr);
    });
  }

  Result<RawRegistryValue> queryValue(const std::string& name) override {
    std::wstring wide = widen(name);
    RawRegistryValue value;
    DWORD type = 0, size = 0;
    LSTATUS rc = RegQueryValueExW(key_.get(), wide.c_str(), nullptr, &type, nullptr, &size);
    // The value may grow between the calls: ask again until the data fits.
    for (;;) {
      if (rc != ERROR_SUCCESS) return fail(registryError(rc));
      value.data.resize(size);
      DWORD got = size;
      rc = RegQueryValueExW(key_.get(), wide.c_str(), nullptr, &type, value.data.data(), &got);
      if (rc == ERROR_MORE_DATA) {
        size = std::max<DWORD>(got, size * 2 + 16);
        rc = ERROR_SUCCESS;
        continue;
      }
      if (rc != ERROR_SUCCESS) return fail(registryError(rc));
      value.data.resize(got);
      value.type = type;
      return value;
    }
  }

  Result<std::unique_ptr<RegistryKey>> openSubKey(const std::string& path, uint32_t access) override {
    return openBelow(key_.get(), path, access);
  }

 private:
  KeyHandle key_;
};

Result<std::unique_ptr<RegistryKey>> openBelow(HKEY parent, const std::string& path, uint32_t access) {
  HKEY key = nullptr;
  LSTATUS rc = RegOpenKeyExW(parent, widen(path).c_str(), 0, access, &key);
  if (rc != ERROR_SUCCESS) return fail(registryError(rc));
  return std::make_unique<Win32Key>(KeyHandle(key));
}

class Win32Registry : public Registry {
 public:
  Result<std::unique_ptr<RegistryKey>> openKey(Hive hive, const std::string& path, uint32_t access) override {
    HKEY root = hive == Hive::CurrentUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
    return openBelow(root, path, access);
  }
};

}  // namespace

std::unique_ptr<Registry> makeRegistry() { return std::make_unique<Win32Registry>(); }

}  // namespace pvx::win32
