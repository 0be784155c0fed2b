#include "inventory/search.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "base/text.h"
#include "base/thread_pool.h"
#include "inventory/capture.h"
#include "inventory/multi_search.h"

namespace pvx {
namespace {

// One registry key waiting to be searched.
struct KeyTask {
  const RegRoot* root;
  std::string path;
  // The full name lower-cased (the mapping goes character by character, so a
  // child's continues its parent's), and whether it holds a keyword already:
  // a parent's match is a prefix of every descendant's name.
  std::string lowered;
  bool matched = false;

  // The full name, only needed for a key that matches: the root's full name
  // continued by the key's path below the root.
  std::string fullName() const {
    if (root->path.empty()) return path.empty() ? root->fullName : root->fullName + "\\" + path;
    return root->fullName + path.substr(root->path.size());
  }
};

// One search. Every key reached is one task; a fixed set of pool threads takes
// tasks from a shared stack. Taking the newest task first keeps the walk close
// to depth-first, so the keys waiting at any time are about one sibling list
// per level rather than a whole level of the tree, as a first-in-first-out
// queue would hold for a wide tree such as SOFTWARE\Classes.
class KeywordSearch {
 public:
  KeywordSearch(Registry& registry, const std::vector<std::string>& keywords, long maxOpens)
      : registry_(registry), opens_(std::max(maxOpens, 1L)) {
    for (const auto& k : keywords) keywords_.push_back(toLowerUnicode(k));
  }

  ValueMap run(const std::vector<RegRoot>& roots, size_t threads) {
    for (auto it = roots.rbegin(); it != roots.rend(); ++it) {
      std::string lowered = toLowerUnicode(it->fullName);
      bool matched = holdsKeyword(lowered, 0);
      pending_.push_back({&*it, it->path, std::move(lowered), matched});
    }
    unfinished_ = pending_.size();
    if (unfinished_ == 0) return {};
    threads = threads ? threads : ThreadPool::hardwareThreads();
    WaitGroup runners;
    runners.add(static_cast<long>(threads));
    {
      ThreadPool pool(threads);
      for (size_t i = 0; i < threads; ++i)
        pool.submit([this, &runners] {
          takeTasks();
          runners.done();
        });
      runners.wait();
    }
    return std::move(results_);
  }

 private:
  // Runs tasks until no task is waiting or running any more.
  void takeTasks() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      changed_.wait(lock, [this] { return !pending_.empty() || unfinished_ == 0; });
      --idle_;
      if (pending_.empty()) return;
      KeyTask task = std::move(pending_.back());
      pending_.pop_back();
      lock.unlock();
      std::vector<KeyTask> children = concurrentScanRegistryRecursiveForKeywords(task);
      lock.lock();
      // The children are counted before the parent is marked done, so the
      // count cannot reach zero while any descendant is still to come.
      unfinished_ += children.size();
      for (auto it = children.rbegin(); it != children.rend(); ++it) pending_.push_back(std::move(*it));
      --unfinished_;
      if (idle_ > 0 && (unfinished_ == 0 || !children.empty())) changed_.notify_all();
    }
  }

  // The work of one key: open it from the hive by its whole path, capture its
  // values when its name holds a keyword, and hand back its children.
  std::vector<KeyTask> concurrentScanRegistryRecursiveForKeywords(const KeyTask& task) {
    opens_.acquire();
    auto key = registry_.openKey(task.root->root, task.path, kKeyRead);
    opens_.release();
    if (!key) return {};

    if (task.matched) {
      if (auto names = (*key)->valueNames()) {
        std::string fullName = task.fullName();
        std::vector<std::pair<std::string, RegistryValueEntry>> found;
        for (const auto& valueName : *names)
          if (auto entry = getRawRegistryData(**key, valueName))
            found.push_back(keyedValue(fullName, valueName, std::move(*entry)));
        std::lock_guard lock(resultsMutex_);
        for (auto& [valueKey, entry] : found) results_.insert_or_assign(std::move(valueKey), std::move(entry));
      }
    }

    auto subKeys = (*key)->subKeyNames();
    if (!subKeys) return {};
    std::vector<KeyTask> children;
    children.reserve(subKeys->size());
    for (const auto& sub : *subKeys) {
      KeyTask child{task.root, task.path.empty() ? sub : task.path + "\\" + sub,
                    task.lowered + "\\" + toLowerUnicode(sub), task.matched};
      // Only a keyword that ends in the new part can be new.
      if (!child.matched) child.matched = holdsKeyword(child.lowered, task.lowered.size());
      children.push_back(std::move(child));
    }
    return children;
  }

