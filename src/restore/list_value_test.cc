#include "restore/list_value.h"

#include <gtest/gtest.h>

namespace pvx {
namespace {

TEST(ListValue, MergeKeepsTheTargetsEntriesAndAppendsWhatItLacks) {
  struct Case {
    const char* target;
    const char* incoming;
    const char* merged;
  } cases[] = {
      // The target's own entries stay first, in their order.
      {"C:\\Windows;C:\\NewTool", "C:\\Windows;C:\\OldTool", "C:\\Windows;C:\\NewTool;C:\\OldTool"},
      // Case and a trailing backslash do not make another entry.
      {"C:\\Windows\\system32;C:\\Tools", "c:\\windows\\System32\\;C:\\TOOLS\\;D:\\bin",
       "C:\\Windows\\system32;C:\\Tools;D:\\bin"},
      // Nothing to add: the target's text exactly, empty parts and all.
      {"C:\\A;;C:\\B;", "C:\\b;c:\\a\\", "C:\\A;;C:\\B;"},
      // Empty parts of either side are dropped when something is added.
      {";C:\\A;;", ";;C:\\B;", "C:\\A;C:\\B"},
      // The fingerprint's own repeats are added once.
      {"C:\\A", "C:\\B;c:\\b\\;C:\\C", "C:\\A;C:\\B;C:\\C"},
      // An empty target takes the fingerprint's entries.
      {"", "C:\\A;C:\\B", "C:\\A;C:\\B"},
      {"C:\\A", "", "C:\\A"},
      // Unexpanded references are entries like any other.
      {"%SystemRoot%\\system32;%USERPROFILE%\\bin", "%systemroot%\\System32;%ProgramFiles%\\Git\\cmd",
       "%SystemRoot%\\system32;%USERPROFILE%\\bin;%ProgramFiles%\\Git\\cmd"},
      // Blanks around an entry do not make it another one.
      {"C:\\A ; C:\\B", "C:\\B;C:\\C", "C:\\A;C:\\B;C:\\C"},
      // A drive root keeps its backslash and matches without it.
      {"D:\\", "d:;E:\\", "D:\\;E:\\"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(mergeListValue(c.target, c.incoming), c.merged) << c.target << " + " << c.incoming;
}

TEST(ListValue, PathAndPSModulePathAreListsAndOthersWhenTheyHoldASemicolon) {
  struct Case {
    const char* key;
    const char* target;
    const char* incoming;
    bool list;
  } cases[] = {
      {"Path", "C:\\A", "C:\\B", true},
      {"HKCU:PATH", "", "C:\\B", true},
      {"PSModulePath", "x", "y", true},
      {"CLASSPATH", "a.jar", "a.jar;b.jar", true},
      {"CLASSPATH", "a.jar;c.jar", "b.jar", true},
      {"JAVA_HOME", "C:\\Java\\17", "C:\\Java\\11", false},
      {"HKCU:PathExtra", "1", "2", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isListVariable(c.key, c.target, c.incoming), c.list) << c.key;
}

}  // namespace
}  // namespace pvx
