// The AR1820HS USB camera's handler table, register access, init lists and
// Initialize, with the DeviceInitToDefaults, DisableSensor and
// IncrementDeviceModeID commands.
#include "Layers/SAL/B/SAL_AR1820HS.h"

#include <atomic>
#include <cstdlib>
#include <initializer_list>
#include <iterator>

#include "Layers/DAL/DAL_Context.h"
#include "Layers/SAL/B/SAL_AR1820HS_Image.h"
#include "Layers/SAL/B/SAL_AR1820HS_Lines.h"
#include "Layers/SAL/B/SAL_AR1820HS_Timing.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/sal_ar1820hs_init.gen.h"
#include "platform/kv_log.h"
#include "platform/timeout_timer.h"

// ---------------------------------------------------------------------------
// The camera's slots and their handlers.

// The slot holding the camera's handler of the same name.
#define SAL_AR1820HS_OWN(X, member) X(member, SAL_AR1820HS_##member)

// slot member, handler
#define SAL_AR1820HS_OWN_SLOTS(X)                                                            \
  SAL_AR1820HS_OWN(X, GetDeviceFirmwareVersion)                                              \
  SAL_AR1820HS_OWN(X, GetDeviceID)                                                           \
  SAL_AR1820HS_OWN(X, SetDeviceUserID)                                                       \
  SAL_AR1820HS_OWN(X, GetDeviceUserID)                                                       \
  X(GetTimeStamp, SAL_AR1820HS_GetTimestamp)                                                 \
  SAL_AR1820HS_OWN(X, GetDeviceVersion)                                                      \
  SAL_AR1820HS_OWN(X, SetDeviceFirmwareVersionSelector)                                      \
  SAL_AR1820HS_OWN(X, SetWidth)                                                              \
  SAL_AR1820HS_OWN(X, IsWidth_Settable)                                                      \
  SAL_AR1820HS_OWN(X, SetHeight)                                                             \
  SAL_AR1820HS_OWN(X, IsHeight_Settable)                                                     \
  SAL_AR1820HS_OWN(X, SetOffsetX)                                                            \
  SAL_AR1820HS_OWN(X, IsOffsetX_Settable)                                                    \
  SAL_AR1820HS_OWN(X, SetOffsetY)                                                            \
  SAL_AR1820HS_OWN(X, IsOffsetY_Settable)                                                    \
  SAL_AR1820HS_OWN(X, SetPixelFormat)                                                        \
  X(IsPixelFormat_Settable, SAL_Common_IsPixelFormat_Settable)                               \
  SAL_AR1820HS_OWN(X, GetPixelFormat)                                                        \
  SAL_AR1820HS_OWN(X, SetBinningHorizontal)                                                  \
  SAL_AR1820HS_OWN(X, GetBinningHorizontal)                                                  \
  SAL_AR1820HS_OWN(X, SetBinningVertical)                                                    \
  SAL_AR1820HS_OWN(X, GetBinningVertical)                                                    \
  SAL_AR1820HS_OWN(X, SetDecimationHorizontal)                                               \
  SAL_AR1820HS_OWN(X, GetDecimationHorizontal)                                               \
  SAL_AR1820HS_OWN(X, SetDecimationVertical)                                                 \
  SAL_AR1820HS_OWN(X, GetDecimationVertical)                                                 \
  SAL_AR1820HS_OWN(X, SetBinningSelector)                                                    \
  SAL_AR1820HS_OWN(X, SetDecimationSelector)                                                 \
  SAL_AR1820HS_OWN(X, SetBinningHorizontalPattern)                                           \
  SAL_AR1820HS_OWN(X, GetBinningHorizontalPattern)                                           \
  SAL_AR1820HS_OWN(X, SetBinningVerticalPattern)                                             \
  SAL_AR1820HS_OWN(X, GetBinningVerticalPattern)                                             \
  SAL_AR1820HS_OWN(X, SetDecimationHorizontalPattern)                                        \
  SAL_AR1820HS_OWN(X, GetDecimationHorizontalPattern)                                        \
  SAL_AR1820HS_OWN(X, SetDecimationVerticalPattern)                                          \
  SAL_AR1820HS_OWN(X, GetDecimationVerticalPattern)                                          \
  SAL_AR1820HS_OWN(X, SetTestPattern)                                                        \
  SAL_AR1820HS_OWN(X, SetTestPatternGeneratorSelector)                                       \
  SAL_AR1820HS_OWN(X, SetSensorBitDepth)                                                     \
  SAL_AR1820HS_OWN(X, SetReverseX)                                                           \
  SAL_AR1820HS_OWN(X, SetReverseY)                                                           \
  SAL_AR1820HS_OWN(X, SetGainSelector)                                                       \
  SAL_AR1820HS_OWN(X, SetGain)                                                               \
  X(SetLUTEnable, SAL_AR1820HS_Set_LUT_Enable)                                               \
  X(SetLUTIndex, SAL_AR1820HS_Set_LUT_Index)                                                 \
  X(SetLUTValue, SAL_AR1820HS_Set_LUT_Value)                                                 \
  SAL_AR1820HS_OWN(X, SetAcquisitionFrameRate)                                               \
  SAL_AR1820HS_OWN(X, SetAcquisitionTimingMode)                                              \
  SAL_AR1820HS_OWN(X, SetImageUserData)                                                      \
  SAL_AR1820HS_OWN(X, SetSensorShutterMode)                                                  \
  SAL_AR1820HS_OWN(X, IsSensorShutterMode_Settable)                                          \
  SAL_AR1820HS_OWN(X, SetAcquisitionMode)                                                    \
  SAL_AR1820HS_OWN(X, AcquisitionStart)                                                      \
  SAL_AR1820HS_OWN(X, AcquisitionStop)                                                       \
  SAL_AR1820HS_OWN(X, AcquisitionAbort)                                                      \
  SAL_AR1820HS_OWN(X, SetExposureMode)                                                       \
  SAL_AR1820HS_OWN(X, IsExposureMode_Settable)                                               \
  SAL_AR1820HS_OWN(X, GetExposureMode_Capab)                                                 \
  SAL_AR1820HS_OWN(X, GetExposureMode)                                                       \
  SAL_AR1820HS_OWN(X, SetExposureTime)                                                       \
  SAL_AR1820HS_OWN(X, SetTriggerSelector)                                                    \
  SAL_AR1820HS_OWN(X, SetTriggerMode)                                                        \
  SAL_AR1820HS_OWN(X, GetTriggerMode)                                                        \
  SAL_AR1820HS_OWN(X, TriggerSoftware)                                                       \
  SAL_AR1820HS_OWN(X, SetTriggerSource)                                                      \
  SAL_AR1820HS_OWN(X, GetTriggerSource)                                                      \
  SAL_AR1820HS_OWN(X, SetTriggerActivation)                                                  \
  SAL_AR1820HS_OWN(X, GetTriggerActivation)                                                  \
  SAL_AR1820HS_OWN(X, SetTriggerOverlap)                                                     \
  SAL_AR1820HS_OWN(X, GetTriggerOverlap)                                                     \
  SAL_AR1820HS_OWN(X, SetTriggerDelay)                                                       \
  SAL_AR1820HS_OWN(X, GetTriggerDelay)                                                       \
  SAL_AR1820HS_OWN(X, SetAcquisitionBurstFrameCount)                                         \
  SAL_AR1820HS_OWN(X, SetAcquisitionFrameCount)                                              \
  SAL_AR1820HS_OWN(X, GetAcquisitionStatus)                                                  \
  SAL_AR1820HS_OWN(X, SetAcquisitionStatusSelector)                                          \
  SAL_AR1820HS_OWN(X, SetLineSelector)                                                       \
  SAL_AR1820HS_OWN(X, SetLineMode)                                                           \
  SAL_AR1820HS_OWN(X, IsLineMode_Settable)                                                   \
  SAL_AR1820HS_OWN(X, GetLineMode)                                                           \
  SAL_AR1820HS_OWN(X, SetLineInverter)                                                       \
  SAL_AR1820HS_OWN(X, GetLineInverter)                                                       \
  SAL_AR1820HS_OWN(X, GetLineStatus)                                                         \
  SAL_AR1820HS_OWN(X, SetLineSource)                                                         \
  SAL_AR1820HS_OWN(X, GetLineSource)                                                         \
  SAL_AR1820HS_OWN(X, GetLineFormat)                                                         \
  SAL_AR1820HS_OWN(X, GetLineStatusAll)                                                      \
  SAL_AR1820HS_OWN(X, SetUserOutputSelector)                                                 \
  SAL_AR1820HS_OWN(X, SetUserOutputValue)                                                    \
  SAL_AR1820HS_OWN(X, GetUserOutputValue)                                                    \
  SAL_AR1820HS_OWN(X, SetUserOutputValueAll)                                                 \
  SAL_AR1820HS_OWN(X, GetUserOutputValueAll)                                                 \
  SAL_AR1820HS_OWN(X, SetUserOutputValueAllMask)                                             \
  SAL_AR1820HS_OWN(X, SetTimestampResetSource)                                               \
  SAL_AR1820HS_OWN(X, SetTimestampResetMode)                                                 \
  SAL_AR1820HS_OWN(X, TimestampReset)                                                        \
  SAL_AR1820HS_OWN(X, SetTimestampResetSourceInvert)                                         \
  SAL_AR1820HS_OWN(X, SetHeaderBlackLevelOffset)                                             \
  SAL_AR1820HS_OWN(X, SetUserHeaderAddr)                                                     \
  SAL_AR1820HS_OWN(X, SetUserHeaderDat)                                                      \
  SAL_AR1820HS_OWN(X, Initialize)                                                            \
  SAL_AR1820HS_OWN(X, DeviceInitToDefaults)                                                  \
  SAL_AR1820HS_OWN(X, DisableSensor)                                                         \
  SAL_AR1820HS_OWN(X, IncrementDeviceModeID)                                                 \
  X(SetSensorRegister, SAL_AR1820HS_SetSensorRegisterF)                                      \
  X(GetSensorRegister, SAL_AR1820HS_GetSensorRegisterF)

