// The legacy sensor object's operations over the camera context (see the
// header).
#include "USB30/sensors/SAL_w5API_Sensor.h"

#include <cmath>

#include "USB30/transport/Usb30Transport.h"
#include "legacy/ztFamilyContext.h"

namespace {

// Gives the sensor handlers typed access to the camera context, mostly by reading or writing one
// field through a ztctx accessor. Image geometry, exposure and gain come from the current settings
// record, which is looked up again on each call. The ROI window functions share a cursor in the
// context, so SelectROIWindow has to come before them. The hardware information, the stream
// requests and SAL_w5API_ContextCall go out to the device instead. The context accessors use the
// camera pointer unchecked, so the sensor must be bound to a camera first.
_CAMERA* Cam(SalSensor* sensor) { return sensor->camera; }
SAL_SettingsRecord* Record(SalSensor* sensor) {
  return ztctx::CurrentSettingsRecord(sensor->camera);
}
// The mask keeps the index within 0-7 whatever the cursor holds: a cursor of 9 would give window
// 1.
SAL_RoiWindow* Window(SalSensor* sensor) {
  return ztctx::RoiSensorWindows(Cam(sensor)) + (*ztctx::RoiCursor(Cam(sensor)) & 7);
}

}  // namespace

uint32_t GetSensorClock(SalSensor* s) { return *ztctx::SensorClock(Cam(s)); }
void SetSensorClock(SalSensor* s, uint32_t clock) { *ztctx::SensorClock(Cam(s)) = clock; }
uint16_t GetOutputChannels(SalSensor* s) { return *ztctx::OutputChannels(Cam(s)); }
void SetOutputChannels(SalSensor* s, uint16_t n) { *ztctx::OutputChannels(Cam(s)) = n; }
uint16_t GetRowExtension(SalSensor* s) { return *ztctx::RowExtension(Cam(s)); }
void SetRowExtension(SalSensor* s, uint16_t v) { *ztctx::RowExtension(Cam(s)) = v; }
uint16_t GetAuxWord(SalSensor* s) { return *ztctx::AuxWord(Cam(s)); }
void SetAuxWord(SalSensor* s, uint16_t v) { *ztctx::AuxWord(Cam(s)) = v; }
int32_t IsStreaming(SalSensor* s) { return *ztctx::StreamingActive(Cam(s)); }

// Modes 1 and 2 both count as hardware triggering and 4 as software; 0, 3 and other values fall
// back to free run.
int32_t GetTriggerKind(SalSensor* s) {
  switch (*ztctx::TriggerMode(Cam(s))) {
    case 1:
    case 2:
      return kSalTriggerHardware;
    case 4:
      return kSalTriggerSoftware;
    default:
      return kSalTriggerFreeRun;
  }
}
int32_t IsTriggerInverted(SalSensor* s) { return *ztctx::TriggerNegative(Cam(s)); }
int32_t GetTriggerModeBit4(SalSensor* s) { return *ztctx::TriggerModeBit4(Cam(s)); }
// A stored selector outside 1-4 is answered as 0, so callers can use the result without a range
// check of their own.
int32_t GetTriggerSelector(SalSensor* s) {
  const int32_t selector = *ztctx::TriggerSelector(Cam(s));
  return selector >= 1 && selector <= 4 ? selector : 0;
}
uint32_t GetTriggerDelay(SalSensor* s) { return *ztctx::TriggerDelay(Cam(s)); }
int32_t IsFrameRateMode(SalSensor* s) { return *ztctx::AcqTimingMode(Cam(s)) == 1 ? 1 : 0; }
uint32_t GetBurstCount(SalSensor* s) { return *ztctx::FrameBurstCount(Cam(s)); }

// Computed in single precision, so long periods are slightly rounded: 100 fps gives 10,000,000 ns
// exactly, but 30 fps gives 33,333,334. The period fits in 32 bits only above about 0.233 fps;
// GetFramePeriodTicks splits longer periods over two words.
uint32_t GetFramePeriodNs(SalSensor* s) {
  const float fps = *ztctx::FrameRate(Cam(s));
  return static_cast<uint32_t>(1e9f / fps);
}

