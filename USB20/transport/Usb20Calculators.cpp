// The installer of the za-family USB 2.0 sensor calculator sets and the
// helpers both sets use.
#include "USB20/transport/Usb20Calculators.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "legacy/ztAcquisition.h"
#include "legacy/ztSalBridge.h"

namespace {

// Fills a device record with one sensor's table of functions and gives both sensors' calculators
// their shared arithmetic and bookkeeping. The arithmetic helpers clamp values before they are
// narrowed. The write helpers keep, in the device record, the last word the camera accepted,
// whether one is known, and whether the camera now runs what was asked; for trigger words,
// BeginTriggerWords must come before the NoteTriggerWord calls of a timing.
void* const kMt9p031Set[kUsb20CalculatorPlaces] = {
    reinterpret_cast<void*>(MT9P031_Start),      reinterpret_cast<void*>(MT9P031_Stop),
    reinterpret_cast<void*>(MT9P031_ModeTiming), reinterpret_cast<void*>(MT9P031_Initialise),
    reinterpret_cast<void*>(MT9P031_StopAtClose), reinterpret_cast<void*>(MT9P031_BlackLevel),
};
// The position in the list is the place number, and callers cast each pointer back by place, so
// the order must match the place constants.
void* const kMt9j003Set[kUsb20CalculatorPlaces] = {
    reinterpret_cast<void*>(MT9J003_Start),      reinterpret_cast<void*>(MT9J003_Stop),
    reinterpret_cast<void*>(MT9J003_ModeTiming), reinterpret_cast<void*>(MT9J003_Initialise),
    reinterpret_cast<void*>(MT9J003_StopAtClose), reinterpret_cast<void*>(MT9J003_BlackLevel),
};

}  // namespace

void Usb20InstallSensorCalculators(ZTDEVICEHANDLE* handle, uint32_t set) {
  if (handle == nullptr || handle == kZtInvalidHandle) return;
  ZTUSBDEVICE* record = handle->device;
  if (record == nullptr || record == kUsb20OpenFailed) return;
  void* const* places = nullptr;
  if (set == kUsb20SetMt9p031) places = kMt9p031Set;
  if (set == kUsb20SetMt9j003) places = kMt9j003Set;
  if (places == nullptr) return;
  for (uint32_t place = 0; place < kUsb20CalculatorPlaces; ++place) {
    record->device_functions[place] = places[place];
  }
}

