#include "Layers/SAL/B/SAL_ZLS_Handlers.h"

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/DAL/DAL_Context.h"
#include "platform/hardware_wait.h"
#include "platform/kv_log.h"

namespace {

#define SAL_ZLS_SOURCE "../Layers/SAL/B/SAL_ZLS_Handlers"

// No line numbers are fixed for these messages.
constexpr int kLineCtxZero = 0;
constexpr int kLineValueZero = 0;
constexpr int kLineExpected = 0;

void LogFatal(const char* words, const char* function, int line) {
  KV_LOG(KV_DL_FATAL, "kvFGenTL Fatal error: %s in:" SAL_ZLS_SOURCE " %s/Line:%d\n", words,
         function, line);
}

int32_t Expect(int32_t result, const char* function) {
  if (result != GC_ERR_SUCCESS) LogFatal("Expected GC_ERR_SUCCESS", function, kLineExpected);
  return result;
}

// The register members of the common fill; without them the camera
// registers of the device access layer directly.
int32_t WriteReg(SAL_Context* ctx, uint32_t address, uint32_t value) {
  if (ctx->WriteReg != nullptr) return ctx->WriteReg(ctx, address, value);
  DAL_Context* dal = ctx->DAL_context;
  if (dal == nullptr || dal->handlers.SetReg == nullptr || dal->handlers.GetReg == nullptr) {
    return GC_ERR_NOT_IMPLEMENTED;
  }
  return dal->handlers.SetReg(dal, DAL_UNIT_CAMERA_REG, address, value);
}

int32_t ReadReg(SAL_Context* ctx, uint32_t address, uint32_t* value) {
  if (ctx->ReadReg != nullptr) return ctx->ReadReg(ctx, address, value);
  DAL_Context* dal = ctx->DAL_context;
  if (dal == nullptr || dal->handlers.SetReg == nullptr || dal->handlers.GetReg == nullptr) {
    return GC_ERR_NOT_IMPLEMENTED;
  }
  return dal->handlers.GetReg(dal, DAL_UNIT_CAMERA_REG, address, value);
}

}  // namespace

int32_t SAL_ZLS_LeaderRegsWaitForFinish(SAL_Context* ctx) {
  static const char* const kFunc = "SAL_ZLS_LeaderRegsWaitForFinish";
  if (ctx == nullptr) {
    LogFatal("ctx is zero", kFunc, kLineCtxZero);
    return GC_ERR_INVALID_PARAMETER;
  }
  TimeoutTimer* timer = ctx->op_timer;
  const uint32_t t0 = TimeoutTimer_GetTimeout(timer);
  // Twice the exposure in milliseconds.
  const float stretched = ctx->definition.ExposureTime.value / 500.0f;
  if (TimeoutTimer_IsArmed(timer) != 0 && static_cast<float>(t0) < stretched) {
    TimeoutTimer_Start(timer, static_cast<uint32_t>(stretched));
  }
  KvHardwareWait wait;
  KvHardwareWait_Begin(&wait, timer, kFunc);
  for (;;) {
    uint32_t value = 0;
    const int32_t r = ReadReg(ctx, SAL_ZLS_REG_OPERATION, &value);
    if (r != GC_ERR_SUCCESS) return Expect(r, kFunc);
    // The time-out is tested before the value: a 0 read after expiry still
    // reports the time-out.
    if (KvHardwareWait_Expired(&wait) != 0) {
      KV_LOG(KV_DL_FATAL, "kvFGenTL Error Timeout after %dms in fn:%s\n",
             static_cast<int>(KvHardwareWait_ElapsedMs(&wait)), kFunc);
      return GC_ERR_TIMEOUT;
    }
    if (value == 0) break;
    const int32_t next = KvHardwareWait_Next(&wait);
    if (next != GC_ERR_SUCCESS) return next;
  }
  if (TimeoutTimer_IsArmed(timer) != 0) TimeoutTimer_Start(timer, t0);
  return GC_ERR_SUCCESS;
}

int32_t SAL_ZLS_GetCamStatusRegister(SAL_Context* ctx, uint32_t index, uint32_t* out) {
  static const char* const kFunc = "SAL_ZLS_GetCamStatusRegister";
  if (ctx == nullptr) {
    LogFatal("ctx is zero", kFunc, kLineCtxZero);
    return GC_ERR_INVALID_PARAMETER;
  }
  if (out == nullptr) {
    LogFatal("value is zero", kFunc, kLineValueZero);
    return GC_ERR_INVALID_PARAMETER;
  }
  int32_t r = WriteReg(ctx, SAL_ZLS_REG_OPERATION, SAL_ZLS_OP_FETCH_STATUS);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc);
  r = SAL_ZLS_LeaderRegsWaitForFinish(ctx);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc);
  r = WriteReg(ctx, SAL_ZLS_REG_STATUS_INDEX, index);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc);
  return Expect(ReadReg(ctx, SAL_ZLS_REG_STATUS_VALUE, out), kFunc);
}

int32_t SAL_ZLS_SetCmdRegister(SAL_Context* ctx, uint32_t command, uint32_t argument) {
  static const char* const kFunc = "SAL_ZLS_SetCmdRegister";
  if (ctx == nullptr) {
    LogFatal("ctx is zero", kFunc, kLineCtxZero);
    return GC_ERR_INVALID_PARAMETER;
  }
  int32_t r = WriteReg(ctx, SAL_ZLS_REG_COMMAND, command);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc);
  r = WriteReg(ctx, SAL_ZLS_REG_COMMAND_ARGUMENT, argument);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc);
  r = WriteReg(ctx, SAL_ZLS_REG_OPERATION, SAL_ZLS_OP_SET_COMMAND);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc);
  return Expect(SAL_ZLS_LeaderRegsWaitForFinish(ctx), kFunc);
}
