#pragma once
// What the shell and Windows Installer know about installed software: where a
// Start Menu shortcut points, and a Windows Installer product's properties and
// the key paths of its components.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace pvx {

class ShellLinks {
 public:
  virtual ~ShellLinks() = default;
  // The path of the program or file a shortcut (.lnk) points to. NotFound when
  // the shortcut names no file system path (a URL, a shell item); Failed when
  // it cannot be read.
  virtual Result<std::string> shortcutTarget(const std::filesystem::path& link) = 0;

  // What a shortcut's path becomes; nothing leaves it as it is.
  using PathChange = std::function<std::optional<std::string>(const std::string&)>;
  // Changes the paths a shortcut holds (its target, working folder, arguments
  // and icon) by `change` and saves it when any changed. Returns whether it
  // did; Failed when the shortcut cannot be read or saved.
  virtual Result<bool> changeShortcutPaths(const std::filesystem::path& link, const PathChange& change) = 0;

  // Tells the shell that file types changed, so that Explorer opens documents
  // with the handlers just registered. Nothing to fail: the shell takes no answer.
  virtual void announceAssociationsChanged() = 0;
};

class WindowsInstaller {
 public:
  virtual ~WindowsInstaller() = default;
  // A property of an installed product ("InstallLocation", "LocalPackage", ...)
  // by its product code ("{...}"). NotFound when the product or the property is
  // unknown; an empty text when the product has the property without a value.
  virtual Result<std::string> productInfo(const std::string& productCode, const std::string& property) = 0;
  // The key paths of the product's installed components, as Windows Installer
  // reports them: files and folders as paths, registry keys as "01:\\Software\\..."
  // (root number, colon, key path). Components without a local key path are left out.
  virtual Result<std::vector<std::string>> componentPaths(const std::string& productCode) = 0;
};

}  // namespace pvx