namespace usb20calc {

int64_t IntegerPart(double value, int64_t low, int64_t high) {
  if (std::isnan(value)) return low;
  // Compared as doubles first: converting a double outside the range of
  // int64_t is undefined.
  if (value <= static_cast<double>(low)) return low;
  // The highest int64_t rounds up to 2^63 as a double, so >= is needed to keep that value from the
  // conversion.
  if (value >= static_cast<double>(high)) return high;
  const int64_t whole = static_cast<int64_t>(value);
  // Bounds beyond 2^53 may have been rounded in the double comparisons, so the result is held to
  // the exact ones here.
  return whole < low ? low : whole > high ? high : whole;
}

// 70000 gives 65535; a plain cast would give 4464.
uint16_t Register16(int64_t value) {
  if (value < 0) return 0;
  if (value > 0xFFFF) return 0xFFFF;
  return static_cast<uint16_t>(value);
}

void StoreBlackLevel(ZtFrameRecord* frame, double level) {
  constexpr double kHighest = 4294967295.0;
  // NaN needs its own test, because it compares false with both bounds.
  if (std::isnan(level) || level < 0) level = 0;
  if (level > kHighest) level = kHighest;
  frame->black_level = level;
}

// With m = 1900, rows = 2, o = 5e-7 and t = 1e-5, e = 19 gives 1.95, whose integer part is 1; the
// next step gives e = 20 and 2.05, so 20 is answered.
int64_t ShutterSearch(int64_t m, int64_t rows, double o, double t, int64_t limit) {
  constexpr int64_t kHighest = std::numeric_limits<int64_t>::max();
  constexpr int64_t kLowest = std::numeric_limits<int64_t>::min();
  int64_t e = m / 100;
  for (int64_t step = 0; step < limit; ++step) {
    e = m / 100;
    const double reached = (static_cast<double>(e) / 1e6 + o) / t;
    if (IntegerPart(reached, kLowest, kHighest) == rows) break;
    // Stops at the highest value, since signed overflow is undefined.
    m = m > kHighest - 100 ? kHighest : m + 100;
  }
  return e;
}

uint32_t FloatWord(float value) {
  uint32_t word = 0;
  std::memcpy(&word, &value, sizeof(word));
  return word;
}

ModeWindow ReadModeWindow(const TGModeDescriptor* record) {
  const uint8_t* row = tgRowBytes(record);
  return ModeWindow{record->keep_geometry != 0,
                    ztRowWord(row, ztrow::dwBinX),
                    ztRowWord(row, ztrow::dwBinY),
                    ztRowWord(row, ztrow::dwSkpX),
                    ztRowWord(row, ztrow::dwSkpY),
                    record->sensor_window[0],
                    record->sensor_window[1],
                    record->sensor_window[2],
                    record->sensor_window[3]};
}

uint8_t WriteOutputWidth(ZTDEVICEHANDLE* handle, uint32_t depth) {
  constexpr uint8_t kCamBitDepth = 4;
  // The failed-open marker is not null, so it is turned into null here and one test covers both
  // cases.
  ZTUSBDEVICE* const device =
      handle->device != kUsb20OpenFailed ? handle->device : nullptr;
  uint16_t code = 0;
  switch (depth) {
    case 8: code = 0; break;
    case 10: code = 1; break;
    case 12:
    case 14: code = 2; break;
    default:
      // No code to write: the camera stays on the one it runs.
      if (device != nullptr) device->usb20_depth_taken = 1;
      return 0;
  }
  // If a write for depth 12 is refused but code 2 is known from an earlier depth 14, the depth
  // still counts as taken; with code 0 known it does not.
  const uint8_t refused = WriteRegUSB20(handle, kCamBitDepth, code);
  if (device != nullptr) {
    if (refused == 0) {
      device->usb20_depth_word = code;
      device->usb20_depth_known = 1;
    }
    // A refused write leaves the camera's code, which may be this one.
    device->usb20_depth_taken =
        device->usb20_depth_known != 0 && device->usb20_depth_word == code ? 1 : 0;
  }
  return refused;
}

void BeginTriggerWords(ZTDEVICEHANDLE* handle) {
  ZTUSBDEVICE* const device = handle->device != kUsb20OpenFailed ? handle->device : nullptr;
  // NoteTriggerWord only clears this mark, so one word that the camera does not hold leaves it
  // cleared until the next timing begins.
  if (device != nullptr) device->usb20_trigger_taken = 1;
}

uint8_t NoteTriggerWord(ZTDEVICEHANDLE* handle, uint32_t slot, int64_t value, uint8_t refused) {
  ZTUSBDEVICE* const device = handle->device != kUsb20OpenFailed ? handle->device : nullptr;
  constexpr uint32_t kSlots = sizeof(device->usb20_trigger_words) / sizeof(uint16_t);
  if (device == nullptr || slot >= kSlots) return refused;
  // The clamped value is compared, so a value of 70000 matches a held word of 65535.
  const uint16_t word = Register16(value);
  const uint32_t bit = 1u << slot;
  if (refused == 0) {
    device->usb20_trigger_words[slot] = word;
    device->usb20_trigger_known |= bit;
  }
  // A refused write leaves the camera's word, which may be this one.
  if ((device->usb20_trigger_known & bit) == 0 || device->usb20_trigger_words[slot] != word) {
    device->usb20_trigger_taken = 0;
  }
  return refused;
}

}  // namespace usb20calc
