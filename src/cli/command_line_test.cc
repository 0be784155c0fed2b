/*
 * Pins the contract of parseCommandLine, which turns the arguments after the program's name into a
 * Command or an error text. Two tests take accepted lines and compare the fields they set; the
 * third feeds a table of faulty lines and checks that each message names the option at fault. Each
 * call gets its own argument list, so no state passes between the tests and their order is free.
 */
#include "cli/command_line.h"

#include <gtest/gtest.h>

namespace pvx {
namespace {

using Args = std::vector<std::string>;

TEST(CommandLine, NoArgumentsServesThePages) {
  auto c = parseCommandLine({});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->verb, Verb::Serve);
}

TEST(CommandLine, ReadsEachVerbsOptions) {
  auto list = parseCommandLine({"list", "--json"});
  ASSERT_TRUE(list);
  EXPECT_EQ(list->verb, Verb::List);
  EXPECT_TRUE(list->json);

  // One line covers both spellings of a value: --select=sel.json joined by an equals sign, the
  // others given as the next argument.
  auto backup = parseCommandLine({"backup", "--out", "\\\\srv\\share\\pc.dat", "--select=sel.json", "--passphrase-file",
                                  "p.txt", "--report", "r.json"});
  ASSERT_TRUE(backup) << backup.error();
  EXPECT_EQ(backup->verb, Verb::Backup);
  EXPECT_EQ(backup->out, "\\\\srv\\share\\pc.dat");
  EXPECT_EQ(backup->select, "sel.json");
  EXPECT_EQ(backup->passphraseFile, "p.txt");
  EXPECT_EQ(backup->report, "r.json");
  EXPECT_FALSE(backup->plain);

  auto restore = parseCommandLine({"restore", "--in", "pc.dat", "--existing", "newer", "--dry-run"});
  ASSERT_TRUE(restore) << restore.error();
  EXPECT_EQ(restore->verb, Verb::Restore);
  EXPECT_EQ(restore->in, "pc.dat");
  EXPECT_EQ(restore->existing, "newer");
  EXPECT_TRUE(restore->dryRun);

  auto last = parseCommandLine({"undo", "--last", "--report", "u.json"});
  ASSERT_TRUE(last) << last.error();
  EXPECT_EQ(last->verb, Verb::Undo);
  EXPECT_TRUE(last->undoLast);
  EXPECT_EQ(last->report, "u.json");
  auto byId = parseCommandLine({"undo", "2026-12-18-074000"});
  ASSERT_TRUE(byId) << byId.error();
  EXPECT_EQ(byId->undoId, "2026-12-18-074000");
  EXPECT_TRUE(parseCommandLine({"undo", "--list"})->undoList);

  EXPECT_EQ(parseCommandLine({"--help"})->verb, Verb::Help);
  // A bare "backup" is refused for its missing --out, yet with --help the same verb parses: a
  // request for help wins over the check for required options.
  EXPECT_EQ(parseCommandLine({"backup", "--help"})->verb, Verb::Help);
  EXPECT_EQ(parseCommandLine({"--version"})->verb, Verb::Version);
}

TEST(CommandLine, RefusesBadLinesNamingTheOption) {
  struct Case {
    Args args;
    std::string names;  // what the one-line message must mention
  };
  // Rows that differ by little mark the borders. After --out, neither "--plain" nor the empty text
  // of "--out=" counts as a value, a switch such as --plain takes none, and --report may not name
  // the same path as --out.
  const Case cases[] = {
      {{"--frobnicate"}, "--frobnicate"},
      {{"undo"}, "undo"},
      {{"list", "--colour"}, "--colour"},
      {{"list", "--out", "x"}, "--out"},
      {{"backup"}, "--out"},
      {{"backup", "--out"}, "--out"},
      {{"backup", "--out", "--plain"}, "--out"},
      {{"backup", "--out=", "--plain"}, "--out"},
      {{"backup", "--out", "a", "--out", "b"}, "--out"},
      {{"backup", "--out", "a", "--plain", "--passphrase-file", "p"}, "--plain"},
      {{"backup", "--out", "a", "--plain=yes"}, "--plain"},
      {{"backup", "--out", "a", "--report", "a"}, "--report"},
      {{"backup", "--out", "a", "extra"}, "extra"},
      {{"backup", "--in", "a"}, "--in"},
      {{"restore"}, "--in"},
      {{"restore", "--in", "a", "--existing", "always"}, "--existing"},
      {{"restore", "--in", "a", "--plain"}, "--plain"},
      {{"restore", "--in", "a", "--passphrase", "secret"}, "--passphrase"},
      {{"--version", "list"}, "list"},
      {{"undo", "--last", "2026-12-18-074000"}, "--last"},
      {{"undo", "--list", "--last"}, "--list"},
      {{"undo", "a", "b"}, "b"},
      {{"undo", "--list", "--report", "r.json"}, "--report"},
      {{"undo", "--last", "--dry-run"}, "--dry-run"},
      {{"restore", "--in", "a", "--last"}, "--last"},
  };
  for (const auto& c : cases) {
    auto parsed = parseCommandLine(c.args);
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    // This assertion ends the test, because error() may be read only when parsing failed; rows
    // after a wrongly accepted line are then not run.
    ASSERT_FALSE(parsed) << joined;
    EXPECT_NE(parsed.error().find(c.names), std::string::npos) << joined << "-> " << parsed.error();
    EXPECT_EQ(parsed.error().find('\n'), std::string::npos) << parsed.error();
  }
}

}  // namespace
}  // namespace pvx
