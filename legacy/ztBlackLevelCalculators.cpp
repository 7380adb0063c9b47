// The frame black-level calculators of the legacy USB 3.0 sensors (see the
// header).
#include "legacy/ztBlackLevelCalculators.h"

#include <cmath>
#include <limits>

#include "Include/kvFAPI/kvApiCodes.h"
#include "legacy/ztCameraFtbl.h"
#include "legacy/ztFamilyContext.h"
#include "legacy/ztTransportHooks.h"
#include "platform/kv_log.h"

namespace ztblack {

// Only the low four bits count, so higher format bits never change the answer: 0x1A and 0x0A both
// give k10.
OutputWidth WidthOf(uint32_t format) {
  const uint32_t low = format & 0xF;
  if (low == 8) return OutputWidth::k8;
  if (low == 10) return OutputWidth::k10;
  // The mask 0xD drops bit 1, which is the only bit that tells 12 (1100) from 14 (1110), so both
  // compare equal to 0xC. 13 (1101) keeps its lowest bit and falls through to kNone.
  if ((format & 0xD) == 0xC) return OutputWidth::k12or14;
  return OutputWidth::kNone;
}

// Limits the range but does not round: 7.25 comes back as 7.25. A caller that wants whole units
// has to take the integer part first.
double LimitToWord(double value) {
  if (!(value > 0)) return 0;  // also NaN
  return value < kLargestBlackLevel ? value : kLargestBlackLevel;
}

// The overload the shifted integer levels go through. A double holds every integer below 2^32
// exactly, so the conversion loses nothing.
double LimitToWord(int64_t value) {
  if (value <= 0) return 0;
  return value < 4294967295 ? static_cast<double>(value) : kLargestBlackLevel;
}

int64_t IntegerPart(double value) {
  if (std::isnan(value)) return 0;
  // 2^63 is the first double past the 64-bit range; every double below it
  // (and at or above -2^63) converts without overflow.
  constexpr double kTop = 9223372036854775808.0;
  // The range tests have to come before the cast, because converting an out-of-range double to an
  // integer is undefined in C++. The lower test is strict since -2^63 itself still fits.
  if (value >= kTop) return std::numeric_limits<int64_t>::max();
  if (value < -kTop) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(value);
}

// A nonzero ev_break selects the B words, a zero one the C words. Both paths are flat up to 999
// and then follow a straight line, and the integer division truncates towards zero.
int64_t Ev76c5x0(uint32_t exposure, const DeviceSalBlackLevelInputs& inputs) {
  // 128-bit products: A·B0 of two 32-bit words does not fit a signed 64-bit
  // word, and B1 < B0 (or C1 < C0) gives a negative slope.
  using Wide = __int128;
  const Wide e = exposure;
  const Wide a = inputs.ev_break;
  // The line runs from B0 at exposure 1000 to B1 at the break A. With A = 2000, B0 = 100, B1 = 200
  // and e = 1500 it gives (200000 + 150000 - 200000) / 1000 = 150.
  if (a != 0) {
    const Wide b0 = inputs.ev_b[0];
    const Wide b1 = inputs.ev_b[1];
    if (e <= 999) return static_cast<int64_t>(b0);
    if (e < a) {
      if (a == 1000) return 0;
      // 1000 <= e < a: the value lies between B0 and B1.
      return static_cast<int64_t>((a * b0 + (b1 - b0) * e - b1 * 1000) / (a - 1000));
    }
    // From the break onwards the level stays at B1. A break of 1000 or less leaves no sloping
    // part: B0 up to 999, B1 from 1000.
    return static_cast<int64_t>(b1);
  }
  const Wide c0 = inputs.ev_c[0];
  const Wide c1 = inputs.ev_c[1];
  // The line passes through C0 at exposure 1000 and C1 at 990000, and goes on past that point
  // without a stop. With C0 = 40, C1 = 60 and e = 495500, halfway, it gives 50.
  if (e >= 1000) {
    // At most about 2^32 · 2^32 / 989000 in size: within 64 bits.
    return static_cast<int64_t>((c0 * 990000 + (c1 - c0) * e - c1 * 1000) / 989000);
  }
  return static_cast<int64_t>(c0);
}

// Each formula is a part proportional to the exposure, doubling for every 5.3 of temperature, plus
// a base that falls slowly as t rises. For k8 at t = 45 and x = 1000000 that is 1 + 6.425 = 7.425.
double Vita1300(double t, double x, OutputWidth width) {
  switch (width) {
    case OutputWidth::k8:
      return std::pow(2.0, (t - 45) / 5.3) / 1000000 * x + (8.36 - 0.043 * t);
    case OutputWidth::k10:
      return std::pow(2.0, (t - 40) / 5.3) / 100000 / 3.5 * x + (33.4 - 0.15 * t);
    case OutputWidth::k12or14:
      return std::pow(2.0, (t - 40) / 5.3) / 100000 * x + (130 - 0.6 * t);
    case OutputWidth::kNone:
      break;
  }
  return 0;
}

// Works from the linear gain g, so gain_db = 0 gives g = 1 and 20 gives g = 10. m doubles for
// every 5.5 of temperature and is 1 at t = 44.
double Python1300(double t, uint32_t n, double gain_db, bool offset) {
  const double g = std::pow(10.0, gain_db / 20);
  const double m = std::pow(2.0, (t - 44) / 5.5);
  const double o = 0.0112 * g + 0.0048;
  const double base = o * (t - 44) + 0.6909 * g + 20.354;
  // A straight line in n: base at n = 0, and the bracket without its "- base" at n = 1000000. For
  // t = 44 and 0 dB these ends are 21.0449 and 53.9577.
  double bl = ((32 * g + 7.48) * m + (16.67 - 2.1923 * g) - base) / 1000000 * n + base;
  if (offset) bl += 3.16 * g + 0.33;
  return bl;
}

// Apart from -2.5, which belongs to class 0, a gain equal to a bound goes to the class above it. 0
// dB is class 2. NaN fails every comparison and ends in class 7.
uint32_t Cmv300GainClass(double gain_db) {
  if (gain_db <= -2.5) return 0;
  if (gain_db < -0.75) return 1;
  if (gain_db < 0.7) return 2;
  if (gain_db < 1.93) return 3;
  if (gain_db < 3.52) return 4;
  if (gain_db < 5.26) return 5;
  if (gain_db < 6.71) return 6;
  return 7;
}

double Cmv300(double t, double x, uint32_t n, double gain_db) {
  const uint32_t u = Cmv300GainClass(gain_db);
  const bool long_exposure = n > 1500;
  // For n = 0 this is minus infinity, which does no harm because ln_n is used only when n is above
  // 1500.
  const double ln_n = std::log(static_cast<double>(n));
  double k, i, j;
  // Classes 0 to 3 and 4 to 7 have separate coefficients. At 0 dB (u = 2) and n = 1000, k is
  // 205.88 and the fixed part i * u + j is 10 * 2 + 8 = 28.
  if (u <= 3) {
    k = 34.41 * u + 137.06;
    i = long_exposure ? 1.5 * ln_n + 5 : 10;
    j = long_exposure ? 6.5 * ln_n - 13.5 : 8;
  } else {
    k = 63.2 * u + 16.35;
    i = long_exposure ? 3.2 * ln_n + 9 : 20;
    j = long_exposure ? -30 : -35;
  }
  // The sensor's characterisation uses e to this precision.
  constexpr double kE = 2.7182818;
  return x * 3.03 * k * std::pow(kE, (t - 24) * 0.1313) / 10 + i * u + j;
}

// The factor is 0 from just above -0.75 dB up to 0.6 dB, so at 0 dB the gain term of Cmv2000
// vanishes.
double Cmv2000GainFactor(double gain_db) {
  if (gain_db <= -0.75) return -1.5;
  if (gain_db < 0.6) return 0;
  if (gain_db < 2) return 1.33;
  if (gain_db < 3.5) return 2.5;
  if (gain_db < 5.2) return 2.8;
  return 5.6;
}

// Evaluates the level at two clock points, f25 and f48, then combines them for the actual clock
// and adds the gain term. The intermediate values are returned as well because the caller traces
// them.
Cmv2000Terms Cmv2000(double t, uint32_t n, double gain_db, uint32_t clock,
                     const DeviceSalBlackLevelInputs& inputs) {
  // With any other calibration kind the four words are ignored and count as 0, leaving the
  // uncorrected formula.
  const bool calibrated = inputs.calibration_kind == kCmv2000CalibrationKind;
  const double a25 = calibrated ? inputs.calibration[0] : 0;
  const double b25 = calibrated ? inputs.calibration[1] : 0;
  const double a48 = calibrated ? inputs.calibration[2] : 0;
  const double b48 = calibrated ? inputs.calibration[3] : 0;
  const double w = Cmv2000GainFactor(gain_db);
  const double nn = n;
  const double d = t - 40;
  Cmv2000Terms terms{};
  // Both temperature terms are cubics around t = 40, where g = 3 and e = 1. With n = 200000 and no
  // calibration, f25 is then 5 - 2 = 3 and f48 is 6 - 5 = 1.
  terms.g = (d * 83 / 100 + 3) + d * d * d * 52 / 10000 - d * d * 457 / 10000;
  terms.e = (d * 551 / 1000 + 1) + d * d * d * 59 / 10000 - d * d * 326 / 10000;
  terms.f25 = nn * (terms.g + 2) / 200000 - 2 + a25 + b25 * nn;
  terms.f48 = (terms.e + 5) / 200000 * nn - 5 + a48 + b48 * nn;
  if (clock < 25) {
    // The branch condition keeps this unsigned subtraction from wrapping. The division is in whole
    // numbers, so clocks 0 to 5 add 3 and clocks 6 to 24 add 0.
    terms.bl = static_cast<double>((25 - clock) / 20 * 3) + terms.f25;
  } else {
    // Signed: a clock above 48 MHz extrapolates past the 48 MHz point.
    const double c = clock;
    // The weights add up to 1: clock 25 gives f25, clock 48 gives f48, and clock 40 gives 8/23 of
    // f25 plus 15/23 of f48.
    terms.bl = (48 - c) * terms.f25 / 23 + (c - 25) * terms.f48 / 23;
  }
  // The gain term is zero at t = 39 and changes sign there. At t = 42 and n = 200000 it adds
  // exactly w.
  const double with_gain = terms.bl + (t - 39) * w / 3 * nn / 200000;
  // The negated comparison also turns NaN into 0. terms.bl itself stays unlimited.
  terms.limited = !(with_gain > 0) ? 0 : (with_gain < 255 ? with_gain : 255);
  return terms;
}

}  // namespace ztblack

