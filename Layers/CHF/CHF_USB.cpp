/*
 * Answers the camera-side feature calls of USB cameras: the link throughput limit, absolute image
 * offsets, and a window of numbered units and registers. CHF_USB_Fill_Handlers puts the functions
 * into the context's handler table, and calls then arrive through that table. Most handlers start
 * with a guard that fetches the sensor and device-access contexts, then branch on the sensor type
 * or the selected unit. The register calls work in steps through state kept in the context: select
 * a unit, then a register, then read or write it. The stored throughput limit and its mode are
 * shared by the setters, the geometry event and the initialisation, which all go through one local
 * function that turns the limit into sensor timing.
 */
#include "Layers/CHF/CHF_USB.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "API/kvProc/buffers/ImageBuffer.h"
#include "Layers/CHF/CHF_CalibDataStructure.h"
#include "Layers/CHF/CHF_Checks.h"
#include "Layers/CHF/CHF_Log.h"
#include "Layers/CHF/CHF_USB_SensorOps.h"
#include "Layers/CHF/CHF_common.h"
#include "Layers/CHF/CHF_sensor_common.h"
#include "Layers/CHF/CHF_units_access.h"
#include "Layers/DAL/DAL_BorinCamsSandbox.h"
#include "Layers/DAL/DAL_Context.h"
#include "Layers/DAL/DAL_USB_ZV.h"
#include "Layers/SAL/B/SAL_BorinCamsSandbox.h"
#include "Layers/SAL/B/SAL_Context.h"
#include "Layers/SAL/B/SAL_FrameTiming.h"

