// The zf family's temperatures and its cooler regulation.
//
// The camera reports the housing temperature in its status block (bytes
// 6-7, signed, 1/256 degree) and, on cameras with a chip sensor, the chip
// temperature as a code 0-255 (byte 3). The regulation runs in the camera
// status thread once a second: it estimates the difference housing minus
// chip it wants, follows it through a first-order state (or reads it from
// the chip code when the profile gives its scale) and sets the Peltier drive
// through the "PTBL" table.
#include <cmath>
#include <cstdint>

#include "Include/kvFAPI/kvApiCodes.h"
#include "legacy/comStuff.h"
#include "legacy/zfFamily.h"
#include "legacy/zfModeQueue.h"
#include "legacy/ztFamilyContext.h"
#include "platform/kv_log.h"
#include "platform/os_layer.h"

namespace {

constexpr const char kSource[] = "zfStuff";

// "TADJ_H" .. "TADJ_G" in the context's order.
constexpr int kTadjH = 0;
constexpr int kTadjT = 4;
constexpr int kTadjG = 5;

constexpr double kMinTimeConstant = 0.1;
constexpr uint32_t kDefaultHousingMax = 42;
constexpr double kCoolingOffDifference = -100.0;
constexpr double kTableMargin = 0.001;
constexpr int kTablePoints = 6;

// Control bit 0 (set: the cooler is off) through the control byte.
constexpr uint8_t kCoolerBitClear = 0x00;
constexpr uint8_t kCoolerBitSet = 0x80;

[[nodiscard]] DWORD WriteTgByte(ZTDEVICEHANDLE* handle, uint32_t address, uint8_t byte) {
  return zfWriteTg(handle, address, 1, &byte);
}

// The housing limit of the regulation, a whole number of degrees.
[[nodiscard]] uint32_t HousingMax(double configured) {
  if (configured == 0.0 || configured > kDefaultHousingMax) return kDefaultHousingMax;
  if (configured < 0.0) return 0;
  return static_cast<uint32_t>(configured);
}

// The Peltier drive for the wanted difference x (already inside the
// breakpoints): linear between the two breakpoints around x, rounded.
[[nodiscard]] int32_t DriveFor(const double* v, const double* t, double x) {
  int k = kTablePoints - 2;
  for (int i = 0; i + 1 < kTablePoints; ++i) {
    if (t[i + 1] >= x) {
      k = i;
      break;
    }
  }
  const double span = t[k + 1] - t[k];
  const double s = span != 0.0 ? (t[k + 1] - x) / span : 0.0;
  return static_cast<int32_t>(s * v[k] + (1.0 - s) * v[k + 1] + 0.5);
}

}  // namespace

