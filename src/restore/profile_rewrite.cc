/*
 * Replaces folder paths inside text, ignoring case, and copies everything around them unchanged.
 * PathRewrite cleans and sorts its folder pairs once; apply then searches a case-folded copy of
 * the text and maps each match back to the original bytes. UTF-16 text takes the same search by
 * way of UTF-8. profileRewrite builds the pairs from two user profiles, and rewriteSettingsText
 * wraps the search for whole files, detecting the encoding and writing the result back in it.
 */
#include "restore/profile_rewrite.h"

#include <algorithm>
#include <cstring>

#include "base/text.h"
#include "fingerprint/user_profile.h"

namespace pvx {
namespace {

// Stops at three characters so that a drive root keeps its separator: "C:\" stays, while
// "C:\Users\ann\" becomes "C:\Users\ann".
std::string withoutTrailingSeparators(std::string_view path) {
  while (path.size() > 3 && (path.back() == '\\' || path.back() == '/')) path.remove_suffix(1);
  return std::string(path);
}

// Unlike std::isalnum it does not depend on the locale. Bytes from 0x80 up give false, so apply
// tests for them separately.
bool isAsciiAlnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A space does not end a path, since names may hold one: "C:\Users\ann smith" is not taken for the
// folder "C:\Users\ann".
bool endsPath(char c) {
  switch (c) {
    case '\\':
    case '/':
    case '"':
    case '\'':
    case ';':
    case ',':
    case '|':
    case '<':  // XML element text: <home>C:\Users\ann</home>
    case '>':
    case '\t':
    case '\r':
    case '\n':
    case '\0':
      return true;
    default:
      return false;
  }
}

// The text in folded case, with the offset in the text of each folded byte
// (and of the end), so that a match in the folded text maps back.
struct FoldedText {
  // origin is always one entry longer than text.
  std::string text;
  std::vector<size_t> origin;
};

// Folding can change the number of bytes, so offsets in the two texts may differ. Every folded
// byte points to the first byte of its character: a two-byte character that folds to two bytes,
// followed by "A", gives the origins 0, 0, 2, 3.
FoldedText foldWithOrigins(std::string_view text) {
  FoldedText out;
  out.text.reserve(text.size());
  out.origin.reserve(text.size() + 1);
  for (size_t pos = 0; pos < text.size();) {
    const size_t start = pos;
    const unsigned char c = static_cast<unsigned char>(text[pos]);
    // ASCII is folded here without a call per character. It must come out as foldCase gives it,
    // because the folders searched for are folded by that function.
    if (c < 0x80) {
      out.text.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
      out.origin.push_back(start);
      ++pos;
      continue;
    }
    // Moves pos past the whole character, which is then folded as a unit.
    decodeUtf8(text, pos);
    for (char f : foldCase(text.substr(start, pos - start))) {
      out.text.push_back(f);
      out.origin.push_back(start);
    }
  }
  out.origin.push_back(text.size());
  return out;
}

}  // namespace

PathRewrite::PathRewrite(std::vector<std::pair<std::string, std::string>> folders) {
  for (auto& [from, to] : folders) {
    std::string source = withoutTrailingSeparators(from), target = withoutTrailingSeparators(to);
    // An empty source would match at every boundary, and an empty target would delete the folder
    // from the path.
    if (source.empty() || target.empty() || equalFold(source, target)) continue;
    folders_.emplace_back(std::move(source), std::move(target));
  }
  // With the longest first, "C:\Users\ann\AppData" gets its own target before "C:\Users\ann" can
  // claim the start of it. Equal lengths keep the given order, so the first of two pairs with the
  // same source wins.
  std::stable_sort(folders_.begin(), folders_.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  // Filled after sorting, because apply uses one index for both lists.
  for (const auto& folder : folders_) folded_.push_back(foldCase(folder.first));
}

std::optional<std::string> PathRewrite::apply(std::string_view text, size_t* replaced) const {
  if (folders_.empty() || text.empty()) return std::nullopt;
  const FoldedText folded = foldWithOrigins(text);
  const std::string& f = folded.text;
  std::string out;
  size_t copied = 0;  // offset in text up to which out holds it
  bool changed = false;
  for (size_t p = 0; p < f.size();) {
    size_t matched = 0;
    // A byte from 0x80 up belongs to a non-ASCII character and is treated like a letter: no path
    // starts right behind it.
    if (p == 0 || (!isAsciiAlnum(f[p - 1]) && static_cast<unsigned char>(f[p - 1]) < 0x80)) {
      for (size_t i = 0; i < folded_.size() && !matched; ++i) {
        const std::string& from = folded_[i];
        const size_t end = p + from.size();
        // Near the end of the text compare sees fewer characters and reports a difference, so
        // f[end] is read only when end lies within the text.
        if (f.compare(p, from.size(), from) == 0 && (end == f.size() || endsPath(f[end]))) {
          // In "a;C:\Users\ann\x" the folder matches at 2 and ends at 14: "a;" is copied, the new
          // folder added, and copied becomes 14, leaving "\x" for later.
          out.append(text.substr(copied, folded.origin[p] - copied));
          out += folders_[i].second;
          copied = folded.origin[end];
          matched = from.size();
        }
      }
    }
    if (matched) {
      changed = true;
      if (replaced) ++*replaced;
      // Goes on behind the match. Text put in is never searched, so pairs that swap two folders do
      // not undo each other.
      p += matched;
    } else {
      ++p;
    }
  }
  if (!changed) return std::nullopt;
  out.append(text.substr(copied));
  return out;
}

std::optional<std::u16string> PathRewrite::apply(std::u16string_view text, size_t* replaced) const {
  const std::u16string units(text);
  // Case folding and boundaries are left to the UTF-8 search, so both forms of apply follow the
  // same rules.
  const std::string utf8 = utf16ToUtf8(units);
  // Unpaired surrogates cannot pass through UTF-8 unchanged.
  if (utf8ToUtf16(utf8) != units) return std::nullopt;
  auto rewritten = apply(std::string_view(utf8), replaced);
  if (!rewritten) return std::nullopt;
  return utf8ToUtf16(*rewritten);
}

PathRewrite PathRewrite::withTextForms() const {
  auto replaced = [](std::string text, std::string_view by) {
    std::string out;
    for (char c : text) c == '\\' ? out.append(by) : out.append(1, c);
    return out;
  };
  std::vector<std::pair<std::string, std::string>> forms = folders_;
  for (const auto& [from, to] : folders_) {
    // Without a backslash both further forms would equal the pair already in the list.
    if (from.find('\\') == std::string::npos) continue;
    forms.emplace_back(replaced(from, "/"), replaced(to, "/"));
    forms.emplace_back(replaced(from, "\\\\"), replaced(to, "\\\\"));
  }
  // The constructor sorts and folds all forms together, so the longest-first rule holds across
  // them too.
  return PathRewrite(std::move(forms));
}

PathRewrite profileRewrite(const UserProfileRecord& source, Environment& target) {
  const UserProfileRecord here = currentUserProfile(target);
  if (source.Folder.empty() || here.Folder.empty()) return PathRewrite();
  std::vector<std::pair<std::string, std::string>> folders;
  for (const KnownFolder& known : knownFolders()) {
    auto from = knownFolderPath(source, known), to = knownFolderPath(here, known);
    // A known folder missing on either side gets no pair of its own; if it lies inside the profile
    // folder, its path still moves with that one.
    if (from && to) folders.emplace_back(*from, *to);
  }
  folders.emplace_back(source.Folder, here.Folder);
  return PathRewrite(std::move(folders));
}

bool isSettingsFileName(std::string_view name) {
  static const char* const kExtensions[] = {".ini", ".xml", ".json", ".cfg", ".conf", ".config", ".properties"};
  const std::string lower = toLowerAscii(name);
  return std::any_of(std::begin(kExtensions), std::end(kExtensions), [&](const char* extension) {
    // The name must be longer than the extension: "Setup.INI" counts, a file named just ".ini"
    // does not.
    return lower.size() > std::strlen(extension) && lower.ends_with(extension);
  });
}

std::optional<std::string> rewriteSettingsText(const PathRewrite& rewrite, std::string_view bytes, size_t& replaced) {
  constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF", kUtf16Mark = "\xFF\xFE";
  if (bytes.starts_with(kUtf16Mark)) {
    const std::string_view data = bytes.substr(kUtf16Mark.size());
    // UTF-16 takes two bytes a unit, so an odd count cannot be whole text.
    if (data.size() % 2 != 0) return std::nullopt;
    std::u16string units(data.size() / 2, u'\0');
    // Low byte first: 0x41 0x00 becomes 0x0041. The casts to unsigned char keep bytes from 0x80 up
    // from turning negative and filling the high bits.
    for (size_t i = 0; i < units.size(); ++i)
      units[i] = static_cast<char16_t>(static_cast<unsigned char>(data[2 * i]) |
                                       (static_cast<unsigned char>(data[2 * i + 1]) << 8));
    size_t count = 0;
    auto out = rewrite.apply(std::u16string_view(units), &count);
    if (!out) return std::nullopt;
    std::string encoded(kUtf16Mark);
    for (char16_t unit : *out) {
      encoded.push_back(static_cast<char>(unit & 0xFF));
      encoded.push_back(static_cast<char>(unit >> 8));
    }
    replaced += count;
    return encoded;
  }
  // The mark is taken off before the search: its bytes are above 0x7F, so a path right at the
  // start of the file would otherwise fail the boundary test.
  const bool marked = bytes.starts_with(kUtf8Mark);
  const std::string_view text = marked ? bytes.substr(kUtf8Mark.size()) : bytes;
  if (!isValidUtf8(text)) return std::nullopt;
  size_t count = 0;
  auto out = rewrite.apply(text, &count);
  if (!out) return std::nullopt;
  replaced += count;
  return marked ? std::string(kUtf8Mark) + *out : *out;
}

}  // namespace pvx
