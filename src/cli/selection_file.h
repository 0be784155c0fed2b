#pragma once
// The selection file: which items a backup or a restore takes, written once
// for a whole fleet and matched against each machine.
//
//   {
//     "apps":      ["Notepad++", "7-Zip *", {"publisher": "Contoso*"}],
//     "services":  ["ContosoSync"],
//     "tasks":     ["\\Contoso\\*"],
//     "variables": ["JAVA_HOME"],
//     "files":     ["%USERPROFILE%\\Documents\\Projects"],
//     "knownFolders": ["Documents", "Desktop"],
//     "exclude":   {"apps": ["* Updater"]}
//   }
//
// An entry is an exact name, a pattern with * and ? (both case-insensitive),
// or, for applications, {"publisher": "..."} (the publisher's name or a
// pattern). Excludes win over includes. Files are paths, environment variables
// (%NAME%) expanded on the machine that runs the program. Known folders are the
// user's own folders by their names ("Documents", "Desktop", "Pictures",
// "Music", "Videos", "Downloads", "Favorites"), restored into the folders of
// the same names of the user on the new machine.

#include <array>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pvx {

// The kinds of item, in the order the pages list them.
enum class SelectionKind { Apps, Services, Tasks, Variables, Files, KnownFolders };
inline constexpr size_t kSelectionKinds = 6;

// The kind's name in the selection file ("apps", ...) and its form field ("app", ...).
const char* selectionKindName(SelectionKind kind);
const char* selectionKindField(SelectionKind kind);

struct SelectionEntry {
  std::string text;
  bool publisher = false;  // {"publisher": text}
  // Whether the text holds * or ?: a pattern matching nothing is only noted.
  bool isPattern() const;
};

struct SelectionRules {
  std::array<std::vector<SelectionEntry>, kSelectionKinds> include, exclude;
};

// Parses and checks a selection file. Fails with one line naming the fault's
// position: the line and column of a syntax error, or the member and entry
// ("apps" entry 3) of an unknown kind or a value of the wrong type.
std::expected<SelectionRules, std::string> parseSelectionFile(std::string_view text);

// Whether text matches the pattern (* any run, ? one character), ignoring case.
bool wildcardMatch(std::string_view pattern, std::string_view text);

// One item this machine (or the fingerprint) offers, with the names an entry
// may give for it.
struct SelectionCandidate {
  std::string value;               // the name the page posts
  std::vector<std::string> names;  // what an entry may match: the value, the name shown, ...
  std::string publisher;           // applications only
};

// An include entry that matched nothing.
struct UnmatchedEntry {
  SelectionKind kind = SelectionKind::Apps;
  std::string entry;   // as written ("publisher Contoso*" for a publisher rule)
  bool named = false;  // an exact name, not a pattern: "not on this machine"
};

struct MatchedSelection {
  std::array<std::vector<std::string>, kSelectionKinds> values;  // posted names, in candidate order
  std::vector<UnmatchedEntry> unmatched;
};

// Matches the rules against the candidates of each kind. Files are not
// candidates: each entry is expanded with expand (%NAME% to its value; a
// variable that is unknown stays as written) and taken when exists says so.
MatchedSelection matchSelection(const SelectionRules& rules,
                                const std::array<std::vector<SelectionCandidate>, kSelectionKinds>& candidates,
                                const std::function<std::optional<std::string>(const std::string&)>& getenv,
                                const std::function<bool(const std::string&)>& exists);

// "%USERPROFILE%\\Documents" with the variables' values put in; "%%" is a
// single percent sign; an unknown variable stays as written.
std::string expandVariables(std::string_view text,
                            const std::function<std::optional<std::string>(const std::string&)>& getenv);

// The selection file that names exactly these items (as the page posts them).
std::string selectionFileText(const std::array<std::vector<std::string>, kSelectionKinds>& values);

}  // namespace pvx
