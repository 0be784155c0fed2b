// The registry editor's export format, read for fixtures and for the simulated
// "reg import". The whole text is parsed before anything is applied, so a file
// with a bad line changes nothing.

#include <charconv>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/text.h"
#include "platform/sim/sim_machine.h"

namespace pvx {
namespace {

constexpr std::string_view kHeader5 = "Windows Registry Editor Version 5.00";
constexpr std::string_view kHeader4 = "REGEDIT4";

// Windows-1252 bytes 0x80..0x9F; the five bytes the code page leaves undefined
// map to the control character of the same number, as MultiByteToWideChar does.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// Below 0x80 and from 0xA0 up a Windows-1252 byte equals its Unicode number, so only the bytes
// between go through the table: 0x80 gives 0x20AC, 0xFC stays 0x00FC.
char16_t cp1252Unit(uint8_t b) { return b >= 0x80 && b < 0xA0 ? kCp1252High[b - 0x80] : b; }

// One change waiting to be applied. An empty name means the key's default value, and only SetValue
// fills the value.
struct RegOp {
  enum class Kind { CreateKey, DeleteKey, SetValue, DeleteValue } kind;
  Hive hive;
  std::string path;
  std::string name;
  RawRegistryValue value;
};

std::string_view trimLeft(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return s.substr(i);
}

// Also drops the carriage return, so CRLF and LF files parse alike and a continuation backslash is
// the last character of its line.
std::string_view trimRight(std::string_view s) {
  size_t n = s.size();
  while (n > 0 && (s[n - 1] == ' ' || s[n - 1] == '\t' || s[n - 1] == '\r')) --n;
  return s.substr(0, n);
}

// What may follow a value's data on its line: blanks and a comment.
bool onlyTrailer(std::string_view rest) {
  rest = trimLeft(rest);
  return rest.empty() || rest[0] == ';';
}

// "HKEY_LOCAL_MACHINE\\path" (or a short form) to the hive and the path below it.
Result<std::pair<Hive, std::string>> parseKeyName(std::string_view name) {
  // Without a backslash the whole name is the root and the path is empty. The root is compared in
  // lower case, while the path keeps its spelling.
  size_t slash = name.find('\\');
  std::string root = toLowerAscii(name.substr(0, slash));
  std::string rest = slash == std::string_view::npos ? "" : std::string(name.substr(slash + 1));
  if (root == "hkey_local_machine" || root == "hklm") return std::pair{Hive::LocalMachine, rest};
  if (root == "hkey_current_user" || root == "hkcu") return std::pair{Hive::CurrentUser, rest};
  // Hive has no member for the classes root, so its keys go below Software\Classes of the machine
  // hive: HKCR\.txt becomes Software\Classes\.txt in LocalMachine.
  if (root == "hkey_classes_root" || root == "hkcr")
    return std::pair{Hive::LocalMachine, rest.empty() ? "Software\\Classes" : "Software\\Classes\\" + rest};
  return fail("unsupported registry root \"" + std::string(name.substr(0, slash)) + "\"");
}

// A double-quoted text at s[0], with \\ \" \n \r escapes. Returns the text and
// sets `end` past the closing quote.
std::optional<std::string> parseQuoted(std::string_view s, size_t& end) {
  if (s.empty() || s[0] != '"') return std::nullopt;
  std::string out;
  for (size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      end = i + 1;
      return out;
    }
    // The escaped character is consumed here, so an escaped quote does not close the text. A
    // backslash at the very end has nothing to escape, and the text then counts as unterminated.
    if (c == '\\' && i + 1 < s.size()) {
      char n = s[++i];
      if (n == '\\' || n == '"') {
        out.push_back(n);
      } else if (n == 'n') {
        out.push_back('\n');
      } else if (n == 'r') {
        out.push_back('\r');
      } else {
        out.push_back('\\');  // an unknown escape keeps both characters
        out.push_back(n);
      }
      continue;
    }
    out.push_back(c);
  }
  return std::nullopt;
}

// "01,02, ab" (blanks allowed, a trailing comma too) to bytes.
Result<Bytes> parseHexList(std::string_view s) {
  Bytes out;
  size_t i = 0;
  auto skipBlanks = [&] {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  };
  skipBlanks();
  while (i < s.size() && s[i] != ';') {
    uint8_t byte = 0;
    // Takes one or two digits: "1" gives 0x01, while "abc" gives 0xab and then fails below,
    // because c is neither a comma nor the start of a comment. A second comma in a row fails here,
    // as it holds no digit.
    auto [ptr, ec] = std::from_chars(s.data() + i, s.data() + std::min(s.size(), i + 2), byte, 16);
    size_t used = static_cast<size_t>(ptr - (s.data() + i));
    if (ec != std::errc() || used == 0) return fail("bad hexadecimal byte list");
    out.push_back(byte);
    i += used;
    skipBlanks();
    if (i < s.size() && s[i] == ',') {
      ++i;
      skipBlanks();
    } else if (i < s.size() && s[i] != ';') {
      return fail("bad hexadecimal byte list");
    }
  }
  return out;
}

// Data of types 2 and 7 in an 8-bit file: each byte is one character of the
// ANSI code page, widened to one UTF-16 unit.
Bytes widenAnsi(const Bytes& narrow) {
  Bytes out;
  out.reserve(narrow.size() * 2);
  for (uint8_t b : narrow) {
    // Low byte first, as UTF-16LE has it: 0x41 becomes 41 00 and 0x80 becomes AC 20.
    char16_t u = cp1252Unit(b);
    out.push_back(static_cast<uint8_t>(u & 0xFF));
    out.push_back(static_cast<uint8_t>(u >> 8));
  }
  return out;
}

// The data part after "=": -, "text", dword:N, hex:..., hex(T):...
Result<std::optional<RawRegistryValue>> parseData(std::string_view data, bool ansiHexStrings) {
  // An empty optional inside a successful result asks for the value to be deleted, which keeps
  // that apart from a failure.
  if (data.starts_with("-") && onlyTrailer(data.substr(1))) return std::optional<RawRegistryValue>{};
  if (data.starts_with("\"")) {
    size_t end = 0;
    auto text = parseQuoted(data, end);
    if (!text || !onlyTrailer(data.substr(end))) return fail("bad string data");
    return std::optional{RawRegistryValue{kRegSz, encodeUTF16LE(*text)}};
  }
  // Only the start is lowered, enough to recognise the form in either case. Lowering ASCII keeps
  // the length, so offsets counted in lower also hold in data.
  std::string lower = toLowerAscii(data.substr(0, std::min<size_t>(data.size(), 16)));
  if (lower.starts_with("dword:")) {
    std::string_view digits = data.substr(6);
    uint32_t n = 0;
    // Reads at most eight digits, as many as 32 bits hold. With 123456789 the ninth digit is left
    // over and onlyTrailer rejects it; dword:1 is fine and gives 1.
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + std::min<size_t>(digits.size(), 8), n, 16);
    size_t used = static_cast<size_t>(ptr - digits.data());
    if (ec != std::errc() || used == 0 || !onlyTrailer(digits.substr(used))) return fail("bad dword data");
    Bytes bytes{static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16),
                static_cast<uint8_t>(n >> 24)};
    return std::optional{RawRegistryValue{kRegDword, std::move(bytes)}};
  }
  if (lower.starts_with("hex")) {
    uint32_t type = kRegBinary;
    size_t colon = data.find(':');
    if (colon == std::string_view::npos) return fail("bad hex data");
    std::string_view tag = data.substr(3, colon - 3);
    if (!tag.empty()) {
      if (tag.size() < 3 || tag.front() != '(' || tag.back() != ')') return fail("bad hex type");
      std::string_view digits = tag.substr(1, tag.size() - 2);
      auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), type, 16);
      // The type is hexadecimal and must fill the brackets: (b) gives 11, a qword, while (x)
      // fails. Numbers without a named constant are accepted too, and the data length is not
      // checked against the type.
      if (ec != std::errc() || ptr != digits.data() + digits.size() || digits.size() > 8) return fail("bad hex type");
    }
    auto bytes = parseHexList(data.substr(colon + 1));
    if (!bytes) return fail(bytes.error());
    if (ansiHexStrings && (type == kRegExpandSz || type == kRegMultiSz)) *bytes = widenAnsi(*bytes);
    return std::optional{RawRegistryValue{type, std::move(*bytes)}};
  }
  return fail("unknown data form");
}

