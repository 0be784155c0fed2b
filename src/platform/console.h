#pragma once
// The console the log is written to.

namespace pvx {

// Lets a console window show the log's UTF-8 text as text: on Windows the
// console's output code page becomes UTF-8. Output redirected to a file or a
// pipe is not affected (it is UTF-8 bytes either way); without a console, or
// when the console refuses, nothing changes.
void useUtf8Console();

// From now on Ctrl+C, Ctrl+Break and the console's closing (on POSIX systems
// SIGINT and SIGTERM) no longer end the process: they ask it to stop, which
// stopRequested() then tells. Work that checks it ends cleanly and the
// program exits on its own. When the console closes, Windows ends the process
// a few seconds after asking; stopFinished() lets it go sooner.
void stopOnConsoleSignals();

// Whether the user asked the program to stop (see stopOnConsoleSignals).
bool stopRequested();

// The program has finished stopping: a pending close of the console may end it.
void stopFinished();

}  // namespace pvx