namespace {

using ztblack::OutputWidth;

// Must pass before the camera's bridge state is touched. An invalid handle comes in two forms,
// null and kZtInvalidHandle.
[[nodiscard]] bool Usable(ZTDEVICEHANDLE* handle, _CAMERA* camera) {
  return handle != nullptr && handle != kZtInvalidHandle && camera != nullptr;
}

// Reads the sensor (chip) temperature when the frame time stamp has moved on
// by more than the interval since the last read. A failing or missing entry
// keeps both the temperature and its stamp, so the next frame tries again.
// Answers the temperature to use.
double PacedTemperature(ZTDEVICEHANDLE* handle, _CAMERA* camera, bool trace) {
  DeviceSalState* state = ztSalStateOf(camera);
  DeviceSalBlackLevelInputs& inputs = state->black_level;
  const uint64_t stamp = state->current.frame_timestamp;
  // The subtraction is unsigned, so a stamp lower than the stored one wraps to a huge difference
  // and triggers a read. A difference of exactly the interval does not.
  if (stamp - inputs.temperature_stamp > ztblack::kTemperatureInterval) {
    CameraFtbl* table = ztCameraFtblOf(camera);
    float first = 0;
    float second = 0;
    // Only the second of the two values the entry delivers is used; the first is dropped.
    if (table != nullptr && table->GetTemperatureEx != nullptr &&
        table->GetTemperatureEx(handle, &first, &second) == KV_OK) {
      inputs.temperature = second;
      inputs.temperature_stamp = stamp;
      if (trace) KV_LOG(KV_DL_TRACE, "temp %f \n", static_cast<double>(second));
    }
  }
  return inputs.temperature;
}

double ExposureOf(_CAMERA* camera) { return ztSalStateOf(camera)->current.exposure_us; }
// The same field as ExposureOf, as a 32-bit integer. CMV300 needs both forms: the real one scales
// its temperature part, the integer one decides between short and long exposure.
[[nodiscard]] uint32_t IntegerExposureOf(_CAMERA* camera) { return ztSalStateOf(camera)->current.exposure_us; }
double GainDbOf(_CAMERA* camera) { return ztSalStateOf(camera)->current.gain_db; }

// Scales a real black level by the usual factors (8 bits / 4, 10 bits as
// is, 12 and 14 bits × 4) and stores it, limited.
void StoreScaled(ZtFrameRecord* frame, OutputWidth width, double bl) {
  // The factors apply to the real value, so fractions survive: 21 in 8 bits is passed on as 5.25.
  // For kNone the frame keeps the black level it had.
  switch (width) {
    case OutputWidth::k8:
      frame->black_level = ztblack::LimitToWord(bl * 0.25);
      break;
    case OutputWidth::k10:
      frame->black_level = ztblack::LimitToWord(bl);
      break;
    case OutputWidth::k12or14:
      frame->black_level = ztblack::LimitToWord(bl * 4);
      break;
    case OutputWidth::kNone:
      break;
  }
}

}  // namespace