namespace {

// Expands the slot list into slot numbers alone, so that the two checks below can run at compile
// time. SAL_AR1820HS_Own_Fill_Handlers expands the same list into stores, so a row added or
// removed changes the checks and the fill together.
#define SAL_AR1820HS_SLOT_NUMBER(member, handler) SAL_SLOT_##member,
constexpr SAL_HandlerSlot kOwnSlots[] = {SAL_AR1820HS_OWN_SLOTS(SAL_AR1820HS_SLOT_NUMBER)};
#undef SAL_AR1820HS_SLOT_NUMBER

// The count is kept by hand and has to change with the list. A row lost or added by accident stops
// the build here; at run time a lost row would just leave the handler of an earlier fill in the
// slot.
static_assert(std::size(kOwnSlots) == 106, "the camera writes 106 slots");
// Two rows for one slot would compile as two stores, and the later row would win without notice.
static_assert(SAL_SlotsDistinct(kOwnSlots), "each slot is written once");

// The failure forms of this file quote no source line.
constexpr int kLine = 0;

// Passes a result through the shared failure form with this file's path and the name of the
// calling function. Callers test what comes back against GC_ERR_SUCCESS, so a step is wrapped and
// checked in one expression.
[[nodiscard]] int32_t Expect(int32_t code, const char* function) {
  return SAL_Kit_Expect(SAL_AR1820HS_FILE, code, function, kLine);
}

// Sensor fields of Initialize: {address, shift, bits, value}.
struct SensorField {
  // The tables below fill these members by position. The order differs from
  // AR1820HS_RegisterField, which has value second and shift last, so a row copied from one form
  // to the other would still compile and write something else.
  uint32_t address;
  uint32_t shift;
  // Width of the field counted from shift: {0x0112, 8, 4, 12} sets bits 8 to 11 to 12, while the
  // row for 0x0308 with shift 0 and 16 bits replaces the whole register.
  uint32_t bits;
  uint32_t value;
};

// Step 17: the sensor's output and clock set-up.
constexpr SensorField kOutputSetUp[] = {
    {0x31C6, 10, 2, 1},  {0x0112, 0, 4, 12}, {0x0112, 8, 4, 12},
    {0x0308, 0, 16, 12}, {0x3070, 0, 3, 0},
};
// Step 20.
constexpr SensorField kAfterInitLists[] = {{0x3F3A, 0, 6, 49}};
// Step 23.
constexpr SensorField kAfterPixelFormat[] = {{0x3EDE, 14, 1, 1}, {0x30B4, 0, 1, 1}};

// The ten registers that end Initialize, in order: {address, value}.
constexpr uint32_t kRegistersPatch[][2] = {
    {0x3120, 0x0000}, {0x3154, 0x0A60}, {0x3172, 0x4286}, {0x31BE, 0x2007}, {0x3EDA, 0x2162},
    {0x3F0A, 0x0303}, {0x3F0C, 0x0B05}, {0x3F18, 0x0704}, {0x3F1E, 0x0032}, {0x3F3A, 0x0031},
};

// Writes the rows in table order and stops at the first failure; the rows before it stay applied.
// N is deduced from the table, so no row count has to be kept in step with it.
template <size_t N>
[[nodiscard]] int32_t SetSensorFields(SAL_Context* ctx, const SensorField (&fields)[N], const char* function) {
  for (const SensorField& f : fields) {
    const int32_t r = Expect(
        SAL_AR1820HS_SetSensorRegisterBits(ctx, f.address, f.shift, f.bits, f.value), function);
    if (r != GC_ERR_SUCCESS) return r;
  }
  return GC_ERR_SUCCESS;
}

// One-bit form of the field access, with value 0 or 1. The reset, disable and enable bits share
// one control register and are changed by separate calls, so the caller decides the order in which
// the hardware sees them.
[[nodiscard]] int32_t SetFpgaBit(SAL_Context* ctx, uint32_t reg, uint32_t bit, uint32_t value,
                   const char* function) {
  return Expect(SAL_AR1820HS_SetFPGARegisterBits(ctx, reg, bit, 1, value), function);
}

// The init lists are the keys of one register program.
constexpr uint32_t kInitRegs1Key = 1;
// SAL_AR1820HS_ApplyInitList compares these numbers with the key of each program row, so they have
// to change together with the generated table. A mismatch would not be reported: the list would
// count as applied.
constexpr uint32_t kInitRegs2Key = 2;
constexpr uint32_t kInitRegs3Key = 3;

}  // namespace

