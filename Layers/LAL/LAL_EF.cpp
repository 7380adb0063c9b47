// The EF/RF lens handler set: fill and initialisation, the byte exchange
// with its acknowledge and command framing, the lens power controller of
// register 84, and switching the lens on and off with its initialisation
// dialogue.
#include "Layers/LAL/LAL_EF.h"

#include <cstdlib>
#include <cstring>
#include <iterator>

#include <atomic>

#include "Layers/DAL/DAL_Context.h"
#include "Layers/LAL/LAL_Internal.h"
#include "Layers/LAL/LAL_Log.h"
#include "platform/hardware_wait.h"
#include "platform/os_layer.h"

// ---- aperture table ----

const double LAL_ApertureValues[LAL_APERTURE_VALUE_COUNT] = {
#define LAL_APERTURE_VALUE(position, f_number) f_number,
#include "Layers/LAL/LAL_ApertureValues.def"
#undef LAL_APERTURE_VALUE
};

namespace {

// The rows of the table are numbered in order, without a gap.
constexpr uint32_t kAperturePositions[] = {
#define LAL_APERTURE_VALUE(position, f_number) position,
#include "Layers/LAL/LAL_ApertureValues.def"
#undef LAL_APERTURE_VALUE
};
// A .def file with too few rows would still compile, leaving the last entries of
// LAL_ApertureValues at 0.0. This count check turns that into a build error.
static_assert(std::size(kAperturePositions) == LAL_APERTURE_VALUE_COUNT,
              "the aperture table has 89 positions");
// Compares each row's position with its place in the file at compile time. LAL_ApertureValues
// drops the position column, so only the row order ties an f-number to its index.
[[nodiscard]] constexpr bool PositionsInOrder() {
  for (uint32_t i = 0; i < std::size(kAperturePositions); ++i) {
    if (kAperturePositions[i] != i) return false;
  }
  return true;
}
static_assert(PositionsInOrder(), "aperture positions run from 0 without a gap");

// ---- lens power controller models ----

constexpr uint32_t kPowerControllerDefaults[] = {
#define LAL_POWER_CONTROLLER_MODEL(model_id) model_id,
#include "Layers/LAL/LAL_PowerControllerModels.def"
#undef LAL_POWER_CONTROLLER_MODEL
    0, 0};
// The two padding zeros keep entries 0 and 1 present even when the .def file lists no model. With
// them, a size of 4 means two real models, and a third row fails the build.
static_assert(std::size(kPowerControllerDefaults) <= 4,
              "at most two models carry the lens power controller");

// Each id is atomic on its own, so it can be replaced while LAL_HasPowerController reads it. The
// value 0 marks a slot without a model.
std::atomic<uint32_t> g_power_controller_models[2] = {kPowerControllerDefaults[0],
                                                      kPowerControllerDefaults[1]};

// ---- constants of the controller ----

constexpr uint32_t kRegPowerController = 84;
// The same bit 31 is set in both command words below and polled by WaitPowerController, so a
// transfer counts as finished once the bit reads back clear.
constexpr uint32_t kPowerControllerBusy = 0x80000000u;
// Command layout as built below: operation in bits 0 to 7, controller register in bits 8 to 15,
// data in bits 16 to 23.
constexpr uint32_t kPowerControllerWrite = 0x80000070u;
constexpr uint32_t kPowerControllerRead = 0x80000071u;
constexpr uint8_t kPowerControllerModeRegister = 2;
constexpr uint32_t kPowerControllerModeOn = 0x80;

constexpr uint32_t kFlagOn = 1;
constexpr uint32_t kClock = 1562;
// Pause after each byte, not after each command: a 9-byte command with the 4-byte RF acknowledge
// sleeps at least 13 * 2 = 26 ms.
constexpr uint32_t kPauseFastMs = 2;
constexpr uint32_t kPauseSlowMs = 10;

// Bits of the word from LC_Read_Status. The three lower ones are looked at only when bit 31 is
// set.
constexpr uint32_t kStatusAdapter = 1u << 31;
constexpr uint32_t kStatusReadyA = 1u << 30;
constexpr uint32_t kStatusReadyB = 1u << 29;
constexpr uint32_t kStatusRf = 1u << 28;

constexpr uint32_t kAcknowledgeRequest = 0x0A;
constexpr uint32_t kAcknowledge = 0xAA;

// Without the terminator: LAL_LoadLensModelName writes up to index 63, so model_name needs 64
// bytes.
constexpr uint32_t kModelNameMaxCharacters = 63;

}  // namespace

uint32_t LAL_HasPowerController(const LAL_Context* ctx) {
  if (ctx == nullptr || ctx->DAL_context == nullptr) return 0;
  const uint32_t model = ctx->DAL_context->attributes.model_id;
  // A model id of 0 has to be turned away here, as it would otherwise match an empty slot of the
  // table.
  if (model == 0) return 0;
  for (const auto& id : g_power_controller_models) {
    if (id.load() == model) return 1;
  }
  return 0;
}

void LAL_SetPowerControllerModels(uint32_t first, uint32_t second) {
  g_power_controller_models[0] = first;
  g_power_controller_models[1] = second;
}

