/*
 * Turns the JSON text of a selection file into rules, matches them against what a machine offers,
 * and writes a list of items back as such a file. parseSelectionFile checks the shape and hands
 * each list to readEntries, stopping at the first fault. matchSelection then goes kind by kind:
 * files are expanded and looked up as paths, the other kinds are compared with candidates through
 * wildcardMatch. The numeric value of SelectionKind indexes the name tables, the rules, the
 * candidates and the results alike.
 */
#include "cli/selection_file.h"

#include <algorithm>
#include <set>

#include "base/json.h"
#include "base/text.h"

namespace pvx {
namespace {

// The order must follow SelectionKind, since its value is the index here. A name changed in kNames
// changes both what is read and what selectionFileText writes.
const char* const kNames[kSelectionKinds] = {"apps", "services", "tasks", "variables", "files", "knownFolders"};
const char* const kFields[kSelectionKinds] = {"app", "svc", "task", "env", "file", "known"};

std::unexpected<std::string> bad(std::string line) { return std::unexpected("selection file: " + std::move(line)); }

// Line and column (both from 1) of a byte offset.
std::string positionOf(std::string_view text, size_t byte) {
  size_t line = 1, column = 1;
  for (size_t i = 0; i < byte && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

std::optional<size_t> kindIndex(std::string_view name) {
  for (size_t k = 0; k < kSelectionKinds; ++k)
    if (name == kNames[k]) return k;
  return std::nullopt;
}

std::expected<std::vector<SelectionEntry>, std::string> readEntries(const nlohmann::json& list, size_t kind,
                                                                    const std::string& where) {
  if (!list.is_array()) return bad(where + " must be a list of entries");
  std::vector<SelectionEntry> entries;
  for (size_t i = 0; i < list.size(); ++i) {
    const auto& e = list[i];
    const std::string at = where + " entry " + std::to_string(i + 1);
    if (e.is_string()) {
      std::string text = e.get<std::string>();
      if (text.empty()) return bad(at + " is empty");
      // matchSelection looks file entries up as paths and does no wildcard search for them, so a
      // pattern is refused here instead of ending as a path that is not found.
      if (kind == static_cast<size_t>(SelectionKind::Files) && text.find_first_of("*?") != std::string::npos)
        return bad(at + ": files are named by their paths; * and ? are not taken there");
      entries.push_back({std::move(text), false});
      continue;
    }
    if (e.is_object() && kind == static_cast<size_t>(SelectionKind::Apps)) {
      // The size check refuses extra members too, so {"publisher": "x", "name": "y"} fails rather
      // than silently losing its second condition.
      if (e.size() != 1 || !e.contains("publisher")) return bad(at + ": an object entry has one member, \"publisher\"");
      if (!e["publisher"].is_string() || e["publisher"].get<std::string>().empty())
        return bad(at + ": \"publisher\" must be a non-empty text");
      entries.push_back({e["publisher"].get<std::string>(), true});
      continue;
    }
    return bad(at + " must be a text" +
               std::string(kind == static_cast<size_t>(SelectionKind::Apps) ? " or {\"publisher\": \"...\"}" : ""));
  }
  return entries;
}

std::u32string folded(std::string_view text) {
  // Decoding to code points lets ? stand for one character where UTF-8 uses several bytes. The
  // loop has no step of its own and relies on decodeUtf8 to move pos forward.
  std::string f = foldCase(text);
  std::u32string out;
  for (size_t pos = 0; pos < f.size();) out.push_back(decodeUtf8(f, pos));
  return out;
}

bool matchesEntry(const SelectionEntry& e, const SelectionCandidate& c) {
  // An application without a publisher matches no publisher rule, not even "*".
  if (e.publisher) return !c.publisher.empty() && wildcardMatch(e.text, c.publisher);
  return std::any_of(c.names.begin(), c.names.end(), [&](const std::string& n) { return wildcardMatch(e.text, n); });
}

// The path without separators at its end (a root keeps its own).
std::string trimmedPath(std::string_view path) {
  // The limit of three characters is the length of "C:\", which therefore stays whole, while
  // "C:\Data\" becomes "C:\Data".
  std::string p(path);
  while (p.size() > 3 && (p.back() == '\\' || p.back() == '/')) p.pop_back();
  return p;
}

// The path as compared with another: either separator, any case.
std::string pathKey(std::string_view path) {
  // "C:/Data/" and "c:\data" both give the key "c:\data". The key serves comparison only; the path
  // handed on keeps its own spelling.
  std::string p = foldCase(trimmedPath(path));
  std::replace(p.begin(), p.end(), '/', '\\');
  return p;
}

}  // namespace

const char* selectionKindName(SelectionKind kind) { return kNames[static_cast<size_t>(kind)]; }
const char* selectionKindField(SelectionKind kind) { return kFields[static_cast<size_t>(kind)]; }

bool SelectionEntry::isPattern() const { return text.find_first_of("*?") != std::string::npos; }

std::expected<SelectionRules, std::string> parseSelectionFile(std::string_view text) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::parse_error& e) {
    // The parser names the byte after the fault; a message of our own says where.
    const size_t at = e.byte > 0 ? e.byte - 1 : 0;
    return bad(positionOf(text, at) + ": not valid JSON");
  }
  if (!doc.is_object()) return bad("the file must hold one JSON object");
  SelectionRules rules;
  // nlohmann::json keeps members sorted by name, so of several faults the one reported is the
  // first in name order, not the first in the file.
  for (const auto& [name, value] : doc.items()) {
    if (name == "exclude") {
      if (!value.is_object()) return bad("\"exclude\" must be an object of kinds");
      for (const auto& [kind, list] : value.items()) {
        auto k = kindIndex(kind);
        if (!k)
          return bad("\"exclude\": unknown kind \"" + kind +
                     "\" (give apps, services, tasks, variables, files or knownFolders)");
        auto entries = readEntries(list, *k, "\"exclude\".\"" + kind + "\"");
        if (!entries) return std::unexpected(entries.error());
        rules.exclude[*k] = std::move(*entries);
      }
      continue;
    }
    auto k = kindIndex(name);
    if (!k)
      return bad("unknown kind \"" + name +
                 "\" (give apps, services, tasks, variables, files, knownFolders or exclude)");
    auto entries = readEntries(value, *k, "\"" + name + "\"");
    if (!entries) return std::unexpected(entries.error());
    rules.include[*k] = std::move(*entries);
  }
  return rules;
}

bool wildcardMatch(std::string_view pattern, std::string_view text) {
  const std::u32string p = folded(pattern), t = folded(text);
  // Iterative matching with one back-off point for the last star: linear in
  // practice, never exponential.
  size_t pi = 0, ti = 0, star = std::u32string::npos, mark = 0;
  // On a mismatch the last star takes one more character and matching resumes behind it. For
  // "a*bc" and "abxbc" the star first takes nothing, b fits but c meets x; the star grows to "b",
  // then to "bx", and "bc" fits the rest.
  while (ti < t.size()) {
    if (pi < p.size() && (p[pi] == U'?' || p[pi] == t[ti])) {
      ++pi;
      ++ti;
    } else if (pi < p.size() && p[pi] == U'*') {
      star = pi++;
      mark = ti;
    } else if (star != std::u32string::npos) {
      pi = star + 1;
      ti = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == U'*') ++pi;
  // Pattern left over after the trailing stars means failure: "a?" does not match "a".
  return pi == p.size();
}

std::string expandVariables(std::string_view text,
                            const std::function<std::optional<std::string>(const std::string&)>& getenv) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t open = text.find('%', i);
    if (open == std::string_view::npos) break;
    size_t close = text.find('%', open + 1);
    if (close == std::string_view::npos) break;
    out.append(text.substr(i, open - i));
    const std::string name(text.substr(open + 1, close - open - 1));
    if (name.empty()) {
      out += '%';
      i = close + 1;
      continue;
    }
    if (auto value = getenv(name)) {
      out += *value;
      i = close + 1;
    } else {
      // Not a variable here: the first percent sign stays, the second may open one.
      out.append(text.substr(open, close - open));
      // In "%UNKNOWN%\%Drive%" with Drive as "D:", the sign after UNKNOWN pairs with the one
      // before Drive. The name "\" is unknown too, so scanning resumes at that later sign and
      // %Drive% becomes "D:".
      i = close;
    }
  }
  out.append(text.substr(i));
  return out;
}