// Slots outside the list keep what an earlier fill stored, so this has to run after the fills
// whose handlers it replaces. A null context is ignored because there is no result to report it
// with.
void SAL_AR1820HS_Own_Fill_Handlers(SAL_Context* ctx) {
  if (ctx == nullptr) return;
  SAL_Handlers& h = ctx->handlers;
#define SAL_AR1820HS_STORE(member, handler) h.member = handler;
  // Becomes one assignment per row, so the compiler checks each handler against the type of its
  // slot; a handler with another signature fails to build here.
  SAL_AR1820HS_OWN_SLOTS(SAL_AR1820HS_STORE)
#undef SAL_AR1820HS_STORE
}

// ---------------------------------------------------------------------------
// Register access.

GC_ERROR SAL_AR1820HS_WriteFPGARegister(SAL_Context* ctx, uint32_t reg, uint32_t value) {
  // Shift 0 and a width of 32 replace the register as a whole. To keep neighbouring bits, use the
  // bit-field access directly, as SetFpgaBit does.
  return SAL_AR1820HS_SetFPGARegisterBits(ctx, reg, 0, SAL_AR1820HS_WHOLE_FPGA_REGISTER, value);
}

GC_ERROR SAL_AR1820HS_ReadFPGARegister(SAL_Context* ctx, uint32_t reg, uint32_t* value) {
  return SAL_AR1820HS_GetFPGARegisterBits(ctx, reg, 0, SAL_AR1820HS_WHOLE_FPGA_REGISTER, value);
}

