#pragma once
// The items a selection offers: one tab per kind of analysed item, one row per
// item with the facts that help to choose it, Windows components marked. The
// selection page shows them and the command line lists and matches them.

#include <string>
#include <string_view>
#include <vector>

#include "inventory/records.h"
#include "platform/file_system.h"
#include "platform/machine.h"

namespace pvx {

struct SelectionFact {
  std::string Label;
  std::string Text;
  std::string Kind;  // names the fact for the page's script ("appdata"); mostly empty
};

// One check box: the value it posts, the name shown, the facts beside it and,
// for a multi-string variable, its elements.
struct SelectionRow {
  std::string Value;
  std::string Name;
  std::vector<SelectionFact> Facts;
  std::vector<std::string> List;
  bool System = false;  // a Windows component, hidden unless asked for
};

struct SelectionTab {
  std::string Id;
  std::string Label;
  std::string Icon;  // a Bootstrap Icons name without the "bi-" prefix
  std::string Heading;
  std::string Field;  // the form field of the tab's check boxes
  std::vector<SelectionRow> Rows;
};

// The four tabs in page order: applications by display name, services, tasks
// and variables by key. Services and variables are classified against the
// Windows folder given ("C:\\Windows"); task definitions are read from files.
// The Windows folder as the machine names it. The simulated machine keeps its
// folders on the host, where no service's command line can point; there the
// usual folder stands in.
std::string windowsFolderOf(Machine& machine);

std::vector<SelectionTab> selectionTabs(FileSystem& files, const SnapshotData& snap, std::string_view windowsFolder);

}  // namespace pvx
