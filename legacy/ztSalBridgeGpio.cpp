// GPIO lines of legacy USB 3.0 cameras driven through the sensor layer
// (see the header).
#include "legacy/ztSalBridgeGpio.h"

#include "kvApi/kvApiEntry.h"
#include "legacy/w5api.h"

namespace {

// GPO source code by output mode 0-14.
constexpr uint32_t kGpoSource[kZtSalGpioModeCount] = {1, 1, 0, 3, 0, 3, 2, 2,
                                                      0, 4, 4, 5, 5, 7, 7};

// Output modes that drive the line inverted.
constexpr bool kGpoInverted[kZtSalGpioModeCount] = {
    false, false, false, false, false, true, false, true,
    false, false, true,  false, true,  false, true};

// The state sits in raw context bytes in front of the handler table, so growing it past this bound
// would overwrite function pointers.
static_assert(kZtSalGpioStateOffset + sizeof(ZtSalGpioState) <=
              offsetof(_CAMERA, sal_handlers));

}  // namespace

ZtSalGpioState* ztSalGpioStateOf(_CAMERA* camera) {
  if (camera == nullptr) return nullptr;
  return reinterpret_cast<ZtSalGpioState*>(reinterpret_cast<char*>(camera) +
                                           kZtSalGpioStateOffset);
}

uint32_t ztSalGpoSourceOf(uint32_t output_mode) {
  return output_mode < kZtSalGpioModeCount ? kGpoSource[output_mode] : 0;
}

bool ztSalGpoInvertedOf(uint32_t output_mode) {
  // The range test comes first and guards the table index. Mode 5, for example, has source 3 and
  // is inverted; mode 15 is never inverted.
  return output_mode < kZtSalGpioModeCount && kGpoInverted[output_mode];
}

int32_t DeviceSal_UpdateGpio(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t port) {
  if (handle == nullptr || camera == nullptr) return KV_INVALID_ARG;
  if (port >= kZtSalGpioLines) return KV_INVALID_ARG;
  const SAL_w5API_Handlers& sal = camera->sal_handlers;
  // The three required handlers are checked before the first write, so a missing one leaves the
  // line unprogrammed.
  if (sal.SetGPOLevel == nullptr || sal.SetGPOSource == nullptr ||
      sal.SetGPOInvert == nullptr) {
    return 1;
  }
  SAL_w5API_Sensor* sensor = &handle->sensor;
  const ZtSalGpioState* state = ztSalGpioStateOf(camera);
  const uint32_t output = state->output_mode[port];
  const uint32_t source = ztSalGpoSourceOf(output);
  // Only modes 0 and 1 have source 1, the fixed level. The level is set before the source is
  // selected, so the line already holds it when it switches over.
  if (source == 1 && sal.SetGPOLevel(sensor, port, output == 1 ? 1 : 0) != SAL_RET_OK) {
    return KV_DEVICE_NOT_READY;
  }
  if (sal.SetGPOSource(sensor, port, source) != SAL_RET_OK) return KV_DEVICE_NOT_READY;
  if (sal.SetGPOInvert(sensor, port, ztSalGpoInvertedOf(output) ? 1 : 0) != SAL_RET_OK) {
    return KV_DEVICE_NOT_READY;
  }
  // This handler is optional. Input mode 4 passes 1, and other values, 8 included, pass 0.
  if (sal.SetGPIMode != nullptr &&
      sal.SetGPIMode(sensor, port, state->input_mode[port] == 4 ? 1 : 0) != SAL_RET_OK) {
    return KV_DEVICE_NOT_READY;
  }
  // Also optional, and last because it commits the steps above.
  if (sal.ApplyTriggerMode != nullptr && sal.ApplyTriggerMode(sensor) != SAL_RET_OK) {
    return KV_DEVICE_NOT_READY;
  }
  return KV_OK;
}