namespace {

// Names this source in the shared check and log helpers, so their messages can be traced back
// here.
#define USB_FILE "CHF_USB"

// Registers of the units of this set.
constexpr uint32_t kRegSensorInitDisabled = 4097;  // unit 2
// A write to this register is accepted and dropped, so a caller that sends it gets success instead
// of an unsupported-register error.
constexpr uint32_t kRegIgnoredWrite = 1003;        // unit 7
constexpr uint32_t kMcuVersionCount = 3;           // unit 7: registers 0 to 2
// The only register the CPU unit answers; it stands for the fixed device address below, so the
// register number itself is never sent to the camera.
constexpr uint32_t kRegCpuValue = 0;               // unit 6
constexpr uint32_t kCpuValueAddress = 104;         // unit 6: address in device-access unit 1
// Register numbers have a meaning only within their unit: 4097 is the throughput in thousands
// here, but the sensor initialisation switch in unit 2.
constexpr uint32_t kRegThroughputMB = 4096;        // unit 8
constexpr uint32_t kRegThroughputKB = 4097;        // unit 8

// Size in characters of the text buffer for the hex dump, terminating NUL included.
constexpr size_t kHexDumpSize = 4096;

// Handlers pass their final status through here whether it is a success or a failure, and return
// what comes back, so the reporting of failures stays in one place.
[[nodiscard]] GC_ERROR Failed(GC_ERROR r, const char* func) { return CHF_Expected(USB_FILE, r, func); }

// Validates the context alone, for handlers that touch only fields of the context and need no
// sensor or device access.
[[nodiscard]] GC_ERROR CheckCtx(CHF_Context* ctx, const char* func) { return CHF_CheckCtx(USB_FILE, ctx, func); }

// Like CheckCtx, but also covers the caller's output pointer, so a handler may write through it
// once this succeeds.
[[nodiscard]] GC_ERROR CheckCtxOut(CHF_Context* ctx, const void* out, const char* func) {
  return CHF_CheckCtxOut(USB_FILE, ctx, out, func);
}

// The context, the sensor and device-access contexts, and the device-access
// SetReg and GetReg slots.
[[nodiscard]] GC_ERROR Guard(CHF_Context* ctx, const char* func, SAL_Context** sal, DAL_Context** dal) {
  // The context has to be checked first because both lookups below start from it.
  GC_ERROR r = CheckCtx(ctx, func);
  if (r != GC_ERR_SUCCESS) return r;
  *sal = CHF_SensorContextOf(ctx);
  // A missing sensor context is answered as an invalid parameter, the same code as a missing
  // device context; only the log text tells them apart.
  if (*sal == nullptr) {
    CHF_LOG_IS_ZERO(USB_FILE, "sal", func);
    return GC_ERR_INVALID_PARAMETER;
  }
  *dal = CHF_DeviceContextOf(ctx);
  if (*dal == nullptr) {
    CHF_LOG_IS_ZERO(USB_FILE, "dal", func);
    return GC_ERR_INVALID_PARAMETER;
  }
  // Checked once here so that the handlers can call SetReg and GetReg without a test of their own.
  // Other slots, such as ReadData or the sensor register calls, are not covered and are tested
  // where they are used.
  if ((*dal)->handlers.SetReg == nullptr || (*dal)->handlers.GetReg == nullptr) {
    return GC_ERR_NOT_IMPLEMENTED;
  }
  return GC_ERR_SUCCESS;
}

// Guard plus a check of the output pointer. The pointer is tested last, so a missing context or an
// empty register slot is reported ahead of a null output. It is a template because handlers return
// values of different widths.
template <typename T>
[[nodiscard]] GC_ERROR GuardOut(CHF_Context* ctx, T* out, const char* func, SAL_Context** sal,
                  DAL_Context** dal) {
  GC_ERROR r = Guard(ctx, func, sal, dal);
  if (r == GC_ERR_SUCCESS && out == nullptr) {
    CHF_LOG_IS_ZERO(USB_FILE, "value", func);
    r = GC_ERR_INVALID_PARAMETER;
  }
  return r;
}

// Turns the integer answer of the model query into a bool; any nonzero answer means the family is
// present.
[[nodiscard]] bool ZvFamily(const DAL_Context* dal) { return DAL_IsUsbZvFamilyModel(dal) != 0; }

// For handlers that have not run Guard and so hold no device context yet. A context without a
// device counts as not belonging to the family, which makes the caller refuse the unit.
[[nodiscard]] bool ZvFamilyOf(CHF_Context* ctx) {
  const DAL_Context* dal = CHF_DeviceContextOf(ctx);
  return dal != nullptr && ZvFamily(dal);
}

// The answer for a unit the connected camera model lacks. It gives an invalid value, whereas an
// unknown register inside an existing unit gives an invalid parameter.
[[nodiscard]] GC_ERROR NoUnit(const char* func) {
  KV_LOG(KV_DL_ERROR, "%s Device doesn't have unit \n", func);
  return GC_ERR_INVALID_VALUE;
}

// The message is used as a printf format and must hold exactly one %d, which receives the register
// number.
[[nodiscard]] GC_ERROR NotSupported(const char* message, uint32_t reg) {
  KV_LOG(KV_DL_ERROR, message, static_cast<int>(reg));
  return GC_ERR_INVALID_PARAMETER;
}

// A float as the unsigned register value, truncated toward zero.
[[nodiscard]] uint32_t Truncated(double v) {
  // Converting a NaN, an infinity or an out-of-range double to an integer is undefined in C++, so
  // those become 0. The bound 9.2e18 lies just under the int64 limit of about 9.223e18.
  if (!std::isfinite(v) || v >= 9.2e18 || v <= -9.2e18) return 0;
  // Going through int64 keeps the narrowing well defined: the low 32 bits remain. For example
  // 380.9 gives 380, -1.5 gives 4294967295, and 4294967297 gives 1.
  return static_cast<uint32_t>(static_cast<int64_t>(v));
}

// Handlers ask this to decide whether a call goes to the CDS functions, which serve this unit, or
// to the plain fields of the context.
[[nodiscard]] bool CalibrationUnit(const CHF_Context* ctx) {
  return ctx->unit_selector == CHF_USB_UNIT_CALIBRATION;
}

// The named, typed and enumerated registers belong to the calibration-data
// unit of the ZV family.
[[nodiscard]] GC_ERROR CalibrationOnly(CHF_Context* ctx, const char* func) {
  // The two refusals differ: with another unit selected the feature does not exist at all, while a
  // selected calibration unit on a camera outside the family is a wrong unit. The context must
  // already be checked, since it is read here.
  if (!CalibrationUnit(ctx)) return GC_ERR_NOT_IMPLEMENTED;
  if (!ZvFamilyOf(ctx)) return NoUnit(func);
  return GC_ERR_SUCCESS;
}

// Common path of the numeric calibration getters: check the arguments, check unit and family, then
// call the CDS getter passed in. The order matters because the unit check reads the context.
template <typename Out, typename CdsGet>
[[nodiscard]] GC_ERROR CalibrationGet(CHF_Context* ctx, Out* value, const char* func, CdsGet get) {
  GC_ERROR r = CheckCtxOut(ctx, value, func);
  if (r == GC_ERR_SUCCESS) r = CalibrationOnly(ctx, func);
  if (r != GC_ERR_SUCCESS) return r;
  r = get(ctx, value);
  // The value is logged only after success, since a failed getter may not have written it.
  if (r == GC_ERR_SUCCESS) {
    KV_LOG(KV_DL_TRACE, "%s Value:%d \n", func, static_cast<int>(*value));
  }
  return r;
}

// Common path of the two text getters. The buffer size is passed on by address, but it is a local
// copy, so any length the CDS getter stores there does not reach the caller.
[[nodiscard]] GC_ERROR TextGet(CHF_Context* ctx, char* buffer, size_t size, const char* func,
                 GC_ERROR (*get)(CHF_Context*, char*, size_t*)) {
  GC_ERROR r = CheckCtxOut(ctx, buffer, func);
  // A buffer of size 0 could not hold even the terminating NUL, so it is refused before the unit
  // is looked at.
  if (r == GC_ERR_SUCCESS && size == 0) {
    CHF_LOG_IS_ZERO(USB_FILE, "size", func);
    r = GC_ERR_INVALID_PARAMETER;
  }
  if (r == GC_ERR_SUCCESS) r = CalibrationOnly(ctx, func);
  if (r != GC_ERR_SUCCESS) return r;
  r = get(ctx, buffer, &size);
  if (r == GC_ERR_SUCCESS) KV_LOG(KV_DL_TRACE, "%s Value:%s \n", func, buffer);
  return r;
}

// Features whose change can alter the image size or the sensor readout. A change of one of them
// makes the event handler apply the throughput limit again, so a new feature of this kind has to
// be added here.
[[nodiscard]] bool GeometryAddress(uint32_t address) {
  switch (address) {
    case CHF_FID_Width: case CHF_FID_Height: case CHF_FID_PixelFormat:
    case CHF_FID_BinningHorizontal: case CHF_FID_BinningVertical:
    case CHF_FID_DecimationHorizontal: case CHF_FID_DecimationVertical:
    case CHF_FID_DualADCMode: case CHF_FID_TofReadoutMode:
      return true;
    default:
      return false;
  }
}

// Unit-8 registers that the units-access set reads (4096 and 4097 are this
// set's own).
[[nodiscard]] bool SharedTimingRegister(uint32_t reg) {
  // Both ranges include their ends: 4098 to 4102 and 4112 to 4115. The gap from 4103 to 4111 is
  // refused by the caller as unsupported.
  return (reg >= 4098 && reg <= 4102) || (reg >= 4112 && reg <= 4115);
}

// ---- the status record ----

[[nodiscard]] int16_t Word(const uint8_t* record, uint32_t index) {
  // Words are stored low byte first and are signed. For example the bytes F6 FF give 0xFFF6, which
  // is -10. The index counts words, not bytes, so word 21, the last one printed, needs a record of
  // at least 44 bytes.
  return static_cast<int16_t>(static_cast<uint16_t>(record[2 * index]) |
                              static_cast<uint16_t>(record[2 * index + 1]) << 8);
}

double Scaled(const uint8_t* record, uint32_t index) {
  // Currents and voltages in thousandths, the rest in hundredths.
  const bool thousandths = index == 1 || index == 2 || index == 5 || index == 6 ||
                           index == 10 || index == 11;
  // A raw 2500 gives 2.5 for the listed words and 25.0 for the others.
  return Word(record, index) * (thousandths ? 0.001 : 0.01);
}

// Prints the record twice, first as scaled values and then as raw bytes, so that values can be
// checked against what the camera sent.
void LogStatus(const uint8_t* r) {
  auto w = [r](uint32_t i) { return Scaled(r, i); };
  // A negative word 7 selects the shorter line, which leaves out words 5, 6 and 7. The arguments
  // of both lines follow the order of the format text, not the order of the record, so format and
  // arguments must be changed together.
  if (Word(r, 7) < 0) {
    KV_LOG(KV_DL_FATAL,
           "CHF_USB_SetPrintCameraStatus: Tc:%5.2f<%4.1f%% %5.2fV %5.2fA>\t Th:%5.2f "
           "Tramp:%5.2f Tf:%5.2f<%4.1f%%>  Vbus:%5.3f(%5.3fA) t1:%5.2f  t2:%5.2f  t3:%5.2f  "
           "t4:%5.2f  t5:%5.2f  t6:%5.2f  x1:%5.2f  x2:%5.2f x3:%5.2f\n",
           w(0), w(3), w(2), w(1), w(4), w(12), w(8), w(9), w(10), w(11), w(13), w(14), w(15),
           w(16), w(17), w(18), w(19), w(20), w(21));
  } else {
    KV_LOG(KV_DL_FATAL,
           "CHF_USB_SetPrintCameraStatus: Tc:%5.2f<%4.1f%% %5.2fV %5.2fA>\t Th:%5.2f<%4.1f%% "
           "%5.2fV %5.2fA> Tramp:%5.2f Tf:%5.2f<%4.1f%%>  Vbus:%5.3f(%5.3fA) t1:%5.2f  t2:%5.2f  "
           "t3:%5.2f  t4:%5.2f  t5:%5.2f  t6:%5.2f  x1:%5.2f  x2:%5.2f x3:%5.2f\n",
           w(0), w(3), w(2), w(1), w(4), w(7), w(6), w(5), w(12), w(8), w(9), w(10), w(11),
           w(13), w(14), w(15), w(16), w(17), w(18), w(19), w(20), w(21));
  }
  // The buffer starts filled with NUL characters and is printed as a C string, so only the part
  // written below appears.
  std::string dump(kHexDumpSize, '\0');
  size_t used = static_cast<size_t>(
      std::snprintf(dump.data(), kHexDumpSize, "CHF_USB_SetPrintCameraStatus: %02X ", r[0]));
  // snprintf returns the length it would have needed, so used can pass the buffer size when the
  // text is cut. The loop condition stops before the pointer and the remaining size are computed
  // from such a value. Each byte takes four characters, and byte 0 was already written with the
  // heading.
  for (uint32_t i = 1; i < CHF_USB_STATUS_RECORD_SIZE && used < kHexDumpSize; ++i) {
    used += static_cast<size_t>(std::snprintf(dump.data() + used, kHexDumpSize - used, "%02X  ",
                                              r[i]));
  }
  KV_LOG(KV_DL_FATAL, "%s\n", dump.c_str());
}

}  // namespace

