#pragma once
// Paths of the old machine's user profile moved to the new user's: when the
// user has another name there, "C:\Users\ann\..." in a setting, a shortcut or
// an installation folder has to become "C:\Users\bob\...".

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fingerprint/layout.h"
#include "platform/machine.h"

namespace pvx {

class PathRewrite {
 public:
  PathRewrite() = default;
  // Each pair is a folder and the folder that takes its place; trailing
  // separators are ignored, pairs whose folders are equal ignoring case are
  // dropped, and the longest folder is tried first.
  explicit PathRewrite(std::vector<std::pair<std::string, std::string>> folders);

  bool empty() const { return folders_.empty(); }
  const std::vector<std::pair<std::string, std::string>>& folders() const { return folders_; }

  // The text with every occurrence of a folder replaced, matched ignoring
  // case and only on path boundaries: not after a letter or digit, and
  // followed by the end, a separator ("\\" or "/"), a quote, ";", ",", "|",
  // "<" or ">" (no path holds them; XML text ends at them),
  // a tab, a line end or a zero character (between the strings of a list).
  // "C:\Users\ann" is thus replaced in "C:\Users\ann\x" and "%x%;C:\Users\ann",
  // never in "C:\Users\anna". Nothing when no folder occurs. With
  // `replaced`, the number of occurrences replaced is added to it.
  std::optional<std::string> apply(std::string_view text, size_t* replaced = nullptr) const;
  // The same for UTF-16 text; text that is not valid UTF-16 is left alone.
  std::optional<std::u16string> apply(std::u16string_view text, size_t* replaced = nullptr) const;

  // The same folders also in the forms text files write paths in: with "/"
  // between elements ("C:/Users/ann") and with doubled backslashes as JSON
  // strings hold them ("C:\\Users\\ann").
  PathRewrite withTextForms() const;

 private:
  std::vector<std::pair<std::string, std::string>> folders_;
  std::vector<std::string> folded_;  // each folder in folded case
};

// What moves from the fingerprint's user to the current one: each known
// folder (see knownFolders) and then the profile folder itself, where they
// differ. Empty when the fingerprint records no profile folder (it was made
// before they were recorded) or this machine's environment names none.
PathRewrite profileRewrite(const UserProfileRecord& source, Environment& target);

// Whether a file of that name is a text settings file whose paths are moved:
// ".ini", ".xml", ".json", ".cfg", ".conf", ".config", ".properties",
// ignoring case.
bool isSettingsFileName(std::string_view name);

// A settings file's bytes with the rewrite applied in its own encoding: UTF-8
// with or without its byte order mark, or UTF-16LE with its mark; the mark is
// kept. Nothing when no folder occurs or the bytes are none of these
// encodings (such a file stays as it is). `replaced` counts the occurrences.
std::optional<std::string> rewriteSettingsText(const PathRewrite& rewrite, std::string_view bytes, size_t& replaced);

}  // namespace pvx