void LAL_ResetPowerControllerModels() {
  LAL_SetPowerControllerModels(kPowerControllerDefaults[0], kPowerControllerDefaults[1]);
}

// ---- internal helpers ----

bool lal::HasRegisterAccess(const LAL_Context* ctx) {
  // Reads ctx without a check, so callers test it for null first. A missing DAL context and a
  // missing register handler both answer false.
  const DAL_Context* dal = ctx->DAL_context;
  return dal != nullptr && dal->handlers.SetReg != nullptr && dal->handlers.GetReg != nullptr;
}

// Clamps to the last row, so index 88 stays 88 and 100 becomes 88. Index 0 is the lowest an
// unsigned value can take, so no lower check is needed.
uint32_t lal::ApertureIndexForTable(uint32_t index) {
  return index > LAL_APERTURE_INDEX_LAST ? LAL_APERTURE_INDEX_LAST : index;
}

double lal::ApertureAt(uint32_t index) { return LAL_ApertureValues[ApertureIndexForTable(index)]; }

// Sends and receives in the same array, then requests the acknowledge. Unlike LAL_SendCommand it
// doesn't look at ctx->initialized and compares no echo; the caller's name serves only the log
// messages.
GC_ERROR lal::Exchange(LAL_Context* ctx, uint32_t* bytes, uint32_t count, uint8_t slow,
                       const char* caller) {
  GC_ERROR r = LC_SPI_Transfer_String(ctx, bytes, bytes, count, slow);
  if (r != GC_ERR_SUCCESS) {
    LAL_LOG_EXPECTED(caller);
    return r;
  }
  return LAL_EF_GetAcknowledge(ctx, caller);
}