// The sensor counterpart of the whole-register write, 16 bits wide. RegistersPatch goes through
// it, so its values replace the full content of each register.
GC_ERROR SAL_AR1820HS_SetSensorRegisterF(SAL_Context* ctx, uint32_t address, uint32_t value) {
  return SAL_AR1820HS_SetSensorRegisterBits(ctx, address, 0, SAL_AR1820HS_WHOLE_SENSOR_REGISTER,
                                            value);
}

// BringUp uses this read as its test of whether the sensor answers.
GC_ERROR SAL_AR1820HS_GetSensorRegisterF(SAL_Context* ctx, uint32_t address, uint32_t* value) {
  return SAL_AR1820HS_GetSensorRegisterBits(ctx, address, 0, SAL_AR1820HS_WHOLE_SENSOR_REGISTER,
                                            value);
}

// ---------------------------------------------------------------------------
// Init lists.

GC_ERROR SAL_AR1820HS_ApplyRegisterField(SAL_Context* ctx, const AR1820HS_RegisterField& row) {
  uint32_t held = 0;
  GC_ERROR r = SAL_AR1820HS_GetSensorRegisterBits(ctx, row.address, row.shift, row.bits, &held);
  // One return for two cases: a failed read leaves with its own code, and a field that already
  // holds the value leaves with r, which is GC_ERR_SUCCESS by then. Applying a list again to a
  // sensor that still holds it costs one read per row and no write.
  if (r != GC_ERR_SUCCESS || held == row.value) return r;
  return SAL_AR1820HS_SetSensorRegisterBits(ctx, row.address, row.shift, row.bits, row.value);
}

GC_ERROR SAL_AR1820HS_ApplyInitList(SAL_Context* ctx, uint32_t list) {
  const SAL_KitProgram& program = AR1820HS_InitRegs;
  // The lists share one program, so each call walks all its rows and applies those with the wanted
  // key. The order of the rows in the program is the order of the writes.
  for (uint32_t i = 0; i < program.row_count; ++i) {
    if (program.rows[i].key != list) continue;
    // Filled by position as address, value, bits, shift. The value is word 0 of program row i; 16
    // bits at shift 0 make both the comparison and the write cover the whole register.
    const AR1820HS_RegisterField row = {program.rows[i].address, SAL_Kit_ProgramWord(&program, i, 0),
                                        SAL_AR1820HS_WHOLE_SENSOR_REGISTER, 0};
    const GC_ERROR r = SAL_AR1820HS_ApplyRegisterField(ctx, row);
    if (r != GC_ERR_SUCCESS) return r;
  }
  return GC_ERR_SUCCESS;
}

// ---------------------------------------------------------------------------
// Commands.