// ---- link throughput ----

namespace {

// The frame rate of a limit is the limit over the payload: without a
// payload there is none, and the sensor files are not asked.
[[nodiscard]] GC_ERROR NonZeroPayload(uint32_t payload) {
  // Guards the division by the payload in the callers; a zero there would give an infinite or
  // undefined frame rate.
  if (payload != 0) return GC_ERR_SUCCESS;
  KV_LOG(KV_DL_ERROR, "CHF_USB_SetDeviceLinkThroughputLimitLocal: payload size is 0\n");
  return GC_ERR_ERROR;
}

}  // namespace

// Applies a limit in bytes per second to the sensor and then stores it. With mode 0 the sensor is
// left alone and the limit is only remembered. The mode is a parameter and not read from the
// context, so the mode setter can try a new mode before storing it.
GC_ERROR CHF_USB_SetDeviceLinkThroughputLimitLocal(CHF_Context* ctx, uint64_t value,
                                                   uint8_t mode) {
  static const char* const kFunc = "CHF_USB_SetDeviceLinkThroughputLimitLocal";
  SAL_Context* sal = nullptr;
  DAL_Context* dal = nullptr;
  GC_ERROR r = Guard(ctx, kFunc, &sal, &dal);
  if (r != GC_ERR_SUCCESS) return r;
  // A reference, so the image size computed below is written into the sensor's own definition and
  // not into a copy.
  SAL_CameraDefinition& d = sal->definition;
  KV_LOG(KV_DL_TRACE,
         "CHF_USB_SetDeviceLinkThroughputLimitLocal Value:%.0f MegaBytes/sec, "
         "transport_format:x%x\n",
         static_cast<double>(value) / 1000000.0, d.PixelFormat.value);
  // The image size is brought up to date before the sensor type is looked at, so it follows the
  // current width, height and pixel format even when the limit is off or the sensor type is
  // refused.
  d.ImageSizeBytes.value =
      SAL_ImageSizeBytes(d.Width.value, d.Height.value,
                         ImageBuffer::GetStorageBitsPerPixel(d.PixelFormat.value));

  const CHF_USB_SensorOps* ops = CHF_USB_GetSensorOps();
  // The sensor type decides how a limit becomes timing: through a frame rate, through the sensor
  // clock, or not at all.
  switch (DAL_GetAttrSensorType(dal)) {
    case 4: case 26: case 33: case 34: case 39:
      if (mode != 0) {
        uint32_t payload = 0;
        // These sensors are asked for their payload through a handler. Without that handler the
        // call ends as not implemented, and the old limit stays stored.
        r = sal->handlers.GetPayloadSize != nullptr ? sal->handlers.GetPayloadSize(sal, &payload)
                                                    : GC_ERR_NOT_IMPLEMENTED;
        if (r == GC_ERR_SUCCESS) r = NonZeroPayload(payload);
        if (r == GC_ERR_SUCCESS) {
          // Bytes per second over bytes per frame gives frames per second: a limit of 380000000
          // with a payload of 1900000 asks for 200 frames per second.
          r = ops->SAL_USB_ZV_GPE_SetFPS(
              sal, static_cast<float>(static_cast<double>(value) / payload));
        }
        // Returning here skips the store at the end, so the context keeps the last limit that was
        // accepted.
        if (r != GC_ERR_SUCCESS) return Failed(r, kFunc);
      }
      break;
    case 31:
      if (mode != 0) {
        // This sensor type takes the payload already held in the definition instead of asking the
        // handler, and sets its clock from the resulting frame rate.
        const uint32_t payload = d.PayloadSize.value;
        r = NonZeroPayload(payload);
        if (r == GC_ERR_SUCCESS) {
          r = ops->SAL_AR1820HS_CalculateAndSetSensorPLL(
              sal, static_cast<float>(static_cast<double>(value) / payload));
        }
        if (r != GC_ERR_SUCCESS) return Failed(r, kFunc);
      }
      break;
    // These types accept a limit without any change to the sensor; it is stored and can be read
    // back.
    case 20: case 21: case 27: case 28:
      break;
    default:
      KV_LOG(KV_DL_FATAL,
             "CHF_USB_SetDeviceLinkThroughputLimitLocal: Unsupported sensor type.\n");
      // An unlisted sensor type fails in either mode, so no limit is stored for it.
      return GC_ERR_ERROR;
  }
  // Reached only when the sensor took the limit or had nothing to apply. Reads of the limit and
  // later geometry events use this value.
  ctx->link_throughput_limit = value;
  return GC_ERR_SUCCESS;
}

GC_ERROR CHF_USB_SetDeviceLinkThroughputLimitMode(CHF_Context* ctx, uint32_t value) {
  SAL_Context* sal = nullptr;
  DAL_Context* dal = nullptr;
  const GC_ERROR r = Guard(ctx, "CHF_USB_SetDeviceLinkThroughputLimitMode", &sal, &dal);
  if (r != GC_ERR_SUCCESS) return r;
  // Only the lowest bit counts, so 2 switches the limit off and 3 switches it on.
  const uint8_t mode = static_cast<uint8_t>(value & 1u);
  // Switching the limit on takes effect only once the sensor files applied
  // the stored limit: otherwise the mode stays as it was and their failure
  // is answered. Switching it off is taken whatever they answer.
  const GC_ERROR applied =
      CHF_USB_SetDeviceLinkThroughputLimitLocal(ctx, ctx->link_throughput_limit, mode);
  if (applied != GC_ERR_SUCCESS && mode != 0) return applied;
  ctx->link_throughput_limit_mode = mode;
  return GC_ERR_SUCCESS;
}

GC_ERROR CHF_USB_IsDeviceLinkThroughputLimitMode_Settable(CHF_Context* ctx, uint32_t*) {
  // The status itself is the answer: success means settable. The output pointer is neither checked
  // nor written.
  return CheckCtx(ctx, "CHF_USB_IsDeviceLinkThroughputLimitMode_Settable");
}

GC_ERROR CHF_USB_GetDeviceLinkThroughputLimitMode_Capab(CHF_Context* ctx, uint32_t* value) {
  const GC_ERROR r = CheckCtxOut(ctx, value, "CHF_USB_GetDeviceLinkThroughputLimitMode_Capab");
  // A fixed answer that does not depend on the camera or on the current mode.
  if (r == GC_ERR_SUCCESS) *value = 1;
  return r;
}

