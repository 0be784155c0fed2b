/*
 * Checks the two text classifiers with tables, and the capture of one application's registrations
 * against a simulated registry. Before each capture test the fixture writes a small machine, in
 * which keys naming files in C:\Program Files\Pvx stand beside near misses that name other places.
 * One test captures that folder and looks for taken and left-out value keys; the other asks for a
 * folder without registrations and for none at all. ClassRegistrations has to be built after the
 * values are written, because its constructor reads the index.
 */
#include "inventory/app_classes.h"

#include <gtest/gtest.h>

#include "platform/sim/sim_registry.h"

namespace pvx {
namespace {

constexpr char kFolder[] = "C:\\Program Files\\Pvx";
constexpr char kClasses[] = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\";

// Stores the text as REG_SZ data in UTF-16 bytes. An empty name sets the key's default value.
void setText(SimRegistry& reg, Hive hive, const std::string& path, const std::string& name, const std::string& text) {
  reg.setValue(hive, path, name, {kRegSz, *hexToBytes(stringToUTF16Hex(text))});
}

// The negative rows mark the limits: "Pvx Other" merely shares the beginning of the folder's name,
// the folder itself is no file inside it, and a DLL passed to rundll32.exe is only an argument.
TEST(NamesFileInFolder, ReadsCommandsIconsAndServers) {
  struct Case {
    const char* text;
    bool inside;
  } cases[] = {
      {"\"C:\\Program Files\\Pvx\\pvx.exe\" \"%1\"", true},
      {"C:\\Program Files\\Pvx\\pvx.exe %1", true},
      {"c:\\program files\\pvx\\bin\\pvx.exe", true},
      {"C:\\Program Files\\Pvx\\pvx.exe,0", true},
      {"C:\\Program Files\\Pvx\\icons.dll,-101", true},
      {"\"C:\\Program Files\\Pvx\\pvx.ico\"", true},
      {"C:/Program Files/Pvx/pvx.exe", true},
      {"C:\\Program Files\\Pvx Other\\x.exe", false},
      {"C:\\Program Files\\Pvx", false},
      {"notepad.exe %1", false},
      {"C:\\Windows\\system32\\rundll32.exe C:\\Program Files\\Pvx\\x.dll,Run", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(namesFileInFolder(c.text, kFolder), c.inside) << c.text;
  // An empty folder matches nothing, not even a full path.
  EXPECT_FALSE(namesFileInFolder("C:\\x\\y.exe", ""));
}

// The last rows guard the edges: a value directly on the Classes key counts, a key called Classes
// below another vendor key does not, and neither does "Classes\x" standing in the value name.
TEST(IsClassesValueKey, KnowsTheClassesTreesButNotInstallerRegistration) {
  struct Case {
    const char* valueKey;
    bool classes;
  } cases[] = {
      {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\.pvxdoc|", true},
      {"HKEY_LOCAL_MACHINE\\Software\\classes\\CLSID\\{1}\\LocalServer32|", true},
      {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\Classes\\CLSID\\{1}|", true},
      {"HKEY_CURRENT_USER\\Software\\Classes\\Pvx.Document\\shell\\open\\command|", true},
      {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\Installer\\Products\\ABC|ProductName", false},
      {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes|x", true},
      {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Pvx\\Classes\\x|", false},
      {"HKEY_CURRENT_USER\\Software\\Pvx|Classes\\x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isClassesValueKey(c.valueKey), c.classes) << c.valueKey;
}

// Google Test builds a new fixture for each test, so both start from the same registry and cannot
// affect each other.
class ClassRegistrationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const Hive m = Hive::LocalMachine;
    const std::string c = "SOFTWARE\\Classes\\";
    // The application's own file type, tied to the folder by its command as well as its icon.
    setText(reg, m, c + "Pvx.Document\\shell\\open\\command", "", "\"C:\\Program Files\\Pvx\\pvx.exe\" \"%1\"");
    setText(reg, m, c + "Pvx.Document\\DefaultIcon", "", "C:\\Program Files\\Pvx\\pvx.exe,0");
    setText(reg, m, c + "Pvx.Document", "", "Pvx document");
    // Lies below an own file type and must still be left out, because it registers a shell
    // extension handler.
    setText(reg, m, c + "Pvx.Document\\shellex\\ContextMenuHandlers\\Pvx", "",
            "{11111111-0000-0000-0000-000000000009}");
    // Opened with the own type, so the values of this key are expected, "Content Type" included,
    // but not the ShellNew subkey.
    setText(reg, m, c + ".pvxdoc", "", "Pvx.Document");
    setText(reg, m, c + ".pvxdoc", "Content Type", "application/x-pvx");
    setText(reg, m, c + ".pvxdoc\\ShellNew", "NullFile", "");
    // Belongs to another program and only offers the own type: of all its values just
    // "Pvx.Document" in OpenWithProgids may be taken.
    setText(reg, m, c + ".txt", "", "txtfile");
    setText(reg, m, c + ".txt\\OpenWithProgids", "Pvx.Document", "");
    setText(reg, m, c + ".txt\\OpenWithProgids", "Other.Editor", "");
    setText(reg, m, c + "txtfile\\shell\\open\\command", "", "notepad.exe %1");
    // A sibling folder that begins with the same name; a plain prefix comparison would take it.
    setText(reg, m, c + "Pvx.Other\\shell\\open\\command", "", "C:\\Program Files\\Pvx Other\\x.exe %1");
    setText(reg, m, c + "Applications\\pvx.exe\\shell\\open\\command", "", "C:\\Program Files\\Pvx\\pvx.exe %1");
    setText(reg, m, c + "Applications\\notepad.exe\\shell\\open\\command", "", "notepad.exe %1");
    setText(reg, m, c + "CLSID\\{11111111-0000-0000-0000-000000000001}\\LocalServer32", "",
            "C:\\Program Files\\Pvx\\pvxsrv.exe");
    // A class served from elsewhere, to show that a key below CLSID is not enough.
    setText(reg, m, c + "CLSID\\{11111111-0000-0000-0000-000000000002}\\InprocServer32", "",
            "C:\\Windows\\system32\\other.dll");
    setText(reg, m, c + "TypeLib\\{11111111-0000-0000-0000-000000000003}\\1.0\\0\\win64", "",
            "C:\\Program Files\\Pvx\\pvx.tlb");
    // Names no file; it is found only through the type library above. The next interface points to
    // a library the fixture does not hold and must stay out.
    setText(reg, m, c + "Interface\\{11111111-0000-0000-0000-000000000004}\\TypeLib", "",
            "{11111111-0000-0000-0000-000000000003}");
    setText(reg, m, c + "Interface\\{11111111-0000-0000-0000-000000000005}\\TypeLib", "",
            "{11111111-0000-0000-0000-000000000099}");
    // COM classes are read from the 32-bit view too, unlike file types.
    setText(reg, m, "SOFTWARE\\Wow6432Node\\Classes\\CLSID\\{11111111-0000-0000-0000-000000000006}\\InprocServer32", "",
            "C:\\Program Files\\Pvx\\pvx32.dll");
    // Has an icon but no command, and sits in the user's tree: either text and either hive must be
    // enough.
    setText(reg, Hive::CurrentUser, "Software\\Classes\\Pvx.User\\DefaultIcon", "", "C:\\Program Files\\Pvx\\doc.ico");
    const std::string paths = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\";
    setText(reg, m, paths + "pvx.exe", "", "C:\\Program Files\\Pvx\\pvx.exe");
    // Not looked at when matching, but expected in the result because the whole key is copied.
    setText(reg, m, paths + "pvx.exe", "Path", "C:\\Program Files\\Pvx");
    setText(reg, m, paths + "other.exe", "", "C:\\Program Files\\Other\\other.exe");
  }
  SimRegistry reg;
};

TEST_F(ClassRegistrationsTest, TakesWhatNamesTheFolderAndNothingElse) {
  // The registrations are a temporary; the result is returned by value and outlives them.
  const AppClasses found = ClassRegistrations(reg).capture(kFolder);
  const std::string c = kClasses;
  struct Case {
    std::string valueKey;
    bool taken;
  } cases[] = {
      {c + "Pvx.Document|", true},
      {c + "Pvx.Document\\shell\\open\\command|", true},
      {c + "Pvx.Document\\DefaultIcon|", true},
      {c + "Pvx.Document\\shellex\\ContextMenuHandlers\\Pvx|", false},
      {c + ".pvxdoc|", true},
      {c + ".pvxdoc|Content Type", true},
      {c + ".pvxdoc\\ShellNew|NullFile", false},
      {c + ".txt|", false},
      {c + ".txt\\OpenWithProgids|Pvx.Document", true},
      {c + ".txt\\OpenWithProgids|Other.Editor", false},
      {c + "txtfile\\shell\\open\\command|", false},
      {c + "Pvx.Other\\shell\\open\\command|", false},
      {c + "Applications\\pvx.exe\\shell\\open\\command|", true},
      {c + "Applications\\notepad.exe\\shell\\open\\command|", false},
      {c + "CLSID\\{11111111-0000-0000-0000-000000000001}\\LocalServer32|", true},
      {c + "CLSID\\{11111111-0000-0000-0000-000000000002}\\InprocServer32|", false},
      {c + "TypeLib\\{11111111-0000-0000-0000-000000000003}\\1.0\\0\\win64|", true},
      {c + "Interface\\{11111111-0000-0000-0000-000000000004}\\TypeLib|", true},
      {c + "Interface\\{11111111-0000-0000-0000-000000000005}\\TypeLib|", false},
      {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\Classes\\CLSID\\{11111111-0000-0000-0000-000000000006}"
       "\\InprocServer32|",
       true},
      {"HKEY_CURRENT_USER\\Software\\Classes\\Pvx.User\\DefaultIcon|", true},
      {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\pvx.exe|", true},
      {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\pvx.exe|Path", true},
      {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\other.exe|", false},
  };
  // Checks only whether a value key is present, not the data stored under it.
  for (const auto& k : cases) EXPECT_EQ(found.values.count(k.valueKey), k.taken ? 1u : 0u) << k.valueKey;
  // The order follows the roots: "Pvx.Document" from the machine's tree comes before "Pvx.User"
  // from the user's. In the same way the class from the 32-bit view comes last in its list.
  EXPECT_EQ(found.fileTypes, (std::vector<std::string>{"Pvx.Document", "Pvx.User"}));
  EXPECT_EQ(found.extensions, (std::vector<std::string>{".pvxdoc", ".txt"}));
  EXPECT_EQ(found.classes, (std::vector<std::string>{"{11111111-0000-0000-0000-000000000001}",
                                                     "{11111111-0000-0000-0000-000000000006}"}));
  EXPECT_EQ(found.appPaths, (std::vector<std::string>{"pvx.exe"}));
}

// One object serves both calls, as capture leaves the index unchanged.
TEST_F(ClassRegistrationsTest, TakesNothingForAnotherFolderOrNone) {
  ClassRegistrations classes(reg);
  EXPECT_TRUE(classes.capture("C:\\Program Files\\Other Pvx").values.empty());
  EXPECT_TRUE(classes.capture("").values.empty());
}

}  // namespace
}  // namespace pvx
