/*
 * Keeps values derived from black level, bit depth and dual-ADC mode in step with the sensor. The
 * parameter event sorts the changed feature into a full or a partial refresh, then runs the steps
 * in a fixed order: black level report, merge coefficients and, for a full refresh, the sync
 * frequency register. The first failure ends the sequence. USB3 Vision devices get only the merge
 * coefficients. Each step fetches its inputs anew through the sensor context, so nothing is
 * carried from one step or event to the next.
 */
#include "Layers/SCM/SCM_sensor_IMX.h"

#include <cmath>

#include "Layers/DAL/DAL_Context.h"
#include "Layers/SAL/B/SAL_Context.h"
#include "Layers/SCM/correctors/SCMC_black_level.h"
#include "platform/kv_log.h"

namespace {

// No source line is recorded for the lines of this file.
constexpr int kLineImx = 0;

// Each entry of the included list becomes one row through the macro. Adding or removing an entry
// also means changing SCM_IMX_SYNC_FREQ_ROW_COUNT, or the assertion below stops the build.
constexpr ScmImxSyncFreqRow kSyncFreqRows[] = {
#define SCM_IMX_SYNC_FREQ(type, mode, bits, value) {type, mode, bits, value},
#include "Layers/SCM/SCM_imx_sync_freq.def"
#undef SCM_IMX_SYNC_FREQ
};
static_assert(sizeof(kSyncFreqRows) / sizeof(kSyncFreqRows[0]) == SCM_IMX_SYNC_FREQ_ROW_COUNT,
              "the synchronisation frequency table has 66 rows");

// Every key appears once, so the first-match search finds each row for its
// own keys.
[[nodiscard]] constexpr bool KeysAreUnique() {
  // Each row is compared with the whole table, itself included, so a unique key gives exactly one
  // match and a duplicate gives two or more.
  for (const ScmImxSyncFreqRow& a : kSyncFreqRows) {
    int matches = 0;
    for (const ScmImxSyncFreqRow& b : kSyncFreqRows) {
      if (a.sensor_type == b.sensor_type && a.dual_adc_mode == b.dual_adc_mode &&
          a.bit_depth == b.bit_depth) {
        ++matches;
      }
    }
    if (matches != 1) return false;
  }
  return true;
}
static_assert(KeysAreUnique(), "each (sensor type, mode, bit depth) key appears once");

// Dual-ADC merge groups.
constexpr uint32_t kGroupA[] = {46, 47, 48, 52, 66, 67, 68};
constexpr uint32_t kGroupB = 59;
constexpr uint32_t kMergeMode = 2;  // DualADCMode with both channels merged

void LogIsZero(const char* what, const char* function) {
  KV_LOG(KV_DL_FATAL, "kvFGenTL Fatal error: %s is zero in:../Layers/SCM/SCM_sensor_IMX %s/Line:%d\n",
         what, function, kLineImx);
}

void LogExpectedSuccess(const char* function) {
  KV_LOG(KV_DL_FATAL,
         "kvFGenTL Fatal error: Expected GC_ERR_SUCCESS in:../Layers/SCM/SCM_sensor_IMX %s/Line:%d\n",
         function, kLineImx);
}

// The sensor context, or null after logging it as missing.
SAL_Context* SensorOf(SCM_Context* ctx, const char* function) {
  if (ctx == nullptr) {
    LogIsZero("ctx", function);
    return nullptr;
  }
  if (ctx->sal == nullptr) LogIsZero("sal", function);
  return ctx->sal;
}

// Recognises the transport by its handler table being present, not by the interface type. The
// sensor context must not be null.
[[nodiscard]] bool IsUsb3Vision(const SAL_Context* sal) {
  return sal->DAL_context != nullptr && sal->DAL_context->u3v_handlers != nullptr;
}

[[nodiscard]] bool IsGroupA(uint32_t sensor_type) {
  for (uint32_t t : kGroupA) {
    if (t == sensor_type) return true;
  }
  return false;
}

// Group A ratio by the gain ratio in dB truncated to a whole number.
struct RatioRow {
  double db;
  double ratio;
};
// Each 6 dB step doubles the ratio. The table gives whole powers of two where the formula would
// give about 1.995 for 6 dB.
constexpr RatioRow kGroupARatios[] = {{0, 1}, {6, 2}, {12, 4}, {18, 8}, {24, 16}};

// The gain ratio truncated to a whole number of dB (NaN and infinities give
// -1, which no ratio has).
double TruncatedDb(float db) { return std::isfinite(db) ? std::trunc(static_cast<double>(db)) : -1.0; }

// Shifting a 32-bit word by 32 or more is undefined, so such depths give 0, and callers have to
// cope with a full scale of zero.
[[nodiscard]] uint32_t PowerOfTwo(uint32_t bits) { return bits >= 32 ? 0u : (1u << bits); }

// Calls a sensor getter, logging a missing slot or a failure under `function`.
template <typename T, typename Fn>
[[nodiscard]] int32_t Get(SAL_Context* sal, Fn fn, T* value, const char* function) {
  if (fn == nullptr) {
    LogExpectedSuccess(function);
    return GC_ERR_NOT_IMPLEMENTED;
  }
  const int32_t result = fn(sal, value);
  if (result != GC_ERR_SUCCESS) LogExpectedSuccess(function);
  return result;
}

}  // namespace

