// The program entry. Without arguments: parse the pages, open the loopback
// listener, start the server and the analysis, open the browser, then keep the
// process alive. With a command: run it unattended and exit with its code.

#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "analysis/analysis_store.h"
#include "analysis/driver.h"
#include "analysis/inventories.h"
#include "app/elevation.h"
#include "app/routes.h"
#include "app/server.h"
#include "backup/backup_job.h"
#include "backup/sizes.h"
#include "base/log.h"
#include "cli/cli.h"
#include "cli/command_line.h"
#include "fingerprint/settings.h"
#include "platform/console.h"
#include "platform/machine.h"
#include "platform/temp_file.h"
#include "restore/journal.h"
#include "restore/restore_context.h"
#include "restore/restore_job.h"
#include "restore/restore_state.h"
#include "transfer/firewall.h"
#include "transfer/receive_desk.h"
#include "web/pages.h"

namespace pvx {
namespace {

[[noreturn]] void exitWith(const std::string& line) {
  logLine(line);
  std::exit(1);
}

// The server worker: clear the snapshot, route, start the analysis, serve.
// Threads are joined rather than detached (see HttpServer::serve); the server
// only returns when the program is about to end.
Status doWebWithListener(HttpServer& server, const AppContext& ctx) {
  ctx.analysis->publish(nullptr);
  Router router = buildRouter(ctx);
  // After the analysis, the items' sizes, for the selection page to show.
  std::thread analysis([&ctx] {
    backgroundSnapshot(*ctx.machine, *ctx.analysis);
    if (auto snap = ctx.analysis->snapshot()) measureSnapshot(*ctx.machine, ctx.folders, *snap, *ctx.sizes);
  });
  logLine("Listening on " + server.localAddress() + " ...");
  Status served = server.serve(router);
  analysis.join();
  return served;
}

// An exception that escapes a thread ends the program; the log says which.
[[noreturn]] void logFatalException() {
  std::string what = "unknown exception";
  if (auto current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::system_error& e) {
      what = std::string(e.what()) + " (" + e.code().category().name() + " " + std::to_string(e.code().value()) + ")";
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
  }
  logLine("Fatal error: " + what);
  std::abort();
}

// The unattended mode: the command runs and its exit code ends the process.
// No listener is opened and no browser started.
int runUnattended(const Command& command) {
  // Neither reads the machine.
  if (command.verb == Verb::Help) {
    std::cout << usageText();
    return kExitDone;
  }
  if (command.verb == Verb::Version) {
    std::cout << "Portavex " << PORTAVEX_VERSION << "\n";
    return kExitDone;
  }
  stopOnConsoleSignals();
  auto machine = makeMachine();
  if (!machine) {
    logLine("Failed to set up the machine: " + machine.error().message);
    return kExitNothingDone;
  }
  if (command.verb == Verb::Restore && !command.dryRun) {
    if (size_t removed = removeRestoreLeftovers())
      logLine("Removed " + std::to_string(removed) + " temporary files of an earlier restore");
  }
  auto settings = settingsFromEnvironment([&](const char* name) -> std::optional<std::string> {
    if (const char* value = std::getenv(name)) return std::string(value);
    return (*machine)->environment->get(name);
  });
  if (!settings) {
    std::cerr << "portavex: Invalid settings: " << settings.error().message << "\n";
    return kExitUsage;
  }
  CliContext ctx{**machine, *settings,       folderTokensOf(*(*machine)->environment), std::cout, std::cerr,
                 ".",       PORTAVEX_VERSION};
  ctx.workDir = ctx.machine.files->absolute(ctx.workDir).value_or(ctx.workDir);
  int code = runCommand(command, ctx);
  std::cout.flush();
  stopFinished();
  return code;
}

int run(const std::vector<std::string>& args) {
  std::set_terminate(logFatalException);
  // Tests stop a restore as a power cut would, at a chosen journal entry.
  if (const char* n = std::getenv("PORTAVEX_END_AFTER_JOURNAL_ENTRIES"); n && *n)
    endProcessAfterJournalEntries(std::strtoull(n, nullptr, 10));
  useUtf8Console();
  auto command = parseCommandLine(args);
  if (!command) {
    std::cerr << "portavex: " << command.error() << "\n" << usageText();
    return kExitUsage;
  }
  if (command->verb != Verb::Serve) return runUnattended(*command);

  auto machine = makeMachine();
  if (!machine) exitWith("Failed to set up the machine: " + machine.error().message);
  // A run ended during a restore may have left registry exports and task
  // definitions in the temporary folder.
  if (size_t removed = removeRestoreLeftovers())
    logLine("Removed " + std::to_string(removed) + " temporary files of an earlier restore");

  // Settings come from the process environment; on the simulated machine its own
  // environment (machine.json) stands in for the variables the process lacks.
  auto settings = settingsFromEnvironment([&](const char* name) -> std::optional<std::string> {
    if (const char* value = std::getenv(name)) return std::string(value);
    return (*machine)->environment->get(name);
  });
  if (!settings) exitWith("Invalid settings: " + settings.error().message);

  auto pages = PageSet::parse(templateFiles());
  if (!pages) exitWith("Failed to parse embedded templates: " + pages.error().message);
  pages->setFrame({.NotElevated = !checkElevation(*(*machine)->identity)});

  auto server = HttpServer::listenOnLoopback();
  if (!server) exitWith("Failed to listen on :0: " + server.error().message);
  std::string address = server->localAddress();
  auto colon = address.rfind(':');
  if (address.empty() || colon == std::string::npos || colon + 1 == address.size())
    exitWith("Could not parse listener address: missing port in address " + address);
  std::string portStr = address.substr(colon + 1);

  // The state the handlers share, alive as long as the process: the web
  // thread ends the process, and this function never returns while it runs.
  // (A restore running then is not waited for: every file is replaced in one
  // step, so none is left cut off.)
  AnalysisStore analysis;
  BackupJobs backupJobs;
  SizeTable sizes;
  RestoreState restore;
  RestoreJobs restoreJobs;
  AppContext ctx;
  ctx.machine = machine->get();
  ctx.analysis = &analysis;
  ctx.backupJobs = &backupJobs;
  ctx.sizes = &sizes;
  ctx.restore = &restore;
  ctx.restoreJobs = &restoreJobs;
  ctx.folders = folderTokensOf(*(*machine)->environment);
  // Absolute, so the page and the log name the report where the user finds it.
  ctx.reportDir = ctx.machine->files->absolute(ctx.workDir).value_or(ctx.workDir);
  ctx.pages = &*pages;
  ctx.settings = &*settings;
  // The fingerprint received from the old machine: verified into a private
  // scratch file in the temporary folder, whose free space bounds it.
  Machine& m = **machine;
  const Settings& st = *settings;
  ReceiveDesk receiving([&m, &st, &restore] {
    ReceiverOptions o;
    o.address = st.transferListenAddress;
    o.port = st.transferPort;
    o.stallTimeout = std::chrono::seconds(st.transferStallSeconds);
    o.freeSpace = [&m]() -> Result<uint64_t> {
      auto temp = m.files->temporaryFolder();
      if (!temp) return fail(temp.error());
      return m.files->freeSpace(*temp);
    };
    o.createScratch = [] { return createTempScratchFile("portavex-", ".zip"); };
    // The firewall is opened for this program and port while the receiver
    // listens; a failure is logged and the transfer goes on.
    o.listening = [&m](uint16_t port) { (void)openFirewall(*m.tools, m.tools->programFile(), port); };
    o.closed = [&m] { closeFirewall(*m.tools); };
    o.received = [&restore](std::shared_ptr<PositionedFile> archive) {
      return loadBackupArchive(restore, std::move(archive), FingerprintProtection::Passphrase, std::nullopt, true);
    };
    return o;
  });
  ctx.receiving = &receiving;

  std::thread web([&server, &ctx] {
    Status served = doWebWithListener(*server, ctx);
    exitWith("Web server error: " + (served ? std::string("server stopped") : served.error().message));
  });

  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::string url = "http://localhost:" + portStr;
  logLine("Opened ephemeral port " + portStr + ". Launching browser at " + url + " ...");
  if (auto opened = (*machine)->tools->openBrowser(url); !opened)
    logLine("Failed to open browser: " + opened.error().message);

  // A run that ended while a receiver listened may have left its firewall
  // rule; the pages are served meanwhile.
  closeFirewall(*(*machine)->tools);

  // The web thread ends the process itself; it never returns here.
  web.join();
  return 0;
}

}  // namespace
}  // namespace pvx

int main(int argc, char** argv) { return pvx::run(std::vector<std::string>(argv + 1, argv + argc)); }
