// The hand-written default handlers and the default fill of the handler
// table.
#include "Layers/SAL/B/SAL_Default_Handlers.h"

#include "Include/kvFGenTL/GenTL_codes.h"
#include "platform/kv_log.h"

// Supplies the default handlers that are written by hand and installs the whole default table.
// Some operations report that they are not implemented, others succeed without touching a camera,
// and the total sizes are forwarded to the current size getters in the table.
// SAL_Default_Fill_Handlers stores these handlers around the two generated fills and sets the
// binning and decimation values. Model-specific overrides must be stored after it, since it
// overwrites the slots it fills.
#define SAL_DEFAULT_HANDLERS_SOURCE "../Layers/SAL/B/SAL_Default_Handlers"

namespace {

// Logs the fatal form for a missing argument ("ctx is NULL", "height is
// zero", ...) of a hand-written default.
void LogMissing(const char* what, const char* function, int line) {
  KV_LOG(KV_DL_FATAL,
         "kvFGenTL Fatal error: %s in:" SAL_DEFAULT_HANDLERS_SOURCE " %s/Line:%d\n", what,
         function, line);
}

// The unimplemented line is logged before the context is checked, so a null context produces both
// messages and the invalid-parameter code.
[[nodiscard]] int32_t NotImplementedOperation(SAL_Context* ctx, const char* function) {
  KV_LOG(KV_DL_ERROR, "%s unimplemented\n", function);
  if (ctx == nullptr) {
    LogMissing("ctx is NULL", function, SAL_DEFAULT_HANDLER_LINE_CTX_NULL);
    return GC_ERR_INVALID_PARAMETER;
  }
  return GC_ERR_NOT_IMPLEMENTED;
}

// The total size reads the current size through the table, so that an
// override of the size getter is honoured.
[[nodiscard]] int32_t TotalFromSlot(SAL_Context* ctx, uint32_t* out, SAL_GetU32Fn SAL_Handlers::*slot,
                      const char* out_missing, const char* function) {
  if (ctx == nullptr) {
    LogMissing("ctx is zero", function, SAL_DEFAULT_HANDLER_LINE_CTX_ZERO);
    return GC_ERR_INVALID_PARAMETER;
  }
  if (out == nullptr) {
    LogMissing(out_missing, function, SAL_DEFAULT_HANDLER_LINE_OUTPUT_ZERO);
    return GC_ERR_INVALID_PARAMETER;
  }
  // The slot is read at each call, not at fill time, so a getter installed later takes effect. An
  // empty slot counts as not implemented.
  const SAL_GetU32Fn getter = ctx->handlers.*slot;
  const int32_t result = getter != nullptr ? getter(ctx, out) : GC_ERR_NOT_IMPLEMENTED;
  // A getter's error is logged here under the total's name and then passed on unchanged.
  if (result != GC_ERR_SUCCESS) {
    LogMissing("Expected GC_ERR_SUCCESS", function, SAL_DEFAULT_HANDLER_LINE_EXPECTED_SUCCESS);
  }
  return result;
}

}  // namespace

int32_t SAL_Default_Handler_I2CTransfer(SAL_Context* ctx, void* /*transfer*/) {
  return NotImplementedOperation(ctx, "SAL_Default_Handler_I2CTransfer");
}

int32_t SAL_Default_Handler_IncrementDeviceModeID(SAL_Context* ctx) {
  return NotImplementedOperation(ctx, "SAL_Default_Handler_IncrementDeviceModeID");
}

// The context is not looked at, so this succeeds even for a null one.
int32_t SAL_Default_Handler_UpdateSensorMode(SAL_Context* /*ctx*/) { return GC_ERR_SUCCESS; }

int32_t SAL_Default_Handler_UpdateFPGABinMode(SAL_Context* /*ctx*/) { return GC_ERR_SUCCESS; }

void SAL_Default_Handler_FillSalHandlers(SAL_Context* /*ctx*/) {}

