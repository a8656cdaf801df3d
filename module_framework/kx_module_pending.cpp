// Members of KxModuleUniversal whose units are not written yet. Each answers
// with the failure value of its operation. A unit that implements a member
// deletes its definition from this file in the same change.
#include "module_framework/kx_modules_common.h"

#include "module_framework/kx_module_signal_handler.h"
#include "os_snapshot/os_snapshot.h"

#include <iostream>

// ---- data mover ----

// ---- client-defined storages and e-signatures ----
