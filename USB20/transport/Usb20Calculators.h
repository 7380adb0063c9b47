// The sensor calculator sets of the za-family USB 2.0 cameras: six places
// of the device record's device_functions for each of the two sensors
// (MT9P031 on I2C device 72, MT9J003 on device 16 with 16-bit register
// addresses). The core's open installs the set of the camera's model code
// (ztInstallSensorCalculators); the transport's stream slots call places 0
// and 1, the core's last close place 4.
//
// Answers: start, stop, mode timing, initialise and black level answer 0
// (1 for a null handle or camera, 11 for a null mode or frame record);
// start, stop, mode timing and initialise send their whole register list and
// answer KV_WRITEREG when the camera refused a write of it; stop at close
// answers 1.
#pragma once

#include <cstdint>

#include "USB20/transport/Usb20Transport.h"
#include "USB30/ZtUsbDevice.h"
#include "legacy/w5api.h"

struct TGModeDescriptor;
struct ZtFrameRecord;

// Places of the calculator set in the record's device functions besides
// start (kUsb20SensorStartPlace) and stop (kUsb20SensorStopPlace).
constexpr uint32_t kUsb20ModeTimingPlace = 2;
constexpr uint32_t kUsb20InitialisePlace = 3;
constexpr uint32_t kUsb20StopAtClosePlace = 4;
constexpr uint32_t kUsb20BlackLevelPlace = 5;
constexpr uint32_t kUsb20CalculatorPlaces = 6;

// The calculator sets of the model-code table.
constexpr uint32_t kUsb20SetMt9p031 = 0;
constexpr uint32_t kUsb20SetMt9j003 = 1;

// The sensors' I2C devices.
constexpr uint8_t kMt9p031Device = 72;
constexpr uint8_t kMt9j003Device = kI2cWideDevice;

typedef int32_t (*Usb20ModeTimingFn)(ZTDEVICEHANDLE* handle, _CAMERA* camera,
                                     TGModeDescriptor* record) __attribute__((warn_unused_result));
typedef int32_t (*Usb20BlackLevelFn)(ZTDEVICEHANDLE* handle, _CAMERA* camera,
                                     ZtFrameRecord* frame) __attribute__((warn_unused_result));

extern "C" {

[[nodiscard]] int32_t MT9P031_Start(ZTDEVICEHANDLE* handle, _CAMERA* camera);
[[nodiscard]] int32_t MT9P031_Stop(ZTDEVICEHANDLE* handle, _CAMERA* camera);
[[nodiscard]] int32_t MT9P031_ModeTiming(ZTDEVICEHANDLE* handle, _CAMERA* camera, TGModeDescriptor* record);
[[nodiscard]] int32_t MT9P031_Initialise(ZTDEVICEHANDLE* handle, _CAMERA* camera);
[[nodiscard]] int32_t MT9P031_StopAtClose(ZTDEVICEHANDLE* handle, _CAMERA* camera);
[[nodiscard]] int32_t MT9P031_BlackLevel(ZTDEVICEHANDLE* handle, _CAMERA* camera, ZtFrameRecord* frame);

[[nodiscard]] int32_t MT9J003_Start(ZTDEVICEHANDLE* handle, _CAMERA* camera);
[[nodiscard]] int32_t MT9J003_Stop(ZTDEVICEHANDLE* handle, _CAMERA* camera);
[[nodiscard]] int32_t MT9J003_ModeTiming(ZTDEVICEHANDLE* handle, _CAMERA* camera, TGModeDescriptor* record);
[[nodiscard]] int32_t MT9J003_Initialise(ZTDEVICEHANDLE* handle, _CAMERA* camera);
[[nodiscard]] int32_t MT9J003_StopAtClose(ZTDEVICEHANDLE* handle, _CAMERA* camera);
[[nodiscard]] int32_t MT9J003_BlackLevel(ZTDEVICEHANDLE* handle, _CAMERA* camera, ZtFrameRecord* frame);

}  // extern "C"

// Fills places 0 to 5 of the handle's record with set 0 (MT9P031) or 1
// (MT9J003); any other set, or a handle without a record, changes nothing.
void Usb20InstallSensorCalculators(ZTDEVICEHANDLE* handle, uint32_t set);

// ---- helpers the two sets share ----
namespace usb20calc {

// The integer part of value within [low, high]: NaN and values below low give
// low, infinities and values above high the nearer bound.
[[nodiscard]] int64_t IntegerPart(double value, int64_t low, int64_t high);
// A value for a 16-bit register: clamped into 0..0xFFFF, never wrapped.
[[nodiscard]] uint16_t Register16(int64_t value);
// The frame record's black level, kept within [0, 4294967295] (NaN gives 0).
void StoreBlackLevel(ZtFrameRecord* frame, double level);
// The MT9P031 shutter search. From m (hundredths of a microsecond) m rises by
// 100 until e = m / 100 (microseconds, taken before the step) gives the
// integer part of (e / 10^6 + o) / t equal to rows. At most limit steps are
// taken (the search has no end when the condition cannot be met); answers
// the last e tried.
[[nodiscard]] int64_t ShutterSearch(int64_t m, int64_t rows, double o, double t, int64_t limit);
// A value stored into a mode-timing word: the float's bit pattern.
[[nodiscard]] uint32_t FloatWord(float value);

// What both mode-timing places read of the mode record: the keep-geometry
// flag, the mode row's binning and skipping, and the sensor window.
struct ModeWindow {
  bool keep;
  int64_t bin_x, bin_y, skip_x, skip_y;
  int64_t x, width, y, height;
};
ModeWindow ReadModeWindow(const TGModeDescriptor* record);

// Step of both mode-timing places: camera register 4 from the context's
// output bit depth (8 -> 0, 10 -> 1, 12 or 14 -> 2; another depth writes
// nothing), recorded in the device record (usb20_depth_word, _known and
// _taken; a handle without a record only writes). Answers the write's
// refusal (0 when taken or nothing was written).
[[nodiscard]] uint8_t WriteOutputWidth(ZTDEVICEHANDLE* handle, uint32_t depth);

// The trigger words of a mode timing, recorded in the device record
// (usb20_trigger_words, _known and _taken; a handle without a record records
// nothing). BeginTriggerWords marks the timing's trigger as taken before its
// trigger words are written; NoteTriggerWord records one write of word
// `slot` (below 8) with its refusal, and clears the mark unless the camera
// holds the word afterwards. Answers the refusal.
void BeginTriggerWords(ZTDEVICEHANDLE* handle);
[[nodiscard]] uint8_t NoteTriggerWord(ZTDEVICEHANDLE* handle, uint32_t slot, int64_t value,
                                      uint8_t refused);

}  // namespace usb20calc
