// Random parameter sequences on one camera of the matrix (param_sequences.h).
#include "tests/matrix/param_sequences.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>

#include "Include/kvFAPI/kvApi.h"
#include "Include/kvFAPI/kvApiCodes.h"
#include "tests/support/fake_hw/virtual_clock.h"
#include "tests/support/kvapi_params.h"

namespace seq {
namespace {

using matrix::GetValue;
using matrix::Param;
using matrix::SetValue;
using matrix::Value;

// Settings the harness keeps itself: the acquisition buffers (a small
// budget, so that a run touches little host memory), the buffer policy
// (images are taken under the safe one) and the log level.
const std::set<std::string> kHarnessNames = {
    "acq_buffer_size",          "acq_buffer_size_unit", "acq_transport_buffer_size",
    "acq_transport_buffer_commit", "buffers_queue_size", "buffer_policy",
    "debug_level"};

// Getters that are no setting: the time stamp of the last image.
const std::set<std::string> kNotSettings = {"timestamp"};

// Sizes and offsets checked against the sensor's width and height.
const std::set<std::string> kHorizontal = {"width",         "offsetX",          "aeag_roi_width",
                                           "aeag_roi_offset_x", "wb_roi_width", "wb_roi_offset_x"};
const std::set<std::string> kVertical = {"height",         "offsetY",          "aeag_roi_height",
                                         "aeag_roi_offset_y", "wb_roi_height", "wb_roi_offset_y"};
// Byte counts.
const std::set<std::string> kByteCounts = {"imgpayloadsize", "acq_buffer_size",
                                           "acq_transport_buffer_size"};

// Levels of the image data: their range lies within what the camera's
// pixel format in force holds (0 .. 2^bits - 1 of its data bits). The
// automatic exposure's target level is a share of the full scale (0 .. 100),
// a digital input's level a line state, and the look-up table maps the
// sensor's own levels (4095 or 16383 by the model's definition) before the
// camera packs them into its output format: none of them is a level of the
// format in force.
const std::set<std::string> kLevels = {"dual_adc_threshold", "image_black_level", "trans_data_black_level_ovr"};
// Byte counts of the acquisition buffers the harness sets itself: their
// ranges are checked all the same (the camera computes them).
const std::vector<std::string> kHarnessByteCounts = {"acq_buffer_size", "acq_transport_buffer_size"};

// The data bits of each format of the pixel-format table; 0 for a format
// the table does not list.
uint32_t FormatDataBits(uint32_t format) {
  static const std::map<uint32_t, uint32_t> bits = [] {
    std::map<uint32_t, uint32_t> table;
    std::ifstream in(KV_MATRIX_PIXEL_FORMATS);
    std::string line;
    size_t at_format = SIZE_MAX, at_bits = SIZE_MAX;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      const std::vector<std::string> cells = matrix::SplitCsv(line);
      if (at_format == SIZE_MAX) {
        for (size_t i = 0; i < cells.size(); ++i) {
          if (cells[i] == "format") at_format = i;
          if (cells[i] == "data_bits") at_bits = i;
        }
        continue;
      }
      if (at_format >= cells.size() || at_bits >= cells.size()) continue;
      table[static_cast<uint32_t>(std::stoul(cells[at_format], nullptr, 16))] =
          static_cast<uint32_t>(std::stoul(cells[at_bits]));
    }
    return table;
  }();
  const auto found = bits.find(format);
  return found != bits.end() ? found->second : 0;
}

// The bits of one sample of a delivered image of the format (KV_FRM_*),
// the transport format's data bits for transport data; 0 where a sample has
// no integer range (floats) or the format is unknown.
uint32_t SampleBits(uint32_t frm, uint32_t transport_format) {
  switch (frm) {
    case KV_MONO8: case KV_RGB24: case KV_RGB32: case KV_RGB_PLANAR: case KV_RAW8:
    case KV_RAW8X2: case KV_RAW8X3: case KV_RAW8X4:
      return 8;
    case KV_MONO16: case KV_RGB48: case KV_RGB64: case KV_RGB16_PLANAR: case KV_RAW16:
    case KV_RAW16X2: case KV_RAW16X3: case KV_RAW16X4:
      return 16;
    case KV_RAW32: return 32;
    case KV_FRM_TRANSPORT_DATA: return FormatDataBits(transport_format);
    default: return 0;
  }
}

double LargestLevel(uint32_t bits) { return std::ldexp(1.0, static_cast<int>(bits)) - 1.0; }

constexpr uint32_t kImageWaitMs = 5000;
// The wait for an image that tells whether a name follows the images.
constexpr uint32_t kControlWaitMs = 1000;
// Images are waited for only from a camera that sends one at least this
// often (us).
constexpr float kSlowestFrameUs = 200000.0f;
constexpr float kSimulatedStartUs = 20000.0f;

bool IsFloat(uint32_t kind) { return kind == kvTypeFloat; }

double AsDouble(const Value& v) { return v.is_float ? static_cast<double>(v.f) : static_cast<double>(v.i); }

Value MakeValue(uint32_t kind, double d) {
  Value v;
  if (IsFloat(kind)) {
    v.is_float = true;
    v.f = static_cast<float>(d);
    return v;
  }
  const double lo = kind == kvTypeInteger64 ? -9.2e18 : static_cast<double>(INT32_MIN);
  const double hi = kind == kvTypeInteger64 ? 9.2e18 : static_cast<double>(INT32_MAX);
  v.i = static_cast<int64_t>(std::clamp(std::round(d), lo, hi));
  return v;
}

// A name's range as the camera reports it now.
struct Range {
  bool known = false;  // :min and :max answered
  double min = 0, max = 0, inc = 0;
};

struct Reading {
  int32_t code = -1;
  Value value;
  Range range;
};
using Snapshot = std::map<std::string, Reading>;

std::string Num(double d) {
  char text[64];
  std::snprintf(text, sizeof(text), "%.9g", d);
  return text;
}

// The SensorWidth and SensorHeight of the USB camera definitions' column
// that lists the model (its row "definitions"); false when none does.
bool UsbSensorSize(int32_t model_id, uint32_t* width, uint32_t* height) {
  std::ifstream in(KV_SEQUENCES_USB_DEFINITIONS);
  std::string line;
  std::vector<std::vector<std::string>> rows;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    rows.push_back(matrix::SplitCsv(line));
  }
  const auto row = [&rows](const char* member) -> const std::vector<std::string>* {
    for (const auto& r : rows) {
      if (!r.empty() && r[0] == member) return &r;
    }
    return nullptr;
  };
  const auto* models = row("definitions");
  const auto* w = row("SensorWidth");
  const auto* h = row("SensorHeight");
  if (models == nullptr || w == nullptr || h == nullptr) return false;
  // "u32 5120 ..." : the value is the first number after the type.
  const auto first = [](const std::string& cell) {
    std::istringstream in(cell);
    std::string type;
    uint32_t value = 0;
    in >> type >> value;
    return value;
  };
  for (size_t column = 1; column < models->size() && column < w->size() && column < h->size(); ++column) {
    std::string ids = (*models)[column];
    std::replace(ids.begin(), ids.end(), ';', ' ');
    std::istringstream list(ids);
    int32_t id = 0;
    while (list >> id) {
      if (id != model_id) continue;
      *width = first((*w)[column]);
      *height = first((*h)[column]);
      return *width != 0 && *height != 0;
    }
  }
  return false;
}

