// The zf family's profile set-up (configuration keys, the timing profile,
// the control bits, the camera time and the first mode), the camera-profile
// text, the extensions and the small handlers that reach the transport.
#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "Include/kvFAPI/kvApiCodes.h"
#include "legacy/comModeRecord.h"
#include "legacy/comProfileParser.h"
#include "legacy/comStuff.h"
#include "legacy/zfFamily.h"
#include "legacy/zfModeQueue.h"
#include "legacy/zlFamily.h"
#include "legacy/ztAcquisition.h"
#include "legacy/ztFamilyContext.h"
#include "legacy/ztSettings.h"
#include "platform/kv_log.h"

namespace {

// The context trace's name for this family's handle-only functions.
constexpr char kSource[] = "zfStuff";


// Configuration defaults for keys that are absent (or hold the sentinel).
constexpr int32_t kDefaultChunk = 23;
constexpr int32_t kDefaultPptb = 100;
constexpr int32_t kDefaultDoBpc = 0;
constexpr int32_t kDefaultDoCccd = 1;
constexpr int32_t kDefaultDoTof = 0;
constexpr uint32_t kBusSpeed = 400;
constexpr uint32_t kGpioMode = 3;
constexpr uint32_t kMaxExposureUs = 900000000;
constexpr uint32_t kDefaultBitDepth = 12;

// Control bytes of 0x830000: (v << 7) | i sets (v = 1) or clears control bit i.
constexpr uint8_t kReinitialiseOn = 0x83;   // bit 3
constexpr uint8_t kBit1Off = 0x01;          // bit 1
constexpr uint8_t kShutterStepOn = 0x88;    // bit 8
constexpr uint8_t kShutterStepOff = 0x08;

constexpr char kShutterProgram[] = "SHT";

// Quadlet addresses of the LED and of the camera reset.
constexpr uint32_t kLedQuadlet = 0x48CC;
constexpr uint32_t kResetQuadlet = 0x48FC;

// Extension ids.
constexpr uint32_t kExtVsub = 1000;
constexpr uint32_t kExtGain = 1001;
constexpr uint32_t kExtChannelBOffset = 1002;
constexpr uint32_t kExtBitDepth = 1005;
constexpr uint32_t kExtGainIndex = 1006;
constexpr uint32_t kExtGainWord = 1007;
constexpr uint32_t kExtDoBpc = 1400;
constexpr uint32_t kExt1402 = 1402;
constexpr uint32_t kExtHorigin = 1096;
constexpr uint32_t kExtVorigin = 1097;

constexpr uint32_t kGainSlots = 4;  // "Gain[0]" to "Gain[3]", "Vsub[0]" to "Vsub[3]"
constexpr size_t kFfsLineSize = 256;


[[nodiscard]] uint32_t LittleEndianWord(const uint8_t bytes[4]) {
  return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 |
         uint32_t{bytes[3]} << 24;
}

// A key of "config.ini"; the sentinel (what an absent key reads as, and
// what a key set to it reads as too) gives the default.
[[nodiscard]] int32_t ConfigKey(const char* key, int32_t absent) {
  const int32_t value =
      com_GetConfigInt(kLegacyConfigSection, key, kLegacyConfigMissing, 1);
  return value == kLegacyConfigMissing ? absent : value;
}

void ReadConfigKeys(_CAMERA* camera) {
  *ztctx::chunk_select(camera) = ConfigKey("Chunk", kDefaultChunk);
  const auto pptb = static_cast<uint32_t>(ConfigKey("PPTB", kDefaultPptb));
  *ztctx::pptb(camera) = pptb;
  *ztctx::pptb_working(camera) = pptb;
  *ztctx::do_bpc(camera) = static_cast<uint32_t>(ConfigKey("DoBPC", kDefaultDoBpc));
  *ztctx::do_cccd(camera) = static_cast<uint32_t>(ConfigKey("DoCCCD", kDefaultDoCccd));
  *ztctx::do_tof(camera) = static_cast<uint32_t>(ConfigKey("DoTOF", kDefaultDoTof));
  *ztctx::bus_speed(camera) = kBusSpeed;
}

[[nodiscard]] bool HasProgram(_CAMERA* camera, const char* name) {
  const ComContextState* state = comStateOf(camera);
  const uint32_t count = std::min(state->program_count, kZtProfileTableEntries);
  for (uint32_t i = 0; i < count; ++i) {
    if (std::strncmp(state->programs[i].name, name, sizeof(state->programs[i].name)) == 0) {
      return true;
    }
  }
  return false;
}

// Control bits 3 (set), 1 (cleared) and 8: set when the sensor has a
// charge-reset line ("NCR") and the profile brings no shutter program of
// its own. The first refused write is the answer (0 when all landed).
[[nodiscard]] DWORD WriteControlBits(ZTDEVICEHANDLE* handle, _CAMERA* camera) {
  DWORD written = zfWriteControl(handle, kReinitialiseOn);
  if (written == 0) written = zfWriteControl(handle, kBit1Off);
  const bool step = comStateOf(camera)->NCR != 0 && !HasProgram(camera, kShutterProgram);
  if (written == 0) written = zfWriteControl(handle, step ? kShutterStepOn : kShutterStepOff);
  return written;
}

// Host time minus the camera's time: what turns a packet's time word into
// host time. Left as it was when the camera time cannot be read.
void StoreTimestampOffset(ZTDEVICEHANDLE* handle, _CAMERA* camera) {
  uint8_t word[4] = {};
  if (zfReadTg(handle, kZfCameraTimeAddress, sizeof(word), word) != 0) return;
  *ztctx::timestamp_offset(camera) =
      com_NowSeconds() - com_TimestampToSeconds(LittleEndianWord(word));
}

// The current mode's record and the gain index into its gain and Vsub
// entries; null when either lies outside the tables.
ZtModeRecord* GainRecord(_CAMERA* camera, uint32_t* index) {
  *index = *ztctx::gain_index(camera);
  if (*index >= kGainSlots) return nullptr;
  return comModeRecordOf(camera, ztSettingsStateOf(camera)->mode);
}

// A 16.16 fixed-point value of which the low 24 bits count.
double FromFixed(uint32_t value) { return static_cast<double>(value & 0xFFFFFFu) / 65536.0; }

[[nodiscard]] uint32_t ToFixed(double value) {
  return static_cast<uint32_t>(static_cast<int64_t>(value * 65536.0));
}

// The one-time AFE set-up. A camera of another AFE kind has none (its 11 is
// no failure); for the kinds that have one, a failed register write is the
// parse's answer, so that the profile is not marked applied over an AFE that
// was never set up and the next parse runs it again.
[[nodiscard]] int32_t SetUpAfe(ZTDEVICEHANDLE* handle, _CAMERA* camera) {
  return zf_HasAfeSetup(camera) ? zf_InitAfe(handle, camera) : KV_OK;
}

[[nodiscard]] bool StoredBitDepth(uint32_t value) {
  return value == 0 || value == 8 || value == 10 || value == 12 || value == 14;
}

__attribute__((format(printf, 2, 3))) void AppendText(char* text, const char* format, ...) {
  va_list values;
  va_start(values, format);
  std::vsprintf(text + std::strlen(text), format, values);
  va_end(values);
}

}  // namespace

