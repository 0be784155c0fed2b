/*
 * Checks the keyword search, the vendor rules and the capture of product keys against a simulated
 * registry. Most tests seed keys, run one search and compare the value keys found with a list in
 * the map's own order. Two registry wrappers pass opens on to the simulated one and watch the
 * concurrency: one records how many opens overlap, the other holds an open back until a second
 * arrives. The tree tests use them to show that opens stay within the bound and yet do run in
 * parallel.
 */
#include "inventory/search.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "inventory/capture.h"
#include "platform/sim/sim_registry.h"

namespace pvx {
namespace {

RawRegistryValue sz(const std::string& text) { return {kRegSz, encodeUTF16LE(text)}; }

// Counts the open calls made through it and the most that were in progress at once.
class CountingRegistry : public Registry {
 public:
  // The delay stretches every open so that calls from several threads are likely to overlap; zero
  // means no sleep.
  explicit CountingRegistry(Registry& inner, std::chrono::microseconds delay = {}) : inner_(inner), delay_(delay) {}
  Result<std::unique_ptr<RegistryKey>> openKey(Hive hive, const std::string& path, uint32_t access) override {
    opens++;
    int now = ++inFlight_;
    int seen = maxInFlight.load();
    // Raises the maximum without a lock. A failed exchange reloads `seen`, so the loop ends once
    // this thread has stored its count or another has stored one at least as high: with now 3 and
    // seen 2, a rival's 4 makes the exchange fail, seen becomes 4 and the loop stops.
    while (now > seen && !maxInFlight.compare_exchange_weak(seen, now)) {
    }
    if (delay_.count()) std::this_thread::sleep_for(delay_);
    auto key = inner_.openKey(hive, path, access);
    // Counted down only after the inner open, so the delay and the open both count as in progress.
    --inFlight_;
    return key;
  }
  std::atomic<int> opens{0};
  std::atomic<int> maxInFlight{0};

 private:
  Registry& inner_;
  std::chrono::microseconds delay_;
  std::atomic<int> inFlight_{0};
};

// Gives the keys in the map's byte order, so expected lists must be sorted the same way. A
// backslash sorts before "|", which puts "App\Sub|N" ahead of "App|Dir".
std::vector<std::string> keysOf(const ValueMap& values) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : values) keys.push_back(k);
  return keys;
}

const std::vector<RegRoot> kRoots = {
    {Hive::LocalMachine, "SOFTWARE", "HKEY_LOCAL_MACHINE\\SOFTWARE"},
    {Hive::CurrentUser, "Software", "HKEY_CURRENT_USER\\Software"},
};

// Seeds six values on nine keys, roots included. Three of the values lie on or below a key named
// "app" in some spelling, one of them unnamed, and one key name is not ASCII.
class KeywordSearch : public testing::Test {
 protected:
  void SetUp() override {
    reg.setValue(Hive::LocalMachine, "SOFTWARE", "Name", sz("root"));
    reg.setValue(Hive::LocalMachine, "SOFTWARE\\Vendor\\App", "Dir", sz("C:\\App"));
    reg.setValue(Hive::LocalMachine, "SOFTWARE\\Vendor\\App\\Sub", "N", {kRegDword, {1, 0, 0, 0}});
    reg.setValue(Hive::LocalMachine, "SOFTWARE\\Vendor\\Other", "x", sz("x"));
    reg.setValue(Hive::CurrentUser, "Software\\vendor\\APP", "", sz("user"));
    reg.setValue(Hive::CurrentUser, "Software\\\xC3\x84pfel", "u", sz("unicode"));  // "Äpfel"
  }
  // Starts from an empty map on each call, so the results of two searches never mix.
  ValueMap search(const std::vector<std::string>& keywords, size_t threads = 2) {
    ValueMap values;
    searchHivesForMatches(reg, kRoots, keywords, values, 1000, threads);
    return values;
  }
  SimRegistry reg;
};

