/*
 * Checks parseBinaryPath against a table of quoted, unquoted, padded and blank command lines.
 */
#include "inventory/item_names.h"

#include <gtest/gtest.h>

#include <utility>

#include "base/text.h"

namespace pvx {
namespace {

TEST(ParseBinaryPathTest, FindsTheProgramAtTheStartOfACommandLine) {
  // After ".exe" only a space is looked for. In "a.exe\tx" there is none, so the cut falls right
  // after ".exe"; in "app.exe,0 -x" the space follows ",0", so that suffix stays in the path.
  const std::pair<std::string, std::string> cases[] = {
      {"\"C:\\Program Files\\App\\app.exe\" /S", "C:\\Program Files\\App\\app.exe"},
      {"C:\\Program Files\\App\\unins000.exe /SILENT", "C:\\Program Files\\App\\unins000.exe"},
      {"C:\\App\\app.exe,0", "C:\\App\\app.exe"},
      {"C:\\App\\app.exe,0 -x", "C:\\App\\app.exe,0"},
      {"MsiExec.exe /X{12345678-1234-1234-1234-123456789012}", "MsiExec.exe"},
      {"C:\\Tools\\tool -run", "C:\\Tools\\tool"},
      {"C:\\Program Files\\App\\app.dll,-101", "C:\\Program"},
      {"\"C:\\App\\app.exe", "C:\\App\\app.exe"},
      {"  C:\\App\\APP.EXE  ", "C:\\App\\APP.EXE"},
      {"\t\"C:\\App\\app.exe\"\r\n", "C:\\App\\app.exe"},
      {"C:\\App\\a.exe\tx", "C:\\App\\a.exe"},
      {"", ""},
      {"   ", ""},
  };
  for (const auto& [cmd, want] : cases) EXPECT_EQ(parseBinaryPath(cmd), want) << quote(cmd);
}

}  // namespace
}  // namespace pvx
