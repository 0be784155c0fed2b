#pragma once
// The console the log is written to.

namespace pvx {

// Lets a console window show the log's UTF-8 text as text: on Windows the
// console's output code page becomes UTF-8. Output redirected to a file or a
// pipe is not affected (it is UTF-8 bytes either way); without a console, or
// when the console refuses, nothing changes.
void useUtf8Console();

}  // namespace pvx
