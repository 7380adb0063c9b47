// The zk family's hardware set-up from the timing profile (the ParseProfile
// slot): the FPGA type check, sensor start-up, the device state, the timing
// profile, the camera-memory calibration profile, the configuration keys,
// the defaults, the region table, the two FPN correctors and the start mode.
// The first successful set-up of a context marks it parsed; every later
// hardware initialisation of the same context (another open of the camera)
// only refreshes the flags and the bit depth.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "Include/kvFAPI/kvApiCodes.h"
#include "Layers/SCM/A/SCM_correctorsA_context.h"
#include "USB30/transport/Usb30Memory.h"
#include "USB30/transport/Usb30Transport.h"
#include "legacy/comModeRecord.h"
#include "legacy/comProfileParser.h"
#include "legacy/comStuff.h"
#include "legacy/zkFamily.h"
#include "legacy/ztAcquisition.h"
#include "legacy/ztContextObjects.h"
#include "legacy/ztFamilyContext.h"
#include "legacy/ztGlobalParams.h"
#include "legacy/ztProfile.h"
#include "legacy/ztSalBridge.h"
#include "legacy/ztSalBridgeGpio.h"
#include "legacy/ztSettings.h"
#include "platform/kv_log.h"

namespace {

// Places of the device SAL table the set-up calls: the sensor start-up, and
// the hook a sensor layer may install to finish its set-up once the
// profiles are read (the bridge leaves that place empty).
constexpr uint32_t kSensorInitPlace = kDeviceSalEnableSensor;
constexpr uint32_t kPostProfilePlace = kDeviceSalPostProfile;

constexpr uint32_t kDefaultBitDepth = 12;
constexpr int32_t kDefaultDoBpc = 0;
constexpr int32_t kDefaultPptb = 1024;
constexpr uint32_t kBusSpeedUsb2 = 384;
constexpr uint32_t kBusSpeedUsb3 = 3600;
constexpr uint32_t kGpioLine1Output = 8;
constexpr uint32_t kGpioLine1Input = 0;
constexpr uint32_t kLed1Mode = 8;
constexpr uint32_t kLed2Mode = 4;
constexpr uint16_t kReadoutOption = 1;
constexpr uint32_t kFieldBuffers = 4;
constexpr uint32_t kMaxExposureUs = 1000000;
constexpr uint32_t kMinTransfers = 46;
constexpr uint32_t kTransfers = 126;
// The newest controller firmware whose device state must be cleared by a
// reset (major.minor).
constexpr uint8_t kResetFirmwareMajor = 2;
constexpr uint8_t kResetFirmwareMinor = 6;
constexpr char kFpnFile[] = "SensFPNCorrections";

[[nodiscard]] bool ReadFpga(ZTDEVICEHANDLE* handle, uint16_t reg, uint16_t* value) {
  uint8_t bytes[2] = {0, 0};
  if (ReadMemoryUSB30(handle, reg, bytes, sizeof(bytes), kZkFpgaRegisterUnit, kZkFpgaSubUnit) !=
      0) {
    return false;
  }
  *value = static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
  return true;
}

[[nodiscard]] bool WriteFpga(ZTDEVICEHANDLE* handle, uint16_t reg, uint16_t value) {
  const uint8_t bytes[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
  return WriteMemoryUSB30(handle, reg, bytes, sizeof(bytes), kZkFpgaRegisterUnit,
                          kZkFpgaSubUnit) == 0;
}

// Controllers up to firmware 2.6 cannot clear a stale device state
// themselves: the camera must be reset.
[[nodiscard]] bool NeedsResetForDeviceState(const ZTUSBDEVICE* device) {
  const uint8_t major = device != nullptr ? device->firmware_version[1] : 0;
  const uint8_t minor = device != nullptr ? device->firmware_version[0] : 0;
  return major < kResetFirmwareMajor ||
         (major == kResetFirmwareMajor && minor <= kResetFirmwareMinor);
}

void SetDefaults(_CAMERA* camera) {
  ztTakeDefaultWhiteBalance(camera);
  ZtAcquisitionState* acquisition = ztAcquisitionStateOf(camera);
  ZtSalGpioState* gpio = ztSalGpioStateOf(camera);
  gpio->output_mode[0] = kGpioLine1Output;
  gpio->input_mode[0] = kGpioLine1Input;
  ztctx::zk_led_modes(camera)[0] = kLed1Mode;
  ztctx::zk_led_modes(camera)[1] = kLed2Mode;
  *ztctx::ReadoutOption(camera) = kReadoutOption;
  acquisition->field_buffer_count = kFieldBuffers;
  ZtSettingsState* settings = ztSettingsStateOf(camera);
  settings->max_exposure = kMaxExposureUs;
  settings->min_exposure = 0;
  // The camera profile of a zk camera is read from its flash.
  ztProfileStateOf(camera)->profile_enable = 1;
  *ztctx::transfer_in_flight(camera) = kMinTransfers;
  *ztctx::transfer_count(camera) = kTransfers;
}

// Region 0 covers the largest frame of the mode table; regions 1 to 7 are
// disabled copies of it, and region 0 is selected.
void SetRegionTable(_CAMERA* camera) {
  uint32_t width = 0;
  uint32_t height = 0;
  for (uint32_t m = 0; m < kZtModeRecordCount; ++m) {
    const ZtModeRecord* row = comModeRecordOf(camera, m);
    width = std::max(width, static_cast<uint32_t>(std::max(row->dwCx, 0)));
    height = std::max(height, static_cast<uint32_t>(std::max(row->dwCy, 0)));
  }
  DeviceSalState* state = ztSalStateOf(camera);
  state->regions[0] = DeviceSalRegion{0, height, 0, width, 1};
  for (uint32_t r = 1; r < kDeviceSalRegionCount; ++r) {
    state->regions[r] = state->regions[0];
    state->regions[r].active = 0;
  }
  *ztctx::RoiSelected(camera) = 0;
}

// The column and row FPN correctors of the handle's camera, each loading
// the camera's corrector file (a camera without one keeps them disabled).
void CreateCorrectors(ZTDEVICEHANDLE* handle, _CAMERA* camera) {
  const ZtContextObjectOps* ops = ztGetContextObjectOps();
  if (ops->create_corrector == nullptr) return;
  for (uint32_t place : {kContextColumnFpnCorrector, kContextRowFpnCorrector}) {
    if (camera->correctors[place] == nullptr) {
      camera->correctors[place] = ops->create_corrector(handle, place);
    }
    ScmCorrectorA* corrector = ScmCorrectorA_FromContext(camera->correctors[place]);
    // A camera without a corrector file keeps the corrector disabled.
    if (corrector != nullptr) (void)corrector->LoadAndParseConfigurationFile(kFpnFile);
  }
}

}  // namespace

int32_t zkSettleDeviceState(ZTDEVICEHANDLE* handle, _CAMERA* camera) {
  uint16_t device_state = 0;
  if (!ReadFpga(handle, kZkRegDeviceState, &device_state)) return KV_READREG;
  if (device_state == 0) return KV_OK;
  if (NeedsResetForDeviceState(zkDeviceOf(handle))) {
    KV_LOG(KV_DL_FATAL, "Error: zk_InitHardware unknown device state - reset started\n");
    if (camera->camera_ftbl.ResetCamera != nullptr) {
      camera->camera_ftbl.ResetCamera(handle, camera);
    }
    return KV_DEVICE_HAS_BEEN_RESETED;
  }
  return WriteFpga(handle, kZkRegDeviceState, 0) ? KV_OK : KV_READREG;
}

ZTUSBDEVICE* zkDeviceOf(ZTDEVICEHANDLE* handle) {
  if (handle == nullptr || handle->device == nullptr || handle->device == kUsb30OpenFailed) {
    return nullptr;
  }
  return handle->device;
}

void* zkDeviceFunction(ZTDEVICEHANDLE* handle, uint32_t place) {
  ZTUSBDEVICE* device = zkDeviceOf(handle);
  return device != nullptr ? device->device_functions[place] : nullptr;
}

extern "C" {

int32_t ParseProfileNFFS(ZTDEVICEHANDLE* handle, _CAMERA* camera, const char* text) {
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  if (*ztctx::za_profile_parsed(camera) != 0) {
    // A later initialisation of the same context keeps what the first set up.
    if (*ztctx::output_bit_depth(camera) == 0) *ztctx::output_bit_depth(camera) = kDefaultBitDepth;
    *ztctx::za_profile_applied(camera) = 1;
    *ztctx::za_profile_parsed(camera) = 1;
    return KV_OK;
  }

  uint16_t fpga_type = 0;
  if (!ReadFpga(handle, kZkRegFpgaType, &fpga_type)) return KV_READREG;
  if (fpga_type != kZkFpgaTypeZk && fpga_type != kZkFpgaTypeCl) {
    KV_LOG(KV_DL_FATAL, "Error: zk_InitHardware unknown FPGA ZK type:x%04x\n", fpga_type);
    // The reset is a last attempt on hardware of an unknown kind, which is
    // what is answered.
    (void)VrReqUSB30(handle, kVrReset, 0, 0, nullptr, 0, 1, 1);
    return KV_UNKNOWN_HARDWARE;
  }

  const bool sensor_init = kv3API_CamSensorInitDisabled == 0;
  if (sensor_init) {
    auto start = reinterpret_cast<DeviceSalContextFn>(zkDeviceFunction(handle, kSensorInitPlace));
    if (start != nullptr) start(handle, camera);
  }

  const int32_t settled = zkSettleDeviceState(handle, camera);
  if (settled != KV_OK) return settled;

  auto* parse = camera->camera_ftbl.ParseTGProfileText;
  if (parse == nullptr) parse = com_ParseTGProfileText;
  int32_t result = parse(handle, camera, text);

  // The bus speed is also the bandwidth limit the sensor handlers choose
  // their clock from (the data rate of every mode set): left at 0, the
  // VITA and PYTHON handlers refuse every mode.
  const ZTUSBDEVICE* device = zkDeviceOf(handle);
  const uint32_t bus_speed =
      device != nullptr && device->usb2_link != 0 ? kBusSpeedUsb2 : kBusSpeedUsb3;
  *ztctx::bus_speed(camera) = bus_speed;
  *ztctx::BandwidthMbps(camera) = bus_speed;

  if (camera->camera_ftbl.ParseProfileNFFS != nullptr) {
    const int32_t parsed = camera->camera_ftbl.ParseProfileNFFS(handle, nullptr);
    if (parsed != KV_OK) {
      KV_LOG(KV_DL_WARNING, "ParseProfileNFFS() Warning: parsing Profile (%d)\n",
             static_cast<int>(parsed));
    }
  }

  if (sensor_init) {
    auto finish = reinterpret_cast<DeviceSalContextFn>(zkDeviceFunction(handle, kPostProfilePlace));
    if (finish != nullptr) {
      const int32_t answer = finish(handle, camera);
      if (answer != 0) return answer;
    }
  }

  *ztctx::do_bpc(camera) = static_cast<uint32_t>(com_GetConfigKeyTwice("DoBPC", kDefaultDoBpc));
  const auto pptb = static_cast<uint32_t>(com_GetConfigKeyTwice("PPTB", kDefaultPptb));
  *ztctx::pptb(camera) = pptb;
  *ztctx::pptb_working(camera) = pptb;

  SetDefaults(camera);
  SetRegionTable(camera);
  CreateCorrectors(handle, camera);

  if (*ztctx::output_bit_depth(camera) == 0) *ztctx::output_bit_depth(camera) = kDefaultBitDepth;
  // The sensor handlers apply their start mode.
  if (camera->camera_ftbl.SetMode != nullptr) {
    camera->camera_ftbl.SetMode(handle, camera, 0, 0, nullptr, 0, 0, 0, 0);
  }

  *ztctx::za_profile_applied(camera) = 1;
  if (result == KV_OK) *ztctx::za_profile_parsed(camera) = 1;
  return result;
}

}  // extern "C"
