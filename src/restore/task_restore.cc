#include "restore/task_restore.h"

#include <algorithm>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "fingerprint/windows_components.h"
#include "inventory/item_names.h"
#include "inventory/records.h"
#include "platform/temp_file.h"
#include "restore/extraction.h"
#include "restore/journal.h"
#include "restore/list_value.h"
#include "restore/reg_import.h"
#include "restore/target_rules.h"

namespace pvx {
namespace fs = std::filesystem;

namespace {

// Copies "task.xml" into a new file in the temporary folder, removed when the
// returned file goes. Nothing when no file could be made or the entry not opened.
std::optional<TempFile> extractTaskXml(const ZipReader& zip, const ZipEntry& entry, const std::string& taskName) {
  auto temp = createTempFile(kTaskTempPrefix, ".xml");
  if (!temp) {
    logLine("Failed to create temporary file for task XML: " + temp.error().message);
    return std::nullopt;
  }
  auto reader = zip.openEntry(entry);
  if (!reader) {
    logLine("Failed to open XML file " + entry.name + " from ZIP: " + reader.error().message);
    return std::nullopt;
  }
  Status copied = ok();
  char buffer[16384];
  for (;;) {
    auto n = (*reader)->read(buffer, sizeof buffer);
    if (!n) {
      copied = fail(n.error());
      break;
    }
    if (*n == 0) break;
    if (copied = temp->write(buffer, *n); !copied) break;
  }
  if (Status closed = temp->close(); copied && !closed) copied = closed;
  if (!copied) logLine("Failed to write task XML to temp file: " + copied.error().message);
  logLine("Extracted task XML for " + taskName + " to " + utf8FromPath(temp->path()));
  return std::move(*temp);
}

// Whether the file holds XML: "<" first, after an optional UTF-8 or UTF-16
// byte-order mark. The task folder keeps definitions in files without extension.
bool looksLikeXmlFile(FileSystem& files, const fs::path& path) {
  auto status = files.status(path);
  if (!status || status->kind != FileKind::File) return false;
  const std::string head = readFileStart(files, path, 4).value_or("");
  std::string_view h = head;
  if (h.starts_with("\xEF\xBB\xBF")) return h.size() > 3 && h[3] == '<';
  if (h.starts_with("\xFF\xFE")) return h.substr(2) == std::string_view("<\0", 2);
  if (h.starts_with("\xFE\xFF")) return h.substr(2) == std::string_view("\0<", 2);
  return !h.empty() && h[0] == '<';
}

// A definition next to the task's recorded path, used where it lies.
std::optional<fs::path> findDefinitionNear(FileSystem& files, const std::string& recordedPath) {
  fs::path path = pathFromUtf8(recordedPath);
  if (toLowerUnicode(recordedPath).ends_with(".xml")) return path;
  fs::path withXml = pathFromUtf8(recordedPath + ".xml");
  if (auto status = files.status(withXml); status && status->kind != FileKind::Folder) return withXml;
  if (looksLikeXmlFile(files, path)) return path;
  return findAnyXmlInDir(files, path.parent_path(), utf8FromPath(path.filename()));
}

// Where the task folder keeps the definition of the task "\\Folder\\Name".
fs::path taskFolderFile(Machine& machine, const std::string& schedulerName) {
  fs::path file = machine.tools->systemFolder() / "Tasks";
  size_t start = 0;
  while (start <= schedulerName.size()) {
    size_t end = schedulerName.find('\\', start);
    if (end == std::string::npos) end = schedulerName.size();
    if (end > start) file /= pathFromUtf8(schedulerName.substr(start, end - start));
    start = end + 1;
  }
  return file;
}

// The task's definition as this machine has it: the task folder's file, else
// what schtasks prints for it; nothing when there is no such task.
std::optional<std::string> currentTaskDefinition(Machine& machine, const std::string& schedulerName,
                                                 const fs::path& file) {
  if (auto status = machine.files->status(file); status && status->kind == FileKind::File)
    if (auto bytes = readFileBytes(*machine.files, file)) return *bytes;
  auto run = machine.tools->runTool("schtasks.exe", {"/Query", "/TN", schedulerName, "/XML"});
  if (run && run->exitCode == 0 && !run->output.empty()) return run->output;
  return std::nullopt;
}

}  // namespace

std::optional<Bytes> utf16TaskDefinition(std::string_view bytes) {
  if (bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF")) return std::nullopt;
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  if (!isValidUtf8(bytes)) return std::nullopt;
  std::string text(bytes);
  // <?xml version="1.0" encoding="UTF-8"?> must not contradict the new form.
  if (text.starts_with("<?xml")) {
    const size_t end = text.find("?>");
    const size_t attr = text.find("encoding", 5);
    if (end != std::string::npos && attr != std::string::npos && attr < end) {
      const size_t open = text.find_first_of("\"'", attr);
      const size_t close = open < end ? text.find(text[open], open + 1) : std::string::npos;
      if (close != std::string::npos && close < end) text.replace(open + 1, close - open - 1, "UTF-16");
    }
  }
  return utf16leFileBytes(text);
}

std::optional<fs::path> findAnyXmlInDir(FileSystem& files, const fs::path& dir, const std::string& partialBase) {
  auto entries = files.list(dir);
  if (!entries) return std::nullopt;
  std::string wanted = toLowerUnicode(partialBase);
  for (const auto& entry : *entries) {
    if (entry.kind == FileKind::Folder) continue;
    std::string lower = toLowerUnicode(entry.name);
    if (lower.ends_with(".xml") && lower.find(wanted) != std::string::npos) return dir / pathFromUtf8(entry.name);
  }
  return std::nullopt;
}

Status restoreTask(const RestoreContext& rc, const ZipReader& zip, const std::string& taskName,
                   const std::string& subFolder) {
  ScheduledTaskInfo info;
  if (auto s = readJsonFromZip(zip, joinZipName(subFolder, "metadata.json"), info); !s)
    logLine("No scheduled task metadata for " + taskName + ": " + s.error().message);

  // The definition the scheduler has now goes into the journal before the
  // task's files (which may be that very file) are touched.
  if (rc.journal) {
    const std::string schedulerName = fullTaskName(taskName);
    const fs::path file = taskFolderFile(rc.machine, schedulerName);
    if (auto s =
            rc.journal->taskRegistering(schedulerName, currentTaskDefinition(rc.machine, schedulerName, file), file);
        !s)
      return fail("the task was not registered: the restore journal could not record it (" + s.error().message + ")");
  }

  // The definition file goes back into the task folder before registering. A
  // recorded path that is not absolute would put it into the working folder.
  Refusals refused;
  std::optional<fs::path> recorded;
  if (!info.Path.empty()) {
    if (auto place = recordedPlace(info.Path); !place) {
      logLine("Files of task " + taskName + " not restored: " + place.error().message);
      refused.add(place.error().message);
    } else {
      recorded = *place;
      if (auto s = restoreFolderFromZip(zip, joinZipName(subFolder, "files/"), recorded->parent_path(), rc.observer,
                                        rc.existingFiles);
          !s)
        refused.add(s.error().message);
    }
  }

  // Every copy is removed when the restore of the task ends.
  std::optional<TempFile> extracted;
  std::optional<fs::path> definition;
  if (const ZipEntry* xml = findZipFile(zip, joinZipName(subFolder, "task.xml"))) {
    // The definition is read whole further on.
    if (xml->uncompressedSize > ZipReader::kMaxWholeEntry)
      refused.add(xml->name + " holds " + std::to_string(xml->uncompressedSize) +
                  " bytes, more than the 16 MiB a task definition may hold");
    else if (auto copy = extractTaskXml(zip, *xml, taskName))
      definition = extracted.emplace(std::move(*copy)).path();
  }
  if (!definition && recorded) definition = findDefinitionNear(*rc.machine.files, info.Path);

  if (!definition) {
    logLine("No XML definition found for task " + taskName + "; skipping schtasks /Create.");
    refused.add("no XML definition found; the task was not registered");
    return refused.status();
  }
  const std::string schedulerName = fullTaskName(taskName);
  std::string xmlPath = utf8FromPath(*definition);

  // A UTF-8 definition goes to schtasks as a UTF-16 copy, removed afterwards.
  fs::path given = *definition;
  std::optional<TempFile> utf16Copy;
  auto status = rc.machine.files->status(*definition);
  const bool small = status && status->kind == FileKind::File && status->size <= ZipReader::kMaxWholeEntry;
  const std::string bytes = small ? readFileBytes(*rc.machine.files, *definition).value_or("") : "";
  if (auto utf16 = bytes.empty() ? std::nullopt : utf16TaskDefinition(bytes)) {
    auto temp = createTempFile(kTaskTempPrefix, ".xml");
    Status written = temp ? temp->write(utf16->data(), utf16->size()) : fail(temp.error());
    if (written) written = temp->close();
    if (written) {
      given = temp->path();
      utf16Copy.emplace(std::move(*temp));
    } else {
      logLine("Failed to write task XML to temp file: " + written.error().message);
    }
  }

  auto run =
      runSystemTool(rc.machine, "schtasks.exe", {"/Create", "/TN", schedulerName, "/XML", utf8FromPath(given), "/F"});
  if (!run.status) {
    logLine("Failed to create scheduled task for " + taskName + ": " + run.status.error().message +
            "\nschtasks output: " + run.output);
    refused.add("schtasks could not register the task: " + run.status.error().message);
    return refused.status();
  }
  logLine("Re-registered task " + schedulerName + " using XML from " + xmlPath);
  return refused.status();
}

}  // namespace pvx
