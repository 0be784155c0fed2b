#pragma once
// The unattended mode's command line: a verb and its options, parsed in one
// place. Started without arguments the program serves its pages instead.
//
//   portavex list [--json]
//   portavex backup --out PATH [--select FILE] [--passphrase-file FILE] [--plain] [--report FILE]
//   portavex restore --in PATH [--select FILE] [--existing overwrite|newer|skip]
//                    [--passphrase-file FILE] [--report FILE] [--dry-run]
//   portavex undo [--list | --last | ID] [--report FILE]
//   portavex --help | --version
//
// Secrets never come from the command line, where other users of the machine
// can read them: a passphrase is read from a file.

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace pvx {

enum class Verb { Serve, Help, Version, List, Backup, Restore, Undo };

struct Command {
  Verb verb = Verb::Serve;
  bool json = false;                          // list: one JSON document
  std::string out;                            // backup: where the fingerprint goes
  std::string in;                             // restore: the fingerprint to read
  std::optional<std::string> select;          // the selection file
  std::optional<std::string> passphraseFile;  // the file whose first line is the passphrase
  bool plain = false;                         // backup: the unsealed zip
  std::optional<std::string> report;          // the JSON report's path
  std::optional<std::string> existing;        // restore: "overwrite", "newer" or "skip"
  bool dryRun = false;                        // restore: list what would happen, change nothing
  bool undoList = false;                      // undo: list the restores of this machine
  bool undoLast = false;                      // undo: the latest restore not undone yet
  std::string undoId;                         // undo: the restore named by its journal
};

// The usage text --help prints and a bad command line is answered with.
std::string usageText();

// Parses the arguments after the program's name. No arguments: Verb::Serve.
// Fails with one line naming the option at fault: an unknown verb or option,
// an option of another verb, an option given twice, a missing value, a
// missing required option, or two options that contradict each other.
std::expected<Command, std::string> parseCommandLine(const std::vector<std::string>& args);

}  // namespace pvx