extern "C" {

int32_t zf_ParseProfile(ZTDEVICEHANDLE* handle, _CAMERA* camera, const char* text) {
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  const bool applied_before = *ztctx::profile_applied_once(camera) != 0;
  int32_t result = KV_OK;
  if (!applied_before) {
    if (text == nullptr) {
      result = SetUpAfe(handle, camera);
    } else {
      ReadConfigKeys(camera);
      auto* parse = camera->camera_ftbl.ParseTGProfileText;
      if (parse == nullptr) parse = zf_ParseTGProfileText;
      result = parse(handle, camera, text);
      // A settings file that is refused, or a model without file or copy,
      // leaves the sets the camera had (or the defaults) and is logged there:
      // the parse goes on with them.
      (void)zl_LoadCoolerSettings(handle, camera);
      *ztctx::gpio_mode(camera) = kGpioMode;
      // The white balance ("WBR", "WBG", "WBB") is already in the context:
      // the profile's keys are parsed into it.
      ztAcquisitionStateOf(camera)->field_buffer_count = kZfFieldRingSize;
      ztSettingsStateOf(camera)->min_exposure = 0;
      ztSettingsStateOf(camera)->max_exposure = kMaxExposureUs;
      if (result == KV_OK) result = SetUpAfe(handle, camera);
    }
  }

  // Control bits the camera refused are the parse's answer, so that the
  // profile is not marked applied over them.
  const DWORD control = WriteControlBits(handle, camera);
  if (result == KV_OK && control != 0) result = static_cast<int32_t>(control);
  StoreTimestampOffset(handle, camera);

  *ztctx::tg_stopped(camera) = 1;
  *ztctx::tuning_reload(camera) = 1;
  if (*ztctx::output_bit_depth(camera) == 0) *ztctx::output_bit_depth(camera) = kDefaultBitDepth;
  *ztctx::line_conversion(camera) = 1;

  if (!applied_before) {
    if (camera->camera_ftbl.SetMode != nullptr) {
      camera->camera_ftbl.SetMode(handle, camera, 0, 0, nullptr, 0, 0, 0, 0);
    }
    *ztctx::tg_stopped(camera) = 1;
    if (result == KV_OK) *ztctx::profile_applied_once(camera) = 1;
  }
  return result;
}

int32_t zf_ParseProfileFFS(ZTDEVICEHANDLE* handle, const char* text) {
  _CAMERA* camera = nullptr;
  GETCAMCONTEXT(kSource, handle, camera);
  // The mode table is rewritten under the TG load lock: the camera status
  // thread's loader compiles queued modes from it under the same lock.
  if (WaitForSingleObject(ztTgLoadLock(camera), kZfApiLockWaitMs) != WAIT_OBJECT_0) {
    std::atomic_ref<int32_t>(*ztctx::tg_lock_timeouts(camera)).fetch_add(1);
    FREECAMCONTEXT(kSource, handle, camera);
    return KV_TIMEOUT;
  }
  const uint32_t kept = *ztctx::mode_count(camera);
  auto* keys = camera->camera_ftbl.ParseProfileKeys;
  if (keys == nullptr) keys = com_ParseModeTable;
  int32_t result = KV_OK;
  char line[kFfsLineSize];
  for (const char* next = text;
       result == KV_OK && (next = com_ReadLine(next, line, sizeof(line))) != nullptr;) {
    if (com_SkipSpaces(line) == nullptr) continue;
    result = keys(camera, line);
  }
  // The camera profile may name fewer modes than the timing profile, never
  // more.
  *ztctx::mode_count(camera) = std::min(kept, *ztctx::mode_count(camera));
  // Completing the table of a camera that is there cannot fail; releasing
  // the TG load lock this call took cannot fail either.
  (void)com_CompleteModeTable(handle, camera, 1);
  (void)ReleaseMutex(ztTgLoadLock(camera));
  FREECAMCONTEXT(kSource, handle, camera);
  return result;
}

int32_t zf_SaveCameraProfile(ZTDEVICEHANDLE* /*handle*/, _CAMERA* camera, char* text) {
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  if (text == nullptr) return KV_INVALID_ARG;
  static constexpr const char* kTadjNames[] = {"Tadj_H", "Tadj_C", "Tadj_N",
                                               "Tadj_K", "Tadj_T", "Tadj_G"};
  AppendText(text, ": %s= %d\n", "Version", 1);
  const double* tadj = ztctx::tadj(camera);
  for (size_t i = 0; i < std::size(kTadjNames); ++i) {
    AppendText(text, ": %s= %f\n", kTadjNames[i], tadj[i]);
  }
  AppendText(text, ": %s= %d\n", "ModeCnt", 0);
  const uint32_t mode_count = *ztctx::mode_count(camera);
  const uint32_t rows = std::min(std::max(mode_count, 1u), kZtModeRecordCount);
  auto row = [&](const char* key, double (*first)(const ZtModeRecord&)) {
    AppendText(text, ": %s= %lf ", key, first(*comModeRecordOf(camera, 0)));
    for (uint32_t m = 1; m < rows; ++m) AppendText(text, "%lf ", first(*comModeRecordOf(camera, m)));
    AppendText(text, "\n");
  };
  row("DefVsub", [](const ZtModeRecord& r) { return r.Vsub[0]; });
  row("DefGain", [](const ZtModeRecord& r) { return r.Gain[0]; });
  AppendText(text, ": %s= %d\n", "ModeCnt", static_cast<int>(mode_count));
  return KV_OK;
}

int32_t zf_ResetHardware(ZTDEVICEHANDLE* /*handle*/, _CAMERA* camera) {
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  *ztctx::tg_stopped(camera) = 1;
  return KV_OK;
}

int32_t zf_SetLED(ZTDEVICEHANDLE* handle, _CAMERA* /*camera*/, uint8_t /*led*/, uint32_t value) {
  if (handle == nullptr || handle->transport.WriteQlet == nullptr) return KV_INVALID_HANDLE;
  return static_cast<int32_t>(handle->transport.WriteQlet(handle, kLedQuadlet, value));
}

int32_t zf_ResetCamera(ZTDEVICEHANDLE* handle, _CAMERA* /*camera*/) {
  if (handle == nullptr || handle->transport.WriteQlet == nullptr) return KV_INVALID_HANDLE;
  return static_cast<int32_t>(handle->transport.WriteQlet(handle, kResetQuadlet, 0));
}

int32_t zf_SetExtention(ZTDEVICEHANDLE* /*handle*/, _CAMERA* camera, uint32_t id,
                        uint32_t value) {
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  switch (id) {
    case kExtVsub:
    case kExtGain: {
      uint32_t index = 0;
      ZtModeRecord* record = GainRecord(camera, &index);
      if (record == nullptr) return KV_OK;
      double v = FromFixed(value);
      if (id == kExtVsub) {
        record->Vsub[index] = v;
      } else {
        const ComContextState* state = comStateOf(camera);
        v = std::min(std::max(v, state->MinGain), state->MaxGain);
        record->Gain[index] = v;
      }
      return KV_OK;
    }
    case kExtChannelBOffset:
      // The camera status thread reads it while it compiles a sequence.
      std::atomic_ref<int32_t>(*ztctx::channel_b_gain_offset(camera))
          .store(static_cast<int32_t>(value));
      return KV_OK;
    case kExtBitDepth:
      if (StoredBitDepth(value)) *ztctx::output_bit_depth(camera) = value;
      return KV_OK;
    case kExtGainIndex:
      if (static_cast<int64_t>(value) <= comStateOf(camera)->GainCnt) {
        *ztctx::gain_index(camera) = value;
      }
      return KV_OK;
    case kExtDoBpc:
      *ztctx::do_bpc(camera) = value;
      return KV_OK;
    case kExt1402:
      *ztctx::extension_1402(camera) = value;
      return KV_OK;
    default:
      return KV_INVALID_ARG;
  }
}

int32_t zf_GetExtention(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t id, uint32_t* value) {
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  if (value == nullptr) return KV_INVALID_ARG;
  switch (id) {
    case kExtVsub:
    case kExtGain: {
      uint32_t index = 0;
      const ZtModeRecord* record = GainRecord(camera, &index);
      if (record == nullptr) return KV_INVALID_ARG;
      *value = ToFixed(id == kExtVsub ? record->Vsub[index] : record->Gain[index]);
      return KV_OK;
    }
    case kExtChannelBOffset:
      *value = static_cast<uint32_t>(
          std::atomic_ref<int32_t>(*ztctx::channel_b_gain_offset(camera)).load());
      return KV_OK;
    case kExtBitDepth:
      *value = *ztctx::output_bit_depth(camera);
      return KV_OK;
    case kExtGainIndex:
      *value = *ztctx::gain_index(camera);
      return KV_OK;
    case kExtGainWord: {
      uint8_t word[4] = {};
      const DWORD read = zfReadTg(handle, kZfGainWordAddress, sizeof(word), word);
      if (read != 0) return static_cast<int32_t>(read);
      *value = LittleEndianWord(word);
      return KV_OK;
    }
    case kExtDoBpc:
      *value = *ztctx::do_bpc(camera);
      return KV_OK;
    case kExt1402:
      *value = *ztctx::extension_1402(camera);
      return KV_OK;
    default:
      return KV_INVALID_ARG;
  }
}

int32_t zf_GetExtentionDouble(ZTDEVICEHANDLE* /*handle*/, _CAMERA* camera, uint32_t id,
                              double* value) {
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  if (value == nullptr) return KV_INVALID_ARG;
  switch (id) {
    case kExtHorigin:
      *value = *ztctx::horigin(camera);
      return KV_OK;
    case kExtVorigin:
      *value = *ztctx::vorigin(camera);
      return KV_OK;
    default:
      return KV_INVALID_ARG;
  }
}

}  // extern "C"
