/*
 * Holds the searches that serve many items at once to the results of the searches that serve one,
 * over a simulated registry. The matcher is tested first on plain text, with matches that begin in
 * one feed and end in the next. The fixture then builds a tree of overlapping names and failing
 * keys, and the tests run both kinds of search over it and compare the maps item by item. A
 * registry wrapper counts opens, to show that more items do not mean more opens.
 */
#include "inventory/multi_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>

#include "inventory/search.h"
#include "platform/sim/sim_registry.h"

namespace pvx {
namespace {

RawRegistryValue sz(const std::string& text) { return {kRegSz, encodeUTF16LE(text)}; }

// Counts open calls, from the hive and below an open key alike (the simulated
// key opens its subkeys through the registry).
class CountingRegistry : public Registry {
 public:
  // Keeps only a reference, so the wrapped registry must outlive this object.
  explicit CountingRegistry(Registry& inner) : inner_(inner) {}
  Result<std::unique_ptr<RegistryKey>> openKey(Hive hive, const std::string& path, uint32_t access) override {
    // Counted before the call is passed on, so an open that fails counts too.
    ++opens;
    return inner_.openKey(hive, path, access);
  }
  std::atomic<int> opens{0};

 private:
  Registry& inner_;
};

TEST(KeywordMatcher, FindsEveryItemWhoseKeywordEndsInTheTextFed) {
  // Keywords that overlap and hold each other, and one keyword for two items.
  KeywordMatcher matcher({{"he"}, {"She"}, {"his", "hers"}, {"e"}, {"she"}, {"\xC3\x84pfel"}});
  // The text is fed in two parts, and found lists only the items with a keyword that ends in the
  // second.
  struct Case {
    std::string before, text;
    std::vector<uint32_t> found;
  };
  const Case cases[] = {
      {"", "ushers", {0, 1, 2, 3, 4}},
      {"", "his", {2}},
      {"s", "he", {0, 1, 3, 4}},  // "she" ends in the text though it began before
      {"sh", "x", {}},
      {"hi", "s", {2}},
      {"", "\xC3\xA4pfel", {3, 5}},  // "Äpfel" lower-cased
      {"", "", {}},
  };
  for (const Case& c : cases) {
    // Matches that end in the first part go to ignored; only the state carries over. After "s",
    // feeding "he" reaches "she", whose node also holds the items of its suffixes "he" and "e".
    std::vector<uint32_t> ignored, found;
    const uint32_t state = matcher.feed(KeywordMatcher::kStart, c.before, ignored);
    matcher.feed(state, c.text, found);
    // feed adds items in the order their keywords end and may repeat one, so the list is sorted
    // and made unique before it is compared.
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    EXPECT_EQ(found, c.found) << c.before << "|" << c.text;
  }
  EXPECT_TRUE(matcher.matchedByAnything().empty());
  // An empty keyword adds no edge and ends at the start node, so items 1 and 2 are listed there,
  // while "x" and "y" get nodes of their own.
  EXPECT_EQ(KeywordMatcher({{"x"}, {""}, {"", "y"}}).matchedByAnything(), (std::vector<uint32_t>{1, 2}));
}

// A machine with many applications whose names overlap: names inside other
// names, names across key boundaries, vendor trees, product keys below
// publishers, both views, the user's tree, Unicode, and keys that cannot be
// opened, listed or read.
class ManyItems : public testing::Test {
 protected:
  void SetUp() override {
    const std::vector<std::string> vendors = {"Acme",     "Acme Widgets", "Contoso Ltd",
                                              "Fabrikam", "Widget",       "\xC3\x84pfel Soft"};
    const std::vector<std::string> products = {"Widget",   "Widget Pro", "Tools",  "Acme Tools",   "Editor",
                                               "Editor 2", "Pro",        "Viewer", "\xC3\x84pfel", "W"};
    // The seed is fixed and the engine's numbers are set by the C++ standard, so each run builds
    // the same tree. Adding or moving a draw changes all that is drawn after it.
    std::mt19937 random(28);
    auto pick = [&](const std::vector<std::string>& from) { return from[random() % from.size()]; };
    // The second tree lies below the first, so a walk from SOFTWARE reaches both.
    for (const std::string& top : {std::string("SOFTWARE"), std::string("SOFTWARE\\Wow6432Node")}) {
      for (const std::string& vendor : vendors)
        for (const std::string& product : products) {
          // Leaves out about a third of the pairs, so that vendors differ in the products they
          // hold.
          if (random() % 3 == 0) continue;
          const std::string key = top + "\\" + vendor + "\\" + product;
          reg.setValue(Hive::LocalMachine, key, "InstallDir", sz("C:\\Program Files\\" + product));
          reg.setValue(Hive::LocalMachine, key + "\\Settings\\" + pick(products), "Level", {kRegDword, {3, 0, 0, 0}});
          // This path does not depend on top: the user's key exists if either pass kept the pair,
          // and a second pass writes the same data again.
          reg.setValue(Hive::CurrentUser, "Software\\" + vendor + "\\" + product, "", sz("user " + product));
        }
      // A wide tree of classes, a few of them naming products.
      for (int i = 0; i < 300; ++i) {
        const std::string clsid = top + "\\Classes\\CLSID\\{" + std::to_string(100000 + i) + "}";
        // Here the product is named in the value's data only. The walk matches key names, so this
        // text brings no match by itself.
        reg.setValue(Hive::LocalMachine, clsid, "", sz(i % 7 == 0 ? pick(products) + " Object" : "Object"));
        reg.setValue(Hive::LocalMachine, clsid + "\\InprocServer32", "", sz("C:\\x\\" + std::to_string(i) + ".dll"));
        // These keys carry the product in their own name, deep in the tree, and do match.
        if (i % 11 == 0) reg.createKey(Hive::LocalMachine, clsid + "\\" + pick(products) + ".Document");
      }
    }
    reg.setValue(Hive::LocalMachine, "SOFTWARE\\Microsoft\\Office\\16.0\\Word", "Path", sz("C:\\Office"));
    reg.setValue(Hive::CurrentUser, "Software\\Microsoft\\Office\\16.0", "User", sz("me"));
    reg.setValue(Hive::LocalMachine, "SOFTWARE\\Oracle\\Java", "Home", sz("C:\\Java"));
    // A value of the root key itself, which the walk reads before it opens any subkey.
    reg.setValue(Hive::LocalMachine, "SOFTWARE", "AtTheRoot", sz("root"));
    // A name that runs across a key boundary: "Tools\Editor" holds "s\e".
    reg.setValue(Hive::CurrentUser, "Software\\Tools\\Editor", "x", {kRegBinary, {1, 2, 3}});
    // The walk opens a key from its parent's handle, so once this open fails, Inside below it is
    // not reached.
    reg.createKey(Hive::LocalMachine, "SOFTWARE\\Acme\\Widget\\Locked").denyOpen = true;
    reg.setValue(Hive::LocalMachine, "SOFTWARE\\Acme\\Widget\\Locked\\Inside", "v", sz("hidden"));
    reg.setValue(Hive::LocalMachine, "SOFTWARE\\Fabrikam\\Viewer\\NoList\\Below", "v", sz("hidden"));
    // The key has to exist before find can return it, so the failure is set after the values are
    // written. Without a list of subkeys the walk does not go on to Below.
    reg.find(Hive::LocalMachine, "SOFTWARE\\Fabrikam\\Viewer\\NoList")->failEnumKeys = true;
    reg.setValue(Hive::LocalMachine, "SOFTWARE\\Fabrikam\\Viewer\\NoValues", "v", sz("unlisted"));
    reg.setValue(Hive::LocalMachine, "SOFTWARE\\Fabrikam\\Viewer\\NoValues\\Child", "v", sz("listed"));
    // Failing to list the values must not keep the walk from Child.
    reg.find(Hive::LocalMachine, "SOFTWARE\\Fabrikam\\Viewer\\NoValues")->failEnumValues = true;
    reg.setValue(Hive::CurrentUser, "Software\\Contoso Ltd\\Editor", "Secret", sz("unreadable"));
    reg.find(Hive::CurrentUser, "Software\\Contoso Ltd\\Editor")->unreadableValues.insert("Secret");
  }

