/* A small Windows application for the end-to-end tests that keeps its
 * settings where most programs do: in a file below the user's %APPDATA%. It
 * prints the file's lines and fails when the file is missing, as a program
 * that starts as if freshly installed would show.
 */
#include <windows.h>
#include <stdio.h>
#include <wchar.h>

int wmain(void) {
  wchar_t path[MAX_PATH + 64];
  DWORD n = GetEnvironmentVariableW(L"APPDATA", path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) {
    printf("error: APPDATA unknown\n");
    return 2;
  }
  wcscat(path, L"\\Northwind\\Mailer\\settings.ini");
  FILE *f = _wfopen(path, L"rb");
  if (!f) {
    printf("error: settings missing\n");
    return 3;
  }
  char line[512];
  while (fgets(line, sizeof line, f)) {
    size_t len = strlen(line);
    while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r')) line[--len] = 0;
    printf("%s\n", line);
  }
  fclose(f);
  return 0;
}
