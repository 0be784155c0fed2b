#include "restore/reg_filter.h"

#include <algorithm>
#include <array>
#include <optional>

#include "base/text.h"
#include "fingerprint/regfile.h"

namespace pvx {

namespace {

constexpr std::string_view kHeader = "Windows Registry Editor Version 5.00";
constexpr std::string_view kUserSidPrefix = "S-1-5-21-";

template <class Char>
bool isSidRunChar(Char c) {
  return (c >= '0' && c <= '9') || c == '-';
}

template <class Char>
std::basic_string<Char> replaceSids(std::basic_string_view<Char> text, std::basic_string_view<Char> sid) {
  std::basic_string<Char> prefix(kUserSidPrefix.begin(), kUserSidPrefix.end());
  std::basic_string<Char> out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    size_t found = text.find(prefix, pos);
    if (found == std::basic_string_view<Char>::npos) break;
    size_t end = found + prefix.size();
    while (end < text.size() && isSidRunChar(text[end])) ++end;
    if (end == found + prefix.size()) {
      // No digit or hyphen after the prefix: no match here, but one may start
      // inside it no sooner than the next character.
      out.append(text.substr(pos, found + 1 - pos));
      pos = found + 1;
      continue;
    }
    out.append(text.substr(pos, found - pos));
    out.append(sid);
    pos = end;
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool hasControlCharacter(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 && c != '\t') return true;
  return false;
}

// The key's elements in folded case, blanks around each removed; nothing for
// a key with an empty, "." or ".." element, which no export of ours holds.
std::optional<std::vector<std::string>> keyElements(std::string_view key) {
  std::vector<std::string> out;
  for (size_t i = 0; i <= key.size();) {
    size_t end = key.find('\\', i);
    if (end == std::string_view::npos) end = key.size();
    std::string_view element = trimBlanks(key.substr(i, end - i));
    if (element.empty() || element == "." || element == "..") return std::nullopt;
    out.push_back(foldCase(element));
    i = end + 1;
  }
  return out;
}

bool isMachineHive(const std::string& h) { return h == "hkey_local_machine" || h == "hklm"; }
bool isUserHive(const std::string& h) { return h == "hkey_current_user" || h == "hkcu"; }

// Whether the elements, from `at` on, begin with the sequence.
bool matchesAt(const std::vector<std::string>& e, size_t at, std::initializer_list<std::string_view> seq) {
  if (at + seq.size() > e.size()) return false;
  size_t i = at;
  for (std::string_view s : seq)
    if (e[i++] != s) return false;
  return true;
}

bool containsSequence(const std::vector<std::string>& e, size_t from, std::initializer_list<std::string_view> seq) {
  for (size_t at = from; at < e.size(); ++at)
    if (matchesAt(e, at, seq)) return true;
  return false;
}

// Keys below Software where Windows starts programs, loads code into other
// programs or takes policies from. Matched anywhere below Software (so also
// below the 32-bit view's Wow6432Node), case ignored.
constexpr std::array<std::string_view, 19> kForeignElements = {
    "winlogon",
    "image file execution options",
    "silentprocessexit",
    "clsid",
    "shellex",
    "shell extensions",
    "shellexecutehooks",
    "shelliconoverlayidentifiers",
    "shellserviceobjectdelayload",
    "shellserviceobjects",
    "browser helper objects",
    "active setup",
    "command processor",
    "svchost",
    "services",
    "appinit_dlls",
    "user shell folders",
    "shell folders",
    "userchoice",
};

// Classes every user opens (any program, any file, folders, shortcuts): an
// application that brings its own command for them takes over those launches.
constexpr std::array<std::string_view, 14> kSharedClasses = {
    "*",
    "exefile",
    "comfile",
    "batfile",
    "cmdfile",
    "lnkfile",
    "piffile",
    "scrfile",
    "htafile",
    "folder",
    "directory",
    "drive",
    "allfilesystemobjects",
    "protocols",
};

// Why an application may not own the key, or nothing when it may. Below the
// Classes trees the key must also pass the classes' verdicts.
std::optional<std::string> applicationKeyRefusal(const std::vector<std::string>& e, const ClassesVerdicts* classes) {
  bool software = e.size() > 2 && e[1] == "software" && (isMachineHive(e[0]) || isUserHive(e[0]));
  if (!software) return "outside HKEY_LOCAL_MACHINE\\SOFTWARE and HKEY_CURRENT_USER\\Software";
  if (auto below = classesElements(e)) {
    // A COM class is the application's own when its server is; every other
    // place Windows loads code from stays refused.
    for (const std::string& element : *below)
      for (std::string_view foreign : kForeignElements)
        if (element == foreign && foreign != "clsid") return "a key Windows starts programs or loads code from";
    if (!below->empty())
      for (std::string_view shared : kSharedClasses)
        if ((*below)[0] == shared) return "a file type every program opens with";
    if (!classes) return "a file type or class key that names no file in the application's folder";
    return classes->refusal(*below);
  }
  if (e[2] == "policies" || (e[2] == "wow6432node" && e.size() > 3 && e[3] == "policies")) return "a policy key";
  for (size_t at = 2; at < e.size(); ++at) {
    if (matchesAt(e, at, {"currentversion"}) && at + 1 < e.size()) {
      const std::string& next = e[at + 1];
      if (next.starts_with("run")) return "an autostart key";
      if (next == "policies") return "a policy key";
    }
    for (std::string_view foreign : kForeignElements)
      if (e[at] == foreign) return "a key Windows starts programs or loads code from";
  }
  if (containsSequence(e, 2, {"microsoft", "windows nt", "currentversion", "windows"}))
    return "a key Windows starts programs or loads code from";
  return std::nullopt;
}

std::optional<std::string> keyRefusal(std::string_view key, const RegScope& scope, const ClassesVerdicts* classes) {
  if (hasControlCharacter(key)) return "a key name with a control character";
  auto e = keyElements(key);
  if (!e) return "a key name with an empty, \".\" or \"..\" element";
  switch (scope.kind) {
    case RegScope::Kind::Application:
      return applicationKeyRefusal(*e, classes);
    case RegScope::Kind::Service: {
      if (isMachineHive((*e)[0]) && e->size() >= 5 && matchesAt(*e, 1, {"system", "currentcontrolset", "services"}) &&
          (*e)[4] == foldCase(scope.name))
        return std::nullopt;
      return "outside the service's own key";
    }
    case RegScope::Kind::EnvironmentVariable: {
      const bool user = scope.name.starts_with("HKCU:");
      if (user ? (e->size() == 2 && isUserHive((*e)[0]) && (*e)[1] == "environment")
               : (e->size() == 6 && isMachineHive((*e)[0]) &&
                  matchesAt(*e, 1, {"system", "currentcontrolset", "control", "session manager", "environment"})))
        return std::nullopt;
      return "outside the variable's Environment key";
    }
  }
  return "an unknown item";
}

// A value line's name (unescaped; "" for @) and the data after "=", or nothing
// when the line is no value line.
std::optional<std::pair<std::string, std::string_view>> splitValueLine(std::string_view line) {
  if (line.starts_with("@=")) return std::pair{std::string(), line.substr(2)};
  if (!line.starts_with("\"")) return std::nullopt;
  std::string name;
  for (size_t i = 1; i < line.size(); ++i) {
    char c = line[i];
    if (c == '\\' && i + 1 < line.size()) {
      name += line[++i];
      continue;
    }
    if (c == '"') {
      std::string_view rest = trimBlanks(line.substr(i + 1));
      if (!rest.starts_with("=")) return std::nullopt;
      return std::pair{name, trimBlanks(rest.substr(1))};
    }
    name += c;
  }
  return std::nullopt;
}

// The type of hex(T): data; nothing for other data forms.
std::optional<uint32_t> hexStringType(std::string_view data) {
  for (uint32_t type : {1u, 2u, 7u}) {
    std::string tag = "hex(" + std::to_string(type) + "):";
    if (startsWithIgnoreCaseAscii(data, tag)) return type;
  }
  return std::nullopt;
}

// hex(T): data with every user SID in its UTF-16 text replaced (unless sid is
// empty) and then the profile paths moved; the data as it was when it is not
// a list of whole UTF-16 units or nothing changed. pathsMoved tells whether
// the paths changed anything.
std::string rewriteHexString(std::string_view data, uint32_t type, std::string_view sid, const PathRewrite* paths,
                             bool& pathsMoved) {
  std::string_view list = data.substr(data.find(':') + 1);
  std::string digits;
  for (char c : list)
    if (c != ',' && c != ' ' && c != '\t' && c != '\\') digits += c;
  auto bytes = hexToBytes(digits);
  if (!bytes || bytes->size() % 2 != 0) return std::string(data);
  std::u16string units;
  for (size_t i = 0; i < bytes->size(); i += 2)
    units.push_back(static_cast<char16_t>((*bytes)[i] | ((*bytes)[i + 1] << 8)));
  std::u16string replaced = sid.empty() ? units : replaceUserSids(units, utf8ToUtf16(sid));
  if (paths)
    if (auto moved = paths->apply(std::u16string_view(replaced))) {
      replaced = std::move(*moved);
      pathsMoved = true;
    }
  if (replaced == units) return std::string(data);
  std::string out = "hex(" + std::to_string(type) + "):";
  for (size_t i = 0; i < replaced.size(); ++i) {
    const uint8_t pair[2] = {static_cast<uint8_t>(replaced[i] & 0xFF), static_cast<uint8_t>(replaced[i] >> 8)};
    if (i) out += ',';
    out += bytesToHex(pair, 1);
    out += ',';
    out += bytesToHex(pair + 1, 1);
  }
  return out;
}

// A quoted string's data with the profile paths in its text moved, or nothing
// when none occurs. The export escapes only backslashes and quotes.
std::optional<std::string> rewriteQuotedString(std::string_view data, const PathRewrite& paths) {
  std::string text;
  for (size_t i = 1; i + 1 < data.size(); ++i) {
    if (data[i] == '\\' && i + 2 < data.size()) ++i;
    text += data[i];
  }
  auto moved = paths.apply(std::string_view(text));
  if (!moved) return std::nullopt;
  std::string out = "\"";
  for (char c : *moved) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Whether the data after "=" has one of the forms an export holds: a quoted
// string with nothing after it, dword: with up to eight digits, or hex: or
// hex(T): with a list of two-digit bytes. Anything else may be read otherwise
// by the registry tool than by this filter, so it is not passed on.
bool isValidData(std::string_view data) {
  if (data.starts_with("\"")) {
    for (size_t i = 1; i < data.size(); ++i) {
      if (data[i] == '\\') {
        ++i;
        continue;
      }
      if (data[i] == '"') return i + 1 == data.size();
    }
    return false;
  }
  if (startsWithIgnoreCaseAscii(data, "dword:")) {
    std::string_view digits = data.substr(6);
    if (digits.empty() || digits.size() > 8) return false;
    for (char c : digits)
      if (!isHexDigit(c)) return false;
    return true;
  }
  if (!startsWithIgnoreCaseAscii(data, "hex")) return false;
  size_t colon = data.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view tag = data.substr(3, colon - 3);
  if (!tag.empty()) {
    if (tag.size() < 3 || tag.size() > 10 || tag.front() != '(' || tag.back() != ')') return false;
    for (char c : tag.substr(1, tag.size() - 2))
      if (!isHexDigit(c)) return false;
  }
  // Bytes of two digits, each followed by a comma except perhaps the last.
  std::string_view list = data.substr(colon + 1);
  size_t i = 0;
  auto skipBlanks = [&] {
    while (i < list.size() && (list[i] == ' ' || list[i] == '\t')) ++i;
  };
  skipBlanks();
  while (i < list.size()) {
    if (i + 2 > list.size() || !isHexDigit(list[i]) || !isHexDigit(list[i + 1])) return false;
    i += 2;
    skipBlanks();
    if (i == list.size()) break;
    if (list[i] != ',') return false;
    ++i;
    skipBlanks();
  }
  return true;
}

// A quoted string's text: the registry editor escapes only backslash and quote.
std::string unquotedRegString(std::string_view data) {
  std::string out;
  for (size_t i = 1; i + 1 < data.size(); ++i) {
    if (data[i] == '\\' && i + 2 < data.size()) ++i;
    out += data[i];
  }
  return out;
}

// The text of string data: a quoted string, or hex(1): and hex(2): read as
// UTF-16LE up to the first zero unit; nothing for other data.
std::optional<std::string> stringDataText(std::string_view data) {
  if (!isValidData(data)) return std::nullopt;
  if (data.starts_with("\"")) return unquotedRegString(data);
  auto type = hexStringType(data);
  if (!type || *type == 7) return std::nullopt;
  std::string digits;
  for (char c : data.substr(data.find(':') + 1))
    if (c != ',' && c != ' ' && c != '\t') digits += c;
  auto bytes = hexToBytes(digits);
  if (!bytes) return std::nullopt;
  return utf16ToUtf8(utf16leUnitsUntilZero(bytes->data(), bytes->size()));
}

// The keys of the export below the Classes trees with their string values,
// profile paths moved, for the classes' verdicts.
std::vector<ClassesSection> classesSections(const std::vector<std::string>& lines, const PathRewrite* paths) {
  std::vector<ClassesSection> sections;
  bool inside = false;
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = trimBlanks(lines[i]);
    if (line.starts_with("[")) {
      inside = false;
      if (!line.ends_with("]") || line.size() < 3) continue;
      auto e = keyElements(line.substr(1, line.size() - 2));
      if (!e) continue;
      auto below = classesElements(*e);
      if (!below) continue;
      sections.push_back({std::move(*below), {}});
      inside = true;
      continue;
    }
    if (!inside) continue;
    auto value = splitValueLine(line);
    if (!value) continue;
    auto text = stringDataText(value->second);
    if (!text) text = std::string();
    if (paths)
      if (auto moved = paths->apply(std::string_view(*text))) text = std::move(*moved);
    sections.back().values.emplace_back(value->first, std::move(*text));
  }
  return sections;
}

// The text's lines, blanks around them removed; a hex list continued with a
// final "\" is joined into one line. "\r\n", "\n" and a lone "\r" end a line.
std::vector<std::string> logicalLines(std::string_view text) {
  std::vector<std::string> lines;
  std::string pending;
  bool continuing = false;
  for (size_t start = 0;;) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = trimBlanks(text.substr(start, end - start));
    // Only the first line of a value says whether it is a hex list; looking
    // again at the joined text would cost time squared for long lists.
    const bool hexValue = continuing || toLowerAscii(line).find("=hex") != std::string::npos;
    if (continuing)
      pending += line;
    else
      pending = std::string(line);
    continuing = hexValue && !pending.empty() && pending.back() == '\\' && !pending.starts_with("[");
    if (continuing) pending.pop_back();
    if (!continuing || end == text.size()) {
      lines.push_back(std::move(pending));
      pending.clear();
      continuing = false;
    }
    if (end == text.size()) break;
    start = end + 1;
    if (text[end] == '\r' && start < text.size() && text[start] == '\n') ++start;
  }
  return lines;
}

}  // namespace