Result<std::vector<RegOp>> parseRegText(std::string_view text, bool forceAnsiHexStrings) {
  std::vector<std::string_view> lines;
  // A final newline adds no empty line. The views point into text, so text must outlive them.
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(trimRight(text.substr(start, end - start)));
    start = end + 1;
  }
  // The first line must equal a header exactly, case included, once blanks at its end are gone. An
  // empty text has no lines and is refused here as well.
  if (lines.empty() || (lines[0] != kHeader5 && lines[0] != kHeader4))
    return fail("The specified file is not a registry file.");
  // In a REGEDIT4 file, expandable and multi-string data is 8-bit text.
  bool ansiHexStrings = forceAnsiHexStrings || lines[0] == kHeader4;

  std::vector<RegOp> ops;
  std::optional<std::pair<Hive, std::string>> section;  // none outside a section or after [-KEY]
  bool inDeletedSection = false;
  for (size_t i = 1; i < lines.size(); ++i) {
    auto lineError = [&](const std::string& what) { return fail("line " + std::to_string(i + 1) + ": " + what); };
    std::string_view line = trimLeft(lines[i]);
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      // The last bracket closes the name, so a key name may itself contain one: [HKCU\A]B] names
      // the key A]B.
      size_t close = line.rfind(']');
      if (close == std::string_view::npos) return lineError("unterminated key name");
      bool remove = line.size() > 1 && line[1] == '-';
      // Skips "[" or "[-" and stops before the closing bracket: for [-HKCU\A] this is substr(2,
      // 6), which is HKCU\A.
      auto key = parseKeyName(line.substr(remove ? 2 : 1, close - (remove ? 2 : 1)));
      if (!key) return lineError(key.error().message);
      if (remove) {
        if (splitRegistryPath(key->second).empty()) return lineError("cannot delete a registry root");
        ops.push_back({RegOp::Kind::DeleteKey, key->first, key->second, {}, {}});
        // Without a section but with the flag set, value lines up to the next key line are skipped
        // rather than reported as outside a section.
        section.reset();
        inDeletedSection = true;
      } else {
        ops.push_back({RegOp::Kind::CreateKey, key->first, key->second, {}, {}});
        section = std::move(*key);
        inDeletedSection = false;
      }
      continue;
    }

    std::string name;
    size_t nameEnd = 0;
    if (line[0] == '@') {
      nameEnd = 1;
    } else if (auto quoted = parseQuoted(line, nameEnd)) {
      name = std::move(*quoted);
    } else {
      return lineError("expected a key, a value or a comment");
    }
    std::string_view rest = trimLeft(line.substr(nameEnd));
    if (rest.empty() || rest[0] != '=') return lineError("expected \"=\" after the value name");
    std::string data(trimLeft(rest.substr(1)));
    // Hexadecimal lists continue on the next line after a trailing backslash.
    while (!data.empty() && data.back() == '\\' && i + 1 < lines.size()) {
      data.pop_back();
      data += trimLeft(lines[++i]);
    }
    // Must come after the loop above, so that a skipped value takes its continuation lines with
    // it; left over, they would be read as entries of their own and fail. The data is not parsed,
    // but the name and "=" have been checked.
    if (inDeletedSection) continue;  // values of a deleted key are ignored
    if (!section) return lineError("value outside a key section");
    auto value = parseData(data, ansiHexStrings);
    if (!value) return lineError(value.error().message);
    if (*value)
      ops.push_back({RegOp::Kind::SetValue, section->first, section->second, std::move(name), std::move(**value)});
    else
      ops.push_back({RegOp::Kind::DeleteValue, section->first, section->second, std::move(name), {}});
  }
  return ops;
}