extern "C" {

int32_t DeviceSal_IsSensorReady(ZTDEVICEHANDLE*, _CAMERA*) { return 1; }

int32_t DeviceSal_EV76C5x0_FrameBlackLevel(ZTDEVICEHANDLE* handle, _CAMERA* camera,
                                           ZtFrameRecord* frame) {
  if (!Usable(handle, camera)) return KV_INVALID_HANDLE;
  if (frame == nullptr) return KV_INVALID_ARG;
  // The exposure comes from the frame record here, while the other calculators take it from the
  // camera's bridge state.
  const int64_t bl = ztblack::Ev76c5x0(frame->exposure, ztSalStateOf(camera)->black_level);
  // Limited before the shift: a negative level stores 0, and the shifted
  // value of a limited level stays well within 64 bits.
  const int64_t level = static_cast<int64_t>(ztblack::LimitToWord(bl));
  // A level of 150 is stored as 37, 150 or 600. The second limit matters for 12 and 14 bits, where
  // the shift can carry a limited level past 32 bits again.
  switch (ztblack::WidthOf(frame->format)) {
    case OutputWidth::k8:
      frame->black_level = ztblack::LimitToWord(level >> 2);
      break;
    case OutputWidth::k10:
      frame->black_level = ztblack::LimitToWord(level);
      break;
    case OutputWidth::k12or14:
      frame->black_level = ztblack::LimitToWord(level << 2);
      break;
    case OutputWidth::kNone:
      break;
  }
  return KV_OK;
}

int32_t DeviceSal_VITA1300_FrameBlackLevel(ZTDEVICEHANDLE* handle, _CAMERA* camera,
                                           ZtFrameRecord* frame) {
  if (!Usable(handle, camera)) return KV_INVALID_HANDLE;
  if (frame == nullptr) return KV_INVALID_ARG;
  // Runs before the width is known, so the stored temperature can be refreshed even by a frame
  // that gets no black level.
  const double t = PacedTemperature(handle, camera, false);
  const OutputWidth width = ztblack::WidthOf(frame->format);
  // Each width has its own formula, already in that width's units.
  if (width != OutputWidth::kNone) {
    frame->black_level = ztblack::LimitToWord(ztblack::Vita1300(t, ExposureOf(camera), width));
  }
  return KV_OK;
}

int32_t DeviceSal_PYTHON1300_FrameBlackLevel(ZTDEVICEHANDLE* handle, _CAMERA* camera,
                                             ZtFrameRecord* frame) {
  if (!Usable(handle, camera)) return KV_INVALID_HANDLE;
  if (frame == nullptr) return KV_INVALID_ARG;
  const double t = PacedTemperature(handle, camera, false);
  const bool offset = ztSalStateOf(camera)->black_level.python_offset != 0;
  const double bl =
      ztblack::Python1300(t, IntegerExposureOf(camera), GainDbOf(camera), offset);
  StoreScaled(frame, ztblack::WidthOf(frame->format), bl);
  return KV_OK;
}

int32_t DeviceSal_CMV300_FrameBlackLevel(ZTDEVICEHANDLE* handle, _CAMERA* camera,
                                         ZtFrameRecord* frame) {
  if (!Usable(handle, camera)) return KV_INVALID_HANDLE;
  if (frame == nullptr) return KV_INVALID_ARG;
  const double t = PacedTemperature(handle, camera, true);
  const double bl =
      ztblack::Cmv300(t, ExposureOf(camera), IntegerExposureOf(camera), GainDbOf(camera));
  // The shifts work on the integer part (arithmetic shifts: a negative level
  // stays negative and stores 0).
  const int64_t whole = ztblack::IntegerPart(bl);
  switch (ztblack::WidthOf(frame->format)) {
    case OutputWidth::k8:
      frame->black_level = ztblack::LimitToWord(whole >> 4);
      break;
    case OutputWidth::k10:
      frame->black_level = ztblack::LimitToWord(whole >> 2);
      break;
    case OutputWidth::k12or14:
      frame->black_level = ztblack::LimitToWord(whole);
      break;
    case OutputWidth::kNone:
      break;
  }
  return KV_OK;
}

int32_t DeviceSal_CMV2000_FrameBlackLevel(ZTDEVICEHANDLE* handle, _CAMERA* camera,
                                          ZtFrameRecord* frame) {
  if (!Usable(handle, camera)) return KV_INVALID_HANDLE;
  if (frame == nullptr) return KV_INVALID_ARG;
  const double t = PacedTemperature(handle, camera, true);
  const uint32_t clock = *ztctx::SensorClock(camera);
  const double x = ExposureOf(camera);
  const double gain_db = GainDbOf(camera);
  const ztblack::Cmv2000Terms terms = ztblack::Cmv2000(
      t, IntegerExposureOf(camera), gain_db, clock, ztSalStateOf(camera)->black_level);
  // The f25 and f48 labels in this line carry the temperature terms g and e; the levels f25 and
  // f48 follow in the next trace.
  KV_LOG(KV_DL_TRACE, "bl2e5_f25 %f bl2e5_f48 %f \n", terms.g, terms.e);
  KV_LOG(KV_DL_TRACE, "blf25 %f blf48 %f \n", terms.f25, terms.f48);
  KV_LOG(KV_DL_TRACE, "bltef %f bltefg %f freq %d exp %f us gain %f\n", terms.bl,
         terms.limited, static_cast<int>(clock), x, gain_db);
  // In 8-bit units: the integer part (0 to 255), then × 4 or × 16.
  const int64_t whole = ztblack::IntegerPart(terms.limited);
  switch (ztblack::WidthOf(frame->format)) {
    case OutputWidth::k8:
      frame->black_level = ztblack::LimitToWord(whole);
      break;
    case OutputWidth::k10:
      frame->black_level = ztblack::LimitToWord(whole * 4);
      break;
    case OutputWidth::k12or14:
      frame->black_level = ztblack::LimitToWord(whole * 16);
      break;
    case OutputWidth::kNone:
      break;
  }
  return KV_OK;
}

}  // extern "C"

