// The sensor kit's access layer: failure forms, entry guard, busy-bit waits
// and the sensor register port.
#include "Layers/SAL/B/SAL_SensorKit_Access.h"

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/DAL/DAL_Context.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "platform/kv_log.h"

namespace {

constexpr uint32_t kPortReadMarker = 0x8000;       // standard dialect, in the address
constexpr uint32_t kPortWriteMarker = 0x01000000;  // IMX4xx dialect, bit 24
constexpr uint32_t kPortAddressUnit = 256;         // the address sits above the data byte
constexpr uint32_t kPortDataMask = 0xFF;

// Waits for the port's busy bit; word receives the word that ended the wait.
int32_t WaitPortIdle(const SAL_SensorFile& file, SAL_Context* ctx, const SAL_SensorPort& port,
                     uint32_t* word, const char* function, int line) {
  return SAL_Kit_WaitBitsClear(file, ctx, port.reg, SAL_KIT_SENSOR_PORT_BUSY, port.rule, word,
                               function, line);
}

}  // namespace

void SAL_Kit_LogFatal(const SAL_SensorFile& file, const char* words, const char* function,
                      int line) {
  KV_LOG(KV_DL_FATAL, "kvFGenTL Fatal error: %s in:%s %s/Line:%d\n", words,
         file.path != nullptr ? file.path : "", function != nullptr ? function : "", line);
}

int32_t SAL_Kit_CtxZero(const SAL_SensorFile& file, const char* function, int line) {
  SAL_Kit_LogFatal(file, "ctx is zero", function, line);
  return GC_ERR_INVALID_PARAMETER;
}

int32_t SAL_Kit_ArgumentZero(const SAL_SensorFile& file, const char* name, const char* function,
                             int line) {
  KV_LOG(KV_DL_FATAL, "kvFGenTL Fatal error: %s is zero in:%s %s/Line:%d\n",
         name != nullptr ? name : "", file.path != nullptr ? file.path : "",
         function != nullptr ? function : "", line);
  return GC_ERR_INVALID_PARAMETER;
}

int32_t SAL_Kit_Expect(const SAL_SensorFile& file, int32_t code, const char* function, int line) {
  if (code != GC_ERR_SUCCESS) SAL_Kit_LogFatal(file, "Expected GC_ERR_SUCCESS", function, line);
  return code;
}

bool SAL_Kit_HasRegisterAccess(const SAL_Context* ctx) {
  if (ctx == nullptr || ctx->DAL_context == nullptr) return false;
  const DAL_Handlers& slots = ctx->DAL_context->handlers;
  return slots.SetReg != nullptr && slots.GetReg != nullptr;
}

int32_t SAL_Kit_Guard(const SAL_SensorFile& file, SAL_Context* ctx, const SAL_KitGuard& guard) {
  if (ctx == nullptr) return SAL_Kit_CtxZero(file, guard.function, guard.line_ctx);
  if (guard.output_name != nullptr && guard.output == nullptr) {
    return SAL_Kit_ArgumentZero(file, guard.output_name, guard.function, guard.line_output);
  }
  if (guard.refuse_while_acquiring && ctx->acquisition_running != 0) {
    if (guard.acquiring_message != nullptr) KV_LOG(KV_DL_FATAL, "%s", guard.acquiring_message);
    return GC_ERR_ACCESS_DENIED;
  }
  if (guard.needs_registers && !SAL_Kit_HasRegisterAccess(ctx)) return GC_ERR_NOT_IMPLEMENTED;
  return GC_ERR_SUCCESS;
}

int32_t SAL_Kit_GuardOutput(const SAL_SensorFile& file, SAL_Context* ctx, const void* output,
                            const char* function, int line_ctx, int line_output) {
  return SAL_Kit_Guard(file, ctx,
                       {.function = function,
                        .line_ctx = line_ctx,
                        .output_name = "value",
                        .output = output,
                        .line_output = line_output});
}

int32_t SAL_Kit_GuardIdle(const SAL_SensorFile& file, SAL_Context* ctx, const char* function,
                          int line_ctx, const char* acquiring_message) {
  return SAL_Kit_Guard(file, ctx,
                       {.function = function,
                        .line_ctx = line_ctx,
                        .refuse_while_acquiring = true,
                        .acquiring_message = acquiring_message});
}