std::string replaceUserSids(std::string_view text, std::string_view sid) { return replaceSids(text, sid); }

std::u16string replaceUserSids(std::u16string_view text, std::u16string_view sid) { return replaceSids(text, sid); }

Result<FilteredRegFile> filterRegFile(std::string_view text, const RegScope& scope, std::string_view sid,
                                      const PathRewrite* paths) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::vector<std::string> lines = logicalLines(text);
  if (lines.empty() || trimBlanks(lines[0]) != kHeader) return fail("not a registry export (no header line)");

  std::optional<ClassesVerdicts> classes;
  if (scope.kind == RegScope::Kind::Application) classes.emplace(classesSections(lines, paths), scope.classes);
  const ClassesVerdicts* verdicts = classes ? &*classes : nullptr;

  FilteredRegFile out;
  out.text = std::string(kHeader) + "\n\n";
  enum class Section { None, Kept, Refused, LeftAsHere } section = Section::None;
  std::string refusedSection;  // "[KEY]: reason" of the section being dropped
  size_t refusedValues = 0;
  auto closeRefusedSection = [&] {
    if (section != Section::Refused) return;
    out.refused.push_back(
        "refused " + refusedSection +
        (refusedValues ? " with " + std::to_string(refusedValues) + (refusedValues == 1 ? " value" : " values") : ""));
  };
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = trimBlanks(lines[i]);
    if (line.empty() || line.starts_with(";")) continue;
    if (line.starts_with("[")) {
      closeRefusedSection();
      if (section == Section::Kept) out.text += '\n';
      refusedValues = 0;
      if (!line.ends_with("]") || line.size() < 3) {
        section = Section::Refused;
        refusedSection = quote(line) + ": not a key line";
        continue;
      }
      std::string_view key = line.substr(1, line.size() - 2);
      if (key.starts_with("-")) {
        section = Section::Refused;
        refusedSection = std::string(line) + ": deleting a key";
        continue;
      }
      if (auto refusal = keyRefusal(key, scope, verdicts)) {
        section = Section::Refused;
        refusedSection = std::string(line) + ": " + *refusal;
        continue;
      }
      if (verdicts)
        if (auto e = keyElements(key))
          if (auto below = classesElements(*e))
            if (auto kept = verdicts->kept(*below)) {
              section = Section::LeftAsHere;
              if (std::find(out.kept.begin(), out.kept.end(), *kept) == out.kept.end()) out.kept.push_back(*kept);
              continue;
            }
      section = Section::Kept;
      out.text += std::string(line) + "\n";
      continue;
    }
    if (section == Section::Refused) {
      ++refusedValues;
      continue;
    }
    if (section == Section::LeftAsHere) continue;
    auto value = splitValueLine(line);
    std::string_view reason;
    if (section == Section::None) {
      reason = "a value outside any key";
    } else if (!value || hasControlCharacter(line) || (value->second != "-" && !isValidData(value->second))) {
      reason = "not a value line";
    } else if (value->second == "-") {
      reason = "deleting a value";
    } else if (scope.kind == RegScope::Kind::EnvironmentVariable) {
      std::string_view variable = scope.name;
      if (variable.starts_with("HKCU:")) variable.remove_prefix(5);
      if (foldCase(value->first) != foldCase(variable)) reason = "not the variable's own value";
    }
    if (!reason.empty()) {
      out.refused.push_back("refused " + quote(line.substr(0, 200)) + ": " + std::string(reason));
      continue;
    }
    std::string_view data = value->second;
    std::optional<std::string> rewritten;
    bool pathsMoved = false;
    if (auto type = hexStringType(data); type && (!sid.empty() || paths)) {
      rewritten = rewriteHexString(data, *type, sid, paths, pathsMoved);
    } else if (paths && data.starts_with("\"")) {
      rewritten = rewriteQuotedString(data, *paths);
      pathsMoved = rewritten.has_value();
    }
    if (pathsMoved) ++out.movedPathValues;
    if (rewritten) {
      out.text += std::string(line.substr(0, line.size() - data.size())) + *rewritten + "\n";
      continue;
    }
    out.text += std::string(line) + "\n";
  }
  closeRefusedSection();
  if (section == Section::Kept) out.text += '\n';
  return out;
}