GC_ERROR SAL_AR1820HS_IncrementDeviceModeID(SAL_Context* ctx) {
  static const char* const kFn = "SAL_AR1820HS_IncrementDeviceModeID";
  if (ctx == nullptr) return SAL_Kit_CtxZero(SAL_AR1820HS_FILE, kFn, kLine);
  // Tested before the counter moves, so a context without register access keeps its mode id.
  if (!SAL_Kit_HasRegisterAccess(ctx)) return GC_ERR_NOT_IMPLEMENTED;
  // 0xEFFFFFFE goes to 0xEFFFFFFF and 0xEFFFFFFF goes to 0; the >= also brings a larger stored
  // value back to 0. The counter moves before the write and stays moved when the write fails, so
  // the next call takes a further id.
  ctx->device_mode_id =
      ctx->device_mode_id >= SAL_AR1820HS_DEVICE_MODE_ID_LAST ? 0 : ctx->device_mode_id + 1;
  // The register comes first. The device-access context gets the id only after a successful write,
  // and by an atomic store, so a concurrent reader sees the old id or the new one but not one
  // whose write failed.
  const GC_ERROR r = Expect(
      SAL_AR1820HS_WriteFPGARegister(ctx, SAL_AR1820HS_REG_DEVICE_MODE_ID, ctx->device_mode_id),
      kFn);
  // Read by the back end on the acquisition path.
  if (r == GC_ERR_SUCCESS) std::atomic_ref<uint32_t>(ctx->DAL_context->device_mode_id).store(ctx->device_mode_id);
  return r;
}

GC_ERROR SAL_AR1820HS_DisableSensor(SAL_Context* ctx) {
  static const char* const kFn = "SAL_AR1820HS_DisableSensor";
  // A null context is the one case that ends the function early. The steps lead to the opposite of
  // what BringUp sets up: there the reset bit ends high, the enable bit set and the disable bit
  // clear.
  if (ctx == nullptr) return SAL_Kit_CtxZero(SAL_AR1820HS_FILE, kFn, kLine);
  // The camera is being closed: every step runs even when one before it
  // failed, so that a refused sensor bit does not leave the stream running;
  // the first failure is the answer.
  SAL_Kit_FirstFailure first;
  // Each failure is kept in first.code, which this function answers.
  (void)first.Note(SetFpgaBit(ctx, SAL_AR1820HS_REG_SENSOR_CONTROL,
                              SAL_AR1820HS_SENSOR_CONTROL_DISABLE_BIT, 1, kFn));
  (void)first.Note(SetFpgaBit(ctx, SAL_AR1820HS_REG_SENSOR_CONTROL,
                              SAL_AR1820HS_SENSOR_CONTROL_RESET_BIT, 0, kFn));
  (void)first.Note(SetFpgaBit(ctx, SAL_AR1820HS_REG_SENSOR_CONTROL,
                              SAL_AR1820HS_SENSOR_CONTROL_ENABLE_BIT, 0, kFn));
  (void)SleepYieldMs(1);  // A pause: SleepYieldMs always answers 0
  (void)first.Note(
      Expect(SAL_AR1820HS_WriteFPGARegister(ctx, SAL_AR1820HS_REG_STREAM_CONTROL, 0), kFn));
  return first.code;
}

GC_ERROR SAL_AR1820HS_DeviceInitToDefaults(SAL_Context* ctx) {
  if (ctx == nullptr) {
    return SAL_Kit_CtxZero(SAL_AR1820HS_FILE, "SAL_AR1820HS_DeviceInitToDefaults", kLine);
  }
  // The refill may replace the Initialize slot itself, so that slot is read only afterwards. A
  // missing fill slot is skipped, whereas a missing Initialize slot answers
  // GC_ERR_NOT_IMPLEMENTED.
  if (ctx->handlers.FillSalHandlers != nullptr) ctx->handlers.FillSalHandlers(ctx);
  return ctx->handlers.Initialize != nullptr ? ctx->handlers.Initialize(ctx)
                                             : GC_ERR_NOT_IMPLEMENTED;
}

GC_ERROR SAL_AR1820HS_RegistersPatch(SAL_Context* ctx) {
  // These writes do not read first, and they come last so that their values stand over those of
  // the earlier steps. Register 0x3F3A shows the overlap: kAfterInitLists sets its low six bits to
  // 49, and the last row here writes the whole register as 0x0031, the same 49 with the upper bits
  // clear.
  for (const auto& [address, value] : kRegistersPatch) {
    const GC_ERROR r = Expect(SAL_AR1820HS_SetSensorRegisterF(ctx, address, value),
                              "SAL_AR1820HS_RegistersPatch");
    if (r != GC_ERR_SUCCESS) return r;
  }
  return GC_ERR_SUCCESS;
}

// ---------------------------------------------------------------------------
// Initialize.