GC_ERROR CHF_USB_GetDeviceLinkThroughputLimitMode(CHF_Context* ctx, uint32_t* value) {
  const GC_ERROR r = CheckCtxOut(ctx, value, "CHF_USB_GetDeviceLinkThroughputLimitMode");
  // Reads the stored mode; the camera is not asked.
  if (r == GC_ERR_SUCCESS) *value = ctx->link_throughput_limit_mode;
  return r;
}

GC_ERROR CHF_USB_SetDeviceLinkThroughputLimit(CHF_Context* ctx, uint64_t value) {
  const GC_ERROR r = CheckCtx(ctx, "CHF_USB_SetDeviceLinkThroughputLimit");
  if (r != GC_ERR_SUCCESS) return r;
  // The current mode goes along, so with the limit switched off the new value is only stored, and
  // it reaches the sensor when the mode is switched on.
  return CHF_USB_SetDeviceLinkThroughputLimitLocal(ctx, value, ctx->link_throughput_limit_mode);
}

GC_ERROR CHF_USB_GetDeviceLinkThroughputLimit(CHF_Context* ctx, uint64_t* value) {
  const GC_ERROR r = CheckCtxOut(ctx, value, "CHF_USB_GetDeviceLinkThroughputLimit");
  if (r == GC_ERR_SUCCESS) *value = ctx->link_throughput_limit;
  return r;
}

GC_ERROR CHF_USB_GetDeviceLinkThroughputLimit_Min(CHF_Context* ctx, uint64_t* value) {
  static const char* const kFunc = "CHF_USB_GetDeviceLinkThroughputLimit_Min";
  SAL_Context* sal = nullptr;
  DAL_Context* dal = nullptr;
  // The device context is needed here because the lower bound depends on the camera family; the
  // maximum and the increment below are the same for every camera.
  const GC_ERROR r = GuardOut(ctx, value, kFunc, &sal, &dal);
  if (r != GC_ERR_SUCCESS) return r;
  *value = ZvFamily(dal) ? CHF_USB_THROUGHPUT_MIN_ZV : CHF_USB_THROUGHPUT_MIN;
  return GC_ERR_SUCCESS;
}

GC_ERROR CHF_USB_GetDeviceLinkThroughputLimit_Max(CHF_Context* ctx, uint64_t* value) {
  const GC_ERROR r = CheckCtxOut(ctx, value, "CHF_USB_GetDeviceLinkThroughputLimit_Max");
  if (r != GC_ERR_SUCCESS) return r;
  *value = CHF_USB_THROUGHPUT_MAX;
  KV_LOG(KV_DL_TRACE, "CHF_USB_GetDeviceLinkThroughputLimit_Max: %02f MegaBytes/sec.\n",
         static_cast<double>(*value) / 1000000.0);
  return GC_ERR_SUCCESS;
}

GC_ERROR CHF_USB_GetDeviceLinkThroughputLimit_Inc(CHF_Context* ctx, uint64_t* value) {
  const GC_ERROR r = CheckCtxOut(ctx, value, "CHF_USB_GetDeviceLinkThroughputLimit_Inc");
  // A step of one byte per second, so the increment rules out no value between the minimum and the
  // maximum.
  if (r == GC_ERR_SUCCESS) *value = 1;
  return r;
}

// ---- absolute offsets ----

namespace {

// Serves both axes: the sensor type picks a function that reads both offsets, and x selects which
// one is returned.
[[nodiscard]] GC_ERROR AbsoluteOffset(CHF_Context* ctx, uint32_t* value, bool x, const char* func) {
  SAL_Context* sal = nullptr;
  DAL_Context* dal = nullptr;
  GC_ERROR r = GuardOut(ctx, value, func, &sal, &dal);
  if (r != GC_ERR_SUCCESS) return r;
  const CHF_USB_SensorOps* ops = CHF_USB_GetSensorOps();
  GC_ERROR (*get)(SAL_Context*, int32_t*, int32_t*) = nullptr;
  switch (DAL_GetAttrSensorType(dal)) {
    case 26: get = ops->SAL_USB_ZV150_GP_GetAbsoluteOffsets; break;
    case 31: get = ops->SAL_AR1820HS_GetAbsoluteOffsets; break;
    // For this type only the horizontal offset is read; the vertical one leaves get null and so
    // answers 0.
    case 39: if (x) get = ops->SAL_USB_ZV_GPE_GetAbsoluteOffsets; break;
    default: break;
  }
  if (get == nullptr) {
    *value = 0;
    // A sensor without such a function is no error: its offset is reported as 0 with success.
    return GC_ERR_SUCCESS;
  }
  int32_t ox = 0;
  int32_t oy = 0;
  // The function fills both offsets in one call, so both need storage although only one is used.
  r = get(sal, &ox, &oy);
  if (r != GC_ERR_SUCCESS) return Failed(r, func);
  *value = static_cast<uint32_t>(x ? ox : oy);
  return GC_ERR_SUCCESS;
}

}  // namespace

GC_ERROR CHF_USB_GetImageAbsoluteOffsetX(CHF_Context* ctx, uint32_t* value) {
  return AbsoluteOffset(ctx, value, true, "CHF_USB_GetImageAbsoluteOffsetX");
}

GC_ERROR CHF_USB_GetImageAbsoluteOffsetY(CHF_Context* ctx, uint32_t* value) {
  return AbsoluteOffset(ctx, value, false, "CHF_USB_GetImageAbsoluteOffsetY");
}

// ---- events and initialisation ----

GC_ERROR CHF_USB_EventParameterUpdated(CHF_Context* ctx, uint32_t address) {
  SAL_Context* sal = nullptr;
  DAL_Context* dal = nullptr;
  const GC_ERROR r = Guard(ctx, "CHF_USB_EventParameterUpdated", &sal, &dal);
  if (r != GC_ERR_SUCCESS) return r;
  // A different geometry changes the bytes per frame, so the same limit now means another frame
  // rate. With 380000000, a payload that halves from 1900000 to 950000 moves the rate from 200 to
  // 400. The stored limit and mode are applied again unchanged.
  if (GeometryAddress(address)) {
    return CHF_USB_SetDeviceLinkThroughputLimitLocal(ctx, ctx->link_throughput_limit,
                                                     ctx->link_throughput_limit_mode);
  }
  const uint32_t type = DAL_GetAttrSensorType(dal);
  // For other addresses nothing is done whatever the type; the type only decides whether a trace
  // line is written, and the answer is success either way.
  if (type != 4 && type != 26 && type != 39) {
    KV_LOG(KV_DL_TRACE, "CHF_USB_EventParameterUpdated: Unsupported sensor type.\n");
  }
  return GC_ERR_SUCCESS;
}