extern "C" {

int32_t zf_GetTemperature(ZTDEVICEHANDLE* handle, uint32_t* temperature) {
  if (temperature == nullptr) return KV_INVALID_ARG;
  _CAMERA* camera = nullptr;
  GETCAMCONTEXT(kSource, handle, camera);
  // Through a signed whole number, so that a housing below 0 wraps as the
  // unsigned answer always did instead of being undefined.
  *temperature = static_cast<uint32_t>(
      static_cast<int64_t>(*ztctx::housing_temperature(camera)));
  FREECAMCONTEXT(kSource, handle, camera);
  return KV_OK;
}

int32_t zf_GetTemperatureEx(ZTDEVICEHANDLE* handle, float* housing, float* chip) {
  if (housing == nullptr || chip == nullptr) return KV_INVALID_ARG;
  _CAMERA* camera = nullptr;
  GETCAMCONTEXT(kSource, handle, camera);
  *housing = static_cast<float>(*ztctx::housing_temperature(camera));
  *chip = com_IsCooledCamera(camera) != 0 ? static_cast<float>(*ztctx::chip_temperature(camera))
                                          : *housing;
  KV_LOG(KV_DL_TRACE, "zt40GetTemperatureEx : Thousing=%3.1f, Tchip=%3.1f\n",
         static_cast<double>(*housing), static_cast<double>(*chip));
  FREECAMCONTEXT(kSource, handle, camera);
  return KV_OK;
}

int32_t zf_CalibrateTemperature(ZTDEVICEHANDLE* handle, float, float) {
  _CAMERA* camera = nullptr;
  GETCAMCONTEXT(kSource, handle, camera);
  FREECAMCONTEXT(kSource, handle, camera);
  return KV_OK;
}

int32_t zf_CalibrateTemperature2P(ZTDEVICEHANDLE* handle, float, float) {
  _CAMERA* camera = nullptr;
  GETCAMCONTEXT(kSource, handle, camera);
  FREECAMCONTEXT(kSource, handle, camera);
  return KV_OK;
}

int32_t zf_SetCooling(ZTDEVICEHANDLE* handle, int32_t on, float target) {
  _CAMERA* camera = nullptr;
  GETCAMCONTEXT(kSource, handle, camera);
  if (com_IsCooledCamera(camera) == 0) {
    FREECAMCONTEXT(kSource, handle, camera);
    return KV_NOT_SUPPORTED;
  }
  int32_t result = KV_OK;
  *ztctx::cooling_on(camera) = on != 0 ? 1u : 0u;
  const double minimum = *ztctx::cooling_target_min(camera);
  if (static_cast<double>(target) < minimum) {
    target = static_cast<float>(minimum);
    result = KV_INVALID_ARG;
  }
  *ztctx::cooling_target(camera) = target;
  // The camera's regulation word holds hundredths of a degree; rounded, so
  // that a target such as 15.3 gives 1530 and not 1529.
  ztctx::regulation_set_1(camera)[0] =
      static_cast<uint16_t>(static_cast<int32_t>(std::lround(target * 100.0)));
  // The next regulation step waits a whole period from now.
  *ztctx::cooler_step_time(camera) = GetTickCount();
  FREECAMCONTEXT(kSource, handle, camera);
  return result;
}

int32_t zf_PollCooler(ZTDEVICEHANDLE* handle, _CAMERA* camera) {
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  const double* tadj = ztctx::tadj(camera);
  const DWORD now = GetTickCount();
  if (now - *ztctx::cooler_step_time(camera) < kZfCoolerStepMs) return KV_OK;
  if (!(tadj[kTadjT] >= kMinTimeConstant)) return KV_OK;
  *ztctx::cooler_step_time(camera) = now;

  // The status block the status thread's PollStatus read just before.
  const uint8_t* status = ztctx::tg_status_block(camera);
  const int16_t housing_code =
      static_cast<int16_t>(static_cast<uint16_t>(status[6] | status[7] << 8));
  const double housing = tadj[kTadjH] + housing_code / 256.0;
  *ztctx::housing_temperature(camera) = housing;

  const bool cooling = *ztctx::cooling_on(camera) != 0;
  const double target = *ztctx::cooling_target(camera);
  const double tmax = HousingMax(*ztctx::housing_max_temperature(camera));
  double wanted = kCoolingOffDifference;
  if (cooling) {
    // Above the housing limit the wanted difference shrinks by the excess,
    // so that the cooler does not heat the housing further.
    wanted = housing < tmax ? housing - target : (tmax - target) - (housing - tmax);
  }

  double* difference = ztctx::cooler_difference(camera);
  const double* ptbl_t = ztctx::ptbl_t(camera);
  const double* ptbl_v = ztctx::ptbl_v(camera);
  double x = wanted + tadj[kTadjG] * (wanted - *difference);
  x = std::fmax(x, ptbl_t[0] + kTableMargin);
  x = std::fmin(x, ptbl_t[kTablePoints - 1] - kTableMargin);
  const int32_t drive = DriveFor(ptbl_v, ptbl_t, x);

  const double ptd000 = *ztctx::ptd000(camera);
  const double ptd255 = *ztctx::ptd255(camera);
  if (ptd000 == 0.0 && ptd255 == 0.0) {
    // No chip sensor: the chip follows the wanted difference with the time
    // constant "TADJ_T" (in regulation steps).
    *difference = (*difference * (tadj[kTadjT] - 1.0) + x) / tadj[kTadjT];
    *ztctx::chip_temperature(camera) = housing - *difference;
  } else {
    const double chip = ptd000 + status[3] * (ptd255 - ptd000) / 255.0;
    *ztctx::chip_temperature(camera) = chip;
    *difference = housing - chip;
  }

  // Control bit 0: cleared when the drive starts, set while cooling is off
  // or when the drive stops. Both checks see the drive of the last change,
  // which is kept only once the camera has it: a refused write is the
  // poll's answer, and the next poll sends the change again.
  uint32_t* stored = ztctx::peltier_drive(camera);
  const uint32_t value = static_cast<uint32_t>(drive);
  DWORD written = 0;
  if (*stored == 0 && value != 0) {
    written = WriteTgByte(handle, kZfControlAddress, kCoolerBitClear);
  }
  if (written == 0 && (!cooling || (*stored != 0 && value == 0))) {
    written = WriteTgByte(handle, kZfControlAddress, kCoolerBitSet);
  }
  if (written == 0 && value != *stored) {
    const uint8_t byte = cooling ? static_cast<uint8_t>(value) : 0;
    written = WriteTgByte(handle, kZfPeltierAddress, byte);
    if (written == 0) *stored = value;
    KV_LOG(KV_DL_TRACE, "Peltp=%d\n", static_cast<int>(byte));
  }
  return static_cast<int32_t>(written);
}

}  // extern "C"
