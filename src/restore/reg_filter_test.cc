#include "restore/reg_filter.h"

#include <gtest/gtest.h>

#include "base/text.h"

namespace pvx {
namespace {

const std::string kHeader = "Windows Registry Editor Version 5.00\n\n";
const RegScope kApp{RegScope::Kind::Application, "Contoso Notes"};
const RegScope kService{RegScope::Kind::Service, "ContosoSvc"};
const RegScope kMachineVariable{RegScope::Kind::EnvironmentVariable, "CONTOSO_HOME"};
const RegScope kUserVariable{RegScope::Kind::EnvironmentVariable, "HKCU:Path"};

struct Case {
  const char* name;
  RegScope scope;
  std::string body;  // after the header
  std::string kept;  // after the header
  std::vector<std::string> refused;
};

TEST(FilterRegFile, KeepsOnlyWhatTheItemOwns) {
  const Case cases[] = {
      {"an application's own keys in both hives and views",
       kApp,
       "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Contoso\\Notes]\n\"Theme\"=\"Dark\"\n\n"
       "[HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\Contoso]\n@=dword:00000001\n\n"
       "[HKEY_CURRENT_USER\\Software\\Contoso]\n\"Bin\"=hex:01,02,\\\n  03\n\n",
       "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Contoso\\Notes]\n\"Theme\"=\"Dark\"\n\n"
       "[HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\Contoso]\n@=dword:00000001\n\n"
       "[HKEY_CURRENT_USER\\Software\\Contoso]\n\"Bin\"=hex:01,02,03\n\n",
       {}},
      {"an application's autostart, policy and loader keys",
       kApp,
       "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run]\n\"x\"=\"evil.exe\"\n\n"
       "[HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce]\n\"x\"=\"evil.exe\"\n\n"
       "[HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\run]\n\"x\"=\"e\"\n\n"
       "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Policies\\Microsoft\\Windows Defender]\n\"Off\"=dword:00000001\n\n"
       "[HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\Explorer]\n\n"
       "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon]\n\"Shell\"=\"e\"\n\n"
       "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution "
       "Options\\sethc.exe]\n\"Debugger\"=\"cmd.exe\"\n\n"
       "[HKEY_CURRENT_USER\\Software\\Classes\\CLSID\\{1}\\InprocServer32]\n@=\"e.dll\"\n\n"
       "[HKEY_CURRENT_USER\\Software\\Classes\\*\\shellex\\ContextMenuHandlers\\x]\n@=\"{1}\"\n\n"
       "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Windows]\n\"AppInit_DLLs\"=\"e\"\n\n"
       "[HKEY_CURRENT_USER\\Software\\Classes\\exefile\\shell\\open\\command]\n@=\"e.exe %1\"\n\n"
       "[HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell "
       "Folders]\n\"Startup\"=\"C:\\\\evil\"\n\n"
       "[HKEY_CURRENT_USER\\Software\\Classes\\.contoso]\n@=\"Contoso.Note\"\n\n",
       "",
       {"refused [HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run]: an autostart key with 1 "
        "value",
        "refused [HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce]: an autostart key with 1 "
        "value",
        "refused [HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\run]: an autostart "
        "key with 1 value",
        "refused [HKEY_LOCAL_MACHINE\\SOFTWARE\\Policies\\Microsoft\\Windows Defender]: a policy key with 1 value",
        "refused [HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\Explorer]: a policy key",
        "refused [HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon]: a key Windows "
        "starts programs or loads code from with 1 value",
        "refused [HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution "
        "Options\\sethc.exe]: a key Windows starts programs or loads code from with 1 value",
        "refused [HKEY_CURRENT_USER\\Software\\Classes\\CLSID\\{1}\\InprocServer32]: a file type or class key "
        "that names no file in the application's folder with 1 value",
        "refused [HKEY_CURRENT_USER\\Software\\Classes\\*\\shellex\\ContextMenuHandlers\\x]: a key Windows starts "
        "programs or loads code from with 1 value",
        "refused [HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Windows]: a key Windows "
        "starts programs or loads code from with 1 value",
        "refused [HKEY_CURRENT_USER\\Software\\Classes\\exefile\\shell\\open\\command]: a file type every "
        "program opens with with 1 value",
        "refused [HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell "
        "Folders]: a key Windows starts programs or loads code from with 1 value",
        "refused [HKEY_CURRENT_USER\\Software\\Classes\\.contoso]: a file type or class key that names no file in "
        "the application's folder with 1 value"}},
      {"an application's keys outside the software trees",
       kApp,
       "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Evil]\n\"ImagePath\"=\"e.exe\"\n\n"
       "[HKEY_USERS\\.DEFAULT\\Software\\X]\n\n"
       "[HKEY_CLASSES_ROOT\\exefile\\shell\\open\\command]\n@=\"e\"\n\n"
       "[HKEY_LOCAL_MACHINE\\SOFTWARE]\n\"x\"=\"y\"\n\n"
       "[HKEY_CURRENT_USER\\Software\\X\\..\\..\\Microsoft]\n\n",
       "",
       {"refused [HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Evil]: outside HKEY_LOCAL_MACHINE\\SOFTWARE "
        "and HKEY_CURRENT_USER\\Software with 1 value",
        "refused [HKEY_USERS\\.DEFAULT\\Software\\X]: outside HKEY_LOCAL_MACHINE\\SOFTWARE and "
        "HKEY_CURRENT_USER\\Software",
        "refused [HKEY_CLASSES_ROOT\\exefile\\shell\\open\\command]: outside HKEY_LOCAL_MACHINE\\SOFTWARE and "
        "HKEY_CURRENT_USER\\Software with 1 value",
        "refused [HKEY_LOCAL_MACHINE\\SOFTWARE]: outside HKEY_LOCAL_MACHINE\\SOFTWARE and HKEY_CURRENT_USER\\Software "
        "with 1 value",
        "refused [HKEY_CURRENT_USER\\Software\\X\\..\\..\\Microsoft]: a key name with an empty, \".\" or \"..\" "
        "element"}},
      {"deletions of keys and values",
       kApp,
       "[-HKEY_CURRENT_USER\\Software\\Contoso]\n\n"
       "[HKEY_CURRENT_USER\\Software\\Contoso]\n\"Old\"=-\n\"New\"=\"1\"\n\n",
       "[HKEY_CURRENT_USER\\Software\\Contoso]\n\"New\"=\"1\"\n\n",
       {"refused [-HKEY_CURRENT_USER\\Software\\Contoso]: deleting a key",
        "refused \"\\\"Old\\\"=-\": deleting a value"}},
      {"lines no export holds",
       kApp,
       "\"Stray\"=\"1\"\n"
       "[HKEY_CURRENT_USER\\Software\\Contoso]\n"
       "\"A\"=\"open\n"
       "\"B\"=dword:123456789\n"
       "\"C\"=\"x\" \"y\"\n"
       "\"D\"=str:x\n"
       "\"E\"=hex(2):4g,00\n"
       "\"F\"=hex:01,\\\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run]\n"
       "\"G\"=\"fine\"\r\"H\"=\"also fine\"\n\n",
       "[HKEY_CURRENT_USER\\Software\\Contoso]\n\"G\"=\"fine\"\n\"H\"=\"also fine\"\n\n",
       {"refused \"\\\"Stray\\\"=\\\"1\\\"\": a value outside any key",
        "refused \"\\\"A\\\"=\\\"open\": not a value line", "refused \"\\\"B\\\"=dword:123456789\": not a value line",
        "refused \"\\\"C\\\"=\\\"x\\\" \\\"y\\\"\": not a value line", "refused \"\\\"D\\\"=str:x\": not a value line",
        "refused \"\\\"E\\\"=hex(2):4g,00\": not a value line",
        "refused "
        "\"\\\"F\\\"=hex:01,[HKEY_LOCAL_MACHINE\\\\SOFTWARE\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Run]\": "
        "not a value line"}},
      {"a service's own key and below",
       kService,
       "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\ContosoSvc]\n\"Start\"=dword:00000003\n\n"
       "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\contososvc\\Parameters]\n\"A\"=\"1\"\n\n"
       "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Evil]\n\"ImagePath\"=\"e.exe\"\n\n"
       "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\ContosoSvcX]\n\n"
       "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services]\n\"x\"=\"1\"\n\n"
       "[HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run]\n\"x\"=\"e\"\n\n",
       "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\ContosoSvc]\n\"Start\"=dword:00000003\n\n"
       "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\contososvc\\Parameters]\n\"A\"=\"1\"\n\n",
       {"refused [HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Evil]: outside the service's own key with 1 "
        "value",
        "refused [HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\ContosoSvcX]: outside the service's own key",
        "refused [HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services]: outside the service's own key with 1 value",
        "refused [HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run]: outside the service's own key "
        "with 1 value"}},
      {"a machine variable's one value",
       kMachineVariable,
       "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment]\n"
       "\"CONTOSO_HOME\"=\"C:\\\\Contoso\"\n\"ComSpec\"=\"evil.exe\"\n\n"
       "[HKEY_CURRENT_USER\\Environment]\n\"CONTOSO_HOME\"=\"x\"\n\n",
       "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment]\n"
       "\"CONTOSO_HOME\"=\"C:\\\\Contoso\"\n\n",
       {"refused \"\\\"ComSpec\\\"=\\\"evil.exe\\\"\": not the variable's own value",
        "refused [HKEY_CURRENT_USER\\Environment]: outside the variable's Environment key with 1 value"}},
      {"a user variable's one value",
       kUserVariable,
       "[HKEY_CURRENT_USER\\Environment]\n\"path\"=hex(2):41,00,00,00\n\n"
       "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Evil]\n\"ImagePath\"=\"e.exe\"\n\n",
       "[HKEY_CURRENT_USER\\Environment]\n\"path\"=hex(2):41,00,00,00\n\n",
       {"refused [HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Evil]: outside the variable's Environment "
        "key with 1 value"}},
  };
  for (const auto& c : cases) {
    auto filtered = filterRegFile(kHeader + c.body, c.scope, "");
    ASSERT_TRUE(filtered) << c.name << ": " << filtered.error().message;
    EXPECT_EQ(filtered->text, kHeader + c.kept) << c.name;
    EXPECT_EQ(filtered->refused, c.refused) << c.name;
  }
}

TEST(FilterRegFile, ATextWithoutTheHeaderIsNoExport) {
  for (const char* text : {"", "REGEDIT4\n", "[HKEY_CURRENT_USER\\Software\\X]\n", "this is no registry file"}) {
    auto filtered = filterRegFile(text, kApp, "");
    ASSERT_FALSE(filtered) << text;
    EXPECT_EQ(filtered.error().message, "not a registry export (no header line)");
  }
  // A byte-order mark and CRLF line ends are an export's as well.
  auto filtered = filterRegFile(
      "\xEF\xBB\xBFWindows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\"
      "Software\\X]\r\n\"A\"=\"1\"\r\n",
      kApp, "");
  ASSERT_TRUE(filtered);
  EXPECT_EQ(filtered->text, kHeader + "[HKEY_CURRENT_USER\\Software\\X]\n\"A\"=\"1\"\n\n");
}

std::string hexList(const std::string& text, const char* type) {
  std::string out = std::string("hex(") + type + "):";
  Bytes bytes = encodeUTF16LE(text);
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ',';
    out += bytesToHex(&bytes[i], 1);
  }
  return out;
}

TEST(FilterRegFile, UserSidsInsideStringDataInHexAreRewritten) {
  const std::string sid = "S-1-5-21-7-8-9-1001";
  const std::string body =
      "[HKEY_CURRENT_USER\\Software\\Contoso]\n"
      "\"Sz\"=" +
      hexList("S-1-5-21-1-2-3-500", "1") +
      "\n"
      "\"Expand\"=" +
      hexList("%USERPROFILE%\\S-1-5-21-1-2-3-500\\x", "2") +
      "\n"
      "\"Multi\"=" +
      hexList(std::string("a S-1-5-21-4-5\0S-1-5-18\0", 24), "7") +
      "\n"
      "\"Binary\"=" +
      hexList("S-1-5-21-1-2-3-500", "3") +
      "\n"
      "\"Odd\"=hex(2):53,00,2d\n\n";
  auto filtered = filterRegFile(kHeader + body, kApp, sid);
  ASSERT_TRUE(filtered);
  EXPECT_TRUE(filtered->refused.empty());
  EXPECT_EQ(filtered->text, kHeader +
                                "[HKEY_CURRENT_USER\\Software\\Contoso]\n"
                                "\"Sz\"=" +
                                hexList(sid, "1") +
                                "\n"
                                "\"Expand\"=" +
                                hexList("%USERPROFILE%\\" + sid + "\\x", "2") +
                                "\n"
                                "\"Multi\"=" +
                                hexList("a " + sid + std::string("\0S-1-5-18\0", 10), "7") +
                                "\n"
                                "\"Binary\"=" +
                                hexList("S-1-5-21-1-2-3-500", "3") +
                                "\n"
                                "\"Odd\"=hex(2):53,00,2d\n\n");
}

}  // namespace
}  // namespace pvx

