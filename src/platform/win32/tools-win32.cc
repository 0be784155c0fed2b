/*
 * Locates the system folder and the running program, runs system tools with their output captured,
 * and hands URLs to the browser. Both launches take the executable's full path from systemFolder,
 * so it is not looked up along the search path, and build one command line with quoteArgument.
 * runTool stays until its child has ended, while openBrowser returns once the process has started.
 * No state is kept between calls.
 */
#include <algorithm>
#include <string>

#include "platform/win32/backends.h"
#include "platform/win32/win32_util.h"

namespace pvx::win32 {
namespace {

class Win32Tools : public SystemTools {
 public:
  std::filesystem::path systemFolder() override {
    wchar_t buf[MAX_PATH + 1];
    UINT n = GetSystemDirectoryW(buf, MAX_PATH + 1);
    // On success n excludes the terminator; for a buffer too small it is the size needed, which is
    // above MAX_PATH.
    if (n == 0 || n > MAX_PATH) return std::filesystem::path(L"C:\\Windows\\System32");
    return std::filesystem::path(std::wstring(buf, n));
  }

  std::filesystem::path programFile() override {
    std::wstring buf(32768, L'\0');
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    // A truncated path is reported as n equal to the buffer size, so it gives an empty path rather
    // than a cut one.
    if (n == 0 || n >= buf.size()) return {};
    buf.resize(n);
    return std::filesystem::path(buf);
  }

  // A tool that ends with a nonzero code is still a successful result; only pipes or a process
  // that cannot be created make this fail.
  Result<ToolRun> runTool(const std::string& exeName, const std::vector<std::string>& args) override {
    std::wstring exe = (systemFolder() / widen(exeName)).wstring();
    std::wstring cmd = quoteArgument(exe);
    for (const auto& a : args) cmd += L" " + quoteArgument(widen(a));

    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    Handle outRead, outWrite, errRead, errWrite;
    if (!CreatePipe(outRead.out(), outWrite.out(), &sa, 0) || !CreatePipe(errRead.out(), errWrite.out(), &sa, 0))
      return fail(win32Error(GetLastError()));
    // Both ends were created inheritable, but the child needs only the write ends.
    SetHandleInformation(outRead.get(), HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(errRead.get(), HANDLE_FLAG_INHERIT, 0);
    // A tool that reads its input gets an immediate end of file instead of waiting for a user.
    Handle nul(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr));

    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = nul.get();
    si.hStdOutput = outWrite.get();
    si.hStdError = errWrite.get();
    PROCESS_INFORMATION pi{};
    std::wstring mutableCmd = cmd;
    if (!CreateProcessW(exe.c_str(), mutableCmd.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si,
                        &pi)) {
      // Taken before any other call can overwrite it. Only the message is extended, so a missing
      // tool keeps its NotFound kind.
      DWORD code = GetLastError();
      Error e = win32Error(code);
      e.message = "exec: \"" + narrow(exe) + "\": " + e.message;
      return fail(e);
    }
    Handle process(pi.hProcess), thread(pi.hThread);
    // While this process held write ends of its own, the pipes would never report that their
    // writers had gone.
    outWrite.reset();
    errWrite.reset();

    // The output is read as it comes, without waiting for the pipes' end
    // alone: a program the tool starts on its way (under Wine, a service it
    // needs) may hold the pipes open long after the tool has ended. Once the
    // tool has ended and its pipes have been quiet for a moment, what they
    // gave is its output.
    ToolRun run;
    struct Pipe {
      HANDLE handle;
      std::string* own;
      bool open = true;
    };
    Pipe pipes[] = {{outRead.get(), &run.output}, {errRead.get(), nullptr}};
    char buf[4096];
    int quietAfterExit = 0;
    for (;;) {
      bool read = false;
      for (Pipe& p : pipes) {
        if (!p.open) continue;
        DWORD available = 0;
        // Peeking first keeps ReadFile from blocking on a silent pipe while the tool stalls on the
        // other, full one.
        if (!PeekNamedPipe(p.handle, nullptr, 0, nullptr, &available, nullptr)) {
          p.open = false;  // its writers have all gone
          continue;
        }
        if (available == 0) continue;
        DWORD n = 0;
        if (!ReadFile(p.handle, buf, std::min<DWORD>(available, sizeof buf), &n, nullptr) || n == 0) {
          p.open = false;
          continue;
        }
        if (p.own) p.own->append(buf, n);
        run.combinedOutput.append(buf, n);
        read = true;
      }
      if (!pipes[0].open && !pipes[1].open) break;
      if (read) {
        quietAfterExit = 0;
        continue;
      }
      // While the tool runs, this wait paces the loop; after its end the wait returns at once and
      // Sleep takes over. Fifty quiet passes in a row, about half a second, end the reading, and
      // new output starts the count again.
      if (WaitForSingleObject(process.get(), 10) == WAIT_OBJECT_0) {
        if (++quietAfterExit >= 50) break;
        Sleep(10);
      }
    }
    // Both pipes can close before the tool ends, and its exit code is final only then.
    WaitForSingleObject(process.get(), INFINITE);
    DWORD exitCode = 0;
    GetExitCodeProcess(process.get(), &exitCode);
    run.exitCode = static_cast<int>(exitCode);
    return run;
  }

  Status openBrowser(const std::string& url) override {
    std::wstring exe = (systemFolder() / L"rundll32.exe").wstring();
    std::wstring cmd =
        quoteArgument(exe) + L" " + quoteArgument(L"url.dll,FileProtocolHandler") + L" " + quoteArgument(widen(url));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
      Error e = win32Error(GetLastError());
      e.message = "exec: \"" + narrow(exe) + "\": " + e.message;
      return fail(e);
    }
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return ok();
  }
};

}  // namespace

std::unique_ptr<SystemTools> makeSystemTools() { return std::make_unique<Win32Tools>(); }

}  // namespace pvx::win32
