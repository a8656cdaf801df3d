// Members of KxModuleAeroDiskVm whose units are not written yet. Each answers
// with the failure value of its operation. A unit that implements a member
// deletes its definition from this file in the same change.
#include "aerodisk_vm/kx_module_aerodisk_vm.h"
