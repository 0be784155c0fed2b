#include "restore/app_restore.h"

#include <zlib.h>

#include <memory>

#include "base/log.h"
#include "fingerprint/layout.h"
#include "inventory/item_names.h"
#include "inventory/records.h"
#include "platform/file_system.h"
#include "restore/class_rules.h"
#include "restore/extraction.h"
#include "restore/journal.h"
#include "restore/reg_import.h"
#include "restore/target_rules.h"

namespace pvx {
namespace fs = std::filesystem;

namespace {

// The folder of the program at the start of a command line; empty for an
// empty program path.
std::string programFolder(const std::string& commandLine) {
  std::string program = parseBinaryPath(commandLine);
  if (program.empty()) return "";
  return utf8FromPath(pathFromUtf8(program).parent_path());
}

}  // namespace

// For fingerprints that do not name the folder the files were taken from, the
// first non-empty field decides, alone. A folder that is not absolute
// ("MsiExec.exe /X{...}" has none at all) would be taken relative to the
// working directory, the user's download folder; one naming a device is no
// folder either. A folder in the old user's profile goes to this user's.
std::optional<fs::path> installationFolder(const InstalledApp& app, const PathRewrite& profile) {
  std::string folder;
  if (!app.FilesFolder.empty())
    folder = app.FilesFolder;
  else if (!app.InstallLocation.empty())
    folder = app.InstallLocation;
  else if (!app.UninstallString.empty())
    folder = programFolder(app.UninstallString);
  else if (!app.DisplayIcon.empty())
    folder = programFolder(app.DisplayIcon);
  if (folder.empty()) return std::nullopt;
  if (auto moved = profile.apply(std::string_view(folder))) {
    logLine("Files recorded in " + folder + " go to " + *moved + " in this user's profile");
    folder = std::move(*moved);
  }
  auto place = recordedPlace(folder);
  if (!place) return std::nullopt;
  return *place;
}

namespace {

// Shortcuts that point into the old user's profile point into this user's.
void moveShortcutPaths(const RestoreContext& rc, const ZipReader& zip, const std::string& zipPrefix,
                       const fs::path& destDir) {
  if (rc.profile.empty() || !rc.machine.shellLinks) return;
  const std::string prefix = joinZipName(zipPrefix, "");  // ends in "/"
  for (const auto& entry : zip.entries()) {
    if (entry.isDirectory || !entry.name.starts_with(prefix) || !toLowerAscii(entry.name).ends_with(".lnk")) continue;
    auto link = entryTarget(destDir, std::string_view(entry.name).substr(prefix.size()));
    if (!link) continue;
    if (auto status = rc.machine.files->status(*link); !status || status->kind != FileKind::File) continue;
    auto changed = rc.machine.shellLinks->changeShortcutPaths(
        *link, [&](const std::string& path) { return rc.profile.apply(std::string_view(path)); });
    if (!changed) {
      logLine("Shortcut " + utf8FromPath(*link) +
              " still points to the old user's profile: " + changed.error().message);
      rc.problem("shortcut " + utf8FromPath(link->filename()) +
                 " could not be pointed at this user's profile: " + firstLine(changed.error().message));
    } else if (*changed) {
      logLine("Shortcut " + utf8FromPath(*link) + " now points into this user's profile");
      // The shortcut's new content is known only once it is written.
      if (rc.journal)
        if (auto sum = fileChecksum(*link)) (void)rc.journal->fileRewriting(*link, sum->first, sum->second);
    }
  }
}

// The cached copy of a Windows Installer product's package goes back to the
// Windows Installer folder, where its restored registration looks for it. The
// archive is untrusted: only a package file (one name ending in ".msi") is
// written there, and never over a file that is there already.
void restoreInstallerPackage(const RestoreContext& rc, const ZipReader& zip, const std::string& subFolder,
                             Refusals& refused) {
  const std::string prefix = joinZipName(subFolder, "installer/");
  std::optional<std::string> windows;
  if (rc.machine.environment) {
    windows = rc.machine.environment->get("SystemRoot");
    if (!windows || windows->empty()) windows = rc.machine.environment->get("windir");
  }
  for (const auto& entry : zip.entries()) {
    if (entry.isDirectory || !entry.name.starts_with(prefix)) continue;
    const std::string name = entry.name.substr(prefix.size());
    if (name.find_first_of("/\\") != std::string::npos || !toLowerAscii(name).ends_with(".msi") ||
        elementRefusal(name)) {
      refused.add("refused " + entry.name + ": not a Windows Installer package");
      continue;
    }
    if (!windows || windows->empty()) {
      logLine("Windows Installer package " + name + " not restored: the Windows folder is not known");
      rc.problem("its Windows Installer package could not be restored: the Windows folder is not known");
      continue;
    }
    const fs::path folder = pathFromUtf8(*windows) / "Installer";
    const fs::path target = folder / pathFromUtf8(name);
    if (rc.machine.files->status(target)) {
      logLine("Windows Installer package " + utf8FromPath(target) + " is there already; it was kept");
      continue;
    }
    // A folder that cannot be made shows as the failure to write the package.
    (void)createFoldersRecorded(folder, rc.journal);
    if (auto s = extractOneFile(zip, entry, target, rc.observer); !s) {
      logLine("Windows Installer package " + utf8FromPath(target) + " not restored: " + s.error().message);
      rc.problem("its Windows Installer package " + utf8FromPath(target) + " " + s.error().message);
      continue;
    }
    logLine("Restored the Windows Installer package " + utf8FromPath(target));
  }
}

// Settings files larger than this are no settings files; they stay as they are.
constexpr uint64_t kSettingsFileLimit = 1 << 20;

// Moves the old user's profile paths in the text settings files restored below
// a data folder to this user's. Only files the restore wrote are changed (a
// file the run's choice kept is this machine's own), and only when they decode.
void moveSettingsPaths(const RestoreContext& rc, const ZipReader& zip, const std::string& zipPrefix,
                       const fs::path& destDir) {
  if (rc.profile.empty()) return;
  const PathRewrite rewrite = rc.profile.withTextForms();
  for (const auto& entry : zip.entries()) {
    if (entry.isDirectory || !entry.name.starts_with(zipPrefix) || !isSettingsFileName(entry.name) ||
        entry.uncompressedSize > kSettingsFileLimit)
      continue;
    auto target = entryTarget(destDir, std::string_view(entry.name).substr(zipPrefix.size()));
    if (!target) continue;
    auto restored = readZipFileText(zip, entry.name);
    auto present = readFileBytes(*rc.machine.files, *target);
    if (!restored || !present || *restored != *present) continue;
    size_t replaced = 0;
    auto text = rewriteSettingsText(rewrite, *present, replaced);
    if (!text) continue;
    const std::string where = utf8FromPath(*target);
    auto written = [&]() -> Status {
      auto temp = createFileBeside(*target);
      if (!temp) return fail(temp.error());
      auto& [tempPath, file] = *temp;
      Status s = file->write(text->data(), text->size());
      if (s && entry.modTime != 0) s = file->setTimes(entry.modTime);
      if (s && rc.journal)
        s = rc.journal->fileRewriting(
            *target, static_cast<uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(text->data()), text->size())),
            text->size());
      if (s) s = file->closeInPlaceOf(*target);
      if (!s) {
        file.reset();
        (void)removeFile(tempPath);
      }
      return s;
    }();
    if (!written) {
      logLine("Settings file " + where + " still names the old user's profile: " + written.error().message);
      rc.problem("settings file " + where +
                 " could not be pointed at this user's profile: " + firstLine(written.error().message));
      continue;
    }
    const std::string count = replaced == 1 ? "1 path" : std::to_string(replaced) + " paths";
    logLine("Settings file " + where + ": " + count + " moved to this user's profile");
    rc.note("settings file " + where + ": " + count + " moved to this user's profile");
  }
}