// Splits the period into whole wraps (high) and a remainder in 10 ns ticks (low). 4 fps is 0.25 s,
// or 25,000,000 ticks if that is below one wrap. The high word is written only when the period
// exceeds a wrap, so the caller must set it to 0 beforehand.
void GetFramePeriodTicks(SalSensor* s, uint32_t* high, uint32_t* low) {
  double p = 1.0 / static_cast<double>(*ztctx::FrameRate(Cam(s)));
  if (p > kSalTickWrapSeconds) {
    *high = static_cast<uint32_t>(p / kSalTickWrapSeconds);
    // Taking out the whole wraps leaves less than one wrap for the low word.
    p -= *high * kSalTickWrapSeconds;
  }
  *low = static_cast<uint32_t>(p * 1e8);
}

void SetExposureInfo(SalSensor* s, uint32_t applied_us, uint32_t min_us, uint32_t max_us) {
  *ztctx::ExposureAppliedUs(Cam(s)) = applied_us;
  *ztctx::ExposureMinUs(Cam(s)) = min_us;
  *ztctx::ExposureMaxUs(Cam(s)) = max_us;
}
void SetRowTime(SalSensor* s, uint32_t row_time) { *ztctx::RowTime(Cam(s)) = row_time; }

uint32_t GetSensorBitDepth(SalSensor* s) { return *ztctx::SensorBitDepth(Cam(s)); }
int32_t GetTransportBits(SalSensor* s) { return *ztctx::TransportBitsPerPixel(Cam(s)); }
// Megabits per second times 125000 gives bytes per second: 400 becomes 50,000,000. The result is
// 32 bits wide, which holds bandwidths up to 34359.
uint32_t GetDataRate(SalSensor* s) { return (*ztctx::BandwidthMbps(Cam(s)) * 125000u) & ~7u; }
int32_t IsDataPacking(SalSensor* s) { return *ztctx::DataPacking(Cam(s)); }

uint32_t GetOffsetX(SalSensor* s) { return Record(s)->offset_x; }
void StoreOffsetX(SalSensor* s, uint32_t v) { Record(s)->offset_x = v; }
uint32_t GetWidth(SalSensor* s) { return Record(s)->width; }
void StoreWidth(SalSensor* s, uint32_t v) { Record(s)->width = v; }
uint32_t GetOffsetY(SalSensor* s) { return Record(s)->offset_y; }
void StoreOffsetY(SalSensor* s, uint32_t v) { Record(s)->offset_y = v; }
uint32_t GetHeight(SalSensor* s) { return Record(s)->height; }
void StoreHeight(SalSensor* s, uint32_t v) { Record(s)->height = v; }
uint32_t GetMaxWidth(SalSensor* s) { return Record(s)->Htotal; }
uint32_t GetMaxHeight(SalSensor* s) { return Record(s)->total_lines; }
uint32_t GetHStart(SalSensor* s) { return Record(s)->HactvStart; }
uint32_t GetVStart(SalSensor* s) { return Record(s)->VactvStart; }
uint32_t GetHUnit(SalSensor* s) { return Record(s)->h_unit; }
uint32_t GetVUnit(SalSensor* s) { return Record(s)->v_unit; }
uint32_t GetExposureUs(SalSensor* s) { return Record(s)->exposure_us; }
float GetGainLinear(SalSensor* s) {
  return static_cast<float>(std::pow(10.0, Record(s)->gain_db / 20.0));
}

// Moves the cursor that the window getters and setters below act on. A refused index leaves the
// cursor where it was, so a caller that ignores the result would edit the previous window.
int32_t SelectROIWindow(SalSensor* s, uint32_t index) {
  if (index >= kSalRoiWindowCount) return SAL_RET_INVALID_ARG;
  *ztctx::RoiCursor(Cam(s)) = index;
  return SAL_RET_OK;
}
void GetROIWindow(SalSensor* s, uint64_t values[4]) {
  const SAL_RoiWindow* w = Window(s);
  for (int i = 0; i < 4; ++i) values[i] = w->geometry[i];
}
// The window stores 32-bit values, so the upper half of each 64-bit input is dropped.
void SetROIWindow(SalSensor* s, const uint64_t values[4]) {
  SAL_RoiWindow* w = Window(s);
  for (int i = 0; i < 4; ++i) w->geometry[i] = static_cast<uint32_t>(values[i]);
}
int32_t IsROIWindowEnabled(SalSensor* s) { return static_cast<int32_t>(Window(s)->enabled); }
void SetROIWindowEnabled(SalSensor* s, int32_t enabled) {
  Window(s)->enabled = static_cast<uint32_t>(enabled);
}
// Reads the selected ROI, a separate field from the cursor; SelectROIWindow does not change it.
uint16_t GetSelectedROI(SalSensor* s) {
  return static_cast<uint16_t>(*ztctx::RoiSelected(Cam(s)));
}
uint16_t GetCursorROI(SalSensor* s) { return static_cast<uint16_t>(*ztctx::RoiCursor(Cam(s))); }
uint16_t IsMultiROI(SalSensor* s) { return static_cast<uint16_t>(*ztctx::MultiRoiActive(Cam(s))); }
void SetWidthChanged(SalSensor* s, uint16_t changed) { *ztctx::WidthChanged(Cam(s)) = changed; }

