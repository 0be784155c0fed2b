#pragma once
// Which analysed items belong to Windows itself: the services that ship with
// it, the variables that describe this very machine, the tasks Windows keeps
// for itself. Moving them to another machine does harm there (a processor
// count, a system folder) or nothing at all, so the selection hides them
// unless asked.

#include <string_view>

namespace pvx {

enum class ItemKind { Service, Task, Variable };

// Whether the item is a Windows component.
// - Service: `name` is the service name, `detail` its command line. A
//   component when its program lies in `windowsFolder` (written out, as
//   %SystemRoot%/%windir%, as \SystemRoot\ or relative to it) and is one of the
//   programs Windows runs its own services in (svchost.exe, lsass.exe, ...).
// - Task: `name` is the logical name ("Microsoft/Windows/Defrag/...") or the
//   scheduler's ("\Microsoft\..."); a component when it lies below \Microsoft\.
// - Variable: `name` is the analysis key ("HKCU:" before a user variable),
//   `detail` its value; a component when it names the machine's hardware or
//   system folders, or holds Windows's own default (PATHEXT, TEMP, ...).
// Names and paths compare ignoring ASCII case. Nothing here fails.
bool isWindowsComponent(ItemKind kind, std::string_view name, std::string_view detail, std::string_view windowsFolder);

}  // namespace pvx
