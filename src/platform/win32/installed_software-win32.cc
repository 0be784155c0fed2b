// Shortcuts read through the shell's IShellLinkW, products through msi.dll
// (loaded when first asked: under Wine it brings in some 11 MiB of other
// libraries, which a process that only restores never needs).
#include "platform/installed_software.h"
#include "platform/win32/backends.h"
#include "platform/win32/win32_util.h"

#include <mutex>
// The shell's and Windows Installer's headers need <windows.h> first.
#include <msi.h>
#include <objbase.h>
#include <shlguid.h>
#include <shlobj.h>
#include <shobjidl.h>

namespace pvx::win32 {
namespace {

namespace fs = std::filesystem;

// COM on the calling thread for as long as the object lives. A thread that
// has COM already in the other mode serves as well.
class ComScope {
 public:
  // S_FALSE, meaning COM was already started here in the same mode, counts as success too and
  // needs its own CoUninitialize, so the exact result is kept for the destructor.
  ComScope() : hr_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)) {}
  ~ComScope() {
    // RPC_E_CHANGED_MODE is a failure code and took no reference, although ready() accepts it.
    // Calling CoUninitialize for it would undo the start made by whoever set up the other mode.
    if (SUCCEEDED(hr_)) CoUninitialize();
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;
  bool ready() const { return SUCCEEDED(hr_) || hr_ == RPC_E_CHANGED_MODE; }
  HRESULT result() const { return hr_; }

 private:
  HRESULT hr_;
};

// Releases one COM interface when it goes.
template <class T>
class ComRef {
 public:
  ComRef() = default;
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;
  ~ComRef() {
    if (p_) p_->Release();
  }
  T* operator->() const { return p_; }
  // For calls that fill in an interface pointer. The address must be handed out while p_ is still
  // null: an interface already held would be overwritten without its Release.
  void** out() { return reinterpret_cast<void**>(&p_); }

 private:
  T* p_ = nullptr;
};

// Puts the name of the call in front of the system's text, since one method makes several COM
// calls and the HRESULT alone does not tell which of them failed.
Error comError(const char* call, HRESULT hr) {
  return makeError(std::string(call) + ": " + errorMessage(static_cast<DWORD>(hr)), static_cast<long>(hr));
}

// Keeps no state: each method that opens a shortcut starts COM and creates its own shell object,
// and lets both go before it returns.
class ShellLinksWin32 : public ShellLinks {
 public:
  Result<std::string> shortcutTarget(const fs::path& link) override {
    ComScope com;  // declared first, so it ends after the interfaces are released
    if (!com.ready()) return fail(comError("CoInitializeEx", com.result()));
    ComRef<IShellLinkW> shell;
    ComRef<IPersistFile> file;
    if (auto loaded = load(link, STGM_READ, shell, file); !loaded) return fail(loaded.error());
    // Room for the longest path Windows handles, 32767 units and the terminating zero, so a target
    // beyond MAX_PATH is not cut off by this buffer.
    std::wstring target(32768, L'\0');
    HRESULT hr = shell->GetPath(target.data(), static_cast<int>(target.size()), nullptr, 0);
    if (FAILED(hr)) return fail(comError("IShellLinkW::GetPath", hr));
    // The string is still 32768 units long, nearly all zeros; this cuts it at the first zero so
    // that empty() and narrow() see only the path.
    target.resize(wcsnlen(target.data(), target.size()));
    // S_FALSE passes FAILED() because it is a success code, yet it means the link has no path, as
    // with a link to a shell item that is not a file.
    if (hr == S_FALSE || target.empty()) return std::unexpected(notFoundError("the shortcut names no file"));
    return narrow(target);
  }

  // The event concerns no single item, so both item pointers are null.
  void announceAssociationsChanged() override { SHChangeNotify(SHCNE_ASSOCCHANGED, SHCNF_IDLIST, nullptr, nullptr); }