namespace {

// Switches the lens supply: one transfer of 0x00 with the power flag.
[[nodiscard]] GC_ERROR SwitchSupply(LAL_Context* ctx, uint32_t on) {
  DAL_Context* dal = ctx->DAL_context;
  if (dal->handlers.LC_SPI_Transfer == nullptr) return GC_ERR_NOT_IMPLEMENTED;
  // The transfer needs somewhere to put its reply byte; the value has no use here.
  uint32_t discarded = 0;
  const GC_ERROR r =
      dal->handlers.LC_SPI_Transfer(dal, 0x00, &discarded, on, kFlagOn, kFlagOn, kFlagOn, kClock);
  if (r != GC_ERR_SUCCESS) LAL_LOG_EXPECTED("LAL_EF_SetLensMode");
  return r;
}

// Sends a command that expects no echo; failures log the fatal-error form.
[[nodiscard]] GC_ERROR InitCommand(LAL_Context* ctx, uint32_t* bytes, int32_t count, const char* caller) {
  // The expected byte 0 turns off the echo check, but the acknowledge is still required.
  // LAL_SendCommand also demands ctx->initialized, so the flag must be set before InitRf runs.
  const GC_ERROR r = LAL_SendCommand(ctx, bytes, count, 0, caller, 0);
  if (r != GC_ERR_SUCCESS) LAL_LOG_EXPECTED(caller);
  return r;
}

// RF dialogue, run by LAL_EF_SetLensMode after the first acknowledge. Each command array is
// overwritten by its replies, so the values tested below are answers, not the bytes written in the
// initialisers. The first failure ends the dialogue and its code goes back to the caller, which
// then marks the lens as not initialised.
[[nodiscard]] GC_ERROR InitRf(LAL_Context* ctx) {
  const char* const kCaller = "LAL_EF_SetLensMode";
  uint32_t info[9] = {0x80, 0x0A, 0x30, 0x04, 0, 0, 0, 0, 0};
  GC_ERROR r = InitCommand(ctx, info, 9, kCaller);
  if (r != GC_ERR_SUCCESS) return r;
  // Two bytes per focal length, high byte first: replies 0x00 0x18 give 24 and 0x00 0x69 give 105.
  // With 24 below 105 the lens counts as a zoom; equal values mean a fixed focal length.
  ctx->focal_length_min = static_cast<float>(lal::Byte(info[3]) * 256 + lal::Byte(info[4]));
  ctx->focal_length_max = static_cast<float>(lal::Byte(info[5]) * 256 + lal::Byte(info[6]));
  ctx->zoom_supported = ctx->focal_length_min < ctx->focal_length_max ? 1 : 0;

  uint32_t setup[4] = {0x2A, 0x0F, 0xC6, 0x00};
  // Bit 7 of the last reply decides whether the lens is asked for its capabilities. The setup
  // command goes out on both paths, but here only after the capability, power and serial number
  // queries.
  if ((lal::Byte(info[8]) & 0x80) != 0) {
    uint32_t caps[5] = {0x81, 0x00, 0x25, 0x00, 0x00};
    r = InitCommand(ctx, caps, 5, kCaller);
    if (r != GC_ERR_SUCCESS) return r;
    if ((lal::Byte(caps[4]) & 0x80) != 0) {
      uint32_t power[5] = {0x86, 0xC0, 0x00, 0x00, 0x00};
      r = InitCommand(ctx, power, 5, kCaller);
      if (r != GC_ERR_SUCCESS) return r;
      // Keeps bit 2 of the reply: 0x04 gives 1, 0x03 gives 0. The flag is used at switch-off,
      // where it makes LAL_EF_SetLensMode send a power-down command before cutting the supply.
      ctx->rf_power_down_required = (lal::Byte(power[3]) >> 2) & 1;
    }
    // Bit 3 of the second reply byte, so 0x08 gives 1 and 0xF7 gives 0.
    ctx->model_name_supported = (lal::Byte(caps[1]) >> 3) & 1;
    if ((lal::Byte(caps[2]) & 0x80) != 0) {
      ctx->serial_number_supported = 1;
      // The number is fetched once here and kept as text in the context. A failure ends the whole
      // switch-on, not just this query.
      r = LAL_LoadLensSerialNumber(ctx);
      if (r != GC_ERR_SUCCESS) {
        LAL_LOG_EXPECTED(kCaller);
        return r;
      }
    } else {
      ctx->serial_number_supported = 0;
    }
    r = InitCommand(ctx, setup, 4, kCaller);
    if (r != GC_ERR_SUCCESS) return r;
    // Bit 3 of the same byte whose bit 7 asked for the power query; the extra command must follow
    // the setup command.
    if ((lal::Byte(caps[4]) & 0x08) != 0) {
      uint32_t extra[3] = {0xFB, 0x1B, 0x00};
      r = InitCommand(ctx, extra, 3, kCaller);
      if (r != GC_ERR_SUCCESS) return r;
    }
  } else {
    r = InitCommand(ctx, setup, 4, kCaller);
    if (r != GC_ERR_SUCCESS) return r;
  }

  uint32_t mode[3] = {0x3A, 0x0A, 0x07};
  r = InitCommand(ctx, mode, 3, kCaller);
  if (r != GC_ERR_SUCCESS) return r;
  uint32_t select[4] = {0x3F, 0x3C, 0x00, 0x00};
  r = InitCommand(ctx, select, 4, kCaller);
  if (r != GC_ERR_SUCCESS) return r;
  // Two command bytes, then eight places for the replies: four 16-bit counts, high byte first.
  uint32_t counts[10] = {0x3F, 0x25, 0, 0, 0, 0, 0, 0, 0, 0};
  r = InitCommand(ctx, counts, 10, kCaller);
  if (r != GC_ERR_SUCCESS) return r;
  const uint32_t avef = lal::Byte(counts[2]) * 256 + lal::Byte(counts[3]);
  const uint32_t avo = lal::Byte(counts[4]) * 256 + lal::Byte(counts[5]);
  const uint32_t avmax = lal::Byte(counts[6]) * 256 + lal::Byte(counts[7]);
  const uint32_t avod = lal::Byte(counts[8]) * 256 + lal::Byte(counts[9]);
  // 32 counts make one step of the aperture table, and the remainder is dropped: 256 gives index
  // 8, and so does 270. The result can exceed the table until LimitApertureRange has run; 65535
  // would give 2047.
  ctx->aperture_index_min = avo / 32;
  ctx->aperture_index_max = avmax / 32;
  KV_LOG(KV_DL_FATAL, "Apperture counts AVEF = %d   AVO = %d   AVMAX = %d  AVOD = %d\n",
         static_cast<int>(avef), static_cast<int>(avo), static_cast<int>(avmax),
         static_cast<int>(avod));

  r = LAL_LoadLensModelName(ctx);
  if (r != GC_ERR_SUCCESS) {
    LAL_LOG_EXPECTED(kCaller);
    return r;
  }
  // Sent last, when the aperture limits from the counts above are already in the context.
  r = LAL_EF_SetFStopOpen(ctx);
  if (r != GC_ERR_SUCCESS) {
    LAL_LOG_EXPECTED(kCaller);
    return r;
  }
  return GC_ERR_SUCCESS;
}

// EF dialogue, the counterpart of InitRf. It uses LC_SPI_Transfer_String directly, so no
// acknowledge is requested between the commands and ctx->initialized isn't tested.
[[nodiscard]] GC_ERROR InitEf(LAL_Context* ctx) {
  const char* const kCaller = "LAL_EF_SetLensMode";
  // The command starts at index 4 after four zero bytes. Bytes go out and come in at the same
  // time, so replies appear from index 5 on, in places where command bytes were sent; moving the
  // command means moving the reads below.
  uint32_t info[20] = {0, 0, 0, 0, 0x80, 0x0A, 0x30, 0x94};
  GC_ERROR r = LC_SPI_Transfer_String(ctx, info, info, 20, 0);
  if (r != GC_ERR_SUCCESS) {
    LAL_LOG_EXPECTED(kCaller);
    return r;
  }
  const uint32_t type = lal::Byte(info[5]);
  // The type byte alone sets zoom_supported here, whereas InitRf compares the focal lengths. A
  // type outside the list ends the switch-on with GC_ERR_ERROR.
  switch (type) {
    case 0x00:
    case 0x81:
    case 0x89:
    case 0xFE:
      ctx->zoom_supported = 0;
      break;
    case 0x91:
      ctx->zoom_supported = 1;
      break;
    default:
      KV_LOG(KV_DL_WARNING,
             "FuncLCSetEnable - Warning: lens initialization failed. Unknown lens type 0x%X\n",
             type);
      return GC_ERR_ERROR;
  }
  // High byte first: 0x00 0x46 gives 70 and 0x00 0xC8 gives 200. Index 7 carried 0x94 on the way
  // out and holds a reply by now.
  ctx->focal_length_min = static_cast<float>(lal::Byte(info[7]) * 256 + lal::Byte(info[8]));
  ctx->focal_length_max = static_cast<float>(lal::Byte(info[9]) * 256 + lal::Byte(info[10]));

  uint32_t range[17] = {};
  // The request sits at index 12 and the replies used are two and three places later, at 14 and
  // 15. The bytes after it are zeros that only clock the answer in.
  range[12] = 0xB0;
  r = LC_SPI_Transfer_String(ctx, range, range, 17, 0);
  if (r != GC_ERR_SUCCESS) {
    LAL_LOG_EXPECTED(kCaller);
    return r;
  }
  ctx->aperture_index_min = lal::EfRangeIndex(range[14]);
  ctx->aperture_index_max = lal::EfRangeIndex(range[15]);

  uint32_t open[8] = {0x13, 0x80};
  r = LC_SPI_Transfer_String(ctx, open, open, 8, 0);
  if (r != GC_ERR_SUCCESS) {
    LAL_LOG_EXPECTED(kCaller);
    return r;
  }
  // Nothing is read back for the position; after this command the lens is taken to stand at its
  // lowest index.
  ctx->aperture_index_current = ctx->aperture_index_min;
  return GC_ERR_SUCCESS;
}

// Applied after both dialogues, since both store limits computed from lens replies: a limit of
// 2047 becomes 88, one of 22 stays as it is.
void LimitApertureRange(LAL_Context* ctx) {
  ctx->aperture_index_min = lal::ApertureIndexForTable(ctx->aperture_index_min);
  ctx->aperture_index_max = lal::ApertureIndexForTable(ctx->aperture_index_max);
}

// Bit 7 of the power controller's register 2 follows the lens mode.
[[nodiscard]] GC_ERROR SetPowerControllerMode(LAL_Context* ctx, uint32_t mode) {
  uint32_t value = 0;
  GC_ERROR r =
      LAL_EF_PowerSequenceReadData(ctx->DAL_context, kPowerControllerModeRegister, &value);
  if (r != GC_ERR_SUCCESS) return r;
  // Read, change, write back, so the other seven bits survive: 0x15 becomes 0x95 for any nonzero
  // mode, and 0x95 becomes 0x15 for mode 0.
  value = mode != 0 ? (value | kPowerControllerModeOn) : (value & ~kPowerControllerModeOn);
  return LAL_EF_PowerSequenceSendData(ctx->DAL_context, kPowerControllerModeRegister,
                                      static_cast<uint8_t>(value));
}

// Waits until the power controller has finished its transfer (bit 31 of
// register 84 clear); the last value read goes to *value.
[[nodiscard]] GC_ERROR WaitPowerController(DAL_Context* dal, const char* function, uint32_t* value) {
  // The callback reads the register anew on each poll. A failed read returns its code from the
  // callback without touching the done flag.
  return KvHardwareWait_Until(nullptr, function, [&](bool* done) -> int32_t {
    const GC_ERROR r = dal->handlers.GetReg(dal, DAL_UNIT_CAMERA_REG, kRegPowerController, value);
    if (r != GC_ERR_SUCCESS) return r;
    *done = (*value & kPowerControllerBusy) == 0;
    return GC_ERR_SUCCESS;
  });
}

}  // namespace