GC_ERROR CHF_USB_DeviceInitToDefaults(CHF_Context* ctx) {
  static const char* const kFunc = "CHF_USB_DeviceInitToDefaults";
  SAL_Context* sal = nullptr;
  DAL_Context* dal = nullptr;
  GC_ERROR r = Guard(ctx, kFunc, &sal, &dal);
  if (r != GC_ERR_SUCCESS) return r;
  // Set before the limit is applied, and it stays on even if applying fails; the failure is still
  // returned at the end.
  ctx->link_throughput_limit_mode = 1;
  uint64_t limit = 0;
  // The limit applied is the maximum read just before; without it nothing
  // is applied and the read's failure is answered.
  r = CHF_USB_GetDeviceLinkThroughputLimit_Max(ctx, &limit);
  // Mode 1 is passed, so the maximum is really sent to the sensor and not only stored.
  if (r == GC_ERR_SUCCESS) r = CHF_USB_SetDeviceLinkThroughputLimitLocal(ctx, limit, 1);
  // The selectors are reset whatever became of the limit, so register calls start from register 0
  // of the camera register unit.
  ctx->unit_selector = CHF_USB_UNIT_CAMERA_REGISTERS;
  ctx->unit_register_selector = 0;
  return Failed(r, kFunc);
}

GC_ERROR CHF_USB_Initialize(CHF_Context* ctx) {
  // Initialisation is the same as a return to defaults, so running it again discards a limit, a
  // mode and selectors set in the meantime.
  return Failed(CHF_USB_DeviceInitToDefaults(ctx), "CHF_USB_Initialize");
}

GC_ERROR CHF_USB_SetTransportDataTarget(CHF_Context* ctx, uint32_t value) {
  // The target is handled by the function shared with other sets; only the reporting under this
  // set's name is added.
  return Failed(CHF_SetTransportDataTarget(ctx, value), "CHF_USB_SetTransportDataTarget");
}

GC_ERROR CHF_USB_GetTransportDataTarget(CHF_Context* ctx, uint32_t* value) {
  return CHF_GetTransportDataTarget(ctx, value);
}

// ---- units ----

GC_ERROR CHF_USB_SetDeviceUnitSelector(CHF_Context* ctx, uint32_t value) {
  static const char* const kFunc = "CHF_USB_SetDeviceUnitSelector";
  SAL_Context* sal = nullptr;
  DAL_Context* dal = nullptr;
  const GC_ERROR r = Guard(ctx, kFunc, &sal, &dal);
  if (r != GC_ERR_SUCCESS) return r;
  // Stays false for unknown units and for units the camera lacks, so one exit below refuses them.
  // The selector changes only after every check has passed, and a refused call leaves the earlier
  // unit selected.
  bool accepted = false;
  switch (value) {
    case CHF_USB_UNIT_SENSOR_REGISTERS: case CHF_USB_UNIT_CAMERA_REGISTERS:
    case CHF_USB_UNIT_SWITCHES: case CHF_USB_UNIT_FEATURES: case CHF_USB_UNIT_CPU_VALUES:
    case CHF_USB_UNIT_TIMING:
      accepted = true;
      break;
    case CHF_USB_UNIT_MCU: case CHF_USB_UNIT_MCU_VALUES:
      // Both MCU units exist only on cameras of the ZV family.
      accepted = ZvFamily(dal);
      break;
    case CHF_USB_UNIT_CALIBRATION:
      // Leaves accepted false, so other cameras are refused before the calibration access is set
      // up.
      if (!ZvFamily(dal)) break;
      // This flag is set by writing a nonzero value to register 4097 of the switches unit. While
      // it is set the calibration unit cannot be selected; writing 0 there allows it again.
      if (sal->sensor_init_disabled) {
        KV_LOG(KV_DL_ERROR, "CHF_ZL377_USB_SetDeviceUnitSelector sensor initialization is disabled\n");
        return GC_ERR_ERROR;
      }
      // The access must be ready before the unit becomes the selected one, because the register
      // calls for this unit go straight to the CDS functions.
      if (CDS_InitUnitAccess(ctx) != GC_ERR_SUCCESS) {
        KV_LOG(KV_DL_ERROR,
               "CHF_USB_SetDeviceUnitSelector Device unit access failed to initialize\n");
        return GC_ERR_ERROR;
      }
      accepted = true;
      break;
    default:
      break;
  }
  if (!accepted) return NoUnit(kFunc);
  // The register selector is not reset here, so a register number chosen for one unit carries over
  // to the next; a caller should select the register after the unit.
  ctx->unit_selector = value;
  KV_LOG(KV_DL_TRACE, "CHF_USB_SetDeviceUnitSelector value:%d \n", static_cast<int>(value));
  return GC_ERR_SUCCESS;
}

GC_ERROR CHF_USB_GetDeviceUnitSelector(CHF_Context* ctx, uint32_t* value) {
  const GC_ERROR r = CheckCtxOut(ctx, value, "CHF_USB_GetDeviceUnitSelector");
  if (r != GC_ERR_SUCCESS) return r;
  *value = ctx->unit_selector;
  KV_LOG(KV_DL_TRACE, "GetDeviceUnitSelector Value:%d \n", static_cast<int>(*value));
  return GC_ERR_SUCCESS;
}

GC_ERROR CHF_USB_SetDeviceUnitRegisterSelector(CHF_Context* ctx, uint32_t value) {
  const GC_ERROR r = CheckCtx(ctx, "CHF_USB_SetDeviceUnitRegisterSelector");
  if (r != GC_ERR_SUCCESS) return r;
  // The calibration unit handles its register selection in the CDS functions, and the plain
  // selector is not touched on this path.
  if (CalibrationUnit(ctx)) return CDS_SetDeviceUnitRegisterSelector(ctx, value);
  // Any number is stored without a check; whether the unit knows the register is decided when it
  // is read or written.
  ctx->unit_register_selector = value;
  KV_LOG(KV_DL_TRACE, "SetDeviceUnitRegisterSelector Value:%d \n", static_cast<int>(value));
  return GC_ERR_SUCCESS;
}

GC_ERROR CHF_USB_GetDeviceUnitRegisterSelector(CHF_Context* ctx, uint32_t* value) {
  static const char* const kFunc = "CHF_USB_GetDeviceUnitRegisterSelector";
  const GC_ERROR r = CheckCtxOut(ctx, value, kFunc);
  if (r != GC_ERR_SUCCESS) return r;
  // The family is checked before the calibration branch below, so the CDS getter is not reached on
  // a camera without that unit.
  if ((ctx->unit_selector == CHF_USB_UNIT_MCU || CalibrationUnit(ctx)) && !ZvFamilyOf(ctx)) {
    return NoUnit(kFunc);
  }
  if (CalibrationUnit(ctx)) return CDS_GetDeviceUnitRegisterSelector(ctx, value);
  *value = ctx->unit_register_selector;
  KV_LOG(KV_DL_TRACE, "CHF_USB_GetDeviceUnitRegisterSelector Value:%d \n",
         static_cast<int>(*value));
  return GC_ERR_SUCCESS;
}

namespace {

// Common path of the minimum, maximum and increment of the register selector. The calibration unit
// has bounds of its own and asks the CDS function passed in; every other unit gets the fixed value
// in plain.
[[nodiscard]] GC_ERROR SelectorBound(CHF_Context* ctx, uint32_t* value, const char* func, uint32_t plain,
                       GC_ERROR (*cds)(CHF_Context*, uint32_t*)) {
  const GC_ERROR r = CheckCtxOut(ctx, value, func);
  if (r != GC_ERR_SUCCESS) return r;
  if (CalibrationUnit(ctx)) {
    if (!ZvFamilyOf(ctx)) return NoUnit(func);
    return cds(ctx, value);
  }
  *value = plain;
  return GC_ERR_SUCCESS;
}

}  // namespace