// Works through the changes in file order, so a key may be deleted and then filled anew by a later
// section. A parse error returns before the registry is touched.
Status applyParsed(SimRegistry& registry, std::string_view text, bool forceAnsiHexStrings) {
  auto ops = parseRegText(text, forceAnsiHexStrings);
  if (!ops) return fail(ops.error());
  for (auto& op : *ops) {
    switch (op.kind) {
      case RegOp::Kind::CreateKey:
        registry.createKey(op.hive, op.path);
        break;
      case RegOp::Kind::DeleteKey:
        registry.deleteKey(op.hive, op.path);
        break;
      case RegOp::Kind::SetValue:
        registry.setValue(op.hive, op.path, op.name, std::move(op.value));
        break;
      case RegOp::Kind::DeleteValue:
        registry.deleteValue(op.hive, op.path, op.name);
        break;
    }
  }
  return ok();
}

bool hasUtf16Mark(std::string_view bytes) { return bytes.starts_with("\xFF\xFE"); }

}  // namespace

Status applyRegText(SimRegistry& registry, std::string_view text) { return applyParsed(registry, text, false); }

// The UTF-16 mark decides both how the text is decoded and whether its hex strings are 8-bit. A
// version 5.00 file without the mark therefore still has its type 2 and 7 data widened.
Status importRegFileBytes(SimRegistry& registry, std::string_view bytes) {
  return applyParsed(registry, decodeRegFileBytes(bytes, true), !hasUtf16Mark(bytes));
}

std::string decodeRegFileBytes(std::string_view bytes, bool ansiWithoutMark) {
  std::string out;
  if (hasUtf16Mark(bytes)) {
    std::u16string units;
    units.reserve(bytes.size() / 2);
    // Starts behind the mark and joins byte pairs low byte first, 41 00 to 0x0041. The casts to
    // uint8_t keep bytes from 0x80 up from being sign-extended into the other half.
    for (size_t i = 2; i + 1 < bytes.size(); i += 2)
      units.push_back(static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) | static_cast<uint8_t>(bytes[i + 1]) << 8));
    return utf16ToUtf8(units);
  }
  // This mark wins over ansiWithoutMark. It is cut off because the header comparison needs the
  // text to begin with the header itself.
  if (bytes.starts_with("\xEF\xBB\xBF")) return std::string(bytes.substr(3));
  if (!ansiWithoutMark) return std::string(bytes);
  out.reserve(bytes.size());
  for (char c : bytes) appendUtf8(out, cp1252Unit(static_cast<uint8_t>(c)));
  return out;
}

}  // namespace pvx
