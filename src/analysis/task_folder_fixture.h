#pragma once
// Tests' simulated machine with a task folder in its in-memory file system,
// below "SystemRoot".

#include <filesystem>
#include <map>
#include <string>

#include "analysis/inventories.h"
#include "base/utf8_path.h"
#include "platform/sim/sim_machine.h"

namespace pvx {

struct TaskMachine {
  SimMachine sim = makeSimMachine();
  std::filesystem::path root = "/machine";
  std::filesystem::path taskFolder = root / "Windows" / "System32" / "Tasks";

  TaskMachine() {
    sim.files->addFolder(taskFolder);
    sim.environment->variables["SystemRoot"] = utf8FromPath(root / "Windows");
  }

  // Writes a task file at the logical name ("Folder/Task").
  void addTaskFile(const std::string& logicalName, const std::string& content = "<Task/>") {
    sim.files->addFile(taskFolder / pathFromUtf8(logicalName), content);
  }

  std::map<std::string, ScheduledTaskInfo> snap() {
    std::map<std::string, ScheduledTaskInfo> tasks;
    snapScheduledTasks(*sim.machine, tasks, false);
    return tasks;
  }
};

}  // namespace pvx