GC_ERROR CHF_USB_GetDeviceUnitRegisterSelector_Min(CHF_Context* ctx, uint32_t* value) {
  return SelectorBound(ctx, value, "CHF_USB_GetDeviceUnitRegisterSelector_Min", 0,
                       CDS_GetDeviceUnitRegisterSelector_Min);
}

GC_ERROR CHF_USB_GetDeviceUnitRegisterSelector_Max(CHF_Context* ctx, uint32_t* value) {
  return SelectorBound(ctx, value, "CHF_USB_GetDeviceUnitRegisterSelector_Max",
                       CHF_UNIT_REGISTER_SELECTOR_MAX, CDS_GetDeviceUnitRegisterSelector_Max);
}

GC_ERROR CHF_USB_GetDeviceUnitRegisterSelector_Inc(CHF_Context* ctx, uint32_t* value) {
  // Outside the calibration unit the register numbers go up in steps of 1.
  return SelectorBound(ctx, value, "CHF_USB_GetDeviceUnitRegisterSelector_Inc", 1,
                       CDS_GetDeviceUnitRegisterSelector_Inc);
}

// ---- named, typed and enumerated registers ----

GC_ERROR CHF_USB_SetDeviceUnitRegisterSelectorName(CHF_Context* ctx, const char* text,
                                                   size_t size) {
  static const char* const kFunc = "CHF_USB_SetDeviceUnitRegisterSelectorName";
  // The checks form a chain in which each runs only if the one before succeeded, so the first
  // fault decides the answer and CalibrationOnly never sees a null context.
  GC_ERROR r = CheckCtx(ctx, kFunc);
  if (r == GC_ERR_SUCCESS && text == nullptr) {
    CHF_LOG_IS_ZERO(USB_FILE, "value", kFunc);
    r = GC_ERR_INVALID_PARAMETER;
  }
  if (r == GC_ERR_SUCCESS) r = CalibrationOnly(ctx, kFunc);
  if (r != GC_ERR_SUCCESS) return r;
  // The bridge's text need not end inside its size.
  const std::string name(text, strnlen(text, size));
  // The copy always ends with a NUL, so the CDS function can read it as a C string even when the
  // caller's text filled its whole size.
  r = CDS_SetDeviceUnitRegisterSelectorName(ctx, name.c_str());
  if (r == GC_ERR_SUCCESS) KV_LOG(KV_DL_TRACE, "%s Value:%s \n", kFunc, name.c_str());
  return r;
}

GC_ERROR CHF_USB_GetDeviceUnitRegisterSelectorName(CHF_Context* ctx, char* buffer, size_t size) {
  return TextGet(ctx, buffer, size, "CHF_USB_GetDeviceUnitRegisterSelectorName",
                 CDS_GetDeviceUnitRegisterSelectorName);
}

GC_ERROR CHF_USB_GetDeviceUnitRegisterSelectorDescription(CHF_Context* ctx, char* buffer,
                                                          size_t size) {
  return TextGet(ctx, buffer, size, "CHF_USB_GetDeviceUnitRegisterSelectorDescription",
                 CDS_GetDeviceUnitRegisterSelectorDescription);
}

GC_ERROR CHF_USB_GetDeviceUnitRegisterType(CHF_Context* ctx, uint32_t* value) {
  return CalibrationGet(ctx, value, "CHF_USB_GetDeviceUnitRegisterType",
                        CDS_GetDeviceUnitRegisterType);
}

GC_ERROR CHF_USB_SetDeviceUnitRegisterType(CHF_Context* ctx, uint32_t value) {
  static const char* const kFunc = "CHF_USB_SetDeviceUnitRegisterType";
  GC_ERROR r = CheckCtx(ctx, kFunc);
  // Type 0 is refused as a missing argument, before the unit is checked.
  if (r == GC_ERR_SUCCESS && value == 0) {
    CHF_LOG_IS_ZERO(USB_FILE, "type", kFunc);
    r = GC_ERR_INVALID_PARAMETER;
  }
  if (r == GC_ERR_SUCCESS) r = CalibrationOnly(ctx, kFunc);
  if (r != GC_ERR_SUCCESS) return r;
  r = CDS_SetDeviceUnitRegisterType(ctx, value);
  if (r == GC_ERR_SUCCESS) KV_LOG(KV_DL_TRACE, "%s Value:%d \n", kFunc, static_cast<int>(value));
  return r;
}

GC_ERROR CHF_USB_SetDeviceUnitRegisterEnumValueIndex(CHF_Context* ctx, uint32_t value) {
  static const char* const kFunc = "CHF_USB_SetDeviceUnitRegisterEnumValueIndex";
  GC_ERROR r = CheckCtx(ctx, kFunc);
  if (r == GC_ERR_SUCCESS) r = CalibrationOnly(ctx, kFunc);
  if (r != GC_ERR_SUCCESS) return r;
  // The index is passed on unchecked; the CDS function's status decides whether it is accepted.
  r = CDS_SetDeviceUnitRegisterEnumValueIndex(ctx, value);
  if (r == GC_ERR_SUCCESS) KV_LOG(KV_DL_TRACE, "%s Value:%d \n", kFunc, static_cast<int>(value));
  return r;
}

GC_ERROR CHF_USB_GetDeviceUnitRegisterEnumValueIndex(CHF_Context* ctx, uint32_t* value) {
  return CalibrationGet(ctx, value, "CHF_USB_GetDeviceUnitRegisterEnumValueIndex",
                        CDS_GetDeviceUnitRegisterEnumValueIndex);
}

GC_ERROR CHF_USB_GetDeviceUnitRegisterEnumValueCount(CHF_Context* ctx, uint32_t* value) {
  return CalibrationGet(ctx, value, "CHF_USB_GetDeviceUnitRegisterEnumValueCount",
                        CDS_GetDeviceUnitRegisterEnumValueCount);
}

GC_ERROR CHF_USB_GetDeviceUnitRegisterEnumValue(CHF_Context* ctx, uint32_t* value) {
  return CalibrationGet(ctx, value, "CHF_USB_GetDeviceUnitRegisterEnumValue",
                        CDS_GetDeviceUnitRegisterEnumValue);
}

// ---- the register ----