  SimRegistry reg;
};

// Hive and path open the root; the full name is the text that is matched and that the value keys
// begin with. So "software" matches at the root and is inherited by every key below.
const std::vector<RegRoot> kRoots = {
    {Hive::LocalMachine, "SOFTWARE", "HKEY_LOCAL_MACHINE\\SOFTWARE"},
    {Hive::CurrentUser, "Software", "HKEY_CURRENT_USER\\Software"},
};

TEST_F(ManyItems, OneWalkFindsForEachItemWhatItsOwnSearchFinds) {
  // A backslash is fed together with the name of the subkey after it. So "contoso ltd\\" matches
  // the keys below that vendor but not the vendor's own key, and "s\\e" matches where Tools meets
  // Editor. The empty keyword matches every key.
  const std::vector<std::vector<std::string>> keywords = {
      {"Widget"},        {"widget pro"},    {"Acme"}, {"Acme Widgets"}, {"tools"},
      {"Editor", "Pro"},  // a service: its name and its display name
      {"s\\e"},          {"\xC3\x84PFEL"},  {"W"},    {"object"},       {"classes"},
      {"software"},      {"no such name"},  {""},     {"Widget"},       {"{100077}"},
      {"viewer\\no"},    {"contoso ltd\\"}, {"e"},    {"Locked"},
  };
  CountingRegistry counting(reg);
  WalkProgress progress;
  const std::vector<ValueMap> together = searchHivesForItems(counting, kRoots, keywords, &progress);
  ASSERT_EQ(together.size(), keywords.size());
  for (size_t i = 0; i < keywords.size(); ++i) {
    ValueMap alone;
    // Searches reg directly, so these opens do not enter the count compared below.
    searchHivesForMatches(reg, kRoots, keywords[i], alone, 1000, 2);
    EXPECT_EQ(together[i], alone) << "item " << i << ": " << keywords[i][0];
  }
  // Equal maps could both be empty, so one item is known to find something and item 12, "no such
  // name", to find nothing.
  EXPECT_FALSE(together[0].empty());
  EXPECT_TRUE(together[12].empty());
  // Each key that exists is opened once, whatever the number of items; the
  // keys reached are all read, and the walk says so when it is done.
  CountingRegistry single(reg);
  searchHivesForItems(single, kRoots, {{"Widget"}});
  EXPECT_EQ(counting.opens.load(), single.opens.load());
  // A parent adds its listed subkeys to keysKnown, and each is later added to keysRead even if it
  // could not be opened, as with Locked. The totals therefore meet only when the walk has run to
  // its end.
  EXPECT_EQ(progress.keysRead.load(), progress.keysKnown.load());
  EXPECT_EQ(progress.percent(), 100);
  EXPECT_FALSE(progress.running.load());
}

TEST_F(ManyItems, EachApplicationGetsWhatItsOwnExtraRegistrySearchGets) {
  const std::vector<AppSearchName> apps = {
      {"Widget", "Acme"},
      {"Acme Widget Pro 2.1", "Acme Widgets Inc"},
      {"Widget Pro", "Acme Widgets"},
      {"Acme Tools", "Acme"},
      {"Editor 2", "Contoso Ltd"},
      {"Editor", "Contoso"},
      {"Viewer", "Fabrikam"},
      {"\xC3\x84pfel", "\xC3\x84pfel Soft GmbH"},
      {"Microsoft Office Professional 2021", "Microsoft Corporation"},  // the vendor's trees
      {"Java 8", "Oracle Corporation"},
      {"Oracle Java", "Oracle"},
      {"LibreOffice", "The Document Foundation"},  // no Office
      {"Tools", ""},
      {"W", "Widget"},
      {"Nothing Here", "Nobody"},
  };
  // Results come back in the order of apps, which the comparison by index relies on.
  const std::vector<ValueMap> together = fetchExtraRegistryForApps(reg, apps);
  ASSERT_EQ(together.size(), apps.size());
  for (size_t i = 0; i < apps.size(); ++i)
    EXPECT_EQ(together[i], fetchExtraRegistryForApp(reg, apps[i].DisplayName, apps[i].Publisher))
        << apps[i].DisplayName;
  // Entry 8 is the Office application, which shows that the vendor's trees were searched; the last
  // entry names nothing in the tree.
  EXPECT_FALSE(together[8].empty());
  EXPECT_TRUE(together.back().empty());
}

TEST_F(ManyItems, AStoppedWalkEndsEarly) {
  // Set before the call, so the check ahead of the first root ends the loop and no key is opened.
  std::atomic<bool> stop{true};
  WalkProgress progress;
  CountingRegistry counting(reg);
  const std::vector<ValueMap> found = searchHivesForItems(counting, kRoots, {{"widget"}}, &progress, &stop);
  EXPECT_EQ(counting.opens.load(), 0);
  // Accepts a result with no maps as well as one empty map for the item.
  EXPECT_TRUE(found.empty() || found[0].empty());
  EXPECT_FALSE(progress.running.load());
  // With no items there is nothing to match, and the search returns before it touches the
  // registry.
  EXPECT_TRUE(searchHivesForItems(reg, kRoots, {}).empty());
}

}  // namespace
}  // namespace pvx
