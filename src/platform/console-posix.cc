// POSIX terminals take the log's UTF-8 as it is.

#include "platform/console.h"

namespace pvx {

void useUtf8Console() {}

}  // namespace pvx
