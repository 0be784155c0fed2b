#include <mutex>
#include <thread>

#include "platform/win32/backends.h"
#include "platform/win32/win32_util.h"

namespace pvx::win32 {
namespace {

class Win32Tools : public SystemTools {
 public:
  std::filesystem::path systemFolder() override {
    wchar_t buf[MAX_PATH + 1];
    UINT n = GetSystemDirectoryW(buf, MAX_PATH + 1);
    if (n == 0 || n > MAX_PATH) return std::filesystem::path(L"C:\\Windows\\System32");
    return std::filesystem::path(std::wstring(buf, n));
  }

  std::filesystem::path programFile() override {
    std::wstring buf(32768, L'\0');
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0 || n >= buf.size()) return {};
    buf.resize(n);
    return std::filesystem::path(buf);
  }

  Result<ToolRun> runTool(const std::string& exeName, const std::vector<std::string>& args) override {
    std::wstring exe = (systemFolder() / widen(exeName)).wstring();
    std::wstring cmd = quoteArgument(exe);
    for (const auto& a : args) cmd += L" " + quoteArgument(widen(a));

    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    Handle outRead, outWrite, errRead, errWrite;
    if (!CreatePipe(outRead.out(), outWrite.out(), &sa, 0) || !CreatePipe(errRead.out(), errWrite.out(), &sa, 0))
      return fail(win32Error(GetLastError()));
    SetHandleInformation(outRead.get(), HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(errRead.get(), HANDLE_FLAG_INHERIT, 0);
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
      DWORD code = GetLastError();
      Error e = win32Error(code);
      e.message = "exec: \"" + narrow(exe) + "\": " + e.message;
      return fail(e);
    }
    Handle process(pi.hProcess), thread(pi.hThread);
    outWrite.reset();
    errWrite.reset();

    ToolRun run;
    std::mutex combinedMutex;
    auto drain = [&](HANDLE pipe, std::string* own) {
      char buf[4096];
      DWORD n = 0;
      while (ReadFile(pipe, buf, sizeof buf, &n, nullptr) && n > 0) {
        if (own) own->append(buf, n);
        std::lock_guard lock(combinedMutex);
        run.combinedOutput.append(buf, n);
      }
    };
    std::thread errThread(drain, errRead.get(), nullptr);
    drain(outRead.get(), &run.output);
    errThread.join();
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
