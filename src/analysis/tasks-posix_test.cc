// Task folders with POSIX specifics: one that cannot be read (made with file
// modes; root reads everything, so the walk runs with the capabilities that let
// it do so dropped for this thread), and a symbolic link back to the top.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "analysis/task_folder_fixture.h"

namespace pvx {
namespace {

namespace fs = std::filesystem;

// Lowers the file-access override capabilities of this thread while alive.
class WithoutFileAccessOverride {
 public:
  WithoutFileAccessOverride() {
    if (syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
    lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    active_ = syscall(SYS_capset, &header_, lowered) == 0;
  }
  ~WithoutFileAccessOverride() {
    if (active_) syscall(SYS_capset, &header_, saved_);
  }

 private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
  bool active_ = false;
};

TEST(SnapScheduledTasks, UnreadableFolderHidesOnlyItsOwnTasks) {
  TaskMachine m;
  m.addTaskFile("A/Visible");
  m.addTaskFile("Locked/Hidden");
  m.addTaskFile("Locked/Deeper/AlsoHidden");
  m.addTaskFile("Z");
  fs::permissions(m.taskFolder / "Locked", fs::perms::none);

  std::map<std::string, ScheduledTaskInfo> tasks;
  {
    WithoutFileAccessOverride lowered;
    tasks = m.snap();
  }
  fs::permissions(m.taskFolder / "Locked", fs::perms::owner_all);
  std::vector<std::string> names;
  for (const auto& [name, task] : tasks) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"A/Visible", "Z"}));
}

TEST(SnapScheduledTasks, LinksAreNotEntered) {
  TaskMachine m;
  m.addTaskFile("A");
  fs::create_directory_symlink(m.taskFolder, m.taskFolder / "Loop");
  auto tasks = m.snap();
  EXPECT_TRUE(tasks.count("A"));
  for (const auto& [name, task] : tasks) EXPECT_NE(name.rfind("Loop/", 0), 0u) << name;
}

}  // namespace
}  // namespace pvx
