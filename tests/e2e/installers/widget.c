/* A small Windows application for the end-to-end tests: it reads its settings
 * from its own registry key and a data file from its own folder, prints both
 * and fails when either is missing, as a real program that was moved without
 * them would. The key is chosen when it is compiled:
 *   -DSETTINGS_HIVE=HKEY_LOCAL_MACHINE -DSETTINGS_KEY=L"SOFTWARE\\Acme Widgets\\Widget Pro"
 */
#include <windows.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>

static void printUtf8(const char *label, const wchar_t *text) {
  char out[1024];
  int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, out, sizeof out, NULL, NULL);
  printf("%s=%s\n", label, n > 0 ? out : "?");
}

int wmain(void) {
  HKEY key;
  LONG rc = RegOpenKeyExW(SETTINGS_HIVE, SETTINGS_KEY, 0, KEY_READ, &key);
  if (rc != ERROR_SUCCESS) {
    printf("error: settings key missing (%ld)\n", rc);
    return 2;
  }
  wchar_t greeting[256];
  DWORD size = sizeof greeting - sizeof(wchar_t), type = 0, level = 0, levelSize = sizeof level;
  rc = RegQueryValueExW(key, L"Greeting", NULL, &type, (BYTE *)greeting, &size);
  if (rc != ERROR_SUCCESS || type != REG_SZ) {
    printf("error: setting Greeting missing (%ld)\n", rc);
    return 3;
  }
  greeting[size / sizeof(wchar_t)] = 0;
  rc = RegQueryValueExW(key, L"Level", NULL, &type, (BYTE *)&level, &levelSize);
  if (rc != ERROR_SUCCESS || type != REG_DWORD) {
    printf("error: setting Level missing (%ld)\n", rc);
    return 3;
  }
  RegCloseKey(key);

  wchar_t path[MAX_PATH + 16];
  DWORD length = GetModuleFileNameW(NULL, path, MAX_PATH);
  wchar_t *slash = wcsrchr(path, L'\\');
  if (length == 0 || !slash) {
    printf("error: own path unknown\n");
    return 4;
  }
  wcscpy(slash + 1, L"widget.dat");
  FILE *f = _wfopen(path, L"rb");
  if (!f) {
    printUtf8("error: data file missing", path);
    return 5;
  }
  char data[256] = {0};
  size_t got = fread(data, 1, sizeof data - 1, f);
  fclose(f);
  while (got > 0 && (data[got - 1] == '\n' || data[got - 1] == '\r')) data[--got] = 0;

  printUtf8("greeting", greeting);
  printf("level=%lu\n", (unsigned long)level);
  printf("data=%s\n", data);
  return 0;
}
