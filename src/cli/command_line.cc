/*
 * Turns the argument words into a Command, or into a one-line reason for refusing them. The first
 * word picks the verb, a loop checks each further word against the option table and stores its
 * value, and a last group of checks looks at combinations. The first problem found ends the parse.
 * Only the words themselves are examined; no path is opened here.
 */
#include "cli/command_line.h"

#include <algorithm>
#include <iterator>
#include <string_view>

namespace pvx {
namespace {

// One option: its name, whether a value follows it, and the verbs it belongs to.
struct Option {
  std::string_view name;
  // When true, a non-empty value is required; when false, even "--json=" is refused.
  bool takesValue;
  std::vector<Verb> verbs;
};

// A row here only makes an option acceptable. It also needs its assignment in parseCommandLine, or
// it would be accepted and then have no effect.
const Option kOptions[] = {
    {"--json", false, {Verb::List}},
    {"--list", false, {Verb::Undo}},
    {"--last", false, {Verb::Undo}},
    {"--out", true, {Verb::Backup}},
    {"--in", true, {Verb::Restore}},
    {"--select", true, {Verb::Backup, Verb::Restore}},
    {"--passphrase-file", true, {Verb::Backup, Verb::Restore}},
    {"--plain", false, {Verb::Backup}},
    {"--report", true, {Verb::Backup, Verb::Restore, Verb::Undo}},
    {"--existing", true, {Verb::Restore}},
    {"--dry-run", false, {Verb::Restore}},
};

// The verbs, by the word that names them. Further verbs join this table.
struct VerbName {
  std::string_view word;
  Verb verb;
};
const VerbName kVerbs[] = {
    {"list", Verb::List}, {"backup", Verb::Backup}, {"restore", Verb::Restore}, {"undo", Verb::Undo}};

std::unexpected<std::string> bad(std::string line) { return std::unexpected(std::move(line)); }

}  // namespace

// The exit codes are repeated here as plain text and have to be kept in step with ExitCode.
std::string usageText() {
  return "Usage:\n"
         "  portavex.exe                      serve the selection and restore pages in the browser\n"
         "  portavex.exe list [--json]\n"
         "  portavex.exe backup --out PATH [--select FILE] [--passphrase-file FILE] [--plain] [--report FILE]\n"
         "  portavex.exe restore --in PATH [--select FILE] [--existing overwrite|newer|skip]\n"
         "                       [--passphrase-file FILE] [--report FILE] [--dry-run]\n"
         "  portavex.exe undo [--list | --last | ID] [--report FILE]\n"
         "  portavex.exe --help | --version\n"
         "\n"
         "The key is PORTAVEX_ENCRYPTION_KEY or a passphrase read from --passphrase-file.\n"
         "Exit codes: 0 everything selected was done; 1 stopped by the user; 2 bad command line\n"
         "or selection file; 3 finished, but some items were not done (see the report);\n"
         "4 nothing could be done; 5 not running as administrator where needed.\n";
}

// Expects the words without the program's name, since the first one is read as the verb. No words
// at all gives a default Command.
std::expected<Command, std::string> parseCommandLine(const std::vector<std::string>& args) {
  Command c;
  if (args.empty()) return c;
  const std::string& first = args.front();
  if (first == "--help" || first == "-h" || first == "/?") {
    if (args.size() > 1) return bad("--help takes nothing after it: " + args[1]);
    c.verb = Verb::Help;
    return c;
  }
  if (first == "--version") {
    if (args.size() > 1) return bad("--version takes nothing after it: " + args[1]);
    c.verb = Verb::Version;
    return c;
  }
  // The match is exact, so "Backup" is an unknown command.
  auto verb = std::find_if(std::begin(kVerbs), std::end(kVerbs), [&](const VerbName& v) { return v.word == first; });
  if (verb == std::end(kVerbs)) {
    if (first.starts_with("-"))
      return bad("unknown option " + first + " (a command comes first: list, backup, restore or undo)");
    return bad("unknown command " + first + " (give list, backup, restore or undo)");
  }
  c.verb = verb->verb;
  // Holds views of the table's names, which outlive the loop; a view of the local name would
  // dangle after its round.
  std::vector<std::string_view> seen;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Help wins over whatever follows it but not over an earlier error: "backup --help --bogus"
    // gives help, "backup --bogus --help" is refused.
    if (arg == "--help") {
      c.verb = Verb::Help;
      return c;
    }
    // "--name=value" is taken as "--name value".
    std::string name = arg;
    std::optional<std::string> inlineValue;
    // The split is at the first "=", so "--out=a=b.dat" gives the value "a=b.dat". A word without
    // leading dashes is left whole.
    if (auto eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
      name = arg.substr(0, eq);
      inlineValue = arg.substr(eq + 1);
    }
    auto opt = std::find_if(std::begin(kOptions), std::end(kOptions), [&](const Option& o) { return o.name == name; });
    if (opt == std::end(kOptions)) {
      // The restore to undo is named by its journal's name.
      if (c.verb == Verb::Undo && !arg.starts_with("-")) {
        if (!c.undoId.empty()) return bad("undo takes one restore, not " + c.undoId + " and " + arg);
        c.undoId = arg;
        continue;
      }
      if (!arg.starts_with("-")) return bad("unexpected argument " + arg + " after " + std::string(verb->word));
      return bad("unknown option " + name);
    }
    if (std::find(opt->verbs.begin(), opt->verbs.end(), c.verb) == opt->verbs.end())
      return bad("option " + name + " does not belong to " + std::string(verb->word));
    if (std::find(seen.begin(), seen.end(), opt->name) != seen.end()) return bad("option " + name + " is given twice");
    seen.push_back(opt->name);
    std::string value;
    if (opt->takesValue) {
      // A following word that starts with "--" is taken as the next option, not as the value. Such
      // a value has to be written as "--out=--x.dat".
      if (inlineValue) {
        value = *inlineValue;
      } else if (i + 1 < args.size() && !args[i + 1].starts_with("--")) {
        // Advancing i consumes the value, so the loop does not read it again as an option.
        value = args[++i];
      } else {
        return bad("option " + name + " needs a value");
      }
      // Catches both "--out=" and an empty word after the option. The checks below can therefore
      // take an empty out or in to mean that the option was not given.
      if (value.empty()) return bad("option " + name + " needs a value");
    } else if (inlineValue) {
      return bad("option " + name + " takes no value");
    }
    if (name == "--json") c.json = true;
    if (name == "--out") c.out = value;
    if (name == "--in") c.in = value;
    if (name == "--select") c.select = value;
    if (name == "--passphrase-file") c.passphraseFile = value;
    if (name == "--plain") c.plain = true;
    if (name == "--report") c.report = value;
    if (name == "--dry-run") c.dryRun = true;
    if (name == "--list") c.undoList = true;
    if (name == "--last") c.undoLast = true;
    if (name == "--existing") {
      if (value != "overwrite" && value != "newer" && value != "skip")
        return bad("option --existing takes overwrite, newer or skip, not " + value);
      c.existing = value;
    }
  }
  // These checks wait until all words are read, because options may come in any order.
  if (c.verb == Verb::Backup && c.out.empty()) return bad("backup needs --out PATH");
  if (c.verb == Verb::Restore && c.in.empty()) return bad("restore needs --in PATH");
  if (c.verb == Verb::Undo) {
    // Counts the ways the restore was named; exactly one is allowed. "undo --last X" gives 0 + 1 +
    // 1 = 2 and is refused.
    const int chosen = int(c.undoList) + int(c.undoLast) + int(!c.undoId.empty());
    if (chosen == 0) return bad("undo needs --list, --last or the ID of a restore");
    if (chosen > 1) return bad("undo takes one of --list, --last or an ID");
    if (c.undoList && c.report) return bad("option --report does not belong to undo --list");
  }
  if (c.plain && c.passphraseFile)
    return bad("option --plain contradicts --passphrase-file (a passphrase seals the fingerprint)");
  // One of out and in is empty for backup and restore, and a given report path never is, so the
  // unused side cannot match by accident.
  if (c.report && (c.report == c.out || c.report == c.in))
    return bad("option --report names the fingerprint's own path");
  return c;
}

}  // namespace pvx