  // Whether a keyword occurs in the lower-cased name, ending after `from`.
  bool holdsKeyword(const std::string& lowered, size_t from) const {
    return std::any_of(keywords_.begin(), keywords_.end(), [&](const std::string& k) {
      size_t start = from > k.size() ? from - k.size() + 1 : 0;
      return lowered.find(k, start) != std::string::npos;
    });
  }

  Registry& registry_;
  std::vector<std::string> keywords_;  // lower-cased
  Semaphore opens_;                    // bounds the open calls in progress

  std::mutex mutex_;  // guards the three below
  std::condition_variable changed_;
  std::vector<KeyTask> pending_;  // a stack: the newest task is taken first
  size_t unfinished_ = 0;         // tasks waiting or running
  size_t idle_ = 0;               // threads waiting for a task

  std::mutex resultsMutex_;
  ValueMap results_;
};

// A vendor whose trees hold all its products' settings. Its rule applies when
// the application's name holds the word and its publisher one of the
// publisher words, both as whole words: "LibreOffice" is no Office.
struct VendorRule {
  const char* word;
  std::vector<std::string> publisherWords;
  std::vector<RegRoot> roots;
};

// The vendor trees. The roots below the hive itself ("Microsoft\Office",
// "IBM", "Oracle") are kept for compatibility but exist on no Windows system:
// the vendors' trees live below SOFTWARE (and Wow6432Node for 32-bit programs)
// and below the user's Software, so those roots are searched too.
const std::vector<VendorRule>& vendorRules() {
  static const std::vector<VendorRule> rules = {
      {"office",
       {"microsoft"},
       {{Hive::LocalMachine, "Microsoft\\Office", "HKEY_LOCAL_MACHINE\\Microsoft\\Office"},
        {Hive::LocalMachine, "Software\\Wow6432Node\\Microsoft\\Office",
         "HKEY_LOCAL_MACHINE\\Software\\Wow6432Node\\Microsoft\\Office"},
        {Hive::CurrentUser, "Microsoft\\Office", "HKEY_CURRENT_USER\\Microsoft\\Office"},
        {Hive::LocalMachine, "SOFTWARE\\Microsoft\\Office", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Office"},
        {Hive::CurrentUser, "Software\\Microsoft\\Office", "HKEY_CURRENT_USER\\Software\\Microsoft\\Office"}}},
      {"ibm",
       {"ibm", "international"},
       {{Hive::LocalMachine, "IBM", "HKEY_LOCAL_MACHINE\\IBM"},
        {Hive::LocalMachine, "SOFTWARE\\IBM", "HKEY_LOCAL_MACHINE\\SOFTWARE\\IBM"},
        {Hive::CurrentUser, "IBM", "HKEY_CURRENT_USER\\IBM"},
        {Hive::LocalMachine, "SOFTWARE\\Wow6432Node\\IBM", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\IBM"},
        {Hive::CurrentUser, "Software\\IBM", "HKEY_CURRENT_USER\\Software\\IBM"}}},
      {"oracle",
       {"oracle"},
       {{Hive::LocalMachine, "Oracle", "HKEY_LOCAL_MACHINE\\Oracle"},
        {Hive::LocalMachine, "SOFTWARE\\Oracle", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Oracle"},
        {Hive::CurrentUser, "Oracle", "HKEY_CURRENT_USER\\Oracle"},
        {Hive::LocalMachine, "SOFTWARE\\Wow6432Node\\Oracle", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\Oracle"},
        {Hive::CurrentUser, "Software\\Oracle", "HKEY_CURRENT_USER\\Software\\Oracle"}}},
  };
  return rules;
}

// The words of a name, lower-cased: runs of letters and digits (any
// character outside ASCII counts as a letter).
std::vector<std::string> wordsOf(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  for (char c : toLowerUnicode(text)) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80 || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      word += c;
    } else if (!word.empty()) {
      words.push_back(std::move(word));
      word.clear();
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

bool holdsWord(const std::vector<std::string>& words, std::string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// Words that name a kind of company, not the company.
bool isCompanyWord(const std::string& word) {
  static const char* const kWords[] = {"the",         "inc", "incorporated", "ltd",  "limited", "llc", "corp",
                                       "corporation", "co",  "company",      "gmbh", "ag",      "sa",  "plc"};
  return std::find(std::begin(kWords), std::end(kWords), word) != std::end(kWords);
}

// Versions ("2", "v8", "2024") and edition and build words, which a product's
// own key usually leaves out of its name.
bool isVersionOrEditionWord(const std::string& word) {
  static const char* const kWords[] = {"pro",      "professional", "home",  "standard", "enterprise", "ultimate",
                                       "premium",  "community",    "free",  "lite",     "plus",       "edition",
                                       "business", "personal",     "basic", "express",  "trial",      "beta",
                                       "preview",  "x64",          "x86",   "amd64",    "arm64",      "bit"};
  if (word[0] >= '0' && word[0] <= '9') return true;
  if (word.size() > 1 && word[0] == 'v' && word[1] >= '0' && word[1] <= '9') return true;
  return std::find(std::begin(kWords), std::end(kWords), word) != std::end(kWords);
}

}  // namespace

std::vector<std::string> publisherWordsOf(std::string_view publisher) {
  std::vector<std::string> words = wordsOf(publisher);
  std::erase_if(words, isCompanyWord);
  return words;
}

// The words that name the product: versions and editions left out, and the
// publisher's words at the front ("Acme Widget Pro 2" by "Acme Widgets" is
// "widget"), unless nothing else remains.
std::vector<std::string> productWordsOf(std::string_view name, const std::vector<std::string>& publisher) {
  std::vector<std::string> words = wordsOf(name);
  std::erase_if(words, isVersionOrEditionWord);
  size_t lead = 0;
  while (lead < words.size() && holdsWord(publisher, words[lead])) ++lead;
  if (lead < words.size()) words.erase(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(lead));
  return words;
}

// Whether `part` is a non-empty leading run of `whole`.
bool isLeadingRun(const std::vector<std::string>& part, const std::vector<std::string>& whole) {
  return !part.empty() && part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

// Key names below a publisher's key that belong to the system, never to one product.
bool isSystemKeyName(const std::string& name) {
  static const char* const kNames[] = {"windows", "windows nt", "classes", "policies", "wow6432node", "clients"};
  const std::string lower = toLowerUnicode(name);
  return std::find(std::begin(kNames), std::end(kNames), lower) != std::end(kNames);
}

const std::vector<RegRoot>& softwareRoots() {
  static const std::vector<RegRoot> roots = {
      {Hive::LocalMachine, "SOFTWARE", "HKEY_LOCAL_MACHINE\\SOFTWARE"},
      {Hive::CurrentUser, "Software", "HKEY_CURRENT_USER\\Software"},
  };
  return roots;
}

void searchHivesForMatches(Registry& registry, const std::vector<RegRoot>& roots,
                           const std::vector<std::string>& keywords, ValueMap& values, long maxOpens, size_t threads) {
  ValueMap found = KeywordSearch(registry, keywords, maxOpens).run(roots, threads);
  for (auto& [valueKey, entry] : found) values.insert_or_assign(valueKey, std::move(entry));
}

void captureProductKeys(Registry& registry, const std::string& displayName, const std::string& publisher,
                        ValueMap& values) {
  const std::vector<std::string> publisherWords = publisherWordsOf(publisher);
  const std::vector<std::string> productWords = productWordsOf(displayName, publisherWords);
  if (publisherWords.empty() || productWords.empty()) return;
  static const RegRoot kRoots[] = {
      {Hive::LocalMachine, "SOFTWARE", "HKEY_LOCAL_MACHINE\\SOFTWARE"},
      {Hive::LocalMachine, "SOFTWARE\\Wow6432Node", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node"},
      {Hive::CurrentUser, "Software", "HKEY_CURRENT_USER\\Software"},
  };
  auto subKeysOf = [&](Hive hive, const std::string& path) {
    auto key = registry.openKey(hive, path, kKeyRead);
    if (!key) return std::vector<std::string>{};
    return (*key)->subKeyNames().value_or(std::vector<std::string>{});
  };
  for (const RegRoot& root : kRoots) {
    for (const std::string& vendor : subKeysOf(root.root, root.path)) {
      if (!isLeadingRun(publisherWordsOf(vendor), publisherWords)) continue;
      const std::string vendorPath = root.path + "\\" + vendor;
      for (const std::string& product : subKeysOf(root.root, vendorPath)) {
        if (isSystemKeyName(product) || !isLeadingRun(productWordsOf(product, publisherWords), productWords)) continue;
        snapRegistryKeyRecursive(registry, root.root, vendorPath + "\\" + product,
                                 root.fullName + "\\" + vendor + "\\" + product, values);
      }
    }
  }
}

namespace {

// The vendor rule that applies to the application, if any.
const VendorRule* vendorRuleFor(const std::string& appName, const std::string& publisher) {
  const std::vector<std::string> nameWords = wordsOf(appName);
  const std::vector<std::string> publisherWords = wordsOf(publisher);
  for (const auto& rule : vendorRules()) {
    if (!holdsWord(nameWords, rule.word)) continue;
    if (std::any_of(rule.publisherWords.begin(), rule.publisherWords.end(),
                    [&](const std::string& w) { return holdsWord(publisherWords, w); }))
      return &rule;
  }
  return nullptr;
}

}  // namespace

ValueMap fetchExtraRegistryForApp(Registry& registry, const std::string& appName, const std::string& publisher) {
  if (const VendorRule* rule = vendorRuleFor(appName, publisher))
    return KeywordSearch(registry, {rule->word}, 10).run(rule->roots, 0);
  ValueMap values = KeywordSearch(registry, {appName}, 10).run(softwareRoots(), 0);
  captureProductKeys(registry, appName, publisher, values);
  return values;
}

std::vector<ValueMap> fetchExtraRegistryForApps(Registry& registry, const std::vector<AppSearchName>& apps,
                                                WalkProgress* progress, const std::atomic<bool>* stop) {
  std::vector<ValueMap> results(apps.size());
  std::vector<size_t> walked;
  std::vector<std::vector<std::string>> keywords;
  for (size_t i = 0; i < apps.size(); ++i) {
    // A vendor's trees are a small part of the machine's: searched alone.
    if (const VendorRule* rule = vendorRuleFor(apps[i].DisplayName, apps[i].Publisher)) {
      if (!(stop && stop->load())) results[i] = KeywordSearch(registry, {rule->word}, 10).run(rule->roots, 0);
      continue;
    }
    walked.push_back(i);
    keywords.push_back({apps[i].DisplayName});
  }
  std::vector<ValueMap> found = searchHivesForItems(registry, softwareRoots(), keywords, progress, stop);
  for (size_t j = 0; j < walked.size() && j < found.size(); ++j) {
    const AppSearchName& app = apps[walked[j]];
    if (!(stop && stop->load())) captureProductKeys(registry, app.DisplayName, app.Publisher, found[j]);
    results[walked[j]] = std::move(found[j]);
  }
  return results;
}

}  // namespace pvx