void ztInstallBlackLevelCalculators(ZTUSBDEVICE* record, uint32_t sal_type) {
  if (record == nullptr || record == kZtOpenFailed) return;
  DeviceSalBlackLevelFn calculator = nullptr;
  switch (sal_type) {
    case 0:
      calculator = &DeviceSal_VITA1300_FrameBlackLevel;
      break;
    case 1:
      calculator = &DeviceSal_PYTHON1300_FrameBlackLevel;
      break;
    case 2:
    case 4:
      calculator = &DeviceSal_EV76C5x0_FrameBlackLevel;
      break;
    case 5:
      calculator = &DeviceSal_CMV2000_FrameBlackLevel;
      break;
    case 6:
      calculator = &DeviceSal_CMV300_FrameBlackLevel;
      break;
    // Type 3 also ends here and gets the default entry.
    default:
      break;
  }
  void** table = record->device_functions;
  // Both branches write both places, so installing again for another type leaves nothing of the
  // earlier one. The table holds untyped pointers: whoever calls an entry must cast it back to the
  // exact function type.
  if (calculator != nullptr) {
    table[kDeviceSalFrameBlackLevel] = reinterpret_cast<void*>(calculator);
    table[kDeviceSalIsSensorReady] = reinterpret_cast<void*>(&DeviceSal_IsSensorReady);
  } else {
    table[kDeviceSalFrameBlackLevel] = reinterpret_cast<void*>(&DeviceSal_FrameBlackLevel);
    table[kDeviceSalIsSensorReady] = nullptr;
  }
}
