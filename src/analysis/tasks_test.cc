/*
 * Checks, on simulated machines, how scheduled tasks are listed from the files below the task
 * folder and joined with their TaskCache registry entries, and how a task definition becomes a
 * command line and a trigger phrase. The snapshot tests first prepare files, registry values or
 * environment variables and then take the snapshot, so the order of those steps matters. The
 * folder decides which tasks exist; the registry only adds values to them. The case-folding and
 * summary tests call the underlying functions directly.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "analysis/inventories.h"
#include "analysis/task_folder_fixture.h"
#include "base/text.h"
#include "platform/sim/sim_machine.h"

namespace pvx {
namespace {

namespace fs = std::filesystem;

// Written without the hive, because setValue takes that separately; expected value names put
// HKEY_LOCAL_MACHINE in front.
const std::string kCache = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Schedule\\TaskCache\\Tasks";

TEST(SnapScheduledTasks, EveryFileBelowTheTaskFolderIsATaskNamedByItsRelativePath) {
  TaskMachine m;
  m.addTaskFile("MyTask");
  m.addTaskFile("Microsoft/Windows/Defrag/ScheduledDefrag");
  // A file counts as a task whatever it contains, since listing does not depend on a readable
  // definition.
  m.addTaskFile("Vendor/Updater", "not even XML");
  // A folder without files adds no task, which is why three entries are expected and not four.
  m.sim.files->addFolder(m.taskFolder / "Empty Folder");

  auto tasks = m.snap();
  ASSERT_EQ(tasks.size(), 3u);
  const auto& defrag = tasks.at("Microsoft/Windows/Defrag/ScheduledDefrag");
  EXPECT_EQ(defrag.Name, "Microsoft/Windows/Defrag/ScheduledDefrag");
  EXPECT_EQ(fs::path(defrag.Path), m.taskFolder / "Microsoft" / "Windows" / "Defrag" / "ScheduledDefrag");
  EXPECT_EQ(defrag.Triggers, "placeholder");
  EXPECT_TRUE(defrag.SubKeyValues.empty());
  // Unset, not an empty map: this tells "no extra search was made" from "the search found
  // nothing".
  EXPECT_FALSE(defrag.ExtraRegistry.has_value());
  EXPECT_EQ(tasks.at("MyTask").Triggers, "placeholder");
  EXPECT_TRUE(tasks.count("Vendor/Updater"));
}

TEST(SnapScheduledTasks, CacheEntriesMatchByPathIgnoringCase) {
  TaskMachine m;
  m.addTaskFile("MyTask");
  m.addTaskFile("Contoso/Backup");
  m.addTaskFile("Lonely");
  auto& reg = *m.sim.registry;
  auto cacheEntry = [&](const std::string& id, const std::string& path) {
    reg.setValue(Hive::LocalMachine, kCache + "\\" + id, "Path", {kRegSz, encodeUTF16LE(path)});
    reg.setValue(Hive::LocalMachine, kCache + "\\" + id, "Hash", {kRegBinary, {0xab}});
  };
  cacheEntry("{1}", "\\MyTask");
  cacheEntry("{2}", "\\CONTOSO\\backup");  // letter case differs
  cacheEntry("{3}", "\\Contoso\\Backup");  // a second entry for the same task
  // Values in subkeys of a matching entry are collected too. The DWORD's bytes stay in stored
  // order, so 1 is expected as "01000000".
  reg.setValue(Hive::LocalMachine, kCache + "\\{3}\\Sub", "N", {kRegDword, {1, 0, 0, 0}});
  cacheEntry("{4}", "\\Gone");           // no task file
  cacheEntry("{5}", "Contoso\\Backup");  // without the leading backslash: another task
  // A Path that is not a string names no task, so this entry must be passed over without
  // disturbing the others.
  reg.setValue(Hive::LocalMachine, kCache + "\\{6}", "Path", {kRegDword, {0, 0, 0, 0}});
  reg.setValue(Hive::LocalMachine, kCache + "\\{7}", "Path", {kRegSz, encodeUTF16LE("\\Lonely")});
  // Entry {7} does name Lonely, but its key cannot be opened, so the task stays listed with an
  // empty map.
  reg.createKey(Hive::LocalMachine, kCache + "\\{7}").denyOpen = true;

  auto tasks = m.snap();
  const std::string hk = "HKEY_LOCAL_MACHINE\\" + kCache;
  // Each expected name is the full key, a bar and the value name; each expected value is the
  // registry type number and the data in hex. The binary byte 0xab therefore reads {3, "ab"}.
  EXPECT_EQ(tasks.at("MyTask").SubKeyValues,
            (ValueMap{{hk + "\\{1}|Hash", {3, "ab"}}, {hk + "\\{1}|Path", {1, stringToUTF16Hex("\\MyTask")}}}));
  // Entries {2} and {3} both lead to this task once case is ignored. Their values share one map
  // without clashing because the entry's id is part of each name.
  EXPECT_EQ(tasks.at("Contoso/Backup").SubKeyValues,
            (ValueMap{{hk + "\\{2}|Hash", {3, "ab"}},
                      {hk + "\\{2}|Path", {1, stringToUTF16Hex("\\CONTOSO\\backup")}},
                      {hk + "\\{3}|Hash", {3, "ab"}},
                      {hk + "\\{3}|Path", {1, stringToUTF16Hex("\\Contoso\\Backup")}},
                      {hk + "\\{3}\\Sub|N", {4, "01000000"}}}));
  EXPECT_TRUE(tasks.at("Lonely").SubKeyValues.empty());
}

TEST(GatherTaskRegistryReferences, MatchesByUnicodeCaseFolding) {
  SimMachine sim = makeSimMachine();
  sim.registry->setValue(Hive::LocalMachine, kCache + "\\{1}", "Path",
                         {kRegSz, encodeUTF16LE("\\\xC3\x84RGER\\\xCE\xA3\xCE\xA5\xCE\xA3")});  // \ÄRGER\ΣΥΣ
  // The cache is read once and handed to both lookups, so they search the same entries.
  TaskCache cache = readTaskCache(*sim.registry);
  ValueMap values;
  // Lower-casing ASCII alone would miss this match. Both small sigmas, the ordinary and the final
  // one, have to fold to the same letter as the capital, and the forward slash has to match the
  // cache's backslash.
  gatherTaskRegistryReferences(*sim.registry, cache, "\xC3\xA4rger/\xCF\x83\xCF\x85\xCF\x82", values);  // ärger/συς
  EXPECT_EQ(values.size(), 1u);
  ValueMap none;
  // Folding covers case only: letters without their accents, or Latin ones in place of Greek, are
  // different names.
  gatherTaskRegistryReferences(*sim.registry, cache, "arger/sus", none);
  EXPECT_TRUE(none.empty());
}

TEST(SnapScheduledTasks, MissingTaskFolderOrCacheKeyGivesNoTasksOrEmptyMaps) {
  TaskMachine m;
  // The task folder is looked for below SystemRoot, so pointing the variable elsewhere hides the
  // folder. The result is an empty list, not a failure.
  m.sim.environment->variables["SystemRoot"] = utf8FromPath(m.root / "Elsewhere");
  EXPECT_TRUE(m.snap().empty());

  TaskMachine withFiles;
  withFiles.addTaskFile("T");
  // Denying the cache key itself cuts off entry {1} below it, although its path would match; the
  // task still comes from its file.
  withFiles.sim.registry->createKey(Hive::LocalMachine, kCache).denyOpen = true;
  withFiles.sim.registry->setValue(Hive::LocalMachine, kCache + "\\{1}", "Path", {kRegSz, encodeUTF16LE("\\T")});
  auto tasks = withFiles.snap();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_TRUE(tasks.at("T").SubKeyValues.empty());
}

TEST(SnapScheduledTasks, TaskFolderWithoutSystemRootIsRelative) {
  TaskMachine m;
  m.sim.environment->variables.erase("SystemRoot");
  m.addTaskFile("T");
  // Relative to the working directory, where there is no such folder.
  EXPECT_TRUE(m.snap().empty());
}

TEST(SnapScheduledTasks, UnreadableFolderHidesOnlyItsOwnTasks) {
  TaskMachine m;
  m.addTaskFile("A/Visible");
  m.addTaskFile("Locked/Hidden");
  m.addTaskFile("Locked/Deeper/AlsoHidden");
  m.addTaskFile("Z");
  // The error sits on the folder, so the walk loses all that lies below it, Deeper included, yet
  // must still go on to Z.
  m.sim.files->failOn(m.taskFolder / "Locked", makeError("Access is denied.", 5));

  std::vector<std::string> names;
  // The snapshot is ordered by name, so the collected names can be compared with a fixed list.
  for (const auto& [name, task] : m.snap()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"A/Visible", "Z"}));
}

TEST(SnapScheduledTasks, LinksAreNotEntered) {
  TaskMachine m;
  m.addTaskFile("A");
  // The link leads back to the folder that holds it; following it would yield Loop/A, Loop/Loop/A
  // and so on without end.
  m.sim.files->addLink(m.taskFolder / "Loop", m.taskFolder);
  auto tasks = m.snap();
  EXPECT_TRUE(tasks.count("A"));
  // With start position 0, rfind tests only for a prefix. An entry called just "Loop" would pass;
  // entries below it would not.
  for (const auto& [name, task] : tasks) EXPECT_NE(name.rfind("Loop/", 0), 0u) << name;
}

TEST(SnapScheduledTasks, ExtraSearchUsesTheLogicalName) {
  TaskMachine m;
  m.addTaskFile("Contoso/Backup");
  // A slash is an ordinary character in a registry key name, so this is one key called
  // "Contoso/Backup", while the next line makes a key Backup inside a key Contoso. Only the first
  // contains the task's name as listed, so Y must not appear.
  m.sim.registry->setValue(Hive::CurrentUser, "Software\\Contoso/Backup", "X", {kRegDword, {2, 0, 0, 0}});
  m.sim.registry->setValue(Hive::CurrentUser, "Software\\Contoso\\Backup", "Y", {kRegDword, {3, 0, 0, 0}});
  std::map<std::string, ScheduledTaskInfo> tasks;
  snapScheduledTasks(*m.sim.machine, tasks, true);
  ASSERT_TRUE(tasks.at("Contoso/Backup").ExtraRegistry.has_value());
  EXPECT_EQ(*tasks.at("Contoso/Backup").ExtraRegistry,
            (ValueMap{{"HKEY_CURRENT_USER\\Software\\Contoso/Backup|X", {4, "02000000"}}}));
}

}  // namespace
}  // namespace pvx

namespace pvx {
namespace {

TEST(ReadTaskSummary, SaysWhatTheDefinitionRunsAndWhen) {
  // The entities check decoding: &amp;amp; must come out as & and &amp;lt;all&amp;gt; as <all>.
  // Arguments follow the command after a space, and an interval of 1 reads "Every day" where 3
  // reads "Every 3 days".
  const std::string daily =
      "<?xml version=\"1.0\"?><Task><Triggers><CalendarTrigger><StartBoundary>2026-01-01T03:00:00</StartBoundary>"
      "<ScheduleByDay><DaysInterval>1</DaysInterval></ScheduleByDay></CalendarTrigger></Triggers>"
      "<Actions><Exec><Command>C:\\Program Files\\Notes &amp; Co\\notes.exe</Command>"
      "<Arguments>/backup \"&lt;all&gt;\"</Arguments></Exec></Actions></Task>";
  // An empty command or trigger is expected wherever the bytes hold no such element, including
  // text that is no definition at all.
  struct Case {
    const char* name;
    std::string bytes;
    std::string command;
    std::string trigger;
  } cases[] = {
      {"utf-8", daily, "C:\\Program Files\\Notes & Co\\notes.exe /backup \"<all>\"",
       "Every day from 2026-01-01T03:00:00"},
      {"utf-8 with a byte-order mark", "\xEF\xBB\xBF" + daily,
       "C:\\Program Files\\Notes & Co\\notes.exe /backup \"<all>\"", "Every day from 2026-01-01T03:00:00"},
      {"every 3 days",
       "<Task><Triggers><CalendarTrigger><ScheduleByDay><DaysInterval>3</DaysInterval></ScheduleByDay></"
       "CalendarTrigger>"
       "</Triggers><Actions><Exec><Command>a.exe</Command></Exec></Actions></Task>",
       "a.exe", "Every 3 days"},
      {"weekly", "<Task><Triggers><CalendarTrigger><ScheduleByWeek/></CalendarTrigger></Triggers></Task>", "",
       "Every week"},
      {"at log on", "<Task><Triggers><LogonTrigger><Enabled>true</Enabled></LogonTrigger></Triggers></Task>", "",
       "At log on"},
      {"start-up, start boundary outside the triggers",
       "<Task><Triggers><BootTrigger/></Triggers><Other><StartBoundary>x</StartBoundary></Other></Task>", "",
       "At start-up"},
      {"no triggers, a command", "<Task><Actions><Exec><Command>b.exe</Command></Exec></Actions></Task>", "b.exe", ""},
      {"not a definition", "not even XML", "", ""},
      {"empty", "", "", ""},
  };
  SimFileSystem files;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case reuses the same path, so adding the file has to replace the bytes of the case
    // before.
    files.addFile("/task", c.bytes);
    TaskSummary summary = readTaskSummary(files, "/task");
    EXPECT_EQ(summary.Command, c.command);
    EXPECT_EQ(summary.Trigger, c.trigger);
  }
  // Windows writes UTF-16 with a byte-order mark.
  Bytes utf16 = utf16leFileBytes(daily);
  files.addFile("/task16", std::string(utf16.begin(), utf16.end()));
  TaskSummary wide = readTaskSummary(files, "/task16");
  EXPECT_EQ(wide.Command, "C:\\Program Files\\Notes & Co\\notes.exe /backup \"<all>\"");
  EXPECT_EQ(wide.Trigger, "Every day from 2026-01-01T03:00:00");
  // A file that cannot be found gives an empty summary; the caller gets no error to handle.
  EXPECT_EQ(readTaskSummary(files, "/missing").Command, "");
}

}  // namespace
}  // namespace pvx
