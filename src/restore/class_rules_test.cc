#include "restore/class_rules.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "platform/sim/sim_registry.h"
#include "restore/reg_filter.h"

namespace pvx {
namespace {

constexpr char kFolder[] = "C:\\Program Files\\Pvx";
const std::string kHeader = "Windows Registry Editor Version 5.00\n\n";
const std::string kMachine = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\";
const std::string kUser = "HKEY_CURRENT_USER\\Software\\Classes\\";

void setText(SimRegistry& reg, Hive hive, const std::string& path, const std::string& name, const std::string& text) {
  reg.setValue(hive, path, name, {kRegSz, *hexToBytes(stringToUTF16Hex(text))});
}

// One key of an export with its default value, and what the filter does with it.
struct Key {
  std::string key;
  std::string value;  // the default value's text, escaped as in an export
  enum { Written, Refused, LeftAsHere } outcome;
};

class ClassRulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setText(reg, Hive::LocalMachine, "SOFTWARE\\Classes\\.txt", "", "txtfile");
    setText(reg, Hive::LocalMachine, "SOFTWARE\\Classes\\txtfile\\shell\\open\\command", "", "notepad.exe %1");
    setText(reg, Hive::CurrentUser, "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\FileExts\\.md\\UserChoice",
            "ProgId", "Other.Markdown");
    setText(reg, Hive::LocalMachine, "SOFTWARE\\Classes\\.pvxold", "", "Pvx.Document");
    setText(reg, Hive::LocalMachine, "SOFTWARE\\Classes\\CLSID\\{b}\\InprocServer32", "",
            "C:\\Windows\\system32\\b.dll");
    setText(reg, Hive::LocalMachine, "SOFTWARE\\Classes\\CLSID\\{d}\\LocalServer32", "",
            "C:\\Program Files\\Pvx\\old.exe");
  }

  Result<FilteredRegFile> filter(const std::vector<Key>& keys, const ClassesCheck* check) {
    std::string text = kHeader;
    for (const Key& k : keys) text += "[" + k.key + "]\n@=\"" + k.value + "\"\n\n";
    return filterRegFile(text, {RegScope::Kind::Application, "Pvx", check}, "");
  }

  SimRegistry reg;
};

TEST_F(ClassRulesTest, WritesWhatNamesTheFolderAndKeepsWhatThisMachineUsesElsewhere) {
  const std::string pvx = "\\\"C:\\\\Program Files\\\\Pvx\\\\pvx.exe\\\" \\\"%1\\\"";
  const std::vector<Key> keys = {
      {kMachine + "Pvx.Document", "Pvx document", Key::Written},
      {kMachine + "Pvx.Document\\shell\\open\\command", pvx, Key::Written},
      {kMachine + "Pvx.Document\\shellex\\ContextMenuHandlers\\Pvx", "{a}", Key::Refused},
      {kMachine + ".pvxdoc", "Pvx.Document", Key::Written},
      {kMachine + ".pvxold", "Pvx.Document", Key::Written},
      {kMachine + ".pvxdoc\\ShellNew", "", Key::Refused},
      {kMachine + ".txt", "Pvx.Document", Key::LeftAsHere},
      {kMachine + ".md", "Pvx.Document", Key::LeftAsHere},
      {kMachine + ".evil", "Evil.Type", Key::Refused},
      {kMachine + "Evil.Type\\shell\\open\\command", "C:\\\\Windows\\\\evil.exe %1", Key::Refused},
      {kMachine + "txtfile\\shell\\open\\command", pvx, Key::LeftAsHere},
      {kMachine + "exefile\\shell\\open\\command", pvx, Key::Refused},
      {kMachine + "Applications\\pvx.exe\\shell\\open\\command", pvx, Key::Written},
      {kMachine + "Applications\\notepad.exe\\shell\\open\\command", "notepad.exe", Key::Refused},
      {kMachine + "CLSID\\{a}", "Pvx server", Key::Written},
      {kMachine + "CLSID\\{a}\\LocalServer32", "C:\\\\Program Files\\\\Pvx\\\\pvxsrv.exe", Key::Written},
      {kMachine + "CLSID\\{b}\\InprocServer32", "C:\\\\Program Files\\\\Pvx\\\\b.dll", Key::LeftAsHere},
      {kMachine + "CLSID\\{c}\\InprocServer32", "C:\\\\Windows\\\\c.dll", Key::Refused},
      {kMachine + "CLSID\\{d}\\LocalServer32", "C:\\\\Program Files\\\\Pvx\\\\pvxsrv.exe", Key::Written},
      {kMachine + "Wow6432Node\\CLSID\\{a}\\InprocServer32", "C:\\\\Program Files\\\\Pvx\\\\a32.dll", Key::Written},
      {kMachine + "TypeLib\\{t}\\1.0\\0\\win64", "C:\\\\Program Files\\\\Pvx\\\\pvx.tlb", Key::Written},
      {kMachine + "Interface\\{i}\\TypeLib", "{t}", Key::Written},
      {kMachine + "Interface\\{j}\\TypeLib", "{x}", Key::Refused},
      {kMachine + "Installer\\Products\\ABC", "", Key::Written},
      {kMachine + "Installer\\Patches\\ABC", "", Key::Refused},
      {kUser + "Pvx.User\\DefaultIcon", "C:\\\\Program Files\\\\Pvx\\\\doc.ico,0", Key::Written},
      {"HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\Classes\\Other.Type\\shell\\open\\command", "x.exe", Key::Refused},
      {"HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\FileExts\\.pvxdoc\\UserChoice", "",
       Key::Refused},
      {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\pvx.exe",
       "C:\\\\Program Files\\\\Pvx\\\\pvx.exe", Key::Written},
  };
  auto here = classesHereIn(reg);
  const ClassesCheck check{kFolder, here.get()};
  auto filtered = filter(keys, &check);
  ASSERT_TRUE(filtered);
  for (const Key& k : keys) {
    const bool written = filtered->text.find("[" + k.key + "]\n") != std::string::npos;
    const bool refused = std::any_of(filtered->refused.begin(), filtered->refused.end(), [&](const std::string& line) {
      return line.starts_with("refused [" + k.key + "]");
    });
    EXPECT_EQ(written, k.outcome == Key::Written) << k.key;
    EXPECT_EQ(refused, k.outcome == Key::Refused) << k.key;
  }
  EXPECT_EQ(filtered->kept, (std::vector<std::string>{
                                "kept this machine's handler for .txt",
                                "kept this machine's handler for .md",
                                "kept this machine's file type txtfile, which opens with another program",
                                "kept this machine's COM class {b}, registered for another program",
                            }));
}

