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

  // Under Wine every registry call is a round trip to the server, so a walk
  // pays per call: one query gives the counts and the longest name and data,
  // which size the buffers once; then one call per subkey and one per value,
  // data included. The enumeration stops at the counts the query gave, so a
  // key added meanwhile is missed as if the key had been read just before.
  KeyContents readContents(bool withValues) override {
    KeyContents contents;
    DWORD subCount = 0, subMaxLen = 0, valueCount = 0, valueMaxName = 0, valueMaxData = 0;
    LSTATUS rc = RegQueryInfoKeyW(key_.get(), nullptr, nullptr, nullptr, &subCount, &subMaxLen, nullptr, &valueCount,
                                  &valueMaxName, &valueMaxData, nullptr, nullptr);
    if (rc != ERROR_SUCCESS) return contents;
    if (withValues) {
      contents.valuesListed = true;
      contents.values.reserve(valueCount);
      std::wstring name(valueMaxName + 1, L'\0');
      Bytes data(std::max<DWORD>(valueMaxData, 16));
      for (DWORD index = 0; index < valueCount;) {
        DWORD nameLen = static_cast<DWORD>(name.size()), dataLen = static_cast<DWORD>(data.size()), type = 0;
        rc = RegEnumValueW(key_.get(), index, name.data(), &nameLen, nullptr, &type, data.data(), &dataLen);
        if (rc == ERROR_NO_MORE_ITEMS) break;
        if (rc == ERROR_MORE_DATA) {
          // A value grew meanwhile: ask again with room for it.
          name.resize(name.size() * 2);
          data.resize(std::max<size_t>(dataLen, data.size() * 2));
          continue;
        }
        if (rc != ERROR_SUCCESS) {
          contents.valuesListed = false;
          contents.values.clear();
          break;
        }
        contents.values.emplace_back(narrow(std::wstring_view(name.data(), nameLen)),
                                     RawRegistryValue{type, Bytes(data.begin(), data.begin() + dataLen)});
        ++index;
      }
    }
    contents.subKeysListed = true;
    contents.subKeys.reserve(subCount);
    std::wstring sub(subMaxLen + 1, L'\0');
    for (DWORD index = 0; index < subCount;) {
      DWORD len = static_cast<DWORD>(sub.size());
      rc = RegEnumKeyExW(key_.get(), index, sub.data(), &len, nullptr, nullptr, nullptr, nullptr);
      if (rc == ERROR_NO_MORE_ITEMS) break;
      if (rc == ERROR_MORE_DATA) {
        sub.resize(sub.size() * 2);
        continue;
      }
      if (rc != ERROR_SUCCESS) {
        contents.subKeysListed = false;
        contents.subKeys.clear();
        break;
      }
      contents.subKeys.push_back(narrow(std::wstring_view(sub.data(), len)));
      ++index;
    }
    return contents;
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