// The application's settings and data folders go to the same roots of this
// machine's profile, under the run's choice for existing files.
void restoreDataFolders(const RestoreContext& rc, const ZipReader& zip, const InstalledApp& app,
                        const std::string& subFolder, Refusals& refused) {
  if (!rc.machine.environment) return;
  for (const AppDataFolder& data : app.DataFolders) {
    auto place = dataFolderPlace(*rc.machine.environment, data);
    if (!place) {
      logLine("Data folder of " + app.DisplayName + " not restored: " + place.error().message);
      refused.add("refused " + place.error().message);
      continue;
    }
    const std::string prefix = joinZipName(dataFolderEntry(subFolder, data), "");
    logLine("Settings and data of " + app.DisplayName + " go to " + utf8FromPath(*place));
    if (auto s = restoreFolderFromZip(zip, prefix, *place, rc.observer, rc.existingFiles); !s)
      refused.add(s.error().message);
    moveSettingsPaths(rc, zip, prefix, *place);
  }
}

}  // namespace

Status restoreApp(const RestoreContext& rc, const ZipReader& zip, const std::string& appName,
                  const std::string& subFolder) {
  InstalledApp app;
  if (auto s = readJsonFromZip(zip, joinZipName(subFolder, "metadata.json"), app); !s)
    logLine("No metadata.json for app in " + subFolder + ": " + s.error().message);
  Refusals refused;
  const auto destDir = installationFolder(app, rc.profile);
  // Its file types and classes are its own only when they name its folder here.
  const std::unique_ptr<ClassesHere> here = classesHereIn(*rc.machine.registry);
  const ClassesCheck classes{destDir ? utf8FromPath(*destDir) : std::string(), here.get()};
  const RegScope scope{RegScope::Kind::Application, appName, &classes};
  std::vector<std::string> kept;
  bool fileTypes = false;
  auto noteFileTypes = [&](std::string& text) {
    fileTypes = fileTypes || writesClassesKeys(text);
    return true;
  };
  struct Export {
    const char* entry;
    const char* view;
    const char* bits;
  };
  for (const Export& e : {Export{"app_x86.reg", "x86", "32-bit"}, Export{"app_x64.reg", "x64", "64-bit"}}) {
    const auto& [entry, view, bits] = e;
    if (auto s = importRegFileFromZip(rc.machine, zip, joinZipName(subFolder, entry), scope, refused, &rc.profile,
                                      noteFileTypes, &kept, rc.journal);
        !s) {
      logLine(std::string("Failed to import ") + view + " .reg for app in " + subFolder + ": " + s.error().message);
      rc.problem(std::string("its ") + bits +
                 " registry settings could not be imported: " + regImportReason(s.error()));
    }
  }
  for (const std::string& line : kept) rc.note(line);
  // Explorer reads file types once; it is told so that it opens documents
  // with the handlers just written.
  if (fileTypes && rc.machine.shellLinks) rc.machine.shellLinks->announceAssociationsChanged();

  restoreInstallerPackage(rc, zip, subFolder, refused);

  restoreDataFolders(rc, zip, app, subFolder, refused);

  if (!destDir) {
    logLine("No valid installation folder determined for app in " + subFolder);
    refused.add(kNoInstallationFolder);
    return refused.status();
  }
  if (auto s = restoreFolderFromZip(zip, joinZipName(subFolder, "files/"), *destDir, rc.observer, rc.existingFiles); !s)
    refused.add(s.error().message);

  // The folder is named after the listed application, never after what its
  // metadata calls itself: that text comes from the same untrusted archive
  // and could name the StartUp folder.
  std::string_view listedName = appName;
  if (isUserAppKey(listedName)) listedName.remove_prefix(kUserAppKeyPrefix.size());
  if (auto folder = startMenuFolderName(listedName); !folder) {
    logLine("Shortcuts of " + appName + " not restored: " + folder.error().message);
    refused.add(folder.error().message);
  } else {
    const fs::path menu = rc.startMenuPrograms / pathFromUtf8(*folder);
    if (auto s = restoreFolderFromZip(zip, joinZipName(subFolder, "startMenu/"), menu, rc.observer, rc.existingFiles);
        !s)
      refused.add(s.error().message);
    moveShortcutPaths(rc, zip, joinZipName(subFolder, "startMenu"), menu);
  }
  return refused.status();
}

}  // namespace pvx