// Reads the GetHeight slot, not its own. An override of GetHeight must not ask GetHeightTotal
// while this default is installed, or the two would call each other without end.
int32_t SAL_Default_Handler_GetHeightTotal(SAL_Context* ctx, uint32_t* height) {
  KV_LOG(KV_DL_TRACE, "SAL_Default_Handler_GetHeightTotal\n");
  return TotalFromSlot(ctx, height, &SAL_Handlers::GetHeight, "height is zero",
                       "SAL_Default_Handler_GetHeightTotal");
}

int32_t SAL_Default_Handler_GetWidthTotal(SAL_Context* ctx, uint32_t* width) {
  KV_LOG(KV_DL_TRACE, "SAL_Default_Handler_GetWidthTotal\n");
  return TotalFromSlot(ctx, width, &SAL_Handlers::GetWidth, "width is zero",
                       "SAL_Default_Handler_GetWidthTotal");
}

// Nothing is stored: 1 is the only value accepted, which matches the constant answer of
// SAL_Default_Handler_GetRecentFrame.
int32_t SAL_Default_Handler_SetRecentFrame(SAL_Context* /*ctx*/, uint32_t value) {
  return value == 1 ? GC_ERR_SUCCESS : GC_ERR_INVALID_PARAMETER;
}

int32_t SAL_Default_Handler_GetRecentFrame(SAL_Context* /*ctx*/, uint32_t* value) {
  if (value == nullptr) {
    LogMissing("value is zero", "SAL_Default_Handler_GetRecentFrame",
               SAL_DEFAULT_HANDLER_LINE_OUTPUT_ZERO);
    return GC_ERR_INVALID_PARAMETER;
  }
  *value = 1;
  return GC_ERR_SUCCESS;
}

// Answers success rather than not implemented, so a caller that stops on errors can carry on when
// a model has no enable step.
int32_t SAL_Default_Handler_EnableSensor(SAL_Context* /*ctx*/) {
  KV_LOG(KV_DL_DETAIL, "SAL_Default_Handler_EnableSensor unimplemented\n");
  return GC_ERR_SUCCESS;
}

int32_t SAL_Default_Handler_DisableSensor(SAL_Context* /*ctx*/) {
  KV_LOG(KV_DL_DETAIL, "SAL_Default_Handler_DisableSensor unimplemented\n");
  return GC_ERR_SUCCESS;
}

// A null context is only logged; with no return value, the caller cannot learn that nothing was
// filled.
void SAL_Default_Fill_Handlers(SAL_Context* ctx) {
  if (ctx == nullptr) {
    LogMissing("ctx is zero", "SAL_Default_Fill_Handlers", SAL_DEFAULT_HANDLER_LINE_CTX_ZERO);
    return;
  }
  SAL_Handlers& h = ctx->handlers;
  // These five are stored before the generated fills, so they last only if those fills leave the
  // same slots alone.
  h.I2CTransfer = SAL_Default_Handler_I2CTransfer;
  h.IncrementDeviceModeID = SAL_Default_Handler_IncrementDeviceModeID;
  h.UpdateSensorMode = SAL_Default_Handler_UpdateSensorMode;
  h.UpdateFPGABinMode = SAL_Default_Handler_UpdateFPGABinMode;
  h.FillSalHandlers = SAL_Default_Handler_FillSalHandlers;

  SAL_DefH_Fill_Handlers(ctx);
  SAL_DefH_Fill_Internal_Handlers(ctx);

  // A cleared context holds 0 in these values, while a factor of 1 means no reduction. Running the
  // fill again puts them back to 1.
  SAL_CameraDefinition& def = ctx->definition;
  def.BinningHorizontal.value = 1;
  def.BinningVertical.value = 1;
  def.DecimationHorizontal.value = 1;
  def.DecimationVertical.value = 1;

  // Stored after the generated fills, so these six stand whatever those fills put in the same
  // slots.
  h.GetHeightTotal = SAL_Default_Handler_GetHeightTotal;
  h.GetWidthTotal = SAL_Default_Handler_GetWidthTotal;
  h.SetRecentFrame = SAL_Default_Handler_SetRecentFrame;
  h.GetRecentFrame = SAL_Default_Handler_GetRecentFrame;
  h.EnableSensor = SAL_Default_Handler_EnableSensor;
  h.DisableSensor = SAL_Default_Handler_DisableSensor;
}