std::map<std::string, Presenter>& Presenters() {
  static std::map<std::string, Presenter> presenters;
  return presenters;
}

// The presenter of the row's camera; null for a matrix row.
const Presenter* PresenterOf(const matrix::Row& row) {
  const auto found = Presenters().find(matrix::RowKey(row));
  return found != Presenters().end() ? &found->second : nullptr;
}

class Runner {
  friend class seq::Session;

 public:
  Runner(const matrix::Row& row, std::vector<Param> params)
      : row_(row), params_(std::move(params)), presenter_(PresenterOf(row)) {
    for (const Param& p : params_) kinds_[p.name] = &p;
  }
  ~Runner() {
    if (acquiring_) kvStopAcquisition(handle_);
    if (handle_ != nullptr) kvCloseDevice(handle_);
  }

  bool Open() {
    if (row_.interface != "simulated") clock_.emplace(0, 50);
    if (presenter_ != nullptr) {
      std::string why;
      presented_ = presenter_->open(&handle_, &why);
      if (presented_ == nullptr) {
        handle_ = nullptr;
        return Fail(why);
      }
      return Opened();
    }
    matrix::Presentation p = matrix::PresentRow(row_, &globals_);
    kit_ = std::move(p.kit);
    if (row_.interface != "simulated" && kit_ == nullptr) return Fail("the kit cannot present this camera");
    files_ = std::make_unique<kvtest::ScopedWorkingFiles>(
        kit_ != nullptr ? kit_->working_files() : std::map<std::string, std::string>{});
    uint32_t count = 0;
    int32_t r = kvGetNumberDevices(&count);
    if (r != KV_OK) return Fail("kvGetNumberDevices answered " + std::to_string(r));
    if (!p.serial.empty()) {
      r = kvOpenDeviceBy(KV_OPEN_BY_SN, p.serial.c_str(), &handle_);
    } else {
      r = KV_INVALID_HANDLE;
      for (uint32_t i = 0; i < count; ++i) {
        char type[256] = {};
        if (kvGetDeviceInfoString(i, "device_type", type, sizeof(type)) == KV_OK &&
            p.device_type == type) {
          r = kvOpenDevice(i, &handle_);
          break;
        }
      }
    }
    if (r != KV_OK) {
      handle_ = nullptr;
      return Fail("the open answered " + std::to_string(r));
    }
    return Opened();
  }

  // What the sequences know of the camera just opened.
  bool Opened() {
    // The simulated cameras pace their frames by the exposure on the real
    // clock (a second at open): they start the sequence at 50 frames a second.
    if (row_.interface == "simulated") kvtest::SetFloat(handle_, "exposure", kSimulatedStartUs);
    int32_t model = 0;
    kvtest::GetInt(handle_, "device_model_id", &model);
    model_id_ = model;
    for (const matrix::SupportedRow& r : matrix::SupportedRows()) {
      if (r.model_id == static_cast<uint32_t>(model)) listed_.insert(r.name);
    }
    // The sensor's size: the model's own image where the kit fixes it (a
    // PCIe camera's definition, a ZW camera's whole sensor, a USB3 Vision
    // camera's sensor registers as the camera powers up), the sensor
    // size of the USB camera definitions (a ZV camera's kit answers the
    // leader in force, a CX3 camera's its registers now), else the largest
    // size the camera reports at open (the simulated cameras).
    Snapshot first = Read();
    const bool fixed = kit_ != nullptr && (row_.interface == "PCIe" || row_.interface == "U3V" ||
                                           row_.name.rfind("ZW", 0) == 0);
    sensor_w_ = fixed ? kit_->width() : 0;
    sensor_h_ = fixed ? kit_->height() : 0;
    if (presenter_ != nullptr) {
      sensor_w_ = presenter_->sensor_width;
      sensor_h_ = presenter_->sensor_height;
    }
    if (!fixed && row_.interface == "USB") UsbSensorSize(model_id_, &sensor_w_, &sensor_h_);
    if (sensor_w_ == 0 || sensor_h_ == 0) {
      sensor_w_ = static_cast<uint32_t>(std::max(0.0, first["width"].range.max));
      sensor_h_ = static_cast<uint32_t>(std::max(0.0, first["height"].range.max));
    }
    // Names whose getter moves by itself.
    unsteady_ = kNotSettings;
    if (presenter_ != nullptr) unsteady_.insert(presenter_->moving.begin(), presenter_->moving.end());
    for (int i = 0; i < 2; ++i) {
      const Snapshot again = Read();
      for (const auto& [name, reading] : again) {
        if (reading.code != first[name].code || reading.value != first[name].value) unsteady_.insert(name);
      }
    }
    before_ = first;
    CheckRanges(before_);
    CheckLevels(before_);
    CheckHarnessByteCounts();
    return true;
  }