// The returned array has SCM_IMX_SYNC_FREQ_ROW_COUNT rows and no end marker, so readers must use
// that constant as the bound.
const ScmImxSyncFreqRow* ScmSensorIMX_SyncFreqTable() { return kSyncFreqRows; }

// On a miss the output is left as it was. A null output is accepted, which allows a plain test for
// whether a key exists.
bool ScmSensorIMX_FindSyncFreq(uint32_t sensor_type, uint32_t dual_adc_mode, uint32_t bit_depth,
                               uint32_t* register_value) {
  for (const ScmImxSyncFreqRow& row : kSyncFreqRows) {
    if (row.sensor_type == sensor_type && row.dual_adc_mode == dual_adc_mode &&
        row.bit_depth == bit_depth) {
      if (register_value != nullptr) *register_value = row.register_value;
      return true;
    }
  }
  return false;
}

// Replaces a single slot and leaves the others as they stand, so the rest of the table must come
// from another fill function. A full fill run afterwards would overwrite this slot.
void ScmSensorIMX_Fill_Handlers(SCM_Context* ctx) {
  if (ctx == nullptr) {
    LogIsZero("ctx", "ScmSensorIMX_Fill_Handlers");
    return;
  }
  ctx->handlers.UpdatedParameterEvent = ScmSensorIMX_UpdatedParameterEvent;
}

int32_t ScmSensorIMX_UpdatedParameterEvent(SCM_Context* ctx, uint32_t feature_address) {
  constexpr const char* kFunction = "ScmSensorIMX_UpdatedParameterEvent";
  if (ctx == nullptr) {
    LogIsZero("ctx", kFunction);
    return GC_ERR_INVALID_PARAMETER;
  }
  bool full = false;
  // Pixel format, bit depth and dual-ADC mode ask for a full refresh. Black level and gain ratio
  // are not part of the frequency table's key, so a change of either leaves the register alone.
  switch (feature_address) {
    case SCM_FID_PixelFormat:
    case SCM_FID_SensorBitDepth:
    case SCM_FID_DualADCMode:
      full = true;
      break;
    case SCM_FID_SensorBlackLevelOffsetRaw:
    case SCM_FID_DualADCGainRatio:
      break;
    default:
      return GC_ERR_SUCCESS;
  }
  SAL_Context* sal = SensorOf(ctx, kFunction);
  if (sal == nullptr) return GC_ERR_INVALID_PARAMETER;
  const bool usb3_vision = IsUsb3Vision(sal);
  if (!usb3_vision) {
    const int32_t result = ScmSensorIMX_UpdateBlackLevelReport(ctx);
    if (result != GC_ERR_SUCCESS) {
      LogExpectedSuccess(kFunction);
      return result;
    }
  }
  // Runs for every transport and for both kinds of refresh, since each feature accepted above may
  // change a merge input.
  int32_t result = ScmSensorIMX_UpdateMergeCoeffs(ctx);
  if (result != GC_ERR_SUCCESS) {
    LogExpectedSuccess(kFunction);
    return result;
  }
  if (full && !usb3_vision) {
    result = ScmSensorIMX_SyncFreq(ctx);
    if (result != GC_ERR_SUCCESS) {
      LogExpectedSuccess(kFunction);
      return result;
    }
  }
  return GC_ERR_SUCCESS;
}

