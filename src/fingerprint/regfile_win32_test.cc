// An export of every value type, imported with the system's own "reg import"
// and read back through the registry API: same names, types and bytes.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/text.h"
#include "fingerprint/regfile.h"
#include "platform/win32/backends.h"
#include "platform/win32/win32_util.h"

namespace pvx {
namespace {

const char kKey[] = "HKEY_CURRENT_USER\\Software\\PortavexRegFileTest";
const wchar_t kSubKey[] = L"Software\\PortavexRegFileTest";

// The form "reg import" reads exactly: UTF-16LE with a byte-order mark and CRLF.
std::string utf16FileOf(const std::string& text) {
  std::string crlf;
  for (char c : text) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  std::u16string units = utf8ToUtf16(crlf);
  std::string out = "\xff\xfe";
  for (char16_t u : units) {
    out += static_cast<char>(u & 0xff);
    out += static_cast<char>(u >> 8);
  }
  return out;
}

struct Value {
  std::string name;
  uint32_t type;
  std::string hex;
  std::string imported = "";  // when the tool stores something else
};

TEST(RegFileImport, RegImportRecreatesEveryTypeAndByte) {
  const std::vector<Value> values = {
      {"", 1, stringToUTF16Hex("default \xe2\x98\x83")},
      {"sz", 1, stringToUTF16Hex("Caf\xc3\xa9 \"quoted\" back\\slash \xf0\x9f\x98\x80")},
      {"quoted", 1, stringToUTF16Hex("\"C:\\Program Files\\App\\app.exe\" /S")},
      {"wrapped", 1, stringToUTF16Hex("\"C:\\App\"")},
      {"multiline", 1, stringToUTF16Hex("line1\r\nline2\n[HKEY_CURRENT_USER\\Software\\Injected]")},
      // The tool ends string data with its zero unit when the data lacks it.
      {"unterminated", 1, "41004200", "410042000000"},
      {"emptysz", 1, ""},
      {"expand", 2,
       stringToUTF16Hex("%SystemRoot%\\\xc3\x9cn\xc3\xaf"
                        "code")},
      {"binary", 3, "0001ff"},
      {"emptybin", 3, ""},
      {"dword", 4, "78563412"},
      {"shortdword", 4, "010203"},
      {"multi", 7, "6100000062000000e90000000000"},
      {"qword", 11, "efcdab9078563412"},
      {"none", 0, "0102"},
      {"\xe5\x90\x8d\xe5\x89\x8d", 1, stringToUTF16Hex("non-ASCII name")},
      {"a\"b\\c", 4, "01000000"},
      {"pipe|name|", 1, stringToUTF16Hex("a bar in the name")},
  };
  ValueMap map;
  for (const auto& v : values) map.insert(keyedValue(std::string(kKey) + "\\Sub", v.name, {v.type, v.hex}));
  RegFile reg = buildRegFile(map);
  ASSERT_TRUE(reg.skipped.empty());

  auto dir = std::filesystem::temp_directory_path();
  auto file = dir / "portavex-regfile-test.reg";
  std::ofstream(file, std::ios::binary) << utf16FileOf(reg.text);
  RegDeleteTreeW(HKEY_CURRENT_USER, kSubKey);

  auto tools = win32::makeSystemTools();
  auto run = tools->runTool("reg.exe", {"import", win32::narrow(file.wstring())});
  std::filesystem::remove(file);
  ASSERT_TRUE(run) << run.error().message;
  ASSERT_EQ(run->exitCode, 0) << run->combinedOutput << "\n" << reg.text;

  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, (std::wstring(kSubKey) + L"\\Sub").c_str(), 0, KEY_READ, &key),
            ERROR_SUCCESS);
  for (const auto& v : values) {
    SCOPED_TRACE(v.name);
    DWORD type = 0, size = 0;
    std::wstring name = win32::widen(v.name);
    ASSERT_EQ(RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    std::string data(size, '\0');
    ASSERT_EQ(RegQueryValueExW(key, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size),
              ERROR_SUCCESS);
    data.resize(size);
    EXPECT_EQ(type, v.type);
    EXPECT_EQ(bytesToHex(data), v.imported.empty() ? v.hex : v.imported);
  }
  DWORD subkeys = 0, count = 0;
  ASSERT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &count, nullptr, nullptr,
                             nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(count, values.size());
  EXPECT_EQ(subkeys, 0u);
  RegCloseKey(key);
  // Nothing from inside a value reached the file as a key of its own.
  HKEY injected = nullptr;
  EXPECT_NE(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Injected", 0, KEY_READ, &injected), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, kSubKey), ERROR_SUCCESS);
}

}  // namespace
}  // namespace pvx