  Outcome Run(const std::vector<Step>& steps) {
    for (const Step& step : steps) {
      Apply(step);
    }
    return Finish();
  }

  Outcome Generate(uint64_t seed, size_t count) {
    std::mt19937_64 gen(seed);
    for (size_t i = 0; i < count; ++i) Apply(Draw(gen));
    return Finish();
  }

  Outcome Failure() const {
    Outcome o;
    o.failure = failure_;
    return o;
  }

 private:
  bool Fail(const std::string& why) {
    failure_ = why;
    return false;
  }

  Outcome Finish() {
    outcome_.unsteady = unsteady_;
    return outcome_;
  }

  Snapshot Read() {
    Snapshot s;
    for (const Param& p : params_) {
      Reading& r = s[p.name];
      r.code = GetValue(handle_, p.name, p.kind, &r.value);
      Value lo, hi, inc;
      if (GetValue(handle_, p.name + ":min", p.kind, &lo) == KV_OK &&
          GetValue(handle_, p.name + ":max", p.kind, &hi) == KV_OK) {
        r.range.known = true;
        r.range.min = AsDouble(lo);
        r.range.max = AsDouble(hi);
        if (GetValue(handle_, p.name + ":inc", p.kind, &inc) == KV_OK) r.range.inc = AsDouble(inc);
      }
    }
    return s;
  }

  void Violate(const std::string& invariant, const std::string& name, std::string detail) {
    const std::string key = invariant + "|" + name;
    if (!seen_.insert(key).second) return;
    outcome_.violations.push_back({invariant, name, step_, std::move(detail)});
  }

  // True while the camera logic's test image is on (test pattern 11 of the
  // logic's generator, selector 1, which the camera opens with): for a
  // window of fewer than 20,000,000 pixels the logic makes its test image
  // taller than the sensor, a whole multiple of the sensor's rows, so that
  // it holds more; the vertical sizes and offsets are then the test image's.
  static bool LogicTestImage(const Snapshot& s) {
    const auto pattern = s.find("test_pattern");
    if (pattern == s.end() || pattern->second.code != KV_OK || pattern->second.value.i != 11) return false;
    const auto selector = s.find("test_pattern_generator_selector");
    return selector == s.end() || (selector->second.code == KV_OK && selector->second.value.i == 1);
  }

  // I1 on a snapshot.
  void CheckRanges(const Snapshot& s) {
    const bool test_image = LogicTestImage(s);
    for (const auto& entry : s) {
      // (named, not bound: the lambdas below take them, which clang 14 cannot for bindings)
      const std::string& name = entry.first;
      const Reading& r = entry.second;
      if (r.range.known && !(r.range.min <= r.range.max)) {
        Violate("I1", name, ":min " + Num(r.range.min) + " above :max " + Num(r.range.max));
      }
      const bool h = kHorizontal.count(name) != 0, v = kVertical.count(name) != 0;
      if (h || v) {
        const double limit = h ? sensor_w_ : (test_image ? HUGE_VAL : sensor_h_);
        const auto within = [&](double x, const char* what) {
          if (x < 0 || x > limit) {
            Violate("I1", name, std::string(what) + " " + Num(x) + " outside the sensor's " +
                                    Num(limit) + (h ? " columns" : " rows"));
          }
        };
        if (r.code == KV_OK) within(AsDouble(r.value), "value");
        if (r.range.known) {
          within(r.range.min, ":min");
          within(r.range.max, ":max");
        }
      }
      if (kByteCounts.count(name) != 0) {
        const auto bytes = [&](double x, const char* what) {
          if (x < 0 || x >= 2147483648.0) Violate("I1", name, std::string(what) + " " + Num(x) + " bytes");
        };
        if (r.code == KV_OK) bytes(AsDouble(r.value), "value");
        if (r.range.known) {
          bytes(r.range.min, ":min");
          bytes(r.range.max, ":max");
        }
      }
    }
    for (const auto& [size, offset, limit] :
         {std::tuple{"width", "offsetX", static_cast<double>(sensor_w_)},
          std::tuple{"height", "offsetY", test_image ? HUGE_VAL : static_cast<double>(sensor_h_)}}) {
      const auto a = s.find(size), b = s.find(offset);
      if (a == s.end() || b == s.end() || a->second.code != KV_OK || b->second.code != KV_OK) continue;
      const double end = AsDouble(a->second.value) + AsDouble(b->second.value);
      if (end > limit) {
        Violate("I1", offset, std::string(offset) + " + " + size + " = " + Num(end) +
                                  " beyond the sensor's " + Num(limit));
      }
    }
  }

  // The names whose value differs between two snapshots, less those that
  // move by themselves (a name that differs is read twice more: if those
  // reads differ too, it moves by itself).
  std::vector<std::string> Changed(const Snapshot& a, const Snapshot& b) {
    std::vector<std::string> changed;
    for (const auto& [name, ra] : a) {
      if (unsteady_.count(name)) continue;
      const Reading& rb = b.at(name);
      if (ra.code == rb.code && (ra.code != KV_OK || ra.value == rb.value)) continue;
      if (Moves(name)) continue;
      changed.push_back(name + " " + (ra.code == KV_OK ? ra.value.Text() : "(" + std::to_string(ra.code) + ")") +
                        " -> " + (rb.code == KV_OK ? rb.value.Text() : "(" + std::to_string(rb.code) + ")"));
    }
    return changed;
  }

