// Putting the legacy sensor handler table together (see the header).
#include "USB30/sensors/SAL_w5API_Ftbl.h"

#include <atomic>
#include <cstring>

#include "USB30/sensors/SAL_ZE_ICX_Handlers.h"
#include "USB30/sensors/SAL_ZE_ICX_IO.h"
#include "USB30/sensors/SAL_ZK_CMV2000.h"
#include "USB30/sensors/SAL_ZK_CMV300.h"
#include "USB30/sensors/SAL_ZK_EV76C5x0.h"
#include "USB30/sensors/SAL_ZK_PYTHON1300.h"
#include "USB30/sensors/SAL_ZK_VITA1300.h"
#include "USB30/sensors/SAL_w5API_Common.h"
#include "USB30/sensors/SAL_w5API_Sensor.h"
#include "kvApi/kvApiEntry.h"
#include "legacy/ztTransportHooks.h"
#include "legacy/ztSalBridge.h"
#include "platform/kv_log.h"

namespace {

// Builds a camera's sensor handler table in two layers: the common handlers go in first, then the
// initialiser registered for the SAL type writes its own slots over them. The initialisers sit in
// an array of atomic pointers indexed by type, with null where none is registered. A static object
// registers them and then sets the hooks while the library loads, so a set-up arriving through the
// hook finds them in place.
std::atomic<SAL_TypeInitFn> g_type_inits[kSalTypeCount] = {};

}  // namespace

SAL_TypeInitFn SAL_w5API_RegisterTypeInit(uint32_t type, SAL_TypeInitFn init) {
  if (type >= kSalTypeCount) return nullptr;
  return g_type_inits[type].exchange(init);
}

SAL_TypeInitFn SAL_w5API_TypeInit(uint32_t type) {
  return type < kSalTypeCount ? g_type_inits[type].load() : nullptr;
}

int32_t SalInitFtbl(ZTDEVICEHANDLE* handle, uint32_t sal_type) {
  if (handle == nullptr || handle == kZtInvalidHandle) return KV_INVALID_HANDLE;
  _CAMERA* camera = handle->camera;
  if (camera != nullptr) {
    SAL_w5API_Handlers* table = &camera->sal_handlers;
    // Slots that neither layer writes stay null, and nothing survives from an earlier set-up for
    // another type.
    std::memset(table, 0, sizeof *table);
    SAL_w5API_InitCommonHandlers(table);
    const SAL_TypeInitFn own = SAL_w5API_TypeInit(sal_type);
    // Type 3 is in range but has no entry from LegacySalInstall, and type 9 fails the range check.
    // Either way the table keeps the common handlers and the answer is still KV_OK.
    if (own != nullptr) {
      own(table);
    } else {
      KV_LOG(KV_DL_FATAL, "SAL_w5API_InitFtbl - error: unknown SAL sensor type %d\n",
             static_cast<int>(sal_type));
    }
    camera->sal_initialised = 1;
  }
  // A handle without a camera skips the table but is still bound, with a null sensor.camera.
  handle->sensor.handle = handle;
  handle->sensor.camera = camera;
  handle->sensor.sal_type = sal_type;
  return KV_OK;
}

namespace {

// The CCD type's table: its handlers, then its I/O and trigger handlers over
// them.
void InitIcxType(SAL_w5API_Handlers* handlers) {
  SAL_w5API_InitICXHandlers(handlers);
  SAL_w5API_InitICXIOHandlers(handlers);
}

}  // namespace

void LegacySalInstall() {
  SAL_w5API_RegisterTypeInit(0, SAL_w5API_InitVITA1300Handlers);
  SAL_w5API_RegisterTypeInit(1, SAL_w5API_InitPYTHON1300Handlers);
  SAL_w5API_RegisterTypeInit(2, SAL_w5API_InitEV76C560Handlers);
  SAL_w5API_RegisterTypeInit(4, SAL_w5API_InitEV76C570Handlers);
  SAL_w5API_RegisterTypeInit(5, SAL_w5API_InitCMV4000Handlers);
  SAL_w5API_RegisterTypeInit(6, SAL_w5API_InitCMV300Handlers);
  SAL_w5API_RegisterTypeInit(7, InitIcxType);
  ztSetSalInitFtbl(SalInitFtbl);
  ztSetSalContextCall(SAL_w5API_ContextCall);
}

namespace {

// The shared camera library takes every member of this library, so this
// object installs the table set-up when the library is loaded.
struct InstallAtStartUp {
  InstallAtStartUp() { LegacySalInstall(); }
};
// Defined after g_type_inits in the same file, so the array is initialised before this constructor
// fills it.
const InstallAtStartUp g_install_at_start_up;

}  // namespace
