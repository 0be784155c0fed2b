/*
 * Runs the shell link and Windows Installer backends against the real system. A helper saves a
 * shortcut directly through COM, and the backend must then read its target back, which checks the
 * reader against the shell's own writer. The installer test needs no installed product, because it
 * asks for one that is not there.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/win32/backends.h"
#include "platform/win32/win32_util.h"
// The shell's headers need <windows.h> first.
#include <objbase.h>
#include <shlguid.h>
#include <shobjidl.h>

namespace pvx::win32 {
namespace {

namespace fs = std::filesystem;

// Writes a shortcut to target with the shell's own IShellLinkW, as setups do.
void writeShortcut(const fs::path& link, const std::wstring& target) {
  // ASSERT_TRUE leaves only this helper, not the test that called it, and works only in functions
  // returning void.
  ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
  IShellLinkW* shell = nullptr;
  ASSERT_TRUE(SUCCEEDED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                         reinterpret_cast<void**>(&shell))));
  shell->SetPath(target.c_str());
  IPersistFile* file = nullptr;
  ASSERT_TRUE(SUCCEEDED(shell->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file))));
  EXPECT_TRUE(SUCCEEDED(file->Save(link.c_str(), TRUE)));
  file->Release();
  shell->Release();
  CoUninitialize();
}

TEST(Win32ShellLinks, ReadsTheTargetOfAShortcutTheShellWrote) {
  const fs::path folder = fs::temp_directory_path() / ("pvx-links-" + std::to_string(GetCurrentProcessId()));
  fs::create_directories(folder / "App Folder");
  const fs::path program = folder / "App Folder" / "app.exe";
  { std::ofstream(program) << "MZ"; }
  writeShortcut(folder / "App.lnk", program.wstring());

  auto links = makeShellLinks();
  auto target = links->shortcutTarget(folder / "App.lnk");
  ASSERT_TRUE(target.has_value()) << target.error().message;
  // Compares the files, not the texts, since the temporary folder may be spelled in short or long
  // form. Both paths must exist for this, hence the small app.exe.
  EXPECT_TRUE(fs::equivalent(fs::path(widen(*target)), program)) << *target;

  { std::ofstream(folder / "broken.lnk") << "not a shortcut"; }
  EXPECT_FALSE(links->shortcutTarget(folder / "broken.lnk").has_value());
  EXPECT_FALSE(links->shortcutTarget(folder / "missing.lnk").has_value());
  fs::remove_all(folder);
}

TEST(Win32WindowsInstaller, AnUnknownProductIsNotFound) {
  auto installer = makeWindowsInstaller();
  auto info = installer->productInfo("{01234567-89AB-CDEF-0123-456789ABCDEF}", "InstallLocation");
  ASSERT_FALSE(info.has_value());
  EXPECT_TRUE(info.error().isNotFound()) << info.error().message;
  // The same unknown code is no error here: no component names it as client, so the list is empty.
  auto paths = installer->componentPaths("{01234567-89AB-CDEF-0123-456789ABCDEF}");
  ASSERT_TRUE(paths.has_value()) << paths.error().message;
  EXPECT_TRUE(paths->empty());
}

}  // namespace
}  // namespace pvx::win32