  // True for a name whose getter moves without a set: two reads differ, or,
  // while acquiring, a read before and after an image (the automatic
  // exposure, gain and white balance follow the images).
  bool Moves(const std::string& name) {
    if (unsteady_.count(name) != 0) return true;
    const Param& p = *kinds_.at(name);
    Value x, y;
    const int32_t cx = GetValue(handle_, name, p.kind, &x);
    if (acquiring_ && FramesSoon()) {
      KV_IMG image{};
      (void)TakeImage(kControlWaitMs, &image);
    }
    const int32_t cy = GetValue(handle_, name, p.kind, &y);
    if (cx != cy || (cx == KV_OK && x != y)) {
      unsteady_.insert(name);
      return true;
    }
    return false;
  }

  static std::string List(const std::vector<std::string>& items) {
    std::string text;
    for (size_t i = 0; i < items.size() && i < 4; ++i) text += (i ? "; " : "") + items[i];
    if (items.size() > 4) text += "; and " + std::to_string(items.size() - 4) + " more";
    return text;
  }

  // The tolerance of a taken value's read-back: one increment, and for the
  // exposure the camera's grid (camera_matrix.h ExposureCountUs, the line
  // period).
  double Tolerance(const std::string& name, const Range& range, double v) {
    double tol = std::fabs(range.inc);
    if (name == "exposure") {
      float line = 0, clock = 0;
      int32_t depth = 0, channels = 0;
      kvtest::GetFloat(handle_, "sensor_line_period", &line);
      kvtest::GetFloat(handle_, "sensor_clock_freq_hz", &clock);
      kvtest::GetInt(handle_, "sensor_bit_depth", &depth);
      kvtest::GetInt(handle_, "sensor_output_channel_count", &channels);
      tol = std::max({tol, std::fabs(static_cast<double>(line)),
                      matrix::ExposureCountUs(model_id_, clock, depth, channels)});
    }
    return tol + std::fabs(v) * 1e-6;
  }

  void Set(const Step& step) {
    const Param& p = *kinds_.at(step.name);
    const Reading& before = before_.at(step.name);
    const double v = AsDouble(step.value);
    const Range& range = before.range;
    // What the value is to the name's range in force.
    enum class Class { kInside, kOutside, kOther } cls = Class::kOther;
    const bool nan = step.value.is_float && std::isnan(step.value.f);
    if (nan) {
      cls = Class::kOutside;
    } else if (range.known && range.min > range.max) {
      cls = Class::kOther;  // no range to judge by (I1 names it)
    } else if (range.known && (v < range.min || v > range.max)) {
      cls = Class::kOutside;
    } else if (range.known) {
      bool on = true;
      if (p.kind == kvTypeEnum) {
        on = std::find(p.listed.begin(), p.listed.end(), step.value.i) != p.listed.end();
      } else if (range.inc > 0) {
        const double k = (v - range.min) / range.inc;
        on = std::fabs(k - std::round(k)) < 1e-4;
      }
      if (on) cls = Class::kInside;
    }
    ++outcome_.sets;
    const int32_t r = SetValue(handle_, step.name, p.kind, step.value);
    if (r == KV_OK) ++outcome_.taken;
    const Snapshot after = Read();
    const std::string what = step.name + "=" + StepText(step).substr(step.name.size() + 1) +
                             (range.known ? " (range " + Num(range.min) + " .. " + Num(range.max) +
                                                " by " + Num(range.inc) + ")"
                                          : "");
    if (cls == Class::kOutside && r == KV_OK) {
      const Reading& got = after.at(step.name);
      Violate("I3", step.name,
              what + " was taken; the getter answers " +
                  (got.code == KV_OK ? got.value.Text() : "(" + std::to_string(got.code) + ")"));
    }
    if (cls == Class::kInside && r == KV_OK) {
      const Reading& got = after.at(step.name);
      // A name the camera's present mode does not offer (a dual-ADC value
      // with the dual ADC off) keeps a value taken for the mode that offers
      // it: its getter answers 119, and no value, until then.
      const bool offered = got.code != KV_PARAM_CONDITIONALLY_NOT_AVAILABLE;
      if (got.code != KV_OK && offered) {
        Violate("I2", step.name, what + " taken, the getter answers " + std::to_string(got.code));
      } else if (got.code == KV_OK && std::fabs(AsDouble(got.value) - v) > Tolerance(step.name, range, v) &&
                 !Moves(step.name)) {
        Violate("I2", step.name, what + " taken, the getter answers " + got.value.Text());
      }
    }
    if (r != KV_OK && cls != Class::kOther) {
      const std::vector<std::string> changed = Changed(before_, after);
      if (!changed.empty()) {
        Violate(cls == Class::kOutside ? "I3" : "I2", step.name,
                what + " refused with " + std::to_string(r) + " but changed " + List(changed));
      }
    }
    if (r == KV_OK && acquiring_) taken_while_acquiring_ = true;
    before_ = after;
  }

  // True when the camera sends frames often enough to wait for one: an
  // exposure of at most kSlowestFrameUs and a frame rate, where it reports
  // one, of at least 1e6 / kSlowestFrameUs. The simulated cameras pace their
  // frames on the real clock by the exposure (up to seconds).
  bool FramesSoon() {
    if (presenter_ != nullptr && !presenter_->frames) return false;
    float exposure = 0, rate = 0;
    if (kvtest::GetFloat(handle_, "exposure", &exposure) == KV_OK && !(exposure <= kSlowestFrameUs)) {
      return false;
    }
    if (kvtest::GetFloat(handle_, "framerate", &rate) == KV_OK && !(rate * kSlowestFrameUs >= 1.0e6f)) {
      return false;
    }
    return true;
  }