// Reads the raw black level, converts it in place from the sensor's bit depth and writes the
// result to the header. A failure at one stage keeps the later ones from running, so the header
// then keeps its old value.
int32_t ScmSensorIMX_UpdateBlackLevelReport(SCM_Context* ctx) {
  constexpr const char* kFunction = "ScmSensorIMX_UpdateBlackLevelReport";
  SAL_Context* sal = SensorOf(ctx, kFunction);
  if (sal == nullptr) return GC_ERR_INVALID_PARAMETER;
  uint32_t black = 0;
  int32_t result = Get(sal, sal->handlers.GetSensorBlackLevelOffsetRaw, &black, kFunction);
  if (result != GC_ERR_SUCCESS) return result;
  result = SCM_ConvertBitDepth(sal, sal->definition.SensorBitDepth.value, &black);
  if (result != GC_ERR_SUCCESS) {
    LogExpectedSuccess(kFunction);
    return result;
  }
  if (sal->handlers.SetHeaderBlackLevelOffset == nullptr) {
    LogExpectedSuccess(kFunction);
    return GC_ERR_NOT_IMPLEMENTED;
  }
  result = sal->handlers.SetHeaderBlackLevelOffset(sal, black);
  if (result != GC_ERR_SUCCESS) LogExpectedSuccess(kFunction);
  return result;
}

// Works out gain ratio, black levels and ranges for the merge and sends them to the device layer.
// All sensor reads and conversions come before the first send, so a failure there never leaves a
// partly updated set behind.
int32_t ScmSensorIMX_UpdateMergeCoeffs(SCM_Context* ctx) {
  constexpr const char* kFunction = "ScmSensorIMX_UpdateMergeCoeffs";
  SAL_Context* sal = SensorOf(ctx, kFunction);
  if (sal == nullptr) return GC_ERR_INVALID_PARAMETER;
  DAL_Context* dal = sal->DAL_context;
  if (dal == nullptr) {
    LogIsZero("dal_ctx", kFunction);
    return GC_ERR_INVALID_PARAMETER;
  }
  const uint32_t sensor_type = DAL_GetAttrSensorType(dal);
  const bool group_a = IsGroupA(sensor_type);
  if (!group_a && sensor_type != kGroupB) {
    KV_LOG(KV_DL_TRACE, "ScmSensorIMX_UpdateMergeCoeffs not implemented for sensor:%d\n",
           static_cast<int>(sensor_type));
    return GC_ERR_SUCCESS;
  }

  // These starting values are also what is sent outside merge mode: ratio 1 and four zeros replace
  // whatever an earlier merge mode had set.
  uint32_t lg_black = 0, hg_black = 0, lg_range = 0, hg_range = 0;
  double ratio = 1.0;
  if (sal->definition.DualADCMode.value == kMergeMode) {
    uint32_t black = 0;
    int32_t result = Get(sal, sal->handlers.GetSensorBlackLevelOffsetRaw, &black, kFunction);
    if (result != GC_ERR_SUCCESS) return result;
    // Both channels start from the same raw black level; no separate one is read for the high-gain
    // channel.
    lg_black = hg_black = black;

    float gain_db = 0.0f;
    result = Get(sal, sal->handlers.GetDualADCGainRatio, &gain_db, kFunction);
    if (result != GC_ERR_SUCCESS) return result;
    if (group_a) {
      // Truncation lets readings slightly above a listed step match it: 6.9 dB becomes 6 and gives
      // ratio 2. A reading of 5.9 becomes 5 and is not listed.
      const double db = TruncatedDb(gain_db);
      bool listed = false;
      for (const RatioRow& row : kGroupARatios) {
        if (row.db == db) {
          ratio = row.ratio;
          listed = true;
        }
      }
      // An unlisted gain is logged but does not stop the update; the ratio stays at 1.0.
      if (!listed) {
        KV_LOG(KV_DL_FATAL, "ScmSensorIMX_UpdateMergeCoeffs not implemented for gain_ratio_db:%d\n",
               static_cast<int>(std::fmax(-2147483648.0, std::fmin(2147483647.0, db))));
      }
    } else {
      // Group B accepts any gain and uses the amplitude formula: 20 dB gives 10, and 6 dB gives
      // about 1.995.
      ratio = std::pow(10.0, static_cast<double>(gain_db) / 20.0);
    }

    uint32_t depth = 0;
    result = Get(sal, sal->handlers.GetSensorBitDepth, &depth, kFunction);
    if (result != GC_ERR_SUCCESS) return result;
    // With depth 12 and a black level of 240, the full scale is 4096 and the low-gain range is
    // 4096 - 240 = 3856.
    const uint32_t full_scale = PowerOfTwo(depth);
    // A raw black level at or above the full scale leaves the low-gain
    // channel no range, rather than a wrapped one of four billion.
    lg_range = full_scale > black ? full_scale - black : 0u;
    // One eighth of the full scale is held back: at depth 12 this is 4096 - 512 = 3584. Below
    // depth 3 the unsigned subtraction would wrap, so nothing is held back there.
    hg_range = full_scale - (depth >= 3 ? PowerOfTwo(depth - 3) : 0u);

    const uint32_t bits = sal->definition.SensorBitDepth.value;
    // Ranges were computed at the sensor's own depth, so the conversion must come after them and
    // cover all four values; otherwise black levels and ranges would be on different scales.
    for (uint32_t* value : {&lg_black, &hg_black, &hg_range, &lg_range}) {
      result = SCM_ConvertBitDepth(sal, bits, value);
      if (result != GC_ERR_SUCCESS) {
        LogExpectedSuccess(kFunction);
        return result;
      }
    }
  }

  const auto send = dal->handlers.SetBufferInfoContextValue;
  if (send == nullptr) return GC_ERR_SUCCESS;  // nothing takes the values
  send(dal, SCM_INFO_GAIN_RATIO, ratio);
  KV_LOG(KV_DL_TRACE, "GAIN RATIO set to %.2f\n", ratio);
  send(dal, SCM_INFO_LG_BLACK, lg_black);
  KV_LOG(KV_DL_TRACE, "LG BLACK set to %.2f\n", static_cast<double>(lg_black));
  send(dal, SCM_INFO_HG_BLACK, hg_black);
  KV_LOG(KV_DL_TRACE, "HG BLACK set to %.2f\n", static_cast<double>(hg_black));
  send(dal, SCM_INFO_LG_RANGE, lg_range);
  KV_LOG(KV_DL_TRACE, "LG RANGE set to %.2f\n", static_cast<double>(lg_range));
  send(dal, SCM_INFO_HG_RANGE, hg_range);
  KV_LOG(KV_DL_TRACE, "HG RANGE set to %.2f\n", static_cast<double>(hg_range));
  return GC_ERR_SUCCESS;
}