std::vector<RegTarget> regTargets(std::string_view filteredText) {
  std::vector<RegTarget> targets;
  RegTarget* current = nullptr;
  for (const auto& line : logicalLines(filteredText)) {
    if (line.starts_with("[") && line.ends_with("]") && line.size() > 2) {
      const std::string key = line.substr(1, line.size() - 2);
      current = nullptr;
      for (auto& t : targets)
        if (foldCase(t.key) == foldCase(key)) current = &t;
      if (!current) current = &targets.emplace_back(RegTarget{key, {}});
      continue;
    }
    if (!current) continue;
    if (auto value = splitValueLine(line)) {
      const std::string folded = foldCase(value->first);
      bool known = false;
      for (const auto& v : current->values) known = known || foldCase(v) == folded;
      if (!known) current->values.push_back(value->first);
    }
  }
  return targets;
}

bool writesClassesKeys(std::string_view filteredText) {
  for (size_t start = 0; start < filteredText.size();) {
    size_t end = filteredText.find('\n', start);
    if (end == std::string_view::npos) end = filteredText.size();
    std::string_view line = filteredText.substr(start, end - start);
    start = end + 1;
    if (!line.starts_with("[") || !line.ends_with("]") || line.size() < 3) continue;
    if (auto e = keyElements(line.substr(1, line.size() - 2)); e && classesElements(*e)) return true;
  }
  return false;
}