  // The next image under the safe policy, copied into the block the device
  // gave this acquisition. A record without memory gets a new block at every
  // call, each kept until the stop: a long acquisition of a large sensor
  // would hold gigabytes. As a caller that reads many images does, the
  // block is given back (the device grows it for a larger image).
  int32_t TakeImage(uint32_t wait_ms, KV_IMG* image) {
    *image = KV_IMG{};
    image->size = sizeof(KV_IMG);
    image->image_data = image_block_;
    image->image_data_size = image_block_size_;
    const int32_t r = kvGetImage(handle_, wait_ms, image);
    // A block replaced by a larger one is freed by the device: keep the
    // one the record points to now (its size at most what it holds).
    if (image->image_data != nullptr && image->image_data_size != 0) {
      image_block_ = image->image_data;
      image_block_size_ = image->image_data_size;
    }
    return r;
  }

  // I4: the image against the getters; images queued before a change taken
  // while acquiring are passed over (as many as the ring holds).
  void Image() {
    if (!acquiring_) return;
    int32_t trigger = 0;
    if (kvtest::GetInt(handle_, "trigger_source", &trigger) == KV_OK && trigger != 0) return;
    if (!FramesSoon()) return;
    int32_t width = 0, height = 0, format = 0, transport = 0;
    // A camera of several vertical regions answers "height" for the
    // selected one; its image is as high as "height_total", the sum of the
    // active regions (the window height on a camera of one).
    if (kvtest::GetInt(handle_, "height_total", &height) != KV_OK &&
        kvtest::GetInt(handle_, "height", &height) != KV_OK) {
      return;
    }
    if (kvtest::GetInt(handle_, "width", &width) != KV_OK ||
        kvtest::GetInt(handle_, "imgdataformat", &format) != KV_OK ||
        kvtest::GetInt(handle_, "transport_pixel_format", &transport) != KV_OK) {
      return;
    }
    const int tries = taken_while_acquiring_ ? 12 : 1;
    std::string mismatch;
    for (int i = 0; i < tries; ++i) {
      KV_IMG image{};
      const int32_t r = TakeImage(kImageWaitMs, &image);
      if (r != KV_OK) return;  // no frame within the wait: nothing to check
      ++outcome_.images;
      CheckHeader(image);
      const uint64_t data = matrix::ImageDataBytes(image.frm, static_cast<uint32_t>(transport),
                                                   uint64_t{image.width} * image.height);
      const uint64_t bytes = data + uint64_t{image.padding_x} * image.height;
      if (image.width == static_cast<uint32_t>(width) && image.height == static_cast<uint32_t>(height) &&
          image.frm == static_cast<uint32_t>(format) && data != 0 && image.image_data_size == bytes) {
        mismatch.clear();
        CheckTransportFormat(image, transport);
        break;
      }
      mismatch = "image " + std::to_string(image.width) + " x " + std::to_string(image.height) +
                 " format " + std::to_string(image.frm) + ", " + std::to_string(image.image_data_size) +
                 " bytes; the getters say " + std::to_string(width) + " x " + std::to_string(height) +
                 " format " + std::to_string(format) + ", " + std::to_string(bytes) + " bytes";
    }
    taken_while_acquiring_ = false;
    if (!mismatch.empty()) Violate("I4", "(image)", mismatch);
  }

  // I1 on the levels of a snapshot: value and ends within the data bits of
  // the camera's transport format in force.
  void CheckLevels(const Snapshot& s) {
    int32_t format = 0;
    if (kvtest::GetInt(handle_, "transport_pixel_format", &format) != KV_OK) return;
    const uint32_t bits = FormatDataBits(static_cast<uint32_t>(format));
    if (bits == 0) return;
    const double top = LargestLevel(bits);
    for (const auto& entry : s) {
      const std::string& name = entry.first;
      const auto& r = entry.second;
      if (kLevels.count(name) == 0) continue;
      const auto within = [&](double x, const char* what) {
        if (!(x >= 0 && x <= top)) {
          char hex[16];
          std::snprintf(hex, sizeof(hex), "0x%08X", static_cast<uint32_t>(format));
          Violate("I1", name, std::string(what) + " " + Num(x) + " outside the " + std::to_string(bits) +
                                  " data bits of format " + hex + " (0 .. " + Num(top) + ")");
        }
      };
      if (r.code == KV_OK) within(AsDouble(r.value), "value");
      if (r.range.known) {
        within(r.range.min, ":min");
        within(r.range.max, ":max");
      }
    }
  }

  // I1 on the byte counts of the buffers the harness keeps itself (not in
  // the snapshot): value and ends in [0, 2^31).
  void CheckHarnessByteCounts() {
    for (const std::string& name : kHarnessByteCounts) {
      if (listed_.count(name) == 0) continue;
      for (const char* suffix : {"", ":min", ":max"}) {
        int32_t x = 0;
        if (kvtest::GetInt(handle_, (name + suffix).c_str(), &x) != KV_OK) continue;
        // The 32-bit getter answers a count of 2^31 or more as negative.
        if (x < 0) Violate("I1", name, std::string(*suffix ? suffix + 1 : "value") + " " + std::to_string(x) + " bytes");
      }
    }
  }