// Writes the register value listed for the current sensor type, dual-ADC mode and bit depth. An
// unsupported interface or an unlisted combination counts as success and leaves the register
// unchanged.
int32_t ScmSensorIMX_SyncFreq(SCM_Context* ctx) {
  constexpr const char* kFunction = "ScmSensorIMX_SyncFreq";
  SAL_Context* sal = SensorOf(ctx, kFunction);
  if (sal == nullptr) return GC_ERR_INVALID_PARAMETER;
  DAL_Context* dal = sal->DAL_context;
  if (dal == nullptr) {
    LogIsZero("dal_ctx", kFunction);
    return GC_ERR_INVALID_PARAMETER;
  }
  const uint32_t interface_type = DAL_GetAttrInterfaceType(dal);
  // A missing register writer is treated like an unsupported interface, which also protects the
  // call through that pointer below.
  if (interface_type == 8 || interface_type == 9 || sal->WriteReg == nullptr) {
    KV_LOG(KV_DL_TRACE, "ScmSensorIMX_SyncFreq setting not supported\n");
    return GC_ERR_SUCCESS;
  }
  uint32_t value = 0;
  if (!ScmSensorIMX_FindSyncFreq(DAL_GetAttrSensorType(dal), sal->definition.DualADCMode.value,
                                 sal->definition.SensorBitDepth.value, &value)) {
    KV_LOG(KV_DL_TRACE,
           "ScmSensorIMX_SyncFreq setting sync freq regval not defined for current mode or sensor\n");
    return GC_ERR_SUCCESS;
  }
  KV_LOG(KV_DL_TRACE, "ScmSensorIMX_SyncFreq setting sync freq  regval to:%d\n", static_cast<int>(value));
  // The write result goes back to the parameter event, which logs it again under its own name and
  // returns it.
  const int32_t result = sal->WriteReg(sal, SCM_IMX_SYNC_FREQ_REGISTER, value);
  if (result != GC_ERR_SUCCESS) {
    KV_LOG(KV_DL_FATAL,
           "kvFGenTL Fatal error: Expected GC_ERR_SUCCESS in:../Layers/SCM/SCM_sensor_IMX %s/Line:%d\n",
           kFunction, kLineImx);
  }
  return result;
}
