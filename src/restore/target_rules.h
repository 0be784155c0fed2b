#pragma once
// Where a restore may write. A fingerprint is untrusted input: anyone holding
// the program can make one, so every place it names, whether a recorded path
// or an entry name, is checked here before anything is written.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "inventory/records.h"
#include "platform/machine.h"

namespace pvx {

// Why one path element may not be written, or nothing when it may: a device
// name (CON, PRN, AUX, NUL, COM0-9, LPT0-9, CONIN$, CONOUT$, in any case, also
// with an extension or with trailing dots and blanks, which Windows drops), a
// colon (a drive or a data stream), or nothing but dots and blanks (the
// folder itself or its parent).
std::optional<std::string> elementRefusal(std::string_view element);

// The place below destDir for the rest of an entry name: its elements (split
// at "/" and "\\", empty and "." elements dropped) appended to destDir. Fails
// with the reason when the rest would leave destDir or names a device:
// absolute or UNC names, a refused element (see elementRefusal), or no element.
Result<std::filesystem::path> entryTarget(const std::filesystem::path& destDir, std::string_view rest);

// A folder or file path recorded in the fingerprint (an installation folder,
// a program or task path) as a place on this machine. Fails when it is not
// absolute, is a device or namespace path (\\.\ or \\?\), or one of its
// elements is refused (see elementRefusal).
Result<std::filesystem::path> recordedPlace(std::string_view recorded);

// Where a file item is restored: the parent folder of the path it was listed
// under, and the one element below that parent its entries may write to (the
// listed path's last element; empty for a drive root, whose entries go below
// the root itself).
struct FileItemPlace {
  std::filesystem::path parent;
  std::string top;
};
// Fails as recordedPlace does for the listed path.
Result<FileItemPlace> fileItemPlace(std::string_view listedPath);

// The Start Menu folder of an application, made from the name it is listed
// under ("UnnamedApp" for an empty one; see sanitizeFileName). Fails when the
// folder would be one of the shell's own (StartUp, Administrative Tools and
// the like), whose content Windows acts on, or a device name.
Result<std::string> startMenuFolderName(std::string_view listedName);

// The first line of a message: a failed tool's error without its output.
inline std::string firstLine(const std::string& message) { return message.substr(0, message.find('\n')); }

// What the restore of one item refused, in order, each with its reason.
// Where an application's data folder goes on this machine: the same root of
// this user's profile (or this machine's ProgramData), as its environment
// names it, and the recorded path below it. Fails when the root is unknown
// or not named here, or the path below it would leave the root or names a
// device (as entryTarget).
Result<std::filesystem::path> dataFolderPlace(Environment& environment, const AppDataFolder& folder);

class Refusals {
 public:
  void add(std::string line) { lines_.push_back(std::move(line)); }
  bool empty() const { return lines_.empty(); }
  const std::vector<std::string>& lines() const { return lines_; }
  // Success when nothing was refused; else one error whose text lists every
  // refusal, separated by "; ".
  Status status() const;

 private:
  std::vector<std::string> lines_;
};

}  // namespace pvx