namespace {

// Shared by the stage functions below, so a failure in any of them is reported under the name of
// the public entry.
constexpr const char* kInitialize = "SAL_AR1820HS_Initialize";

// Steps 1 to 6: the logic and the sensor out of reset, each checked unless
// sensor initialisation is disabled.
[[nodiscard]] int32_t BringUp(SAL_Context* ctx) {
  // Has to stay first: the lines after it use ctx->DAL_context and the registers directly.
  if (!SAL_Kit_HasRegisterAccess(ctx)) return GC_ERR_NOT_IMPLEMENTED;
  DAL_Context* dal = ctx->DAL_context;
  int32_t r = GC_ERR_SUCCESS;
  // The back end's own Initialize is optional; when present it runs ahead of the register accesses
  // of this sequence.
  if (dal->handlers.Initialize != nullptr) {
    r = Expect(dal->handlers.Initialize(dal), kInitialize);
    if (r != GC_ERR_SUCCESS) return r;
  }
  // sensor_init_disabled switches off this test and the sensor probe at the end. The control
  // writes between the two are still made.
  if (ctx->sensor_init_disabled == 0) {
    uint32_t version = 0;
    r = Expect(SAL_AR1820HS_GetFPGARegisterBits(ctx, SAL_AR1820HS_REG_VERSION, 0, 4, &version),
               kInitialize);
    if (r != GC_ERR_SUCCESS) return r;
    // Four zero bits count as no answer even though the read itself succeeded, and the sequence
    // ends before a control bit is touched.
    if (version == 0) {
      KV_LOG(KV_DL_ERROR, "SAL_AR1820HS_Initialize: error Device FPGA doesn't respond.\n");
      return GC_ERR_NOT_INITIALIZED;
    }
  }
  r = Expect(SAL_AR1820HS_WriteFPGARegister(ctx, SAL_AR1820HS_REG_STREAM_CONTROL,
                                            SAL_AR1820HS_STREAM_CONTROL_INIT),
             kInitialize);
  if (r != GC_ERR_SUCCESS) return r;
  constexpr uint32_t kControl = SAL_AR1820HS_REG_SENSOR_CONTROL;
  // Low, 10 ms, then high gives a full reset pulse even when the sensor was already out of reset.
  // The enable and disable bits follow only 1 ms after the release.
  r = SetFpgaBit(ctx, kControl, SAL_AR1820HS_SENSOR_CONTROL_RESET_BIT, 0, kInitialize);
  if (r != GC_ERR_SUCCESS) return r;
  (void)SleepYieldMs(10);  // A pause: SleepYieldMs always answers 0
  r = SetFpgaBit(ctx, kControl, SAL_AR1820HS_SENSOR_CONTROL_RESET_BIT, 1, kInitialize);
  if (r != GC_ERR_SUCCESS) return r;
  (void)SleepYieldMs(1);  // A pause: SleepYieldMs always answers 0
  r = SetFpgaBit(ctx, kControl, SAL_AR1820HS_SENSOR_CONTROL_ENABLE_BIT, 1, kInitialize);
  if (r != GC_ERR_SUCCESS) return r;
  r = SetFpgaBit(ctx, kControl, SAL_AR1820HS_SENSOR_CONTROL_DISABLE_BIT, 0, kInitialize);
  // Two exits in one: the failure of the last write, or a disabled sensor initialisation, where r
  // is success and the probe is skipped.
  if (r != GC_ERR_SUCCESS || ctx->sensor_init_disabled != 0) return r;
  uint32_t model = 0;
  // Kept apart from r so that the code survives the clean-up write below and can be answered at
  // the end. The content of model is not compared with anything; the success of the read is what
  // counts.
  const int32_t read = SAL_AR1820HS_GetSensorRegisterF(ctx, SAL_AR1820HS_SENSOR_MODEL_ID, &model);
  if (read == GC_ERR_SUCCESS) return GC_ERR_SUCCESS;
  // A silent sensor is put back into reset before the failure is reported. If this write fails as
  // well, its code is answered instead of the read's and the message is not logged.
  r = SetFpgaBit(ctx, kControl, SAL_AR1820HS_SENSOR_CONTROL_RESET_BIT, 0, kInitialize);
  if (r != GC_ERR_SUCCESS) return r;
  KV_LOG(KV_DL_ERROR, "SAL_AR1820HS_Initialize: error Device Image Sensor doesn't respond.\n");
  return read;
}

// Step 7: the acquisition features through the slots.
[[nodiscard]] int32_t InitializeAcquisition(SAL_Context* ctx) {
  SAL_Handlers& h = ctx->handlers;
  // Set directly, ahead of the slot calls, so whatever those handlers read from the definition
  // already shows timing mode 0. The SetAcquisitionTimingMode call below then applies the mode
  // through its handler.
  ctx->definition.AcquisitionTimingMode.value = 0;
  // The calls go through the table rather than to this camera's functions by name, so a handler
  // that a later fill put into a slot takes part. Each step tests r, so the first failure skips
  // the rest.
  int32_t r = Expect(SAL_Kit_CallSlot(h.SetAcquisitionFrameCount, ctx, 0u), kInitialize);
  if (r == GC_ERR_SUCCESS) {
    r = Expect(SAL_Kit_CallSlot(h.SetAcquisitionBurstFrameCount, ctx, 1u), kInitialize);
  }
  if (r == GC_ERR_SUCCESS) {
    r = Expect(SAL_Kit_CallSlot(h.SetAcquisitionTimingMode, ctx, 0u), kInitialize);
  }
  if (r == GC_ERR_SUCCESS) r = Expect(SAL_Kit_CallSlot(h.SetAcquisitionMode, ctx, 2u), kInitialize);
  if (r == GC_ERR_SUCCESS) {
    // The one argument that is not a constant: the rate held in the definition is applied again
    // once the modes are set.
    r = Expect(SAL_Kit_CallSlot(h.SetAcquisitionFrameRate, ctx,
                                ctx->definition.AcquisitionFrameRate.value),
               kInitialize);
  }
  return r;
}

// Steps 8 to 10: the look-up table shadow, filled as an identity table,
// and the table off.
[[nodiscard]] int32_t InitializeLut(SAL_Context* ctx) {
  SAL_SpecContext& shadow = ctx->spec_contexts.spec_context1;
  // The context owns this buffer. free accepts null, so a first and a repeated Initialize take the
  // same path, and a repeated one does not leak the old table.
  std::free(shadow.ptr);
  const uint32_t last = ctx->definition.LUTIndex.max;
  // One 16-bit entry for each index from 0 to last: a LUTIndex.max of 1023 gives 1024 * 2 = 2048
  // bytes. ShadowEntry tests against this size, so it has to be set before the setters below run.
  shadow.size = (last + 1) * static_cast<uint32_t>(sizeof(uint16_t));
  shadow.ptr = std::malloc(shadow.size);
  if (shadow.ptr == nullptr) {
    // Keeps size and pointer in agreement after a failed allocation.
    shadow.size = 0;
    KV_LOG(KV_DL_ERROR,
           "SAL_AR1820HS_Initialize: error Couldn't allocate spec_contexts.spec_context1\n");
    return GC_ERR_OUT_OF_MEMORY;
  }
  // The end test comes after the work, so entry last is included and i never goes past it. A value
  // above LUTValue.max is refused by the setter and ends the initialisation.
  for (uint32_t i = 0;; ++i) {
    // The index has to be set first, because the value setter writes the entry that LUTIndex.value
    // names. After a complete loop the selected index is last, not 0.
    int32_t r = Expect(SAL_AR1820HS_Set_LUT_Index(ctx, i), kInitialize);
    if (r == GC_ERR_SUCCESS) r = Expect(SAL_AR1820HS_Set_LUT_Value(ctx, i), kInitialize);
    if (r != GC_ERR_SUCCESS) return r;
    if (i == last) break;
  }
  return Expect(SAL_AR1820HS_Set_LUT_Enable(ctx, 0), kInitialize);
}

// Steps 11 to 15: lines, user outputs, triggers and the test pattern.
[[nodiscard]] int32_t InitializeLinesAndTriggers(SAL_Context* ctx) {
  SAL_Handlers& h = ctx->handlers;
  int32_t r = Expect(SAL_AR1820HS_InitializeAllCameraLines(ctx), kInitialize);
  // Having r in the loop condition means that a failed line set-up skips the loop. The outputs are
  // selected and switched to 0 one after another, and 3 is the last one selected.
  for (uint32_t output = 1; r == GC_ERR_SUCCESS && output <= 3; ++output) {
    r = Expect(SAL_Kit_CallSlot(h.SetUserOutputSelector, ctx, output), kInitialize);
    if (r == GC_ERR_SUCCESS) {
      r = Expect(SAL_Kit_CallSlot(h.SetUserOutputValue, ctx, 0u), kInitialize);
    }
  }
  for (uint32_t selector : {0u, 2u, 4u}) {
    if (r == GC_ERR_SUCCESS) r = Expect(SAL_AR1820HS_InitializeTrigger(ctx, selector), kInitialize);
  }
  // The loop above ended with selector 4; trigger 0 is selected here so that the overlap call that
  // follows is made with selector 0.
  if (r == GC_ERR_SUCCESS) r = Expect(SAL_AR1820HS_SetTriggerSelector(ctx, 0), kInitialize);
  if (r == GC_ERR_SUCCESS) r = Expect(SAL_AR1820HS_SetTriggerOverlap(ctx, 0), kInitialize);
  if (r != GC_ERR_SUCCESS) return r;
  ctx->definition.TestPattern.value = 0;
  ctx->definition.TestPatternGeneratorSelector.value = 1;
  // Selecting generator 1 also loads TestPattern.value from the pattern remembered for the logic,
  // and that is the value handed to SetTestPattern below.
  r = Expect(SAL_AR1820HS_SetTestPatternGeneratorSelector(ctx, 1), kInitialize);
  if (r != GC_ERR_SUCCESS) return r;
  return Expect(SAL_AR1820HS_SetTestPattern(ctx, ctx->definition.TestPattern.value),
                kInitialize);
}

// Steps 16 to 20: the sensor's output set-up and its init lists.
[[nodiscard]] int32_t InitializeSensor(SAL_Context* ctx) {
  int32_t r = SetFpgaBit(ctx, SAL_AR1820HS_REG_SEQUENCE, 12, 0, kInitialize);
  if (r == GC_ERR_SUCCESS) r = SetSensorFields(ctx, kOutputSetUp, kInitialize);
  if (r != GC_ERR_SUCCESS) return r;
  DAL_Context* dal = ctx->DAL_context;
  // The back end's stream is stopped before the init lists are written. A back end without this
  // handler is skipped.
  if (dal->handlers.DataStreamStopAcquisition != nullptr) {
    r = Expect(dal->handlers.DataStreamStopAcquisition(dal, 0), kInitialize);
    if (r != GC_ERR_SUCCESS) return r;
  }
  // Keys are applied in the order 1, 2, 3, so a register found in two lists would end with the
  // value of the later one.
  for (uint32_t list : {kInitRegs1Key, kInitRegs2Key, kInitRegs3Key}) {
    r = Expect(SAL_AR1820HS_ApplyInitList(ctx, list), kInitialize);
    if (r != GC_ERR_SUCCESS) return r;
  }
  return SetSensorFields(ctx, kAfterInitLists, kInitialize);
}

// Steps 21 to 25: image format, trigger mode and timestamps.
[[nodiscard]] int32_t InitializeImageFormat(SAL_Context* ctx) {
  using Setter = int32_t (*)(SAL_Context*, uint32_t);
  // Binning comes before decimation because the decimation setters multiply by the stored binning.
  // With that at 1 they write the increment 1 * 2 * 1 - 1 = 1, no subsampling, whatever was held
  // before. Each setter also rebuilds the geometry, so the window ends at the full frame.
  for (Setter set : {SAL_AR1820HS_SetBinningVertical,
                     SAL_AR1820HS_SetBinningHorizontal,
                     SAL_AR1820HS_SetDecimationVertical,
                     SAL_AR1820HS_SetDecimationHorizontal}) {
    const int32_t r = Expect(set(ctx, 1), kInitialize);
    if (r != GC_ERR_SUCCESS) return r;
  }
  // The horizontal limit is fixed here; the vertical one was set to 1 by the SetBinningVertical
  // call above.
  ctx->definition.DecimationHorizontal.max = 2;
  // Applies the format already held in the definition, which writes the format code, the header
  // words and the payload size for the window just set.
  int32_t r = Expect(SAL_AR1820HS_SetPixelFormat(ctx, ctx->definition.PixelFormat.value),
                     kInitialize);
  if (r == GC_ERR_SUCCESS) r = SetSensorFields(ctx, kAfterPixelFormat, kInitialize);
  if (r == GC_ERR_SUCCESS) r = Expect(SAL_AR1820HS_SetTriggerMode(ctx, 0), kInitialize);
  SAL_Handlers& h = ctx->handlers;
  // The three handlers are copied out of the table and called with 0; source and inversion are in
  // place before the mode is set.
  for (SAL_SetU32Fn set : {h.SetTimestampResetSource, h.SetTimestampResetSourceInvert,
                           h.SetTimestampResetMode}) {
    if (r == GC_ERR_SUCCESS) r = Expect(SAL_Kit_CallSlot(set, ctx, 0u), kInitialize);
  }
  return r;
}

}  // namespace

GC_ERROR SAL_AR1820HS_Initialize(SAL_Context* ctx) {
  if (ctx == nullptr) return SAL_Kit_CtxZero(SAL_AR1820HS_FILE, kInitialize, kLine);
  // The order is part of the contract: the later stages need a sensor out of reset, and the patch
  // has to come last. A failure undoes nothing of the earlier stages; calling Initialize again
  // starts over with the reset pulse.
  int32_t r = BringUp(ctx);
  if (r == GC_ERR_SUCCESS) r = InitializeAcquisition(ctx);
  if (r == GC_ERR_SUCCESS) r = InitializeLut(ctx);
  if (r == GC_ERR_SUCCESS) r = InitializeLinesAndTriggers(ctx);
  if (r == GC_ERR_SUCCESS) r = InitializeSensor(ctx);
  if (r == GC_ERR_SUCCESS) r = InitializeImageFormat(ctx);
  if (r == GC_ERR_SUCCESS) r = SAL_AR1820HS_RegistersPatch(ctx);
  if (r != GC_ERR_SUCCESS) return r;
  KV_LOG(KV_DL_TRACE, "SAL_AR1820HS_Initialize finished\n");
  return GC_ERR_SUCCESS;
}
