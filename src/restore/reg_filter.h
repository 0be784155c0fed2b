#pragma once
// What a registry export from the fingerprint may change. The export comes
// from an untrusted archive, so before "reg import" sees it the program parses
// it and keeps only what the item owns: a service its own key, an environment
// variable its one value, an application its software keys outside the places
// Windows starts programs from or takes policies from. Deletions are never
// imported.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "restore/class_rules.h"
#include "restore/profile_rewrite.h"

namespace pvx {

// Replaces every run matching S-1-5-21-[0-9-]+ (case-sensitive, longest run,
// left to right) by sid.
std::string replaceUserSids(std::string_view text, std::string_view sid);
// The same over UTF-16 text (the data of hex(1), hex(2) and hex(7) values).
std::u16string replaceUserSids(std::u16string_view text, std::u16string_view sid);

// The item a registry export belongs to.
struct RegScope {
  enum class Kind {
    Application,          // keys below HKLM\SOFTWARE or HKCU\Software (either view), autostart and policy keys excluded
    Service,              // keys at or below HKLM\SYSTEM\CurrentControlSet\Services\<name>
    EnvironmentVariable,  // the value <name> in the machine's Environment key, or for "HKCU:<name>" the user's
  };
  Kind kind = Kind::Application;
  std::string name;  // the service name or the variable's key; unused for applications
  // For an application: its folder on this machine and what this machine
  // registers, for its keys below the Classes trees (see ClassesVerdicts).
  // Without it only Windows Installer's registration there is kept.
  const ClassesCheck* classes = nullptr;
};

struct FilteredRegFile {
  // The header and every section and value line the item may import, one
  // logical line each (continued hex lists joined), "\n" line ends.
  std::string text;
  // Each refused line with its reason; a refused section is one line that
  // counts the values it held.
  std::vector<std::string> refused;
  // Each key left as this machine has it, because this machine uses it for
  // another program ("kept this machine's handler for .txt"), once; its
  // section is left out without being refused.
  std::vector<std::string> kept;
  // How many kept values had a profile path moved.
  size_t movedPathValues = 0;
};

// Filters the export text (UTF-8, "\n" or "\r\n" line ends; a lone "\r" ends a
// line too, as some readers take it). Every user SID (S-1-5-21-...) inside the
// data of hex(1), hex(2) and hex(7) values is replaced by sid, the data read
// as UTF-16; an empty sid leaves it. Fails only when the text does not begin
// with the registry editor's header. With paths, the folders of the old
// user's profile are moved (see PathRewrite) in the data of every kept string
// value: quoted strings and the UTF-16 text of hex(1), hex(2) and hex(7).
Result<FilteredRegFile> filterRegFile(std::string_view text, const RegScope& scope, std::string_view sid,
                                      const PathRewrite* paths = nullptr);

// A key of a filtered export as it names it ("HKEY_LOCAL_MACHINE\\..."), with
// the names of the values it sets there ("" for the default value).
struct RegTarget {
  std::string key;
  std::vector<std::string> values;
};

// The keys and values a filtered export sets, in its order; a key named twice
// comes once, with the values of both sections.
std::vector<RegTarget> regTargets(std::string_view filteredText);

// Whether a filtered export writes a key below one of the Classes trees.
bool writesClassesKeys(std::string_view filteredText);

// A string value (type 1 or 2) of a filtered export, its data as text.
struct RegStringValue {
  size_t line = 0;  // its line in the filtered text, counted from 0
  std::string name;
  uint32_t type = 1;
  std::string text;
};

// The first value line of a filtered export whose data is a quoted string,
// hex(1): or hex(2): (read as UTF-16LE up to the first zero unit); nothing when
// there is none.
std::optional<RegStringValue> firstStringValue(std::string_view filteredText);

// The filtered export with the value's line written anew from its name, type and text.
std::string withStringValue(std::string_view filteredText, const RegStringValue& value);

}  // namespace pvx