int32_t SAL_Kit_WriteCameraRegister(SAL_Context* ctx, uint32_t reg, uint32_t value) {
  if (ctx == nullptr) return GC_ERR_INVALID_PARAMETER;
  if (ctx->WriteReg != nullptr) return ctx->WriteReg(ctx, reg, value);
  return SAL_Common_WriteReg(ctx, reg, value);
}

int32_t SAL_Kit_ReadCameraRegister(SAL_Context* ctx, uint32_t reg, uint32_t* value) {
  if (ctx == nullptr) return GC_ERR_INVALID_PARAMETER;
  if (ctx->ReadReg != nullptr) return ctx->ReadReg(ctx, reg, value);
  return SAL_Common_ReadReg(ctx, reg, value);
}

int32_t SAL_Kit_ModifyCameraRegister(const SAL_SensorFile& file, SAL_Context* ctx, uint32_t reg,
                                     uint32_t mask, uint32_t bits, const char* function,
                                     int line_read, int line_write) {
  uint32_t word = 0;
  const int32_t r = SAL_Kit_ReadCameraRegister(ctx, reg, &word);
  if (r != GC_ERR_SUCCESS) return SAL_Kit_Expect(file, r, function, line_read);
  return SAL_Kit_Expect(file, SAL_Kit_WriteCameraRegister(ctx, reg, (word & ~mask) | (bits & mask)),
                        function, line_write);
}

int32_t SAL_Kit_WaitBitsClear(const SAL_SensorFile& file, SAL_Context* ctx, uint32_t reg,
                              uint32_t mask, const KvPollRule& rule, uint32_t* last,
                              const char* function, int line) {
  if (ctx == nullptr) return SAL_Kit_CtxZero(file, function, line);
  uint32_t word = 0;
  const int32_t r =
      KvHardwareWait_Poll(ctx->op_timer, function, rule, [&](bool* done) -> int32_t {
        const int32_t rr = SAL_Common_ReadReg(ctx, reg, &word);
        if (rr != GC_ERR_SUCCESS) return rr;
        *done = (word & mask) == 0;
        return GC_ERR_SUCCESS;
      });
  if (r != GC_ERR_SUCCESS) return SAL_Kit_Expect(file, r, function, line);
  if (last != nullptr) *last = word;
  return GC_ERR_SUCCESS;
}

int32_t SAL_Kit_SensorPortWrite(const SAL_SensorFile& file, SAL_Context* ctx,
                                const SAL_SensorPort& port, uint32_t address, uint32_t value,
                                const char* function, int line) {
  int32_t r =
      SAL_Kit_Guard(file, ctx, {.function = function, .line_ctx = line, .needs_registers = true});
  if (r != GC_ERR_SUCCESS) return r;
  r = WaitPortIdle(file, ctx, port, nullptr, function, line);
  if (r != GC_ERR_SUCCESS) return r;
  uint32_t word = address * kPortAddressUnit + value;
  if (port.dialect == SAL_SENSOR_PORT_IMX4XX) word += kPortWriteMarker;
  return SAL_Kit_Expect(file, SAL_Common_WriteReg(ctx, port.reg, word), function, line);
}

int32_t SAL_Kit_SensorPortRead(const SAL_SensorFile& file, SAL_Context* ctx,
                               const SAL_SensorPort& port, uint32_t address, uint32_t* value,
                               const char* function, int line) {
  int32_t r = SAL_Kit_Guard(file, ctx,
                            {.function = function,
                             .line_ctx = line,
                             .output_name = "value",
                             .output = value,
                             .line_output = line,
                             .needs_registers = true});
  if (r != GC_ERR_SUCCESS) return r;
  r = WaitPortIdle(file, ctx, port, nullptr, function, line);
  if (r != GC_ERR_SUCCESS) return r;
  const uint32_t marked =
      port.dialect == SAL_SENSOR_PORT_STANDARD ? (address | kPortReadMarker) : address;
  r = SAL_Kit_Expect(file, SAL_Common_WriteReg(ctx, port.reg, marked * kPortAddressUnit),
                     function, line);
  if (r != GC_ERR_SUCCESS) return r;
  uint32_t word = 0;
  r = WaitPortIdle(file, ctx, port, &word, function, line);
  if (r != GC_ERR_SUCCESS) return r;
  *value = word & kPortDataMask;
  return GC_ERR_SUCCESS;
}
