/*
 * Runs the service manager backend against the machine's real service control manager. The first
 * test is one chain: it creates a service, finds it in the listing, opens it, reads its
 * configuration, changes it and reads it again, so later steps rely on the state earlier ones
 * left. Assertions end the test where later code would use a missing value, and a guard object
 * still deletes the service. The helpers accept "unsupported" for some settings, and one reads the
 * registry directly because the manager's own answer may leave the dependencies out.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/win32/backends.h"
#include "platform/win32/win32_util.h"

namespace pvx::win32 {
namespace {

// Deletes the service when the test ends, whatever happened.
struct DeleteServiceAtEnd {
  std::string name;
  ~DeleteServiceAtEnd() {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!manager) return;
    if (SC_HANDLE service = OpenServiceW(manager, widen(name).c_str(), DELETE)) {
      DeleteService(service);
      CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
  }
};

// Wine answers "unsupported" for the delayed-start and SID-type levels; real
// Windows supports them. Either is fine, any other failure is not.
template <class T>
void expectValueOrUnsupported(const Result<T>& result, const T& expected) {
  if (result) {
    EXPECT_EQ(*result, expected);
  } else {
    EXPECT_TRUE(result.error().isUnsupported()) << result.error().message;
  }
}

// The service key's DependOnService value as the manager stored it.
std::vector<std::string> storedDependencies(const std::string& name) {
  std::wstring key = widen("SYSTEM\\CurrentControlSet\\Services\\" + name);
  wchar_t data[256] = {};
  // Holds back the last two units: of 512 bytes the call may fill 508, so the zeroes from the
  // initializer still end the list for the loop below.
  DWORD size = sizeof(data) - 2 * sizeof(wchar_t);
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"DependOnService", RRF_RT_REG_MULTI_SZ, nullptr, data, &size) !=
      ERROR_SUCCESS)
    return {};
  std::vector<std::string> out;
  // Each step skips one string and its terminator: for RpcSs and Tcpip, p moves from unit 0 to 6
  // to 12, where an empty string ends the loop.
  for (const wchar_t* p = data; *p; p += wcslen(p) + 1) out.push_back(narrow(p));
  return out;
}

void expectDoneOrUnsupported(const Status& status) {
  if (!status) {
    EXPECT_TRUE(status.error().isUnsupported()) << status.error().message;
  }
}

TEST(Win32ServiceManager, CreatesListsQueriesAndChangesAService) {
  auto scm = makeServiceManager()->connect(kScManagerAllAccess);
  ASSERT_TRUE(scm.has_value()) << scm.error().message;

  // The process ID and tick count keep this run from meeting a service of another run.
  std::string name = "PortavexSvcTest" + std::to_string(GetCurrentProcessId()) + "_" + std::to_string(GetTickCount());
  // Declared before the creation, so a failed assertion after it still cleans up. It is also
  // destroyed later than the service opened below, which matters because DeleteService only marks
  // a service while handles to it are open.
  DeleteServiceAtEnd cleanup{name};
  ServiceCreateParams params;
  params.serviceName = name;
  // The bytes C3 A9 are one non-ASCII letter in UTF-8, so the comparison after queryConfig fails
  // unless the text survives the way to UTF-16 and back.
  params.displayName = "Portavex T\xc3\xa9st & Co";
  params.startType = 3;
  params.binaryPathName = "\"C:\\Program Files\\Portavex Test\\svc.exe\" -k netsvcs";
  params.dependencies = {"RpcSs", "Tcpip"};
  auto created = (*scm)->createService(params);
  ASSERT_TRUE(created.has_value()) << created.error().message;
  created->reset();

  // Wine lists a few dozen services: more than the first buffer holds.
  auto names = (*scm)->listServices(kServiceWin32, kServiceStateAll);
  ASSERT_TRUE(names.has_value()) << names.error().message;
  EXPECT_GT(names->size(), 10u);
  EXPECT_NE(std::find(names->begin(), names->end(), name), names->end());

  auto service = (*scm)->openService(name, kServiceAllAccess);
  ASSERT_TRUE(service.has_value()) << service.error().message;
  auto config = (*service)->queryConfig();
  ASSERT_TRUE(config.has_value()) << config.error().message;
  EXPECT_EQ(config->displayName, params.displayName);
  EXPECT_EQ(config->binaryPathName, params.binaryPathName);
  EXPECT_EQ(config->startType, 3u);
  // The test never sets a service type, so this checks the default.
  EXPECT_EQ(config->serviceType, kServiceWin32OwnProcess);
  EXPECT_EQ(storedDependencies(name), params.dependencies);
  // Wine's manager does not report dependencies; Windows does.
  if (!config->dependencies.empty()) {
    EXPECT_EQ(config->dependencies, params.dependencies);
  }
  auto description = (*service)->queryDescription();
  ASSERT_TRUE(description.has_value()) << description.error().message;
  EXPECT_EQ(*description, "");
  expectValueOrUnsupported((*service)->queryDelayedAutoStart(), false);
  expectValueOrUnsupported((*service)->querySidType(), 0u);

  ServiceChangeParams change;
  change.startType = 4;
  change.displayName = "Portavex Changed";
  ASSERT_TRUE((*service)->changeConfig(change).has_value());
  ASSERT_TRUE((*service)->changeDescription("Moves \xe2\x9c\x93 things").has_value());
  ASSERT_TRUE((*service)->changeDescription("").has_value());  // leaves the description
  expectDoneOrUnsupported((*service)->changeDelayedAutoStart(true));
  expectDoneOrUnsupported((*service)->changeSidType(1));

  config = (*service)->queryConfig();
  ASSERT_TRUE(config.has_value()) << config.error().message;
  EXPECT_EQ(config->startType, 4u);
  EXPECT_EQ(config->displayName, "Portavex Changed");
  EXPECT_EQ(config->binaryPathName, params.binaryPathName);  // empty text: unchanged
  // An empty list leaves the dependencies on Windows; Wine 8 drops them (its
  // ChangeServiceConfigW rewrites DependOnService from nothing).
  EXPECT_EQ((*service)->queryDescription().value_or("?"), "Moves \xe2\x9c\x93 things");
}

TEST(Win32ServiceManager, MissingServiceIsNotFound) {
  auto scm = makeServiceManager()->connect(kScManagerAllAccess);
  ASSERT_TRUE(scm.has_value()) << scm.error().message;
  auto service = (*scm)->openService("PortavexNoSuchService", kServiceAllAccess);
  ASSERT_FALSE(service.has_value());
  // The kind counts, not just the failure: win32Error gives NotFound for
  // ERROR_SERVICE_DOES_NOT_EXIST, but Failed for a denied access.
  EXPECT_TRUE(service.error().isNotFound()) << service.error().message;
}

}  // namespace
}  // namespace pvx::win32