  // Offers the target, working directory, arguments and icon location to change, in that order.
  // The setters alter only the object in memory, so an error before Save leaves the file as it
  // was. The result is true only if a text was replaced and the file was saved.
  Result<bool> changeShortcutPaths(const fs::path& link, const PathChange& change) override {
    ComScope com;
    if (!com.ready()) return fail(comError("CoInitializeEx", com.result()));
    ComRef<IShellLinkW> shell;
    ComRef<IPersistFile> file;
    if (auto loaded = load(link, STGM_READWRITE, shell, file); !loaded) return fail(loaded.error());
    bool changed = false;
    std::wstring text(32768, L'\0');
    // Reads one of the shortcut's texts, and writes back what change makes of it.
    auto update = [&](auto get, auto set, const char* getName, const char* setName) -> Status {
      // The buffer is shared by all four reads. Clearing it means that a getter which writes
      // nothing yields an empty text, not the one read before it.
      std::fill(text.begin(), text.end(), L'\0');
      HRESULT got = get(text.data(), static_cast<int>(text.size()));
      if (FAILED(got)) return fail(comError(getName, got));
      const std::wstring value(text.data(), wcsnlen(text.data(), text.size()));
      if (value.empty()) return ok();
      auto moved = change(narrow(value));
      // No result from change means this text stays, and changed is left alone.
      if (!moved) return ok();
      HRESULT put = set(widen(*moved).c_str());
      if (FAILED(put)) return fail(comError(setName, put));
      changed = true;
      return ok();
    };
    // Filled by GetIconLocation and handed back to SetIconLocation, so replacing the icon's path
    // keeps the index of the icon within that file.
    int icon = 0;
    // The elements are evaluated from first to last, and all four run even if an earlier one
    // fails; the loop below then reports the first failure. SLGP_RAWPATH keeps environment
    // variables in the target unexpanded, so change sees the text as stored and a rewritten link
    // can keep them.
    Status steps[] = {
        update([&](wchar_t* b, int n) { return shell->GetPath(b, n, nullptr, SLGP_RAWPATH); },
               [&](const wchar_t* v) { return shell->SetPath(v); }, "IShellLinkW::GetPath", "IShellLinkW::SetPath"),
        update([&](wchar_t* b, int n) { return shell->GetWorkingDirectory(b, n); },
               [&](const wchar_t* v) { return shell->SetWorkingDirectory(v); }, "IShellLinkW::GetWorkingDirectory",
               "IShellLinkW::SetWorkingDirectory"),
        update([&](wchar_t* b, int n) { return shell->GetArguments(b, n); },
               [&](const wchar_t* v) { return shell->SetArguments(v); }, "IShellLinkW::GetArguments",
               "IShellLinkW::SetArguments"),
        update([&](wchar_t* b, int n) { return shell->GetIconLocation(b, n, &icon); },
               [&](const wchar_t* v) { return shell->SetIconLocation(v, icon); }, "IShellLinkW::GetIconLocation",
               "IShellLinkW::SetIconLocation"),
    };
    for (auto& step : steps)
      if (!step) return fail(step.error());
    // Without a change the file is not written at all, so it keeps its content and its time stamp.
    if (!changed) return false;
    // A null name saves to the file that Load opened, which is why load() was asked for
    // STGM_READWRITE.
    HRESULT hr = file->Save(nullptr, TRUE);
    if (FAILED(hr)) return fail(comError("IPersistFile::Save", hr));
    return true;
  }

 private:
  // Opens the shortcut's file in the given mode; the caller's ComScope outlives both interfaces.
  static Status load(const fs::path& link, DWORD mode, ComRef<IShellLinkW>& shell, ComRef<IPersistFile>& file) {
    HRESULT hr = CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW, shell.out());
    if (FAILED(hr)) return fail(comError("CoCreateInstance", hr));
    // Both interfaces belong to one object: what Load reads through file is what the getters of
    // shell return.
    hr = shell->QueryInterface(IID_IPersistFile, file.out());
    if (FAILED(hr)) return fail(comError("QueryInterface", hr));
    hr = file->Load(link.c_str(), mode);
    if (FAILED(hr)) return fail(comError("IPersistFile::Load", hr));
    return ok();
  }
};

// The few functions of msi.dll this program calls, found when first needed.
class MsiLibrary {
 public:
  ~MsiLibrary() {
    // The function pointers lead into this module, so none of them may be called once the object
    // is gone.
    if (module_) FreeLibrary(module_);
  }
  // Loads the library once; fails with the system's reason when it cannot.
  Status load() {
    // Concurrent first callers wait here until one of them has finished. A failure is kept in
    // loadError_ and returned by each later call, without another attempt to load.
    std::call_once(once_, [this] {
      // Looks only in the system directory, so an msi.dll lying beside the program or in the
      // current directory is not picked up.
      module_ = LoadLibraryExW(L"msi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
      if (!module_) {
        loadError_ = win32Error(GetLastError());
        return;
      }
      getProductInfo = function<decltype(&MsiGetProductInfoW)>("MsiGetProductInfoW");
      enumComponents = function<decltype(&MsiEnumComponentsW)>("MsiEnumComponentsW");
      getComponentPath = function<decltype(&MsiGetComponentPathW)>("MsiGetComponentPathW");
      enumClients = function<decltype(&MsiEnumClientsW)>("MsiEnumClientsW");
      if (!getProductInfo || !enumComponents || !getComponentPath || !enumClients)
        loadError_ = win32Error(ERROR_PROC_NOT_FOUND);
    });
    if (loadError_) return fail(*loadError_);
    return ok();
  }

  // Null until load() has succeeded, so check its result before calling any of these. decltype
  // takes just the type from msi.h, which keeps signature and calling convention right without
  // linking to the library.
  decltype(&MsiGetProductInfoW) getProductInfo = nullptr;
  decltype(&MsiEnumComponentsW) enumComponents = nullptr;
  decltype(&MsiGetComponentPathW) getComponentPath = nullptr;
  decltype(&MsiEnumClientsW) enumClients = nullptr;

 private:
  template <class F>
  F function(const char* name) {
    return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module_, name)));
  }

  std::once_flag once_;
  HMODULE module_ = nullptr;
  std::optional<Error> loadError_;
};

