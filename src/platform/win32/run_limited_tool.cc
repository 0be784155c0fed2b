// Test helper: runs a program with the limited token linked to this process's
// token, the way Windows starts a program for an administrator who did not
// choose "Run as administrator". Standard handles are passed on; the helper
// waits for the program and ends with its exit status.
//
//   portavex-run-limited.exe PROGRAM [ARGUMENTS...]

#include <cstdio>
#include <string>

#include "platform/win32/win32_util.h"

namespace pvx::win32 {
namespace {

int failed(const char* step) {
  std::fprintf(stderr, "portavex-run-limited: %s: %s\n", step, errorMessage(GetLastError()).c_str());
  return 1;
}

int run(int argc, wchar_t** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: portavex-run-limited PROGRAM [ARGUMENTS...]\n");
    return 2;
  }
  Handle own;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, own.out())) return failed("OpenProcessToken");
  TOKEN_LINKED_TOKEN linked{};
  DWORD size = 0;
  if (!GetTokenInformation(own.get(), TokenLinkedToken, &linked, sizeof linked, &size))
    return failed("GetTokenInformation(TokenLinkedToken)");
  Handle linkedToken(linked.LinkedToken);
  TOKEN_ELEVATION_TYPE type{};
  if (!GetTokenInformation(linkedToken.get(), TokenElevationType, &type, sizeof type, &size))
    return failed("GetTokenInformation(TokenElevationType)");
  if (type != TokenElevationTypeLimited) {
    std::fprintf(stderr, "portavex-run-limited: the linked token is not the limited one (type %d)\n", int(type));
    return 1;
  }
  Handle primary;
  if (!DuplicateTokenEx(linkedToken.get(), MAXIMUM_ALLOWED, nullptr, SecurityImpersonation, TokenPrimary,
                        primary.out()))
    return failed("DuplicateTokenEx");

  std::wstring commandLine;
  for (int i = 1; i < argc; ++i) commandLine += (i > 1 ? L" " : L"") + quoteArgument(argv[i]);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION process{};
  if (!CreateProcessAsUserW(primary.get(), nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                            &startup, &process))
    return failed("CreateProcessAsUserW");
  Handle child(process.hProcess);
  Handle thread(process.hThread);
  WaitForSingleObject(child.get(), INFINITE);
  DWORD status = 1;
  GetExitCodeProcess(child.get(), &status);
  return static_cast<int>(status);
}

}  // namespace
}  // namespace pvx::win32

int wmain(int argc, wchar_t** argv) { return pvx::win32::run(argc, argv); }
