/*
 * Pins the JSON form of the inventory records by comparing whole printed texts, so member order,
 * escapes and the choice between null and a missing member all count. The read-back test sends
 * records through print, parse and fromJson, then compares the two printed texts, because
 * InstalledApp has no equality of its own. Inputs with odd member names or wrong types then check
 * how the reader matches names and what it keeps when it fails.
 */
#include "inventory/records.h"

#include <gtest/gtest.h>

namespace pvx {
namespace {

TEST(RecordsJson, ApplicationKeepsNullsAndOmitsEmptyTexts) {
  InstalledApp app;
  app.DisplayName = "Foo & <Bar>";
  app.Publisher = "ACME";
  // The value key ends in "|" with no name after it, which stands for the key's unnamed value.
  app.RegistryLocations.push_back(
      {"HKEY_LOCAL_MACHINE\\Software\\X", {{"HKEY_LOCAL_MACHINE\\Software\\X|", {4, "01000000"}}}});
  // InstallLocation, UninstallString, DisplayIcon and FilesFolder are empty and leave no member
  // behind, while the equally empty keyPath is printed. The two optional maps are unset and print
  // as null.
  EXPECT_EQ(toJsonIndented(toJson(app)),
            "{\n"
            "  \"keyPath\": \"\",\n"
            "  \"displayName\": \"Foo \\u0026 \\u003cBar\\u003e\",\n"
            "  \"publisher\": \"ACME\",\n"
            "  \"subKeyValues\": null,\n"
            "  \"registryLocations\": [\n"
            "    {\n"
            "      \"fullKeyPath\": \"HKEY_LOCAL_MACHINE\\\\Software\\\\X\",\n"
            "      \"subKeyValues\": {\n"
            "        \"HKEY_LOCAL_MACHINE\\\\Software\\\\X|\": {\n"
            "          \"valueType\": 4,\n"
            "          \"valueHex\": \"01000000\"\n"
            "        }\n"
            "      }\n"
            "    }\n"
            "  ],\n"
            "  \"extraRegistry\": null\n"
            "}");
}

TEST(RecordsJson, ServiceAndTaskLeaveOutEmptyExtraRegistry) {
  // The service's map is present but empty and the task's below is absent; both must leave the
  // member out.
  ServiceInfo svc{"Spooler", "C:\\x.exe", 2, {}, ValueMap{}};
  EXPECT_EQ(toJsonLine(toJson(svc)),
            "{\"displayName\":\"Spooler\",\"binaryPathName\":\"C:\\\\x.exe\",\"startType\":2,\"subKeyValues\":{}}\n");
  ScheduledTaskInfo task{"A/B", "C:\\t\\A\\B", "placeholder", {}, std::nullopt};
  EXPECT_EQ(toJsonLine(toJson(task)),
            "{\"name\":\"A/B\",\"path\":\"C:\\\\t\\\\A\\\\B\",\"triggers\":\"placeholder\",\"subKeyValues\":{}}\n");
  task.ExtraRegistry = ValueMap{{"HKEY_CURRENT_USER\\Software\\A|v", {1, "0000"}}};
  EXPECT_NE(toJsonLine(toJson(task)).find("\"extraRegistry\":{"), std::string::npos);
}

TEST(RecordsJson, ReadsBackWhatItWrites) {
  InstalledApp app;
  app.DisplayName = "App";
  app.InstallLocation = "C:\\App";
  app.RegistryLocations.push_back({"HKEY_LOCAL_MACHINE\\K", {{"HKEY_LOCAL_MACHINE\\K|v", {1, "41000000"}}}});
  app.ExtraRegistry = ValueMap{{"HKEY_CURRENT_USER\\Software\\App|x", {3, "ff"}}};
  InstalledApp back;
  ASSERT_TRUE(fromJson(*parseJsonPrefix(toJsonIndented(toJson(app))), back));
  EXPECT_EQ(toJsonIndented(toJson(back)), toJsonIndented(toJson(app)));
  EXPECT_FALSE(toJson(app).contains("dataFolders")) << "left out when none, as in fingerprints made before";

  app.DataFolders = {{"AppData", "Acme\\Widget", "C:\\Users\\ann\\AppData\\Roaming\\Acme\\Widget"},
                     {"ProgramData", "Acme", "C:\\ProgramData\\Acme"}};
  InstalledApp withData;
  ASSERT_TRUE(fromJson(*parseJsonPrefix(toJsonIndented(toJson(app))), withData));
  // Stops the test here when the count is wrong, since the lines below index the list.
  ASSERT_EQ(withData.DataFolders.size(), 2u);
  EXPECT_EQ(withData.DataFolders[0].Below, "Acme\\Widget");
  EXPECT_EQ(withData.DataFolders[1].Root, "ProgramData");
  EXPECT_EQ(toJsonIndented(toJson(withData)), toJsonIndented(toJson(app)));
  InstalledApp notAList;
  // An object where the list belongs must be an error, not a list of one folder.
  EXPECT_FALSE(fromJson(*parseJsonPrefix(R"({"displayName":"A","dataFolders":{"root":"AppData"}})"), notAList));

  ServiceInfo svc;
  // "DISPLAYNAME" matches only when case is ignored, and the unknown member must not make the read
  // fail.
  ASSERT_TRUE(fromJson(*parseJsonPrefix(R"({"DISPLAYNAME":"S","binaryPathName":"x","startType":4,"unknown":1})"), svc));
  EXPECT_EQ(svc.DisplayName, "S");
  EXPECT_EQ(svc.StartType, 4u);
  ServiceInfo bad;
  EXPECT_FALSE(fromJson(*parseJsonPrefix(R"({"displayName":"S","startType":"x"})"), bad));
  EXPECT_EQ(bad.DisplayName, "S");  // what was read before the error stays
}

}  // namespace
}  // namespace pvx