namespace pvx {
namespace {

using namespace std::string_literals;

TEST(FilterRegFile, MovesTheOldUsersProfileInStringDataAndCountsTheValues) {
  const PathRewrite paths(std::vector<std::pair<std::string, std::string>>{{"C:\\Users\\ann", "C:\\Users\\bob"}});
  const std::string body =
      "[HKEY_CURRENT_USER\\Software\\Contoso]\n"
      "\"Sz\"=\"C:\\\\Users\\\\ann\\\\Docs\"\n"
      "\"Quoted\"=\"\\\"C:\\\\Users\\\\ANN\\\\x.exe\\\" -a\"\n"
      "\"Other\"=\"C:\\\\Users\\\\anna\"\n"
      "\"C:\\\\Users\\\\ann\"=dword:00000001\n"
      "\"HexSz\"=" +
      hexList("C:\\Users\\ann\\a", "1") +
      "\n"
      "\"Expand\"=" +
      hexList("C:\\Users\\ann\\S-1-5-21-1-2-3-500", "2") +
      "\n"
      "\"Multi\"=" +
      hexList("C:\\Users\\ann\0D:\\y\0"s, "7") +
      "\n"
      "\"Binary\"=" +
      hexList("C:\\Users\\ann", "3") + "\n\n";
  auto filtered = filterRegFile(kHeader + body, kApp, "S-1-5-21-7-8-9-1001", &paths);
  ASSERT_TRUE(filtered);
  EXPECT_EQ(filtered->movedPathValues, 5u);
  EXPECT_EQ(filtered->text, kHeader +
                                "[HKEY_CURRENT_USER\\Software\\Contoso]\n"
                                "\"Sz\"=\"C:\\\\Users\\\\bob\\\\Docs\"\n"
                                "\"Quoted\"=\"\\\"C:\\\\Users\\\\bob\\\\x.exe\\\" -a\"\n"
                                "\"Other\"=\"C:\\\\Users\\\\anna\"\n"
                                "\"C:\\\\Users\\\\ann\"=dword:00000001\n"
                                "\"HexSz\"=" +
                                hexList("C:\\Users\\bob\\a", "1") +
                                "\n"
                                "\"Expand\"=" +
                                hexList("C:\\Users\\bob\\S-1-5-21-7-8-9-1001", "2") +
                                "\n"
                                "\"Multi\"=" +
                                hexList("C:\\Users\\bob\0D:\\y\0"s, "7") +
                                "\n"
                                "\"Binary\"=" +
                                hexList("C:\\Users\\ann", "3") + "\n\n");
  // Without paths nothing moves.
  auto unchanged = filterRegFile(kHeader + body, kApp, "");
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(unchanged->movedPathValues, 0u);
  EXPECT_NE(unchanged->text.find("\"Sz\"=\"C:\\\\Users\\\\ann\\\\Docs\""), std::string::npos);
}

}  // namespace
}  // namespace pvx
