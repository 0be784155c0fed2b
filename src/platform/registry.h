#pragma once
// Read access to the Windows registry: open, enumerate and query keys and values
// in the default, 64-bit or 32-bit view. The program never writes the registry
// through this interface; writing goes through the registry tool (system_tools.h).

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/text.h"

namespace pvx {

enum class Hive : uint32_t {
  CurrentUser = 0x80000001,
  LocalMachine = 0x80000002,
};

// The hive's full name: "HKEY_CURRENT_USER" or "HKEY_LOCAL_MACHINE".
const char* hiveName(Hive hive);

// Access masks as the registry functions take them.
inline constexpr uint32_t kKeyQueryValue = 0x1;
inline constexpr uint32_t kKeyEnumerateSubKeys = 0x8;
inline constexpr uint32_t kKeyNotify = 0x10;
inline constexpr uint32_t kReadControl = 0x20000;
inline constexpr uint32_t kKeyRead = 0x20019;
inline constexpr uint32_t kKeyWow64_64Key = 0x100;
inline constexpr uint32_t kKeyWow64_32Key = 0x200;

// Registry value type numbers.
inline constexpr uint32_t kRegNone = 0;
inline constexpr uint32_t kRegSz = 1;
inline constexpr uint32_t kRegExpandSz = 2;
inline constexpr uint32_t kRegBinary = 3;
inline constexpr uint32_t kRegDword = 4;
inline constexpr uint32_t kRegDwordBigEndian = 5;
inline constexpr uint32_t kRegLink = 6;
inline constexpr uint32_t kRegMultiSz = 7;
inline constexpr uint32_t kRegQword = 11;

// One value as stored: its type number and its data bytes.
struct RawRegistryValue {
  uint32_t type = kRegNone;
  Bytes data;
};

// What one read of a key gives: its subkey names and, when asked for, its values.
struct KeyContents {
  std::vector<std::string> subKeys;                              // in enumeration order
  bool subKeysListed = false;                                    // false: the subkeys could not be listed
  std::vector<std::pair<std::string, RawRegistryValue>> values;  // name and value, in enumeration order
  bool valuesListed = false;  // false: not asked for, or the values could not be listed
};

// An open key. Closed when destroyed.
class RegistryKey {
 public:
  virtual ~RegistryKey() = default;

  // Subkey names in enumeration order.
  virtual Result<std::vector<std::string>> subKeyNames() = 0;
  // Value names in enumeration order; the default value is the empty name.
  virtual Result<std::vector<std::string>> valueNames() = 0;
  // Reads one value whole. NotFound when the value does not exist.
  virtual Result<RawRegistryValue> queryValue(const std::string& name) = 0;
  // Opens a key below this one (path relative to this key, "\" separated).
  virtual Result<std::unique_ptr<RegistryKey>> openSubKey(const std::string& path, uint32_t access) = 0;
  // The subkey names and, with withValues, every value, as one read of the key:
  // a backend reads them with as few calls as it can (by default the names are
  // listed and each value queried). A value that cannot be read is left out; a
  // list that cannot be read is marked as not listed. Never fails as a whole.
  virtual KeyContents readContents(bool withValues);
};

class Registry {
 public:
  virtual ~Registry() = default;
  // Opens hive\path with the access mask (which may carry a view flag).
  // NotFound for a missing key; Failed for denied access or other errors.
  virtual Result<std::unique_ptr<RegistryKey>> openKey(Hive hive, const std::string& path, uint32_t access) = 0;
};

// Typed reads over RegistryKey::queryValue, with the program's type rules.
// Integer: types 4 (exactly 4 bytes) and 11 (exactly 8 bytes).
Result<uint64_t> readRegistryInteger(RegistryKey& key, const std::string& name);
// String: types 1 and 2, UTF-16 up to the first zero unit, unexpanded.
Result<std::string> readRegistryString(RegistryKey& key, const std::string& name);
// Multi-string: type 7, the list of texts.
Result<std::vector<std::string>> readRegistryMultiString(RegistryKey& key, const std::string& name);
// The texts of multi-string data (UTF-16LE elements, each closed by a zero unit).
std::vector<std::string> multiStringTexts(const Bytes& data);
// Binary: type 3.
Result<Bytes> readRegistryBinary(RegistryKey& key, const std::string& name);

}  // namespace pvx
