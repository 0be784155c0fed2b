#pragma once
// The simulated shell links and Windows Installer: what a test sets is what
// they answer.

#include <map>
#include <string>
#include <vector>

#include "base/utf8_path.h"
#include "platform/installed_software.h"

namespace pvx {

class SimShellLinks : public ShellLinks {
 public:
  Result<std::string> shortcutTarget(const std::filesystem::path& link) override {
    auto it = targets.find(utf8FromPath(link));
    if (it == targets.end()) return fail("the shortcut cannot be read: " + utf8FromPath(link));
    if (it->second.empty()) return std::unexpected(notFoundError("the shortcut names no file"));
    return it->second;
  }
  Result<bool> changeShortcutPaths(const std::filesystem::path& link, const PathChange& change) override {
    auto it = targets.find(utf8FromPath(link));
    if (it == targets.end()) return fail("the shortcut cannot be read: " + utf8FromPath(link));
    auto changed = change(it->second);
    if (!changed) return false;
    it->second = *changed;
    return true;
  }
  void announceAssociationsChanged() override { ++associationAnnouncements; }
  // Shortcut path (as utf8FromPath gives it) to its target; "" for a shortcut without a path.
  std::map<std::string, std::string> targets;
  // How often the shell was told that file types changed.
  int associationAnnouncements = 0;
};

class SimWindowsInstaller : public WindowsInstaller {
 public:
  struct Product {
    std::map<std::string, std::string> properties;
    std::vector<std::string> componentPaths;
  };

  Result<std::string> productInfo(const std::string& productCode, const std::string& property) override {
    auto product = products.find(productCode);
    if (product == products.end()) return std::unexpected(notFoundError("unknown product " + productCode));
    auto it = product->second.properties.find(property);
    if (it == product->second.properties.end()) return std::unexpected(notFoundError("unknown property " + property));
    return it->second;
  }
  Result<std::vector<std::string>> componentPaths(const std::string& productCode) override {
    auto product = products.find(productCode);
    if (product == products.end()) return std::unexpected(notFoundError("unknown product " + productCode));
    return product->second.componentPaths;
  }
  // Product code to product.
  std::map<std::string, Product> products;
};

}  // namespace pvx