GC_ERROR CHF_USB_SetDeviceUnitRegister(CHF_Context* ctx, uint32_t value) {
  static const char* const kFunc = "CHF_USB_SetDeviceUnitRegister";
  // Traced ahead of the checks, so refused writes show up in the log too.
  KV_LOG(KV_DL_TRACE, "SetDeviceUnitRegister Value:%d \n", static_cast<int>(value));
  SAL_Context* sal = nullptr;
  DAL_Context* dal = nullptr;
  GC_ERROR r = Guard(ctx, kFunc, &sal, &dal);
  if (r != GC_ERR_SUCCESS) return r;
  // Unit and register come from the earlier selector calls; only the value arrives with this one.
  const uint32_t reg = ctx->unit_register_selector;
  const uint32_t unit = ctx->unit_selector;
  // Refuses these units in one place for all their cases below, so none of those cases has to test
  // the family again.
  if ((unit == CHF_USB_UNIT_MCU || unit == CHF_USB_UNIT_CALIBRATION ||
       unit == CHF_USB_UNIT_MCU_VALUES) &&
      !ZvFamily(dal)) {
    return NoUnit(kFunc);
  }
  switch (unit) {
    case CHF_USB_UNIT_SENSOR_REGISTERS:
      // Guard does not cover the sensor's register slots, so an empty one is answered here as not
      // implemented.
      r = sal->handlers.SetSensorRegister != nullptr ? sal->handlers.SetSensorRegister(sal, reg, value)
                                                     : GC_ERR_NOT_IMPLEMENTED;
      return Failed(r, kFunc);
    case CHF_USB_UNIT_CAMERA_REGISTERS:
      // SetReg is known to be filled, because Guard refuses the call otherwise.
      return Failed(dal->handlers.SetReg(dal, DAL_UNIT_CAMERA_REG, reg, value), kFunc);
    case CHF_USB_UNIT_FEATURES:
      // In this unit the selected register number is a feature address, so a feature can be
      // written through the register interface.
      return Failed(CHF2FGenTL_SetParamInt(ctx, reg, value), kFunc);
    case CHF_USB_UNIT_SWITCHES:
      if (reg == kRegSensorInitDisabled) {
        // Sensor initialisation off: also every camera write of the USB
        // back ends.
        sal->sensor_init_disabled = value != 0;
        // One write sets the flag in the sensor context and both flags in the device context, so
        // the layers agree. Any nonzero value switches initialisation off, and 0 switches it on
        // again.
        dal->stream_reset_disabled = value != 0;
        dal->sensor_init_disabled = value != 0;
        return GC_ERR_SUCCESS;
      }
      return NotSupported("CHF_USB_SetDeviceUnitRegister: SAL register selector %d not supported\n",
                          reg);
    case CHF_USB_UNIT_MCU:
      // Success without any access to the camera; every other register of this unit is refused for
      // writing.
      if (reg == kRegIgnoredWrite) return GC_ERR_SUCCESS;
      return NotSupported("CHF_USB_SetDeviceUnitRegister: CHF register selector %d not supported\n",
                          reg);
    case CHF_USB_UNIT_CALIBRATION:
      return Failed(CDS_SetDeviceUnitRegister(ctx, value), kFunc);
    case CHF_USB_UNIT_MCU_VALUES:
      return Failed(SL_SetUnitValue(dal, reg), kFunc);
    default:
      // Units that can be selected but only read, such as the CPU values and the timing unit, end
      // here too.
      KV_LOG(KV_DL_ERROR, "CHF_SetDeviceUnitRegister: Unit not supported\n");
      return GC_ERR_INVALID_PARAMETER;
  }
}

GC_ERROR CHF_USB_GetDeviceUnitRegister(CHF_Context* ctx, uint32_t* value) {
  static const char* const kFunc = "CHF_USB_GetDeviceUnitRegister";
  SAL_Context* sal = nullptr;
  DAL_Context* dal = nullptr;
  // The output pointer is checked here for all units, so the cases below can write to it directly.
  GC_ERROR r = GuardOut(ctx, value, kFunc, &sal, &dal);
  if (r != GC_ERR_SUCCESS) return r;
  const uint32_t reg = ctx->unit_register_selector;
  switch (ctx->unit_selector) {
    case CHF_USB_UNIT_SENSOR_REGISTERS:
      // The status is kept in r rather than returned, so that a successful read reaches the trace
      // line at the end.
      r = sal->handlers.GetSensorRegister != nullptr ? sal->handlers.GetSensorRegister(sal, reg, value)
                                                     : GC_ERR_NOT_IMPLEMENTED;
      r = Failed(r, kFunc);
      break;
    case CHF_USB_UNIT_CAMERA_REGISTERS:
      r = Failed(dal->handlers.GetReg(dal, DAL_UNIT_CAMERA_REG, reg, value), kFunc);
      break;
    case CHF_USB_UNIT_FEATURES:
      r = Failed(CHF2FGenTL_GetParamInt(ctx, reg, value), kFunc);
      break;
    case CHF_USB_UNIT_SWITCHES:
      // Only the one switch can be read back; other registers leave the output unchanged and
      // return an error.
      if (reg != kRegSensorInitDisabled) {
        return NotSupported(
            "CHF_USB_GetDeviceUnitRegister: SAL register selector %d not supported\n", reg);
      }
      *value = sal->sensor_init_disabled;
      break;
    case CHF_USB_UNIT_CPU_VALUES: {
      // The unit has just register 0; any other number is answered as not implemented, not as a
      // bad parameter.
      if (reg != kRegCpuValue) {
        KV_LOG(KV_DL_ERROR,
               "CHF_USB_GetDeviceUnitRegister: Camera mode doesn't support feature\n");
        return GC_ERR_NOT_IMPLEMENTED;
      }
      // The bytes are read into a local buffer first, so a failed read leaves the caller's value
      // untouched.
      uint8_t bytes[4] = {};
      r = dal->handlers.ReadData != nullptr
              ? dal->handlers.ReadData(dal, DAL_UNIT_CPU, kCpuValueAddress, bytes, sizeof(bytes))
              : GC_ERR_NOT_IMPLEMENTED;
      r = Failed(r, kFunc);
      // The four bytes are copied as they came, so they are taken in the byte order of the host.
      if (r == GC_ERR_SUCCESS) std::memcpy(value, bytes, sizeof(bytes));
      break;
    }
    case CHF_USB_UNIT_MCU:
      // Reading answers not implemented on cameras outside the family, while a write to the same
      // unit answers an invalid value.
      if (!ZvFamily(dal)) {
        KV_LOG(KV_DL_ERROR,
               "CHF_USB_GetDeviceUnitRegister: Camera mode doesn't support feature\n");
        return GC_ERR_NOT_IMPLEMENTED;
      }
      // Registers 0, 1 and 2 each name one version number, and the register number is passed on as
      // its index.
      if (reg >= kMcuVersionCount) {
        return NotSupported(
            "CHF_USB_GetDeviceUnitRegister: CHF register selector %d not supported\n", reg);
      }
      r = Failed(SL_ZV_GetMCUverInt(sal, reg, value), kFunc);
      break;
    case CHF_USB_UNIT_TIMING:
      // Both registers show the stored limit in different units, truncated: a limit of 1500000
      // reads as 1 in register 4096 and as 1500 in register 4097.
      if (reg == kRegThroughputMB || reg == kRegThroughputKB) {
        *value = Truncated(static_cast<float>(ctx->link_throughput_limit) /
                           (reg == kRegThroughputMB ? 1000000.0f : 1000.0f));
      } else if (SharedTimingRegister(reg)) {
        // The timing values of the units-access set, read for the same unit.
        r = Failed(CHF_GetDeviceUnitRegister(ctx, value), kFunc);
      } else {
        return NotSupported(
            "CHF_USB_GetDeviceUnitRegister: CHF register selector %d not supported\n", reg);
      }
      break;
    case CHF_USB_UNIT_CALIBRATION:
      // Tested before the CDS call, which is meant only for cameras that have the unit.
      if (!ZvFamily(dal)) return NoUnit(kFunc);
      r = Failed(CDS_GetDeviceUnitRegister(ctx, value), kFunc);
      break;
    default:
      // Units without a read path (unit 32 among them) read as 0.
      KV_LOG(KV_DL_ERROR, "CHF_USB_GetDeviceUnitRegister: Unit not supported\n");
      *value = 0;
      // The status still holds the success of the guard, so such a read succeeds with 0 although
      // an error line is logged.
      break;
  }
  // Cases that refuse a register return directly; the others come here, and the value is logged
  // only if it was really read.
  if (r == GC_ERR_SUCCESS) {
    KV_LOG(KV_DL_TRACE, "CHF_USB_GetDeviceUnitRegister Value:%d \n", static_cast<int>(*value));
  }
  return r;
}