  // I4 on an image's header: its black levels within its format's range,
  // its absolute offsets within the sensor; the black level the image
  // carries is what image_black_level answers after it.
  void CheckHeader(const KV_IMG& image) {
    const uint32_t bits = SampleBits(image.frm, image.transport_frm);
    if (bits != 0) {
      const double top = LargestLevel(bits);
      for (const auto& [field, level] : {std::pair{"black_level", image.black_level},
                                         std::pair{"lg_black_level", image.lg_black_level},
                                         std::pair{"hg_black_level", image.hg_black_level}}) {
        if (level > top) {
          Violate("I4", std::string("(image).") + field,
                  std::string(field) + " " + std::to_string(level) + " beyond the " + std::to_string(bits) +
                      " bits of image format " + std::to_string(image.frm) + " (transport " +
                      std::to_string(image.transport_frm) + ")");
        }
      }
    }
    for (const auto& [field, offset, limit] :
         {std::tuple{"AbsoluteOffsetX", image.AbsoluteOffsetX, sensor_w_},
          std::tuple{"AbsoluteOffsetY", image.AbsoluteOffsetY, sensor_h_}}) {
      if (limit != 0 && offset >= limit) {
        Violate("I4", std::string("(image).") + field,
                std::string(field) + " " + std::to_string(offset) + " beyond the sensor's " + std::to_string(limit) +
                    (field[14] == 'X' ? " columns" : " rows"));
      }
    }
    int32_t black = 0;
    if (kvtest::GetInt(handle_, "image_black_level", &black) == KV_OK &&
        static_cast<uint32_t>(black) != image.black_level) {
      Violate("I4", "(image).black_level",
              "the image carries black level " + std::to_string(image.black_level) +
                  ", image_black_level answers " + std::to_string(black));
    }
  }

  // I4: the transport format the image carries is the one the getter
  // reports (an image that has the getters' size and format).
  void CheckTransportFormat(const KV_IMG& image, int32_t transport) {
    if (image.transport_frm != static_cast<uint32_t>(transport)) {
      Violate("I4", "(image).transport_frm",
              "the image carries transport format " + std::to_string(image.transport_frm) +
                  ", transport_pixel_format answers " + std::to_string(transport));
    }
  }

  void Start() {
    if (acquiring_) return;
    // A budget of three of the smallest buffers the camera takes now.
    int32_t least = 0;
    if (kvtest::GetInt(handle_, "acq_buffer_size:min", &least) == KV_OK && least > 0) {
      kvtest::SetInt(handle_, "acq_buffer_size",
                     static_cast<int32_t>(std::min<int64_t>(int64_t{least} * 3, INT32_MAX)));
    }
    kvtest::SetInt(handle_, "buffer_policy", KV_BP_SAFE);
    if (kvStartAcquisition(handle_) == KV_OK) {
      acquiring_ = true;
      taken_while_acquiring_ = false;
    }
  }

  void Stop() {
    if (!acquiring_) return;
    kvStopAcquisition(handle_);
    acquiring_ = false;
    // The stop frees the device's blocks.
    image_block_ = nullptr;
    image_block_size_ = 0;
  }

  void Apply(const Step& step) {
    outcome_.steps.push_back(step);
    step_ = outcome_.steps.size() - 1;
    switch (step.kind) {
      case StepKind::kSet: Set(step); break;
      case StepKind::kStart: Start(); before_ = Read(); break;
      case StepKind::kStop: Stop(); before_ = Read(); break;
      case StepKind::kImage: Image(); before_ = Read(); break;
    }
    if (step.kind != StepKind::kImage) {
      CheckRanges(before_);
      CheckLevels(before_);
      CheckHarnessByteCounts();
    }
  }

  // One step from the generator.
  Step Draw(std::mt19937_64& gen) {
    std::uniform_int_distribution<int> percent(0, 99);
    const int roll = percent(gen);
    Step step;
    if (acquiring_ && roll < 12) {
      step.kind = StepKind::kImage;
      return step;
    }
    if (roll < 16) {
      step.kind = acquiring_ ? StepKind::kStop : StepKind::kStart;
      return step;
    }
    const Param& p = params_[std::uniform_int_distribution<size_t>(0, params_.size() - 1)(gen)];
    step.name = p.name;
    step.value = DrawValue(p, before_.at(p.name).range, gen);
    return step;
  }

  Value DrawValue(const Param& p, const Range& range, std::mt19937_64& gen) {
    const bool f = IsFloat(p.kind);
    const double inc = range.inc > 0 ? range.inc : (f ? 0 : 1);
    enum { kOn, kOff, kMin, kMax, kBelow, kAbove, kFarBelow, kFarAbove, kZero, kNegative, kNaN, kInf, kCount };
    int pick = std::uniform_int_distribution<int>(0, f ? kCount - 1 : kNaN - 1)(gen);
    if (!range.known && pick <= kFarAbove) pick = std::uniform_int_distribution<int>(kZero, kNegative)(gen);
    const double big = p.kind == kvTypeInteger64 ? 9.0e18 : (f ? 1.0e30 : 2147483647.0);
    switch (pick) {
      case kOn:
      case kOff: {
        if (p.kind == kvTypeEnum && pick == kOn && !p.listed.empty()) {
          Value v;
          v.i = p.listed[std::uniform_int_distribution<size_t>(0, p.listed.size() - 1)(gen)];
          return v;
        }
        double x;
        if (inc > 0) {
          const double steps = std::floor((range.max - range.min) / inc);
          const double k = std::floor(std::uniform_real_distribution<double>(0, std::max(0.0, steps) + 1)(gen));
          x = range.min + std::min(k, steps) * inc;
          // Half an increment on (an integer of increment 1 has no value off it).
          if (pick == kOff) x += f ? inc / 2 : std::floor(inc / 2);
        } else {
          x = std::uniform_real_distribution<double>(range.min, range.max)(gen);
        }
        return MakeValue(p.kind, x);
      }
      case kMin: return MakeValue(p.kind, range.min);
      case kMax: return MakeValue(p.kind, range.max);
      case kBelow:
        if (f) return MakeValue(p.kind, range.min - std::max(inc, std::max(1e-3, std::fabs(range.min) * 1e-3)));
        return MakeValue(p.kind, range.min - 1);
      case kAbove:
        if (f) return MakeValue(p.kind, range.max + std::max(inc, std::max(1e-3, std::fabs(range.max) * 1e-3)));
        return MakeValue(p.kind, range.max + 1);
      case kFarBelow: return MakeValue(p.kind, -big);
      case kFarAbove: return MakeValue(p.kind, big);
      case kZero: return MakeValue(p.kind, 0);
      case kNegative:
        return MakeValue(p.kind, -std::floor(std::exp(std::uniform_real_distribution<double>(0, 12)(gen))));
      case kNaN: return MakeValue(p.kind, std::numeric_limits<double>::quiet_NaN());
      default: {
        const bool negative = std::uniform_int_distribution<int>(0, 1)(gen) != 0;
        return MakeValue(p.kind, negative ? -std::numeric_limits<double>::infinity()
                                          : std::numeric_limits<double>::infinity());
      }
    }
  }

