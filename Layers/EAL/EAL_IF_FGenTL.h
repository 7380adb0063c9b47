// Enumerator of the GenTL-style cameras ("FGenTL"): groups the interface
// enumerators "CALSim", "PCIe", "U3V" and "USB3" and turns the CAL context
// that one of them opens into the producer handle fgentl_context_t, with the
// two CAL mutexes and the context's maintenance thread running.
#pragma once

#include <cstdint>

#include "Layers/EAL/EAL_DeviceEnumerator.h"
#include "platform/os_layer.h"

struct CAL_Context;

// Index of each interface enumerator, as recorded in the producer handle.
enum EAL_FGenTLSubInterface : int32_t {
  EAL_FGENTL_SUB_CALSIM = 0,
  EAL_FGENTL_SUB_PCIE = 1,
  EAL_FGENTL_SUB_U3V = 2,
  EAL_FGENTL_SUB_USB3 = 3,
};

// The operating-system and CAL calls of the open; tests replace them to
// make a step fail.
struct EAL_FGenTLOps {
  HANDLE (*create_mutex)();
  int32_t (*cal_start)(CAL_Context* ctx);
};
// Installs calls (null restores the real ones) and answers the previous.
const EAL_FGenTLOps* EAL_IF_FGenTL_SetOps(const EAL_FGenTLOps* ops);

class EAL_IF_FGenTL : public EAL_DeviceEnumerator {
 public:
  // With the four interface enumerators of the product.
  EAL_IF_FGenTL();
  // With given interface enumerators, at most four, owned from now on.
  EAL_IF_FGenTL(EAL_DeviceEnumerator* const* sub_enumerators, int32_t count);

  [[nodiscard]] int32_t Enumerate() override;
  // handle: receives the new fgentl_context_t. GenTL codes for argument
  // errors and a failed start; the interface's code when its open fails.
  [[nodiscard]] int32_t OpenDeviceHandler(EAL_Device* device, void** handle) override;
  // handle: an fgentl_context_t. Stops the maintenance, closes the mutexes,
  // has the interface enumerator release the context, frees the handle.
  [[nodiscard]] int32_t CloseDeviceHandler(void* handle) override;
};