// ---- fill and initialisation ----

void LAL_EF_Fill_Handlers(LAL_Context* ctx) {
  // Only the handler slots, the comm_data pair and the selector are written; the rest of the
  // context is left to LAL_EF_Initialize.
  if (ctx == nullptr) return;
  LAL_Handlers& h = ctx->handlers;
  h.Initialize = LAL_EF_Initialize;
  h.SetLensMode = LAL_EF_SetLensMode;
  h.GetLensMode = LAL_EF_GetLensMode;
  h.SetLensApertureValue = LAL_EF_SetLensApertureValue;
  h.GetLensApertureValue = LAL_EF_GetLensApertureValue;
  h.GetLensApertureValue_Max = LAL_EF_GetLensApertureValue_Max;
  h.GetLensApertureValue_Min = LAL_EF_GetLensApertureValue_Min;
  h.SetLensApertureIndex = LAL_EF_SetLensApertureIndex;
  h.GetLensApertureIndex = LAL_EF_GetLensApertureIndex;
  h.GetLensApertureIndex_Max = LAL_EF_GetLensApertureIndex_Max;
  h.GetLensApertureIndex_Min = LAL_EF_GetLensApertureIndex_Min;
  h.SetLensFocusMovementValue = LAL_EF_SetLensFocusMovementValue;
  h.GetLensFocusMovementValue = LAL_EF_GetLensFocusMovementValue;
  h.GetLensFocusMovementValue_Min = LAL_EF_GetLensFocusMovementValue_Min;
  h.GetLensFocusMovementValue_Max = LAL_EF_GetLensFocusMovementValue_Max;
  h.LensFocusMove = LAL_EF_LensFocusMove;
  h.SetLensFocusDistance = LAL_EF_SetLensFocusDistance;
  h.GetLensFocusDistance = LAL_EF_GetLensFocusDistance;
  h.GetLensFocusDistance_Min = LAL_EF_GetLensFocusDistance_Min;
  h.GetLensFocusDistance_Max = LAL_EF_GetLensFocusDistance_Max;
  h.SetLensFocalLength = LAL_EF_SetLensFocalLength;
  h.GetLensFocalLength = LAL_EF_GetLensFocalLength;
  h.GetLensFocalLength_Min = LAL_EF_GetLensFocalLength_Min;
  h.GetLensFocalLength_Max = LAL_EF_GetLensFocalLength_Max;
  h.SetLensFeatureSelector = LAL_EF_SetLensFeatureSelector;
  h.GetLensFeatureSelector = LAL_EF_GetLensFeatureSelector;
  h.SetLensFeature = LAL_EF_SetLensFeature;
  h.GetLensFeature = LAL_EF_GetLensFeature;
  h.GetLensFeature_Min = LAL_EF_GetLensFeature_Min;
  h.GetLensFeature_Max = LAL_EF_GetLensFeature_Max;
  h.SetLensCommData = LAL_EF_SetLensCommData;
  h.GetLensCommData = LAL_EF_GetLensCommData;
  h.GetLensModelName = LAL_GetLensModelName;
  h.GetLensSerialNumber = LAL_GetLensSerialNumber;
  // The pointer is overwritten, not freed. A context that already owns a buffer has to go through
  // LAL_EF_ReleaseCommData first.
  ctx->comm_data = nullptr;
  ctx->comm_data_count = 0;
  ctx->feature_selector = 1;
}