MatchedSelection matchSelection(const SelectionRules& rules,
                                const std::array<std::vector<SelectionCandidate>, kSelectionKinds>& candidates,
                                const std::function<std::optional<std::string>(const std::string&)>& getenv,
                                const std::function<bool(const std::string&)>& exists) {
  MatchedSelection m;
  for (size_t k = 0; k < kSelectionKinds; ++k) {
    const auto kind = static_cast<SelectionKind>(k);
    const auto& include = rules.include[k];
    const auto& exclude = rules.exclude[k];
    if (kind == SelectionKind::Files) {
      std::set<std::string> excluded, taken;
      for (const auto& e : exclude) excluded.insert(pathKey(expandVariables(e.text, getenv)));
      for (const auto& e : include) {
        const std::string path = trimmedPath(expandVariables(e.text, getenv));
        // Excludes come before exists is asked, so an excluded path is not reported as unmatched.
        // Only the same path is excluded; a listed path below it is still taken.
        if (excluded.contains(pathKey(path))) continue;
        if (!exists(path)) {
          m.unmatched.push_back({kind, e.text, true});
          continue;
        }
        // Of two entries with equal keys the first spelling is kept, and the second is dropped
        // without a note.
        if (taken.insert(pathKey(path)).second) m.values[k].push_back(path);
      }
      continue;
    }
    std::vector<bool> used(include.size(), false);
    for (const auto& c : candidates[k]) {
      bool in = false;
      for (size_t i = 0; i < include.size(); ++i) {
        // There is no break after the first hit: each entry that fits must be marked used, or
        // "Notepad++" listed after "*" would be reported as unmatched.
        if (matchesEntry(include[i], c)) {
          in = true;
          used[i] = true;
        }
      }
      if (!in) continue;
      // Excludes act after the marking above, so an entry whose every match is excluded still
      // counts as matched.
      if (std::any_of(exclude.begin(), exclude.end(), [&](const SelectionEntry& e) { return matchesEntry(e, c); }))
        continue;
      m.values[k].push_back(c.value);
    }
    for (size_t i = 0; i < include.size(); ++i) {
      if (used[i]) continue;
      const auto& e = include[i];
      m.unmatched.push_back({kind, e.publisher ? "publisher " + e.text : e.text, !e.publisher && !e.isPattern()});
    }
  }
  return m;
}

std::string selectionFileText(const std::array<std::vector<std::string>, kSelectionKinds>& values) {
  OrderedJson doc = OrderedJson::object();
  for (size_t k = 0; k < kSelectionKinds; ++k) {
    if (values[k].empty()) continue;
    OrderedJson list = OrderedJson::array();
    for (const auto& v : values[k]) list.push_back(v);
    doc[kNames[k]] = std::move(list);
  }
  return toJsonIndented(doc) + "\n";
}

}  // namespace pvx