GC_ERROR CHF_USB_GetDeviceUnitRegister_Min(CHF_Context* ctx, int32_t* value) {
  return CHF_AnswerFixed(USB_FILE, ctx, value, 0, __func__);
}

GC_ERROR CHF_USB_GetDeviceUnitRegister_Max(CHF_Context* ctx, int32_t* value) {
  // As 32 bits, -1 is 0xFFFFFFFF, which is the largest value of the unsigned register this bound
  // belongs to.
  return CHF_AnswerFixed(USB_FILE, ctx, value, -1, __func__);
}

GC_ERROR CHF_USB_GetDeviceUnitRegister_Inc(CHF_Context* ctx, int32_t* value) {
  return CHF_AnswerFixed(USB_FILE, ctx, value, 1, __func__);
}

// ---- the camera status ----

GC_ERROR CHF_USB_SetPrintCameraStatus(CHF_Context* ctx, uint32_t) {
  static const char* const kFunc = "CHF_USB_SetPrintCameraStatus";
  SAL_Context* sal = nullptr;
  DAL_Context* dal = nullptr;
  GC_ERROR r = Guard(ctx, kFunc, &sal, &dal);
  if (r != GC_ERR_SUCCESS) return r;
  // Other cameras count as having nothing to print, which is a success and not an error.
  if (!ZvFamily(dal)) {
    KV_LOG(KV_DL_FATAL, "CHF_USB_SetPrintCameraStatus Nothing to print \n");
    return GC_ERR_SUCCESS;
  }
  // Cleared first, so the record holds no undefined bytes whatever the read fills in.
  uint8_t record[CHF_USB_STATUS_RECORD_SIZE] = {};
  r = USB_ZV_ReadCameraStatus(dal, record);
  // A failed read prints nothing, so the log never shows a record that was not received.
  if (r != GC_ERR_SUCCESS) return Failed(r, kFunc);
  LogStatus(record);
  return GC_ERR_SUCCESS;
}

// ---- fill ----

void CHF_USB_Fill_Handlers(CHF_Context* ctx) {
  if (ctx == nullptr) return;
  // A reference to the table inside the context, so the assignments below take effect at once.
  // They replace what the slots held before, and slots not named here keep their contents.
  CHF_Handlers& h = ctx->handlers;
  h.SetDeviceLinkThroughputLimitMode = CHF_USB_SetDeviceLinkThroughputLimitMode;
  h.IsDeviceLinkThroughputLimitMode_Settable = CHF_USB_IsDeviceLinkThroughputLimitMode_Settable;
  h.GetDeviceLinkThroughputLimitMode_Capab = CHF_USB_GetDeviceLinkThroughputLimitMode_Capab;
  h.GetDeviceLinkThroughputLimitMode = CHF_USB_GetDeviceLinkThroughputLimitMode;
  h.SetDeviceLinkThroughputLimit = CHF_USB_SetDeviceLinkThroughputLimit;
  h.GetDeviceLinkThroughputLimit = CHF_USB_GetDeviceLinkThroughputLimit;
  h.GetDeviceLinkThroughputLimit_Min = CHF_USB_GetDeviceLinkThroughputLimit_Min;
  h.GetDeviceLinkThroughputLimit_Max = CHF_USB_GetDeviceLinkThroughputLimit_Max;
  h.GetDeviceLinkThroughputLimit_Inc = CHF_USB_GetDeviceLinkThroughputLimit_Inc;
  h.SetDeviceUnitSelector = CHF_USB_SetDeviceUnitSelector;
  h.GetDeviceUnitSelector = CHF_USB_GetDeviceUnitSelector;
  h.SetDeviceUnitRegisterSelector = CHF_USB_SetDeviceUnitRegisterSelector;
  h.GetDeviceUnitRegisterSelector = CHF_USB_GetDeviceUnitRegisterSelector;
  h.GetDeviceUnitRegisterSelector_Min = CHF_USB_GetDeviceUnitRegisterSelector_Min;
  h.GetDeviceUnitRegisterSelector_Max = CHF_USB_GetDeviceUnitRegisterSelector_Max;
  h.GetDeviceUnitRegisterSelector_Inc = CHF_USB_GetDeviceUnitRegisterSelector_Inc;
  h.SetDeviceUnitRegisterSelectorName = CHF_USB_SetDeviceUnitRegisterSelectorName;
  h.GetDeviceUnitRegisterSelectorName = CHF_USB_GetDeviceUnitRegisterSelectorName;
  h.GetDeviceUnitRegisterSelectorDescription = CHF_USB_GetDeviceUnitRegisterSelectorDescription;
  h.GetDeviceUnitRegisterType = CHF_USB_GetDeviceUnitRegisterType;
  h.SetDeviceUnitRegisterType = CHF_USB_SetDeviceUnitRegisterType;
  h.SetDeviceUnitRegister = CHF_USB_SetDeviceUnitRegister;
  h.GetDeviceUnitRegister = CHF_USB_GetDeviceUnitRegister;
  h.GetDeviceUnitRegister_Min = CHF_USB_GetDeviceUnitRegister_Min;
  h.GetDeviceUnitRegister_Max = CHF_USB_GetDeviceUnitRegister_Max;
  h.GetDeviceUnitRegister_Inc = CHF_USB_GetDeviceUnitRegister_Inc;
  h.SetDeviceUnitRegisterEnumValueIndex = CHF_USB_SetDeviceUnitRegisterEnumValueIndex;
  h.GetDeviceUnitRegisterEnumValueCount = CHF_USB_GetDeviceUnitRegisterEnumValueCount;
  h.GetDeviceUnitRegisterEnumValueIndex = CHF_USB_GetDeviceUnitRegisterEnumValueIndex;
  h.GetDeviceUnitRegisterEnumValue = CHF_USB_GetDeviceUnitRegisterEnumValue;
  h.SetTransportDataTarget = CHF_USB_SetTransportDataTarget;
  h.GetTransportDataTarget = CHF_USB_GetTransportDataTarget;
  h.GetImageAbsoluteOffsetX = CHF_USB_GetImageAbsoluteOffsetX;
  h.GetImageAbsoluteOffsetY = CHF_USB_GetImageAbsoluteOffsetY;
  // This slot makes the limit follow the image geometry; without it the sensor would keep a frame
  // rate worked out for the old payload.
  h.EventParameterUpdated = CHF_USB_EventParameterUpdated;
  h.SetPrintCameraStatus = CHF_USB_SetPrintCameraStatus;
  h.Initialize = CHF_USB_Initialize;
  h.DeviceInitToDefaults = CHF_USB_DeviceInitToDefaults;
}