GC_ERROR LAL_EF_Initialize(LAL_Context* ctx) {
  if (ctx == nullptr) {
    LAL_LOG_CTX_ZERO("LAL_EF_Initialize");
    return GC_ERR_INVALID_PARAMETER;
  }
  // Every member from mount_type to feature_selector.
  char* first = reinterpret_cast<char*>(&ctx->mount_type);
  // The range depends on the member order in LAL_Context: a member declared between these two is
  // cleared as well. The size is added so that feature_selector itself is included, which replaces
  // the 1 set by LAL_EF_Fill_Handlers with 0.
  char* end = reinterpret_cast<char*>(&ctx->feature_selector) + sizeof ctx->feature_selector;
  std::memset(first, 0, static_cast<size_t>(end - first));
  return GC_ERR_SUCCESS;
}

void LAL_EF_ReleaseCommData(LAL_Context* ctx) {
  if (ctx == nullptr) return;
  // The buffer must come from the malloc family. free accepts null, and clearing the pointer
  // afterwards makes a second call harmless.
  std::free(ctx->comm_data);
  ctx->comm_data = nullptr;
  ctx->comm_data_count = 0;
}

// ---- transport ----

GC_ERROR LC_SPI_Transfer_String(LAL_Context* ctx, const uint32_t* sent, uint32_t* received,
                                uint32_t count, uint8_t slow) {
  const char* const kFn = "LC_SPI_Transfer_String";
  if (ctx == nullptr || ctx->DAL_context == nullptr) {
    LAL_LOG_CTX_ZERO(kFn);
    return GC_ERR_INVALID_PARAMETER;
  }
  if (!lal::HasRegisterAccess(ctx)) return GC_ERR_NOT_IMPLEMENTED;
  DAL_Context* dal = ctx->DAL_context;
  if (dal->handlers.LC_SPI_Transfer == nullptr) return GC_ERR_NOT_IMPLEMENTED;
  if (sent == nullptr) {
    LAL_LOG_FATAL("wr_dat is zero", kFn);
    return GC_ERR_INVALID_PARAMETER;
  }
  if (received == nullptr) {
    LAL_LOG_FATAL("rd_dat is zero", kFn);
    return GC_ERR_INVALID_PARAMETER;
  }
  if (count == 0) {
    LAL_LOG_FATAL("size is zero", kFn);
    return GC_ERR_INVALID_PARAMETER;
  }
  // Stops at the first failing byte, so received then holds replies only up to that point. When
  // both arrays are the same, the rest still holds unsent command bytes.
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t byte = sent[i];  // the arrays may be the same
    // The first flag is the one SwitchSupply uses for the supply. It is always on here, so
    // exchanging bytes keeps the lens powered.
    const GC_ERROR r = dal->handlers.LC_SPI_Transfer(dal, byte, &received[i], kFlagOn, kFlagOn,
                                                     kFlagOn, kFlagOn, kClock);
    if (r != GC_ERR_SUCCESS) {
      LAL_LOG_EXPECTED(kFn);
      return r;
    }
    Sleep(slow != 0 ? kPauseSlowMs : kPauseFastMs);
  }
  return GC_ERR_SUCCESS;
}