  const matrix::Row row_;
  const std::vector<Param> params_;
  const Presenter* const presenter_;
  std::map<std::string, const Param*> kinds_;
  std::set<std::string> listed_;  // every name the model lists
  std::optional<fakehw::VirtualClock> clock_;
  kvtest::ScopedGlobals globals_;
  std::unique_ptr<fakehw::KitCamera> kit_;
  std::unique_ptr<kvtest::ScopedWorkingFiles> files_;
  std::shared_ptr<void> presented_;  // a presenter's camera
  KVHANDLE handle_ = nullptr;
  int32_t model_id_ = 0;
  uint32_t sensor_w_ = 0, sensor_h_ = 0;
  bool acquiring_ = false;
  bool taken_while_acquiring_ = false;
  void* image_block_ = nullptr;  // the device's block of this acquisition's images
  uint32_t image_block_size_ = 0;
  size_t step_ = 0;
  Snapshot before_;
  std::set<std::string> unsteady_;
  std::set<std::string> seen_;
  std::string failure_;
  Outcome outcome_;
};

}  // namespace

std::string StepText(const Step& step) {
  switch (step.kind) {
    case StepKind::kStart: return "start";
    case StepKind::kStop: return "stop";
    case StepKind::kImage: return "image";
    case StepKind::kSet: break;
  }
  std::string value;
  if (step.value.is_float) {
    const float f = step.value.f;
    if (std::isnan(f)) {
      value = "nan";
    } else if (std::isinf(f)) {
      value = f < 0 ? "-inf" : "inf";
    } else {
      char text[64];
      for (int digits = 6; digits <= 9; ++digits) {
        std::snprintf(text, sizeof(text), "%.*g", digits, static_cast<double>(f));
        if (std::strtof(text, nullptr) == f) break;
      }
      value = text;
    }
  } else {
    value = std::to_string(step.value.i);
  }
  return step.name + "=" + value;
}

std::string StepsText(const std::vector<Step>& steps) {
  std::string text;
  for (const Step& step : steps) text += (text.empty() ? "" : ";") + StepText(step);
  return text;
}

bool ParseSteps(const std::string& text, const std::vector<Param>& params, std::vector<Step>* steps,
                std::string* why) {
  steps->clear();
  size_t at = 0;
  while (at <= text.size()) {
    const size_t end = std::min(text.find(';', at), text.size());
    const std::string item = text.substr(at, end - at);
    at = end + 1;
    if (item.empty()) continue;
    Step step;
    if (item == "start" || item == "stop" || item == "image") {
      step.kind = item == "start" ? StepKind::kStart : item == "stop" ? StepKind::kStop : StepKind::kImage;
      steps->push_back(step);
      continue;
    }
    const size_t eq = item.find('=');
    if (eq == std::string::npos) {
      *why = "no '=' in " + item;
      return false;
    }
    step.name = item.substr(0, eq);
    const std::string value = item.substr(eq + 1);
    const auto param = std::find_if(params.begin(), params.end(),
                                    [&](const Param& p) { return p.name == step.name; });
    if (param == params.end()) {
      *why = "the model lists no " + step.name;
      return false;
    }
    char* rest = nullptr;
    if (IsFloat(param->kind)) {
      step.value.is_float = true;
      step.value.f = std::strtof(value.c_str(), &rest);
    } else {
      step.value.i = std::strtoll(value.c_str(), &rest, 10);
    }
    if (rest == value.c_str() || *rest != '\0') {
      *why = "cannot read the value of " + item;
      return false;
    }
    steps->push_back(step);
  }
  return true;
}

void Present(const matrix::Row& row, Presenter presenter) {
  Presenters()[matrix::RowKey(row)] = std::move(presenter);
}