// An extension's Open With list may offer the application's file types beside
// this machine's handler, and nothing else.
TEST_F(ClassRulesTest, OpenWithListsOfferOnlyTheApplicationsFileTypes) {
  auto here = classesHereIn(reg);
  const ClassesCheck check{kFolder, here.get()};
  const std::string text = kHeader + "[" + kMachine +
                           "Pvx.Document\\DefaultIcon]\n@=\"C:\\\\Program Files\\\\Pvx\\\\pvx.exe,0\"\n\n" + "[" +
                           kMachine + ".txt\\OpenWithProgids]\n\"Pvx.Document\"=hex(0):\n\n" + "[" + kMachine +
                           ".log\\OpenWithProgids]\n\"Pvx.Document\"=\"\"\n\"Other.Log\"=\"\"\n\n";
  auto filtered = filterRegFile(text, {RegScope::Kind::Application, "Pvx", &check}, "");
  ASSERT_TRUE(filtered);
  EXPECT_NE(filtered->text.find("[" + kMachine + ".txt\\OpenWithProgids]\n\"Pvx.Document\"=hex(0):"),
            std::string::npos);
  EXPECT_EQ(filtered->text.find(".log"), std::string::npos);
  EXPECT_TRUE(filtered->kept.empty());
}

// Without the application's folder nothing below the Classes trees names it.
TEST_F(ClassRulesTest, WithoutAFolderOnlyInstallerRegistrationIsWritten) {
  const std::vector<Key> keys = {
      {kMachine + "Pvx.Document\\shell\\open\\command", "C:\\\\Program Files\\\\Pvx\\\\pvx.exe", Key::Refused},
      {kMachine + "Installer\\Features\\ABC", "", Key::Written},
  };
  const ClassesCheck noFolder{"", nullptr};
  for (const ClassesCheck* check : {static_cast<const ClassesCheck*>(nullptr), &noFolder}) {
    auto filtered = filter(keys, check);
    ASSERT_TRUE(filtered);
    EXPECT_EQ(filtered->text.find("Pvx.Document"), std::string::npos);
    EXPECT_NE(filtered->text.find("Installer\\Features\\ABC"), std::string::npos);
  }
}

}  // namespace
}  // namespace pvx