GC_ERROR LAL_EF_GetAcknowledge(LAL_Context* ctx, const char* caller) {
  const char* const kFn = "LAL_EF_GetAcknowledge";
  if (ctx == nullptr) {
    LAL_LOG_CTX_ZERO(kFn);
    return GC_ERR_INVALID_PARAMETER;
  }
  // The mount type picks the form of the exchange, so LAL_EF_SetLensMode must have settled it
  // before the first request.
  if (ctx->mount_type == LAL_MOUNT_RF) {
    uint32_t bytes[4] = {kAcknowledgeRequest, 0x00, kAcknowledgeRequest, 0x00};
    const GC_ERROR r = LC_SPI_Transfer_String(ctx, bytes, bytes, 4, 0);
    if (r != GC_ERR_SUCCESS) {
      LAL_LOG_EXPECTED(kFn);
      return r;
    }
    // On RF the acknowledge may arrive in any of the four places, including those where a request
    // byte went out.
    for (uint32_t b : bytes) {
      if (lal::Byte(b) == kAcknowledge) return GC_ERR_SUCCESS;
    }
    KV_LOG(KV_DL_ERROR,
           "LAL_CheckLensResponse - Error: Lens response received for %s caller is not valid\n",
           kFn);
    return GC_ERR_IO;
  }
  uint32_t bytes[6] = {kAcknowledgeRequest, 0x00, kAcknowledgeRequest,
                       0x00, kAcknowledgeRequest, 0x00};
  const GC_ERROR r = LC_SPI_Transfer_String(ctx, bytes, bytes, 6, 0);
  if (r != GC_ERR_SUCCESS) {
    LAL_LOG_EXPECTED(kFn);
    return r;
  }
  // On EF only the replies clocked in by the 0x00 after each request count; 0xAA at index 0, 2 or
  // 4 is ignored. One hit out of three tries is enough.
  if (lal::Byte(bytes[1]) == kAcknowledge || lal::Byte(bytes[3]) == kAcknowledge ||
      lal::Byte(bytes[5]) == kAcknowledge) {
    return GC_ERR_SUCCESS;
  }
  if (caller != nullptr) {
    KV_LOG(KV_DL_ERROR, "LAL_EF_GetAcknowledge - lens acknowledge failed during %s call\n",
           caller);
  }
  return GC_ERR_IO;
}

