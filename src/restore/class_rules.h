#pragma once
// What an application's restore may write below the Classes trees
// (HKEY_LOCAL_MACHINE\SOFTWARE\Classes, its 32-bit view and
// HKEY_CURRENT_USER\Software\Classes). The export is untrusted: a file type, a
// COM class or an application entry is written only when the export itself
// shows it running or naming a file in the application's folder, an extension
// only when it opens with such a file type, and nothing this machine already
// uses for another program is replaced.

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/registry.h"

namespace pvx {

// What this machine registers already.
class ClassesHere {
 public:
  virtual ~ClassesHere() = default;
  // The file type this machine opens the extension (".txt") with: the user's
  // choice in Explorer, else the user's Classes, else the machine's; "" for none.
  virtual std::string extensionHandler(const std::string& extension) = 0;
  // What the file type's commands run and its icon names here; empty when
  // this machine has no such file type or it names nothing.
  virtual std::vector<std::string> fileTypeTexts(const std::string& progId) = 0;
  // The servers of the COM class here, in either view and the user's
  // Classes; empty when it is not registered.
  virtual std::vector<std::string> classServers(const std::string& clsid) = 0;
};

// The answers of this machine's registry; keys that cannot be read count as absent.
std::unique_ptr<ClassesHere> classesHereIn(Registry& registry);

// What the check of an application's Classes keys needs: the application's
// folder on this machine and what this machine has.
struct ClassesCheck {
  std::string folder;
  ClassesHere* here = nullptr;
};

// The elements (folded case) of a key below a Classes tree, after the tree
// and its Wow6432Node; nothing for a key that lies in no Classes tree.
std::optional<std::vector<std::string>> classesElements(const std::vector<std::string>& keyElements);

// One key of the export below a Classes tree, as classesElements gives it, and
// its string values: name (as written) and text (profile paths already moved).
struct ClassesSection {
  std::vector<std::string> below;
  std::vector<std::pair<std::string, std::string>> values;
};

// The decisions for every Classes key of one export.
class ClassesVerdicts {
 public:
  // Without a check (or with no folder), no key names the application's
  // folder: only Windows Installer's registration may be written.
  ClassesVerdicts(const std::vector<ClassesSection>& sections, const ClassesCheck* check);

  // Why the key may not be written; nothing when it may, or when it is kept
  // as this machine has it (see kept).
  std::optional<std::string> refusal(const std::vector<std::string>& below) const;
  // For a key of the application that this machine uses for another program
  // ("kept this machine's handler for .txt"); nothing otherwise.
  std::optional<std::string> kept(const std::vector<std::string>& below) const;

 private:
  std::set<std::string> progIds_, apps_, clsids_, typeLibs_, interfaces_, extensions_, offered_;
  std::map<std::string, std::string> kept_;  // first elements joined by "\\" to the sentence
};

}  // namespace pvx
