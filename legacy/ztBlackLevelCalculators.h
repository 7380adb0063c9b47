// The frame black-level calculators of the legacy USB 3.0 sensors (places 6
// and 7 of the device record's bridge table, legacy/ztSalBridge.h): each one
// estimates the dark level of a frame from the sensor temperature, the
// exposure and the gain, in the units of the frame's output format.
//
// A place function reads the sensor temperature when the pacing lets it
// (types 0, 1, 5 and 6), takes its inputs from the camera's bridge state and
// the frame record, evaluates its sensor's formula, scales the result to the
// output width and stores it into the frame record's black level. Nothing is
// stored for an output width other than 8, 10, 12 or 14 bits. Every stored
// value is limited to the range of a 32-bit word, [0, 4294967295], and every
// integer part taken from a real value saturates (NaN gives 0).
//
// The formulas themselves are in the ztblack namespace, free of any camera,
// so that single points can be checked by hand.
#pragma once

#include <cstdint>

#include "USB30/ZtUsbDevice.h"
#include "legacy/w5api.h"
#include "legacy/ztAcquisition.h"
#include "legacy/ztSalBridge.h"

namespace ztblack {

// The output width a frame's format code selects (low four bits: 8, 10, or
// 12 and 14, the codes matching 0b11x0 under the mask 0xD).
enum class OutputWidth { kNone, k8, k10, k12or14 };
[[nodiscard]] OutputWidth WidthOf(uint32_t format);

// The largest value the frame record's black level takes.
constexpr double kLargestBlackLevel = 4294967295.0;
// value limited to [0, kLargestBlackLevel]; NaN gives 0.
double LimitToWord(double value);
// The integer part of value (towards zero), saturating at the ends of the
// 64-bit range; NaN gives 0.
[[nodiscard]] int64_t IntegerPart(double value);
// An integer black level limited to [0, 4294967295].
double LimitToWord(int64_t value);

// The sensor temperature is read again only when the frame time stamp has
// moved on by more than this since the last read.
constexpr uint64_t kTemperatureInterval = 500000;

// EV76C560 / EV76C570 (SAL types 2 and 4): the black level at frame exposure
// E from the calibration words, in integer arithmetic, before scaling. May
// be negative or large for unusual words; the caller limits it.
[[nodiscard]] int64_t Ev76c5x0(uint32_t exposure, const DeviceSalBlackLevelInputs& inputs);

// VITA1300 (SAL type 0): the black level at temperature t and exposure x for
// the output width (already in its units; kNone gives 0).
double Vita1300(double t, double x, OutputWidth width);

// PYTHON1300 (SAL type 1): the black level before scaling; `offset` is the
// context's flag that adds the gain-dependent offset.
double Python1300(double t, uint32_t n, double gain_db, bool offset);

// CMV300 (SAL type 6): the gain class (0 to 7) of a gain in dB, and the
// black level before scaling (x the exposure as a real, n as an integer).
[[nodiscard]] uint32_t Cmv300GainClass(double gain_db);
double Cmv300(double t, double x, uint32_t n, double gain_db);

// CMV2000 / CMV4000 (SAL type 5), in 8-bit units: the gain factor of a gain
// in dB, and the intermediate values of one evaluation at sensor clock
// `clock` (MHz). `limited` is the black level limited to 0..255.
double Cmv2000GainFactor(double gain_db);
struct Cmv2000Terms {
  double g;        // the 25 MHz temperature term
  double e;        // the 48 MHz temperature term
  double f25;
  double f48;
  double bl;       // interpolated by clock, before the gain term
  double limited;  // with the gain term, limited to 0..255
};
// The calibration kind that makes a25, b25, a48 and b48 count.
constexpr uint64_t kCmv2000CalibrationKind = 15;
Cmv2000Terms Cmv2000(double t, uint32_t n, double gain_db, uint32_t clock,
                     const DeviceSalBlackLevelInputs& inputs);

}  // namespace ztblack

extern "C" {

// Place 7 of the types with calculators: answers 1.
[[nodiscard]] int32_t DeviceSal_IsSensorReady(ZTDEVICEHANDLE* handle, _CAMERA* camera);

// Place 6 per type. Each answers 1 for a null handle or camera, 11 for a null
// frame record (nothing read or stored), else 0.
[[nodiscard]] int32_t DeviceSal_VITA1300_FrameBlackLevel(ZTDEVICEHANDLE* handle, _CAMERA* camera,
                                           ZtFrameRecord* frame);
[[nodiscard]] int32_t DeviceSal_PYTHON1300_FrameBlackLevel(ZTDEVICEHANDLE* handle, _CAMERA* camera,
                                             ZtFrameRecord* frame);
// Types 2 and 4; reads no temperature.
[[nodiscard]] int32_t DeviceSal_EV76C5x0_FrameBlackLevel(ZTDEVICEHANDLE* handle, _CAMERA* camera,
                                           ZtFrameRecord* frame);
// Type 5.
[[nodiscard]] int32_t DeviceSal_CMV2000_FrameBlackLevel(ZTDEVICEHANDLE* handle, _CAMERA* camera,
                                          ZtFrameRecord* frame);
// Type 6.
[[nodiscard]] int32_t DeviceSal_CMV300_FrameBlackLevel(ZTDEVICEHANDLE* handle, _CAMERA* camera,
                                         ZtFrameRecord* frame);

}  // extern "C"

// Puts the SAL type's calculator into place 6 of the record's bridge table
// and the ready answer into place 7 (types 0, 1, 2, 4, 5 and 6); any other
// type gets the default place 6 (writes 0) and an empty place 7. Nothing
// happens for a null or failed record.
void ztInstallBlackLevelCalculators(ZTUSBDEVICE* record, uint32_t sal_type);