GC_ERROR LAL_SendCommand(LAL_Context* ctx, uint32_t* bytes, int32_t count, uint32_t expected,
                         const char* caller, uint8_t slow) {
  const char* const kFn = "LAL_SendCommand";
  if (ctx == nullptr) {
    LAL_LOG_CTX_ZERO(kFn);
    return GC_ERR_INVALID_PARAMETER;
  }
  if (ctx->initialized == 0) {
    LAL_LOG_NOT_INITIALIZED(kFn);
    return GC_ERR_NOT_INITIALIZED;
  }
  // A negative count becomes 0, which LC_SPI_Transfer_String rejects as an invalid parameter,
  // instead of turning into a huge unsigned length.
  const uint32_t n = count > 0 ? static_cast<uint32_t>(count) : 0;
  GC_ERROR r = LC_SPI_Transfer_String(ctx, bytes, bytes, n, slow);
  if (r != GC_ERR_SUCCESS) {
    LAL_LOG_EXPECTED(kFn);
    return r;
  }
  r = LAL_EF_GetAcknowledge(ctx, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  // The echo may stand anywhere among the replies. It is compared only after the acknowledge has
  // succeeded, and 0 means that no echo is wanted.
  if (expected != 0) {
    for (uint32_t i = 0; i < n; ++i) {
      if (lal::Byte(bytes[i]) == expected) return GC_ERR_SUCCESS;
    }
    KV_LOG(KV_DL_ERROR,
           "LAL_CheckLensResponse - Error: Lens response received for %s caller is not valid\n",
           caller != nullptr ? caller : "");
    return GC_ERR_IO;
  }
  return GC_ERR_SUCCESS;
}

GC_ERROR LAL_EF_LensInit(LAL_Context* ctx) {
  // Eight zero bytes with the replies dropped. It bypasses LAL_SendCommand because
  // ctx->initialized is still 0 at this point of the switch-on.
  uint32_t bytes[8] = {};
  return LC_SPI_Transfer_String(ctx, bytes, bytes, 8, 0);
}

GC_ERROR LAL_EF_PowerSequenceSendData(DAL_Context* dal, uint8_t reg, uint8_t data) {
  const char* const kFn = "LAL_EF_PowerSequenceSendData";
  KV_LOG(KV_DL_TRACE, "LAL_EF_PowerSequenceSendData\n");
  if (dal == nullptr) {
    LAL_LOG_CTX_ZERO(kFn);
    return GC_ERR_INVALID_PARAMETER;
  }
  if (dal->handlers.SetReg == nullptr || dal->handlers.GetReg == nullptr) {
    return GC_ERR_NOT_IMPLEMENTED;
  }
  // Each field is 8 bits wide, so the sums can't carry into a neighbour. Register 2 with data 0x80
  // gives 0x80000070 + 0x800000 + 0x200 = 0x80800270.
  const uint32_t command = kPowerControllerWrite + static_cast<uint32_t>(data) * 0x10000u +
                           static_cast<uint32_t>(reg) * 0x100u;
  GC_ERROR r = dal->handlers.SetReg(dal, DAL_UNIT_CAMERA_REG, kRegPowerController, command);
  if (r != GC_ERR_SUCCESS) return r;
  uint32_t value = 0;
  // Returns only after the wait, so a following command doesn't start while this one is still
  // busy. The value read is not needed.
  return WaitPowerController(dal, kFn, &value);
}

GC_ERROR LAL_EF_PowerSequenceReadData(DAL_Context* dal, uint8_t reg, uint32_t* out) {
  const char* const kFn = "LAL_EF_PowerSequenceReadData";
  KV_LOG(KV_DL_TRACE, "LAL_EF_PowerSequenceReadData\n");
  if (dal == nullptr) {
    LAL_LOG_CTX_ZERO(kFn);
    return GC_ERR_INVALID_PARAMETER;
  }
  if (out == nullptr) {
    LAL_LOG_FATAL("data is zero", kFn);
    return GC_ERR_INVALID_PARAMETER;
  }
  if (dal->handlers.SetReg == nullptr || dal->handlers.GetReg == nullptr) {
    return GC_ERR_NOT_IMPLEMENTED;
  }
  // Same layout with no data field: register 2 gives 0x80000271. The answer comes back in bits 16
  // to 23 of the same register, so 0x00800271 yields 0x80. *out is written only on success.
  const uint32_t command = kPowerControllerRead + static_cast<uint32_t>(reg) * 0x100u;
  GC_ERROR r = dal->handlers.SetReg(dal, DAL_UNIT_CAMERA_REG, kRegPowerController, command);
  if (r != GC_ERR_SUCCESS) return r;
  Sleep(1);
  uint32_t value = 0;
  r = WaitPowerController(dal, kFn, &value);
  if (r != GC_ERR_SUCCESS) return r;
  *out = (value >> 16) & 0xFFu;
  return GC_ERR_SUCCESS;
}

// ---- switching ----

GC_ERROR LAL_EF_SetLensMode(LAL_Context* ctx, uint32_t mode) {
  const char* const kFn = "LAL_EF_SetLensMode";
  if (ctx == nullptr || ctx->DAL_context == nullptr) {
    LAL_LOG_CTX_ZERO(kFn);
    return GC_ERR_INVALID_PARAMETER;
  }
  if (!lal::HasRegisterAccess(ctx)) return GC_ERR_NOT_IMPLEMENTED;
  DAL_Context* dal = ctx->DAL_context;
  if (dal->handlers.LC_Read_Status == nullptr || dal->handlers.LC_SPI_Transfer == nullptr) {
    return GC_ERR_NOT_IMPLEMENTED;
  }

  // EF holds unless the status says otherwise, and it also stays in place when the status read
  // fails.
  ctx->mount_type = LAL_MOUNT_EF;
  uint32_t status = 0;
  GC_ERROR r = dal->handlers.LC_Read_Status(dal, &status);
  if (r != GC_ERR_SUCCESS) {
    LAL_LOG_EXPECTED(kFn);
    return r;
  }
  // With bit 31 set, bits 30 and 29 must both be set, then bit 28 picks the mount: 0xF0000000 is
  // RF, 0xE0000000 is EF, 0xC0000000 is not ready and answers GC_ERR_IO.
  if ((status & kStatusAdapter) != 0) {
    ctx->mount_type = LAL_MOUNT_RF;
    if ((status & kStatusReadyA) == 0 || (status & kStatusReadyB) == 0) {
      // An adapter that is not ready: the lens goes without supply. Best
      // effort: the adapter's failure is the one answered.
      (void)SwitchSupply(ctx, 0);
      ctx->initialized = 0;
      return GC_ERR_IO;
    }
    ctx->mount_type = (status & kStatusRf) != 0 ? LAL_MOUNT_RF : LAL_MOUNT_EF;
  }

  // Runs before any change of the supply in either direction, and also when the lens is already
  // on. A failure here leaves the supply as it was.
  if (LAL_HasPowerController(ctx) != 0) {
    r = SetPowerControllerMode(ctx, mode);
    if (r != GC_ERR_SUCCESS) return r;
  }

  if (mode == 0) {
    if (ctx->mount_type == LAL_MOUNT_RF && ctx->rf_power_down_required != 0) {
      uint32_t power_down[3] = {0x3A, 0x00, 0x00};
      // The lens gets 1.5 s only if it echoed 0x3A; otherwise the supply is cut at once. With
      // ctx->initialized at 0, LAL_SendCommand refuses, so switching off twice doesn't wait twice.
      if (LAL_SendCommand(ctx, power_down, 3, 0x3A, kFn, 0) == GC_ERR_SUCCESS) Sleep(1500);
    }
    r = SwitchSupply(ctx, 0);
    if (r != GC_ERR_SUCCESS) return r;
    Sleep(2);
    ctx->initialized = 0;
    return GC_ERR_SUCCESS;
  }

  // A lens already on keeps its state: no power cycle and no second dialogue, though the mount
  // type has been read again above.
  if (ctx->initialized != 0) return GC_ERR_SUCCESS;
  // Raw exchange data kept from an earlier session is dropped before the new one starts.
  LAL_EF_ReleaseCommData(ctx);
  // The supply goes off first even if it was never on, so the lens always starts the dialogue from
  // a power cycle.
  r = SwitchSupply(ctx, 0);
  if (r != GC_ERR_SUCCESS) return r;
  Sleep(100);
  r = SwitchSupply(ctx, kFlagOn);
  if (r != GC_ERR_SUCCESS) return r;
  Sleep(100);
  r = LAL_EF_LensInit(ctx);
  if (r != GC_ERR_SUCCESS) {
    LAL_LOG_EXPECTED(kFn);
    return r;
  }
  // Set before the dialogue has succeeded because InitRf works through LAL_SendCommand, which
  // refuses an uninitialised context. Both failure paths below take it back.
  ctx->initialized = 1;
  r = LAL_EF_GetAcknowledge(ctx, kFn);
  if (r != GC_ERR_SUCCESS) {
    KV_LOG(KV_DL_WARNING, "FuncLCSetEnable - Warning: lens initialization failed.\n");
    // clean-up after a failure whose code is answered below
    (void)SwitchSupply(ctx, 0);
    // A failed switch-on leaves the lens off for the layer, so that the next
    // switch-on starts over with a power cycle.
    ctx->initialized = 0;
    return GC_ERR_IO;
  }
  // Both dialogues leave raw aperture limits behind, so the clamp below must stay after this call.
  r = ctx->mount_type == LAL_MOUNT_RF ? InitRf(ctx) : InitEf(ctx);
  if (r != GC_ERR_SUCCESS) {
    // The supply stays on; the next switch-on power-cycles the lens.
    ctx->initialized = 0;
    return r;
  }
  LimitApertureRange(ctx);
  ctx->image_stabilization_enabled = 0;
  return GC_ERR_SUCCESS;
}

// Answers from the layer's own flag, without any exchange with the lens.
GC_ERROR LAL_EF_GetLensMode(LAL_Context* ctx, uint32_t* mode) {
  if (ctx == nullptr) {
    LAL_LOG_CTX_ZERO("LAL_EF_GetLensMode");
    return GC_ERR_INVALID_PARAMETER;
  }
  if (mode == nullptr) {
    LAL_LOG_FATAL("value is zero", "LAL_EF_GetLensMode");
    return GC_ERR_INVALID_PARAMETER;
  }
  *mode = ctx->initialized != 0 ? 1 : 0;
  return GC_ERR_SUCCESS;
}

GC_ERROR LAL_LoadLensSerialNumber(LAL_Context* ctx) {
  uint32_t bytes[6] = {0x85, 0, 0, 0, 0, 0};
  const GC_ERROR r = LAL_SendCommand(ctx, bytes, 6, 0, "LAL_LoadLensSerialNumber", 0);
  if (r != GC_ERR_SUCCESS) return r;
  // Five reply bytes after the command byte, each holding two digits, high half first: 0x47
  // becomes '4' and '7'. That makes ten characters plus the terminator, so the text needs 11
  // bytes.
  for (int i = 0; i < 5; ++i) {
    const uint32_t b = lal::Byte(bytes[1 + i]);
    ctx->serial_number_text[2 * i] = static_cast<char>('0' + (b >> 4));
    ctx->serial_number_text[2 * i + 1] = static_cast<char>('0' + (b & 0x0F));
  }
  ctx->serial_number_text[10] = '\0';
  KV_LOG(KV_DL_FATAL, "Loaded lens serial number - text = %s\n", ctx->serial_number_text);
  return GC_ERR_SUCCESS;
}

GC_ERROR LAL_LoadLensModelName(LAL_Context* ctx) {
  const char* const kFn = "LAL_LoadLensModelName";
  // The name comes one character per command: 0x82 fetches the first and 0x83 each following one,
  // until a zero byte. Each step includes an acknowledge, so a long name lengthens the switch-on
  // noticeably. An empty name ends after the first command.
  uint32_t first[2] = {0x82, 0x00};
  GC_ERROR r = LAL_SendCommand(ctx, first, 2, 0, kFn, 0);
  if (r != GC_ERR_SUCCESS) return r;
  uint32_t length = 0;
  char c = static_cast<char>(lal::Byte(first[1]));
  ctx->model_name[length] = c;
  if (c != '\0') ++length;
  while (c != '\0') {
    // Checked before the next character is fetched, so index 63 is left for the terminator;
    // whatever the lens still has to send is not read.
    if (length >= kModelNameMaxCharacters) {
      KV_LOG(KV_DL_FATAL,
             "LAL_LoadLensModelName - Lens model name should not be longer than 63 bytes\n");
      break;
    }
    uint32_t next[2] = {0x83, 0x00};
    r = LAL_SendCommand(ctx, next, 2, 0, kFn, 0);
    if (r != GC_ERR_SUCCESS) {
      // On a failure the characters received so far stay behind as a terminated string, and the
      // error is passed on.
      ctx->model_name[length] = '\0';
      return r;
    }
    c = static_cast<char>(lal::Byte(next[1]));
    ctx->model_name[length] = c;
    if (c != '\0') ++length;
  }
  ctx->model_name[length] = '\0';
  KV_LOG(KV_DL_FATAL, "Loaded lens model name = %s\n", ctx->model_name);
  return GC_ERR_SUCCESS;
}
