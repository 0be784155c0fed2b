#pragma once
// Administrator rights, checked once at start.

#include "platform/machine.h"

namespace pvx {

// Whether the process runs with administrator rights. When it does not, or
// when the process token cannot tell, logs a line saying so (restores will be
// refused) and returns false.
bool checkElevation(UserIdentity& identity);

}  // namespace pvx