int32_t IsColor(SalSensor* s) { return *ztctx::IsColorSensor(Cam(s)); }
int32_t IsHorizontalFlip(SalSensor* s) { return *ztctx::HorizontalFlip(Cam(s)); }
int32_t IsVerticalFlip(SalSensor* s) { return *ztctx::VerticalFlip(Cam(s)); }
void SetHorizontalFlip(SalSensor* s, int32_t flag) { *ztctx::HorizontalFlip(Cam(s)) = flag != 0; }
void SetVerticalFlip(SalSensor* s, int32_t flag) { *ztctx::VerticalFlip(Cam(s)) = flag != 0; }
uint16_t GetReadoutOption(SalSensor* s) { return *ztctx::ReadoutOption(Cam(s)); }

int32_t IsHDR(SalSensor* s) { return *ztctx::HdrEnable(Cam(s)); }
// The number of slopes is one more than the number of knees. With two knees and 100, 200, 30, 60
// kept, the answer is 3, 100, 30, 200, 60.
void GetHDRSettings(SalSensor* s, uint32_t values[5]) {
  // Kept as t1, t2, kneepoint 1, kneepoint 2; answered slope by slope:
  // slopes, t1, kneepoint 1, t2, kneepoint 2.
  values[0] = static_cast<uint32_t>(*ztctx::HdrKneeCount(Cam(s))) + 1;
  const uint32_t* kept = ztctx::HdrKneeValues(Cam(s));
  values[1] = kept[0];
  values[2] = kept[2];
  values[3] = kept[1];
  values[4] = kept[3];
}

uint32_t GetBlackLevelBase(SalSensor* s) { return *ztctx::BlackLevelBase(Cam(s)) & 0x7F; }
int32_t IsSensorVariant72(SalSensor* s) { return *ztctx::ProductAttributeWord(Cam(s)) == 72; }
// Looks at the first three values only, whereas AnyCalibValueSet also counts the fourth; a fourth
// value alone makes that one true and leaves this one false.
int32_t AllCalibValuesSet(SalSensor* s) {
  const uint32_t* v = ztctx::CalibExtValues(Cam(s));
  return v[0] != 0 && v[1] != 0 && v[2] != 0;
}
int32_t AnyCalibValueSet(SalSensor* s) {
  const uint32_t* v = ztctx::CalibExtValues(Cam(s));
  return v[0] != 0 || v[1] != 0 || v[2] != 0 || v[3] != 0;
}
const uint16_t* GetCalibHeader(SalSensor* s) { return ztctx::CalibHeader(Cam(s)); }
const uint16_t* GetCalibTable(SalSensor* s) { return *ztctx::CalibTable(Cam(s)); }
const uint8_t* GetCalibTable2(SalSensor* s) { return *ztctx::CalibTable2(Cam(s)); }

// The bit number is taken modulo 32, here and in SetCapability, so 40 means bit 8 and the mask's
// bits from 32 up cannot be reached this way.
int32_t TestCapability(SalSensor* s, uint32_t bit) {
  return (*ztctx::CapabilityMask(Cam(s)) >> (bit & 31) & 1) != 0;
}
void SetCapability(SalSensor* s, uint32_t bit) {
  *ztctx::CapabilityMask(Cam(s)) |= uint64_t{1} << (bit & 31);
}
void ClearCapabilities(SalSensor* s) { *ztctx::CapabilityMask(Cam(s)) = 0; }

