#pragma once
// Tests' simulated machine with a real task folder: a fresh folder under the
// temporary folder as "SystemRoot", removed again at the end.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "analysis/inventories.h"
#include "base/utf8_path.h"
#include "platform/sim/sim_machine.h"

namespace pvx {

struct TaskMachine {
  SimMachine sim = makeSimMachine();
  std::filesystem::path root;
  std::filesystem::path taskFolder;

  TaskMachine() {
    static std::atomic<int> counter;
    auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    root = std::filesystem::temp_directory_path() /
           ("pvx-tasks-" + std::to_string(stamp) + "-" + std::to_string(counter++));
    taskFolder = root / "Windows" / "System32" / "Tasks";
    std::filesystem::create_directories(taskFolder);
    sim.environment->variables["SystemRoot"] = utf8FromPath(root / "Windows");
  }
  ~TaskMachine() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }

  // Writes a task file at the logical name ("Folder/Task").
  void addTaskFile(const std::string& logicalName, const std::string& content = "<Task/>") {
    auto path = taskFolder / pathFromUtf8(logicalName);
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }

  std::map<std::string, ScheduledTaskInfo> snap() {
    std::map<std::string, ScheduledTaskInfo> tasks;
    snapScheduledTasks(*sim.machine, tasks, false);
    return tasks;
  }
};

}  // namespace pvx