std::optional<RegStringValue> firstStringValue(std::string_view filteredText) {
  size_t index = 0;
  for (size_t start = 0; start < filteredText.size(); ++index) {
    size_t end = filteredText.find('\n', start);
    if (end == std::string_view::npos) end = filteredText.size();
    std::string_view line = filteredText.substr(start, end - start);
    start = end + 1;
    auto value = splitValueLine(line);
    if (!value || !isValidData(value->second)) continue;
    std::string_view data = value->second;
    auto text = stringDataText(data);
    if (!text) continue;
    return RegStringValue{index, value->first, data.starts_with("\"") ? 1u : *hexStringType(data), std::move(*text)};
  }
  return std::nullopt;
}

std::string withStringValue(std::string_view filteredText, const RegStringValue& value) {
  std::string out;
  size_t index = 0;
  for (size_t start = 0; start < filteredText.size(); ++index) {
    size_t end = filteredText.find('\n', start);
    if (end == std::string_view::npos) end = filteredText.size();
    if (index == value.line)
      out += convertToRegLine(value.name, RegistryValueEntry{value.type, stringToUTF16Hex(value.text)});
    else
      out.append(filteredText.substr(start, end - start));
    if (end < filteredText.size()) out += '\n';
    start = end + 1;
  }
  return out;
}

}  // namespace pvx