// Changes the staging copy only: it neither writes to the camera nor marks the table dirty, which
// takes a separate SetLUTDirty call.
int32_t SetLUTStaged(SalSensor* s, uint32_t index, uint16_t value) {
  if (index >= kSalLutEntries) return SAL_RET_INVALID_ARG;
  ztctx::LutStaging(Cam(s))[index] = value;
  return SAL_RET_OK;
}
// An index out of range reads as 0, which looks the same as an entry staged as 0.
uint16_t GetLUTStaged(SalSensor* s, uint32_t index) {
  return index < kSalLutEntries ? ztctx::LutStaging(Cam(s))[index] : 0;
}
void SetLUTSize(SalSensor* s, uint32_t size) {
  *ztctx::LutSize(Cam(s)) = static_cast<uint16_t>(size >= kSalLutEntries ? kSalLutEntries : size);
}
uint16_t GetLUTSize(SalSensor* s) { return *ztctx::LutSize(Cam(s)); }
// Only the low 16 bits count: 0x10000 clears the flag, while 1 or 0xFFFF sets it.
void SetLUTDirty(SalSensor* s, int32_t value) { *ztctx::LutDirty(Cam(s)) = (value & 0xFFFF) != 0; }
uint16_t IsLUTDirty(SalSensor* s) { return static_cast<uint16_t>(*ztctx::LutDirty(Cam(s))); }

uint32_t GetHardwareInfoWord(SalSensor* s) {
  ZTDEVICEHANDLE* handle = s->handle;
  if (handle == nullptr || handle == kZtInvalidHandle || handle->transport.ReadQlet == nullptr) {
    return 0;
  }
  DWORD value = 0;
  // A failed read answers 0, as does an unusable handle, so callers cannot tell either from a word
  // that really is 0.
  if (handle->transport.ReadQlet(handle, kSalHardwareInfoItem, &value) != 0) return 0;
  return value;
}

namespace {
// Start and stop differ only in the request code and carry no data. Any non-zero transport result
// becomes SAL_RET_WRITE_ERROR, so the original code is lost to the caller.
[[nodiscard]] int32_t StreamRequest(SalSensor* s, uint8_t request) {
  return VrReqUSB30(s->handle, request, 0, 0, nullptr, 0, 1, 1) == 0 ? SAL_RET_OK
                                                                    : SAL_RET_WRITE_ERROR;
}
}  // namespace

int32_t RequestStreamStart(SalSensor* s) { return StreamRequest(s, kSalStreamStartRequest); }
int32_t RequestStreamStop(SalSensor* s) { return StreamRequest(s, kSalStreamStopRequest); }
int32_t AlwaysOne(SalSensor*) { return 1; }

extern "C" {

// Describes the frames of a settings record in two FPGA words: A has the context id in its high
// byte and the sample format in its low byte, and B a matching code. Id 5 at 10 bits gives 0x050A
// and 2, or 0x051A and 34 when packed. A null record writes 0 to both.
int32_t SAL_w5API_ContextCall(ZTDEVICEHANDLE* handle, _CAMERA* camera,
                              const SAL_SettingsRecord* record) {
  if (camera == nullptr) return 0;
  uint16_t a = 0;
  uint16_t b = 0;
  if (record != nullptr) {
    // Only the low byte of the id survives the shift and the cast: 0x105 gives 0x0500.
    const auto id = static_cast<uint16_t>(record->context_id << 8);
    // This flag overrides the bit depth, so a 12-bit record with it set still gets the 8-bit form
    // of word A.
    if ((record->mode_flags & 0x8) != 0) {
      a = id | 8;
      b = 17;
    } else {
      switch (record->output_bit_depth) {
        case 8:
          a = id | 8;
          b = 1;
          break;
        case 10:
          a = id | 10;
          b = 2;
          if (record->packing10 != 0) {
            a |= 0x10;
            b = 34;
          }
          break;
        case 12:
        case 14:
          a = id | 12;
          b = 3;
          break;
        // For another depth both words stay 0, without even the context id, and are still written.
        default:
          break;
      }
    }
  }
  SAL_w5API_Sensor sensor{handle, camera, 0};
  // The ring advances in any case (the record took its slot); a context
  // word the camera refused is answered, since the frames that follow then
  // carry the words of the record before.
  const int32_t first = SAL_SetFPGARegister(&sensor, kSalContextWordARegister, a);
  // Written even when the first write failed; the first error is the one answered.
  const int32_t second = SAL_SetFPGARegister(&sensor, kSalContextWordBRegister, b);
  // The index runs from 0 to 255 and then returns to 0.
  int32_t* ring = ztctx::SettingsRingIndex(camera);
  *ring = (*ring + 1) & 0xFF;
  return first != 0 ? first : second;
}

}  // extern "C"