TEST_F(KeywordSearch, MatchesKeyNamesIgnoringCaseWithTheirSubtrees) {
  auto values = search({"app"});
  EXPECT_EQ(values, (ValueMap{
                        {"HKEY_CURRENT_USER\\Software\\vendor\\APP|", {1, stringToUTF16Hex("user")}},
                        {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\App\\Sub|N", {4, "01000000"}},
                        {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\App|Dir", {1, stringToUTF16Hex("C:\\App")}},
                    }));
  // A keyword is looked for in the whole key name, so it may span several levels; only the key Sub
  // holds this one.
  EXPECT_EQ(search({"VENDOR\\APP\\SUB"}).size(), 1u);
  // Lower-casing is not ASCII only: "ÄPFEL" finds "Äpfel" and "äpfel".
  EXPECT_EQ(keysOf(search({"\xC3\x84PFEL"})),
            (std::vector<std::string>{"HKEY_CURRENT_USER\\Software\\\xC3\x84pfel|u"}));
  EXPECT_EQ(search({"\xC3\xA4pfel"}).size(), 1u);
  // With an empty root path the search starts at the hive itself, and full names are joined with a
  // backslash instead of by cutting off the root's path.
  ValueMap fromHive;
  searchHivesForMatches(reg, {{Hive::CurrentUser, "", "HKEY_CURRENT_USER"}}, {"APP"}, fromHive, 1000, 2);
  EXPECT_EQ(keysOf(fromHive), (std::vector<std::string>{"HKEY_CURRENT_USER\\Software\\vendor\\APP|"}));
  EXPECT_TRUE(search({"nothing-like-this"}).empty());
}

TEST_F(KeywordSearch, KeywordListEdges) {
  CountingRegistry counting(reg);
  ValueMap none;
  // Without keywords no key can match, but the walk does not take a shortcut.
  searchHivesForMatches(counting, kRoots, {}, none, 1000, 2);
  EXPECT_TRUE(none.empty());
  // Every key below the roots is still opened: 5 below HKLM\SOFTWARE, 4 below HKCU\Software.
  EXPECT_EQ(counting.opens.load(), 9);

  // The empty keyword and a keyword in the roots' own names capture everything.
  auto all = search({""});
  // A match in a root's name is handed down to every descendant, so all six seeded values are
  // taken.
  EXPECT_EQ(all.size(), 6u);
  EXPECT_EQ(search({"nope", "SOFTWARE"}), all);
  EXPECT_EQ(all.at("HKEY_LOCAL_MACHINE\\SOFTWARE|Name"), (RegistryValueEntry{1, stringToUTF16Hex("root")}));
}

TEST_F(KeywordSearch, SkipsWhatCannotBeRead) {
  // Failing to list a key's values loses only those values: the search still goes on to Sub below
  // it.
  reg.createKey(Hive::LocalMachine, "SOFTWARE\\Vendor\\App").failEnumValues = true;
  reg.setValue(Hive::CurrentUser, "Software\\vendor\\APP", "locked", sz("l"));
  reg.createKey(Hive::CurrentUser, "Software\\vendor\\APP").unreadableValues.insert("locked");
  reg.setValue(Hive::CurrentUser, "Software\\Vendor\\Denied\\App", "d", sz("d"));
  // A key that cannot be opened yields no children, so Denied\App is never reached although its
  // name matches.
  reg.createKey(Hive::CurrentUser, "Software\\Vendor\\Denied").denyOpen = true;
  EXPECT_EQ(keysOf(search({"app"})), (std::vector<std::string>{"HKEY_CURRENT_USER\\Software\\vendor\\APP|",
                                                               "HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\App\\Sub|N"}));
}

TEST_F(KeywordSearch, AddsToTheCallersMapAndOverlappingRootsStoreBothSpellings) {
  // The first entry has the value key of a real match and must be replaced; the second matches
  // nothing and must survive.
  ValueMap values{{"HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\App|Dir", {3, "00"}}, {"kept|", {3, "01"}}};
  // The second root reaches keys the first one covers too. Names are built from each root's own
  // fullName and the path after the root's part ("Software\VENDOR\App" leaves "\App"), so the same
  // values are stored under both spellings. The third root cannot be opened and adds nothing.
  std::vector<RegRoot> roots = {kRoots[0],
                                {Hive::LocalMachine, "Software\\VENDOR", "HKEY_LOCAL_MACHINE\\Software\\VENDOR"},
                                {Hive::LocalMachine, "SOFTWARE\\Missing", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Missing"}};
  searchHivesForMatches(reg, roots, {"app"}, values, 1000, 2);
  EXPECT_EQ(keysOf(values), (std::vector<std::string>{
                                "HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\App\\Sub|N",
                                "HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\App|Dir",
                                "HKEY_LOCAL_MACHINE\\Software\\VENDOR\\App\\Sub|N",
                                "HKEY_LOCAL_MACHINE\\Software\\VENDOR\\App|Dir",
                                "kept|",
                            }));
  EXPECT_EQ(values.at("HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\App|Dir").ValueType, 1u);
}

TEST(KeywordSearchTree, AnyPoolSizeFindsWhatTheRecursiveCaptureFinds) {
  SimRegistry reg;
  for (int a = 0; a < 12; ++a)
    for (int b = 0; b < 12; ++b)
      for (int c = 0; c < 6; ++c) {
        std::string path = "Software\\a" + std::to_string(a) + "\\b" + std::to_string(b) + "\\c" + std::to_string(c);
        // The data varies with c, so an entry stored under the wrong key would show in the
        // comparison of the maps.
        reg.setValue(Hive::CurrentUser, path, "v", {kRegDword, {static_cast<uint8_t>(c), 0, 0, 0}});
      }
  ValueMap expected;
  // The plain recursive capture is the reference. The empty keyword matches every key, so the
  // search must give exactly the same map.
  snapRegistryKeyRecursive(reg, Hive::CurrentUser, "Software", "HKEY_CURRENT_USER\\Software", expected);
  ASSERT_EQ(expected.size(), 12u * 12 * 6);
  // With one thread, the same worker must push the children, take them again and notice the end by
  // itself; with more, workers also wait for each other's children.
  for (size_t threads : {1, 3, 8}) {
    ValueMap values;
    searchHivesForMatches(reg, {{Hive::CurrentUser, "Software", "HKEY_CURRENT_USER\\Software"}}, {""}, values, 1000,
                          threads);
    EXPECT_EQ(values, expected) << threads << " threads";
  }
}

TEST(KeywordSearchTree, BoundsTheOpenCallsInProgress) {
  SimRegistry reg;
  // Makes 81 keys: the root, 40 children and one leaf below each. Each is opened once.
  for (int i = 0; i < 40; ++i) reg.createKey(Hive::CurrentUser, "Software\\k" + std::to_string(i) + "\\leaf");
  for (long bound : {1L, 2L}) {
    // Six threads compete for one or two permits, and the delay makes an overlap beyond the bound
    // likely to be seen.
    CountingRegistry counting(reg, std::chrono::microseconds(300));
    ValueMap values;
    searchHivesForMatches(counting, {{Hive::CurrentUser, "Software", "HKEY_CURRENT_USER\\Software"}}, {"x"}, values,
                          bound, 6);
    EXPECT_EQ(counting.opens.load(), 81);
    // Only the upper limit is checked, since whether the bound is ever reached depends on
    // scheduling.
    EXPECT_LE(counting.maxInFlight.load(), bound);
  }
}

// Holds the first open of a leaf key until a second one is in progress, which
// only a pool that opens keys side by side brings about; gives up after a while.
class MeetingRegistry : public Registry {
 public:
  explicit MeetingRegistry(Registry& inner) : inner_(inner) {}
  Result<std::unique_ptr<RegistryKey>> openKey(Hive hive, const std::string& path, uint32_t access) override {
    // Only leaves wait. The root has to be opened alone before there is other work, so waiting
    // there could never succeed.
    if (path.ends_with("\\leaf")) {
      std::unique_lock lock(mutex_);
      ++inFlight_;
      changed_.notify_all();
      // Once two opens have met, or the wait has run out, later opens pass straight through.
      // Otherwise a search that opens one key at a time would spend five seconds on each of the 40
      // leaves.
      if (!met && !gaveUp_) {
        // Testing `met` as well keeps the first waiter from missing its partner: the second open
        // raises the count to 2, sets met and may bring the count back to 1 before the first one
        // wakes.
        met = changed_.wait_for(lock, std::chrono::seconds(5), [this] { return inFlight_ >= 2 || met; });
        gaveUp_ = !met;
        changed_.notify_all();
      }
      --inFlight_;
    }
    // The mutex is already released here, so the inner opens are not forced into single file.
    return inner_.openKey(hive, path, access);
  }
  // A plain bool written under the mutex; the test reads it only after the search has returned.
  bool met = false;

 private:
  Registry& inner_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int inFlight_ = 0;
  bool gaveUp_ = false;
};

TEST(KeywordSearchTree, OpensKeysSideBySide) {
  SimRegistry reg;
  for (int i = 0; i < 40; ++i) reg.createKey(Hive::CurrentUser, "Software\\k" + std::to_string(i) + "\\leaf");
  MeetingRegistry meeting(reg);
  ValueMap values;
  // The bound of 1000 is far above the four threads, so it cannot be what keeps opens apart.
  searchHivesForMatches(meeting, {{Hive::CurrentUser, "Software", "HKEY_CURRENT_USER\\Software"}}, {"x"}, values, 1000,
                        4);
  EXPECT_TRUE(meeting.met);
}

TEST(FetchExtraRegistry, PicksTheVendorRuleByWholeWordAndPublisher) {
  SimRegistry reg;
  const char* seeded[][2] = {
      {"HKLM", "SOFTWARE\\Microsoft\\Office\\16.0"},
      {"HKLM", "Software\\Wow6432Node\\Microsoft\\Office"},
      {"HKCU", "Software\\Microsoft\\Office\\Common"},
      {"HKLM", "Microsoft\\Office"},
      {"HKLM", "SOFTWARE\\IBM\\Notes"},
      {"HKCU", "Software\\IBM"},
      {"HKLM", "SOFTWARE\\ORACLE\\KEY_Home"},
      {"HKLM", "SOFTWARE\\Wow6432Node\\ORACLE"},
      {"HKCU", "Software\\Vendor\\MyApp\\Settings"},
      {"HKLM", "SOFTWARE\\MyApp"},
      {"HKLM", "SOFTWARE\\Microsoft\\Windows"},
      {"HKLM", "SOFTWARE\\The Document Foundation\\LibreOffice\\Calc"},
  };
  for (const auto& s : seeded)
    reg.setValue(std::string(s[0]) == "HKLM" ? Hive::LocalMachine : Hive::CurrentUser, s[1], "v", sz(s[1]));

  const std::vector<std::string> office = {"HKEY_CURRENT_USER\\Software\\Microsoft\\Office\\Common|v",
                                           "HKEY_LOCAL_MACHINE\\Microsoft\\Office|v",
                                           "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Office\\16.0|v",
                                           "HKEY_LOCAL_MACHINE\\Software\\Wow6432Node\\Microsoft\\Office|v"};
  // The registry is seeded with "ORACLE", but the names found say "Oracle": the part up to the
  // root comes from the rule's fullName, and only what lies below it, such as "KEY_Home", is
  // spelled as the registry lists it.
  const std::vector<std::string> oracle = {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Oracle\\KEY_Home|v",
                                           "HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\Oracle|v"};
  // The LibreOffice case is found through its publisher's key, not by keyword: "libreoffice calc"
  // with a space does not occur in "LibreOffice\Calc". The key LibreOffice is a leading run of the
  // product's words, so its subtree is taken, Calc included.
  struct Case {
    std::string app, publisher;
    std::vector<std::string> keys;
  } cases[] = {
      {"Microsoft Office Professional", "Microsoft Corporation", office},
      // A name of two vendors takes the rule of its publisher.
      {"Oracle Office Connector", "Oracle", oracle},
      {"Oracle Office Connector", "Microsoft", office},
      {"IBM Notes 9",
       "International Business Machines Corp.",
       {"HKEY_CURRENT_USER\\Software\\IBM|v", "HKEY_LOCAL_MACHINE\\SOFTWARE\\IBM\\Notes|v"}},
      {"ORACLE Database", "Oracle Corporation", oracle},
      // Whole words only: "ibm" inside a longer word, "Office" inside another
      // vendor's product name, and a vendor word without the vendor take no tree.
      {"Fibmaker", "IBM", {}},
      {"LibreOffice Calc",
       "The Document Foundation",
       {"HKEY_LOCAL_MACHINE\\SOFTWARE\\The Document Foundation\\LibreOffice\\Calc|v"}},
      {"ONLYOFFICE Desktop Editors", "Ascensio System SIA", {}},
      {"Office Timeline", "Office Timeline LLC", {}},
      {"Microsoft Office Professional", "", {}},
      {"MyApp",
       "",
       {"HKEY_CURRENT_USER\\Software\\Vendor\\MyApp\\Settings|v", "HKEY_LOCAL_MACHINE\\SOFTWARE\\MyApp|v"}},
      {"Nothing Like It", "Nobody", {}},
  };
  // An application without a vendor rule is searched by its full display name, which is why
  // "Microsoft Office Professional" without a publisher finds nothing although Microsoft\Office
  // exists.
  for (const auto& c : cases)
    EXPECT_EQ(keysOf(fetchExtraRegistryForApp(reg, c.app, c.publisher)), c.keys) << c.app << " by " << c.publisher;
}

TEST(CaptureProductKeys, TakesThePublishersKeyOfTheProductInEveryTree) {
  SimRegistry reg;
  const char* seeded[][2] = {
      {"HKLM", "SOFTWARE\\Acme Widgets\\Widget Pro"},
      {"HKLM", "SOFTWARE\\Acme Widgets\\Widget Pro\\Plugins"},
      {"HKLM", "SOFTWARE\\Wow6432Node\\Acme Widgets\\Widget"},
      {"HKCU", "Software\\Acme\\Widget Pro 2"},
      {"HKLM", "SOFTWARE\\Acme Widgets"},                // the publisher's own values
      {"HKLM", "SOFTWARE\\Acme Widgets\\Gadget"},        // another product
      {"HKLM", "SOFTWARE\\Acme Widgets\\Widget Maker"},  // more words than the product
      {"HKLM", "SOFTWARE\\Acme Widgets\\Windows"},       // the system's below the publisher
      {"HKLM", "SOFTWARE\\Acme Tools\\Widget Pro"},      // another publisher
      {"HKLM", "SOFTWARE\\Acmeware\\Widget Pro"},        // not a whole word
      {"HKLM", "SOFTWARE\\Widget Pro"},                  // no publisher key
  };
  for (const auto& s : seeded)
    reg.setValue(std::string(s[0]) == "HKLM" ? Hive::LocalMachine : Hive::CurrentUser, s[1], "v", sz(s[1]));

  ValueMap values;
  // The publisher becomes "acme widgets", as "Inc" is dropped. The name loses "pro", "2", "1" and
  // "x64", then its leading "acme", and leaves "widget". The key "Acme" passes as a leading run of
  // the publisher's words, and "Widget Pro 2" reduces to "widget" too.
  captureProductKeys(reg, "Acme Widget Pro 2.1 (x64)", "Acme Widgets, Inc.", values);
  EXPECT_EQ(keysOf(values), (std::vector<std::string>{
                                "HKEY_CURRENT_USER\\Software\\Acme\\Widget Pro 2|v",
                                "HKEY_LOCAL_MACHINE\\SOFTWARE\\Acme Widgets\\Widget Pro\\Plugins|v",
                                "HKEY_LOCAL_MACHINE\\SOFTWARE\\Acme Widgets\\Widget Pro|v",
                                "HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\Acme Widgets\\Widget|v",
                            }));

  // "Acme Widgets" by itself keeps both words, because the publisher's words are cut only when
  // something remains, and no product key here begins with "acme". For "Windows Tools" the key
  // "Windows" would be a leading run, so only the list of system names keeps it out.
  struct Case {
    std::string name, publisher;
    size_t found;
  } cases[] = {
      {"Acme Widget Pro", "", 0},            // without a publisher nothing is taken
      {"Acme Widgets", "Acme Widgets", 0},   // a name of publisher words alone is no product
      {"Widget", "Acme Widgets", 4},         // editions and versions do not count: "Widget Pro 2" is "Widget"
      {"Windows Tools", "Acme Widgets", 0},  // "Windows" below a publisher is the system's
      {"Gadget 3", "ACME WIDGETS", 1},
  };
  for (const auto& c : cases) {
    ValueMap found;
    captureProductKeys(reg, c.name, c.publisher, found);
    // Counts values, not product keys: the four for "Widget" include the one in the Plugins
    // subkey.
    EXPECT_EQ(found.size(), c.found) << c.name << " by " << c.publisher;
  }
}

}  // namespace
}  // namespace pvx