std::vector<Param> SequenceParams(const matrix::Row& row, std::string* failure) {
  if (const Presenter* presenter = PresenterOf(row)) {
    std::vector<Param> params;
    for (const Param& p : presenter->params) {
      if (kHarnessNames.count(p.name) == 0) params.push_back(p);
    }
    if (params.empty()) *failure = matrix::RowKey(row) + " lists no numeric names";
    return params;
  }
  uint32_t model = 0;
  if (row.interface != "simulated" && row.interface != "U3V") {
    model = static_cast<uint32_t>(std::stoul(row.model));
  } else {
    // A simulated or USB3 Vision camera's model id is what it answers at
    // open (a USB3 Vision camera's comes from its serial number, through
    // the product's tables and the installation's files).
    std::optional<fakehw::VirtualClock> clock;
    if (row.interface != "simulated") clock.emplace(0, 50);
    kvtest::ScopedGlobals globals;
    matrix::Presentation p = matrix::PresentRow(row, &globals);
    const kvtest::ScopedWorkingFiles files(p.kit != nullptr ? p.kit->working_files()
                                                             : std::map<std::string, std::string>{});
    uint32_t count = 0;
    kvGetNumberDevices(&count);
    KVHANDLE h = nullptr;
    if (!p.serial.empty()) {
      if (kvOpenDeviceBy(KV_OPEN_BY_SN, p.serial.c_str(), &h) != KV_OK) h = nullptr;
    } else {
      for (uint32_t i = 0; i < count; ++i) {
        char type[256] = {};
        if (kvGetDeviceInfoString(i, "device_type", type, sizeof(type)) != KV_OK || p.device_type != type) continue;
        if (kvOpenDevice(i, &h) != KV_OK) h = nullptr;
        break;
      }
    }
    if (h != nullptr) {
      int32_t id = 0;
      kvtest::GetInt(h, "device_model_id", &id);
      model = static_cast<uint32_t>(id);
      kvCloseDevice(h);
    }
  }
  std::vector<Param> params;
  for (const Param& p : matrix::ParamsOf(model)) {
    if (kHarnessNames.count(p.name) == 0) params.push_back(p);
  }
  if (params.empty()) *failure = "model " + std::to_string(model) + " lists no numeric names";
  return params;
}

uint64_t RowSeed(uint64_t seed, const matrix::Row& row) {
  // FNV-1a of the row key, mixed with the run's seed.
  uint64_t h = 1469598103934665603ull;
  for (const char c : matrix::RowKey(row)) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;
  }
  return h ^ (seed * 0x9E3779B97F4A7C15ull);
}

Outcome RunGenerated(const matrix::Row& row, uint64_t seed, size_t steps) {
  std::string failure;
  std::vector<Param> params = SequenceParams(row, &failure);
  if (!failure.empty()) {
    Outcome o;
    o.failure = failure;
    return o;
  }
  Runner runner(row, params);
  if (!runner.Open()) return runner.Failure();
  return runner.Generate(seed, steps);
}

Outcome Replay(const matrix::Row& row, const std::vector<Step>& steps) {
  std::string failure;
  std::vector<Param> params = SequenceParams(row, &failure);
  if (!failure.empty()) {
    Outcome o;
    o.failure = failure;
    return o;
  }
  Runner runner(row, params);
  if (!runner.Open()) return runner.Failure();
  return runner.Run(steps);
}

std::vector<Step> Shrink(const matrix::Row& row, std::vector<Step> steps, const std::string& invariant,
                         const std::string& name, size_t budget) {
  size_t replays = 0;
  const auto fails = [&](const std::vector<Step>& candidate, size_t* last) {
    ++replays;
    const Outcome o = Replay(row, candidate);
    for (const Violation& v : o.violations) {
      if (v.invariant == invariant && v.name == name) {
        *last = v.step;
        return true;
      }
    }
    return false;
  };
  size_t last = steps.size();
  if (!fails(steps, &last)) return steps;  // not reproduced: kept whole
  steps.resize(last + 1);
  // Delta debugging: drop chunks of ever smaller size while it still fails.
  size_t chunks = 2;
  while (steps.size() >= 2 && replays < budget) {
    const size_t size = (steps.size() + chunks - 1) / chunks;
    bool dropped = false;
    for (size_t from = 0; from < steps.size() && replays < budget; from += size) {
      std::vector<Step> candidate(steps.begin(), steps.begin() + static_cast<long>(from));
      candidate.insert(candidate.end(), steps.begin() + static_cast<long>(std::min(from + size, steps.size())),
                       steps.end());
      if (candidate.empty()) continue;
      if (fails(candidate, &last)) {
        candidate.resize(std::min(candidate.size(), last + 1));
        steps = candidate;
        chunks = std::max<size_t>(chunks - 1, 2);
        dropped = true;
        break;
      }
    }
    if (!dropped) {
      if (size == 1) break;
      chunks = std::min(chunks * 2, steps.size());
    }
  }
  return steps;
}

struct Session::Impl {
  Impl(const matrix::Row& row, std::vector<Param> params) : runner(row, std::move(params)) {}
  Runner runner;
  std::string failure;
};

Session::Session(const matrix::Row& row) {
  std::string failure;
  std::vector<Param> params = SequenceParams(row, &failure);
  impl_ = std::make_unique<Impl>(row, std::move(params));
  if (!failure.empty()) {
    impl_->failure = failure;
  } else if (!impl_->runner.Open()) {
    impl_->failure = impl_->runner.failure_;
  }
}

Session::~Session() = default;

const std::string& Session::failure() const { return impl_->failure; }

const std::vector<Param>& Session::params() const { return impl_->runner.params_; }

bool Session::RangeOf(const std::string& name, double* min, double* max, double* inc) const {
  const auto at = impl_->runner.before_.find(name);
  if (at == impl_->runner.before_.end() || !at->second.range.known) return false;
  *min = at->second.range.min;
  *max = at->second.range.max;
  *inc = at->second.range.inc;
  return true;
}

bool Session::acquiring() const { return impl_->runner.acquiring_; }

std::vector<Violation> Session::Apply(const Step& step) {
  Runner& r = impl_->runner;
  const size_t before = r.outcome_.violations.size();
  r.Apply(step);
  return {r.outcome_.violations.begin() + static_cast<long>(before), r.outcome_.violations.end()};
}

bool Session::Rest() {
  Runner& r = impl_->runner;
  r.Stop();
  r.before_ = r.Read();
  for (const auto& [name, reading] : r.before_) {
    if (reading.code == KV_OK) return true;
  }
  return false;
}

const std::vector<Step>& Session::steps() const { return impl_->runner.outcome_.steps; }

}  // namespace seq