class WindowsInstallerWin32 : public WindowsInstaller {
 public:
  Result<std::string> productInfo(const std::string& productCode, const std::string& property) override {
    if (auto loaded = msi_.load(); !loaded) return fail(loaded.error());
    const std::wstring code = widen(productCode), name = widen(property);
    std::wstring value(256, L'\0');
    for (;;) {
      // Goes in as the room in the buffer and comes back as the length of the text without its
      // zero, so it must be set anew for each attempt.
      DWORD size = static_cast<DWORD>(value.size());
      UINT rc = msi_.getProductInfo(code.c_str(), name.c_str(), value.data(), &size);
      if (rc == ERROR_MORE_DATA) {
        // One more for the zero: a text of 300 units reports 300, and the next attempt offers 301.
        value.resize(size + 1);
        continue;
      }
      // Both codes become a not-found error, which lets a caller tell an absent product or
      // property from a query that failed.
      if (rc == ERROR_UNKNOWN_PRODUCT || rc == ERROR_UNKNOWN_PROPERTY)
        return std::unexpected(notFoundError("MsiGetProductInfoW: " + errorMessage(rc), rc));
      if (rc != ERROR_SUCCESS) return fail(win32Error(rc));
      value.resize(size);
      return narrow(value);
    }
  }

  // Goes through the components of all products on the machine and asks for a path only where this
  // product is a client. A product nobody knows therefore gives an empty list, not an error.
  Result<std::vector<std::string>> componentPaths(const std::string& productCode) override {
    if (auto loaded = msi_.load(); !loaded) return fail(loaded.error());
    const std::wstring code = widen(productCode);
    std::vector<std::string> paths;
    // A GUID in braces takes 38 units, 32 digits, 4 hyphens and 2 braces, and the zero makes 39.
    wchar_t component[39];
    for (DWORD i = 0;; ++i) {
      UINT rc = msi_.enumComponents(i, component);
      if (rc == ERROR_NO_MORE_ITEMS) break;
      if (rc != ERROR_SUCCESS) return fail(win32Error(rc));
      if (!isClient(component, code)) continue;
      std::wstring path(MAX_PATH, L'\0');
      DWORD size = static_cast<DWORD>(path.size());
      INSTALLSTATE state = msi_.getComponentPath(code.c_str(), component, path.data(), &size);
      if (state == INSTALLSTATE_MOREDATA) {
        path.resize(size + 1);
        // The size must again count the whole buffer, zero included, before the second call.
        size = static_cast<DWORD>(path.size());
        state = msi_.getComponentPath(code.c_str(), component, path.data(), &size);
      }
      // Components in another state, such as absent ones, are left out without failing the list.
      // After success size is the length without the zero.
      if ((state == INSTALLSTATE_LOCAL || state == INSTALLSTATE_SOURCE) && size > 0) {
        path.resize(size);
        paths.push_back(narrow(path));
      }
    }
    return paths;
  }

 private:
  bool isClient(const wchar_t* component, const std::wstring& code) {
    wchar_t client[39];
    // Compares without regard to case, since the hexadecimal digits of a product code may be
    // written either way. The first result other than success ends the search.
    for (DWORD j = 0; msi_.enumClients(component, j, client) == ERROR_SUCCESS; ++j)
      if (_wcsicmp(client, code.c_str()) == 0) return true;
    return false;
  }

  // Loaded by the first query of either kind, so creating the object costs nothing and cannot fail
  // on a missing library.
  MsiLibrary msi_;
};

}  // namespace

std::unique_ptr<ShellLinks> makeShellLinks() { return std::make_unique<ShellLinksWin32>(); }
std::unique_ptr<WindowsInstaller> makeWindowsInstaller() { return std::make_unique<WindowsInstallerWin32>(); }

}  // namespace pvx::win32
