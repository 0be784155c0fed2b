/*
 * Assembles a simulated machine from its separate parts and ties two command-line tools to them,
 * so that running reg.exe or schtasks.exe changes the same registry and task list that a test can
 * inspect. makeSimMachine builds the empty machine: the Machine owns the parts, and SimMachine
 * keeps plain pointers to them. loadSimMachine starts from that and fills it from registry.reg,
 * then machine.json, either of which may be absent. The tool handlers tell of bad arguments or
 * missing tasks through the exit code and text of a ToolRun, not through a failed Result.
 */
#include "platform/sim/sim_machine.h"

#include "base/json.h"
#include "base/text.h"
#include "platform/read_file.h"

namespace pvx {
namespace {

// Puts the same text in both text members of ToolRun, so a caller sees it whichever one it reads.
ToolRun exited(int code, std::string text) { return ToolRun{code, text, text}; }

// "schtasks.exe" over the simulated scheduler: /Query /TN name /XML,
// /Create /TN name /XML file /F and /Delete /TN name /F.
Result<ToolRun> runSchtasks(SimTaskScheduler& s, const std::vector<std::string>& args) {
  auto argAfter = [&](const char* flag) -> std::optional<std::string> {
    // Stops one short of the end, so a flag in last place has no value and counts as absent.
    // Writing i + 1 < size() also keeps an empty list from wrapping around, as size() - 1 would.
    for (size_t i = 0; i + 1 < args.size(); ++i)
      if (equalFold(args[i], flag)) return args[i + 1];
    return std::nullopt;
  };
  // Held until the command returns: the iterators from findTask point into s.tasks, and the erase
  // and insert of /Create must appear as one step.
  std::lock_guard lock(s.mutex);
  auto name = argAfter("/TN");
  if (args.empty() || !name) return exited(1, "ERROR: Invalid syntax.\r\n");
  auto findTask = [&]() {
    // The map orders its keys with case, so a match ignoring case cannot use find and walks the
    // entries.
    for (auto it = s.tasks.begin(); it != s.tasks.end(); ++it)
      if (equalFold(it->first, *name)) return it;
    return s.tasks.end();
  };
  if (equalFold(args[0], "/Query")) {
    // The switches are tested before the lookup, so they apply to existing and missing tasks
    // alike, and failQuery wins if both are set.
    if (s.failQuery) return exited(1, "ERROR: The system cannot find the file specified.\r\n");
    if (s.emptyQuery) return exited(0, "");
    auto it = findTask();
    if (it == s.tasks.end()) return exited(1, "ERROR: The system cannot find the file specified.\r\n");
    return ToolRun{0, it->second, it->second};
  }
  if (equalFold(args[0], "/Create")) {
    if (s.failCreate) return exited(1, "ERROR: Access is denied.\r\n");
    auto file = argAfter("/XML");
    if (!file) return exited(1, "ERROR: Invalid syntax.\r\n");
    auto xml = readWholeFile(*file);
    if (!xml) return exited(1, "ERROR: The system cannot find the file specified.\r\n");
    auto it = findTask();
    // Erased first because the new name may differ in case: creating "\folder\task" over
    // "\Folder\Task" by assignment alone would leave two entries. The XML has been read by now, so
    // an unreadable file leaves the old task untouched.
    if (it != s.tasks.end()) s.tasks.erase(it);
    s.tasks[*name] = std::move(*xml);
    // Names only the last part of the path: "\Folder\Task" gives "Task". Without a backslash rfind
    // returns npos, and npos + 1 wraps to 0, which keeps the whole name.
    return exited(0, "SUCCESS: The scheduled task \"" + name->substr(name->rfind('\\') + 1) +
                         "\" has successfully been created.\r\n");
  }
  if (equalFold(args[0], "/Delete")) {
    auto it = findTask();
    if (it == s.tasks.end()) return exited(1, "ERROR: The system cannot find the file specified.\r\n");
    s.tasks.erase(it);
    return exited(0, "SUCCESS: The scheduled task was successfully deleted.\r\n");
  }
  return exited(1, "ERROR: Invalid argument/option.\r\n");
}

Result<ToolRun> runReg(SimRegistry& registry, const std::vector<std::string>& args) {
  if (args.size() != 2 || !equalFold(args[0], "import")) return exited(1, "ERROR: Invalid syntax.\r\n");
  auto bytes = readWholeFile(args[1]);
  if (!bytes) return exited(1, "ERROR: Error opening the file. There may be a disk or file system error.\r\n");
  // Uses importRegFileBytes, not applyRegText as loadSimMachine does, because the real tool reads
  // a file without a byte-order mark as ANSI.
  auto applied = importRegFileBytes(registry, *bytes);
  if (!applied) return exited(1, "ERROR: " + applied.error().message + "\r\n");
  return exited(0, "The operation completed successfully.\r\n");
}

}  // namespace

SimMachine makeSimMachine(std::unique_ptr<FileSystem> files) {
  SimMachine sim;
  // Only here is the concrete type known, so sim.files stays null when a file system was passed
  // in.
  if (!files) {
    auto memory = std::make_unique<SimFileSystem>();
    sim.files = memory.get();
    files = std::move(memory);
  }
  auto registry = std::make_unique<SimRegistry>();
  auto services = std::make_unique<SimServiceManager>();
  auto tools = std::make_unique<SimTools>();
  auto identity = std::make_unique<SimIdentity>();
  auto environment = std::make_unique<SimEnvironment>();
  auto shellLinks = std::make_unique<SimShellLinks>();
  auto installer = std::make_unique<SimWindowsInstaller>();
  // Taken before the moves below, after which get() would return null. The objects stay where they
  // are on the heap, so these pointers survive a move of SimMachine and hold for as long as
  // machine does.
  sim.registry = registry.get();
  sim.services = services.get();
  sim.tools = tools.get();
  sim.identity = identity.get();
  sim.environment = environment.get();
  sim.shellLinks = shellLinks.get();
  sim.installer = installer.get();
  sim.scheduler = std::make_shared<SimTaskScheduler>();

  // The handler captures the registry's own address and not sim, a local that may be moved on
  // return. Registry and tools belong to the same Machine.
  SimRegistry* reg = sim.registry;
  tools->setHandler("reg.exe", [reg](const std::vector<std::string>& args) { return runReg(*reg, args); });
  // The scheduler is not owned by Machine, so the handler keeps a share of it.
  std::shared_ptr<SimTaskScheduler> scheduler = sim.scheduler;
  tools->setHandler("schtasks.exe",
                    [scheduler](const std::vector<std::string>& args) { return runSchtasks(*scheduler, args); });

  sim.machine = std::make_unique<Machine>();
  sim.machine->registry = std::move(registry);
  sim.machine->services = std::move(services);
  sim.machine->tools = std::move(tools);
  sim.machine->identity = std::move(identity);
  sim.machine->environment = std::move(environment);
  sim.machine->shellLinks = std::move(shellLinks);
  sim.machine->installer = std::move(installer);
  sim.machine->files = std::move(files);
  return sim;
}

Result<SimMachine> loadSimMachine(const std::filesystem::path& folder, std::unique_ptr<FileSystem> files) {
  SimMachine sim = makeSimMachine(std::move(files));
  if (auto regText = readWholeFile(folder / "registry.reg")) {
    // The false means that text without a byte-order mark is taken as UTF-8. A file that cannot be
    // read is skipped, but one that is read and does not apply fails the load.
    auto applied = applyRegText(*sim.registry, decodeRegFileBytes(*regText, false));
    if (!applied) return fail("registry.reg: " + applied.error().message);
  }
  auto configText = readWholeFile(folder / "machine.json");
  if (!configText) return sim;
  auto config = parseJsonPrefix(*configText);
  if (!config) return fail("machine.json: " + config.error().message);
  // A top-level member of the wrong type is ignored, but a wrong type inside one throws and fails
  // the load: "drives": "C:" is skipped, "drives": [1] is an error.
  try {
    const auto& c = *config;
    if (auto* sid = jsonMember(c, "userSid"); sid && sid->is_string()) sim.identity->sid = sid->get<std::string>();
    if (auto* elevated = jsonMember(c, "elevated"); elevated && elevated->is_boolean())
      sim.identity->elevated = elevated->get<bool>();
    if (auto* env = jsonMember(c, "environment"); env && env->is_object())
      for (auto it = env->begin(); it != env->end(); ++it) {
        std::string value = it.value().get<std::string>();
        // rfind with position 0 is a prefix test. With folder "/m", "./a/../b" becomes "/m/b"; a
        // value beginning "../" does not match and is kept as written.
        if (value.rfind("./", 0) == 0) value = (folder / value.substr(2)).lexically_normal().string();
        sim.environment->variables[it.key()] = value;
      }
    if (auto* known = jsonMember(c, "knownFolders"); known && known->is_object())
      for (auto it = known->begin(); it != known->end(); ++it) {
        std::string value = it.value().get<std::string>();
        if (value.rfind("./", 0) == 0) value = (folder / value.substr(2)).lexically_normal().string();
        sim.environment->knownFolders[it.key()] = value;
      }
    if (auto* drives = jsonMember(c, "drives"); drives && drives->is_array())
      sim.environment->drives = drives->get<std::vector<std::string>>();
    if (auto* services = jsonMember(c, "services"); services && services->is_array())
      for (const auto& s : *services) {
        SimServiceManager::SimService svc;
        svc.config.displayName = s.value("displayName", "");
        svc.config.binaryPathName = s.value("binaryPath", "");
        // The default also fixes the type that is read, hence 3u for an unsigned value. Defaults
        // stand in only for absent members; one present with an unsuitable type throws.
        svc.config.startType = s.value("startType", 3u);
        svc.config.serviceType = s.value("serviceType", kServiceWin32OwnProcess);
        svc.config.serviceStartName = s.value("account", "LocalSystem");
        svc.description = s.value("description", "");
        sim.services->addService(s.value("name", ""), svc);
      }
    if (auto* tasks = jsonMember(c, "tasks"); tasks && tasks->is_object())
      for (auto it = tasks->begin(); it != tasks->end(); ++it)
        sim.scheduler->tasks[it.key()] = it.value().get<std::string>();
  } catch (const nlohmann::json::exception& e) {
    // The partly filled sim is dropped here, so a caller gets a complete machine or an error.
    return fail(std::string("machine.json: ") + e.what());
  }
  return sim;
}

}  // namespace pvx
