// The rows of the camera matrix, its expectation file and the run of one
// row through the public interface.
#include "tests/matrix/camera_matrix.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <utility>

#include "Include/kvFAPI/kvApi.h"
#include "Include/kvFAPI/kvApiCodes.h"
#include "camera_matrix_rows.gen.h"
#include "kvApi/kv3State.h"
#include "kvApi/kv3SupportedParams.h"
#include "kvApi/kvTypedParams.h"
#include "tests/support/fake_hw/kit_cameras.h"
#include "tests/support/fake_hw/virtual_clock.h"
#include "tests/support/kvapi_params.h"

namespace matrix {

std::vector<std::string> SplitCsv(const std::string& line) {
  std::vector<std::string> cells;
  std::string cell;
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '"' && quoted && i + 1 < line.size() && line[i + 1] == '"') {
      cell += '"';  // a doubled quote inside quotes is one quote
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (c == ',' && !quoted) {
      cells.push_back(cell);
      cell.clear();
    } else {
      cell += c;
    }
  }
  cells.push_back(cell);
  return cells;
}

namespace {

constexpr const char* kStepNames[] = {"enumerate", "open_by_index", "open_by_serial", "supported",
                                      "read",      "exposure",      "start",          "images",
                                      "stop",      "close",         "third_generation", "done"};
static_assert(std::size(kStepNames) == static_cast<size_t>(Step::kDone) + 1);

constexpr uint32_t kImages = 20;

// The product's supported-parameter table, as the build generated it: what
// each model claims, which the opened camera must bear out.
constexpr SupportedRow kSupportedRows[] = {
#define KV3_SUPPORTED_PARAM(model, name, kind, value) {model, name, kind, value},
#include "kv3SupportedParams.gen.h"
#undef KV3_SUPPORTED_PARAM
};
constexpr uint32_t kKindEnum = 3;
constexpr int32_t kLastImageFormat = 18;
constexpr int32_t kLargestDownsampling = 15;


// The cells of the named columns, in the order named, of each row of a
// table file whose first row (after blank and '#' lines) names the
// columns; no rows when the file lacks one of them, and a row too short for
// one of them is passed over.
std::vector<std::vector<std::string>> ReadColumns(const char* path,
                                                  const std::vector<std::string>& names) {
  std::vector<std::vector<std::string>> rows;
  std::ifstream in(path);
  std::string line;
  std::vector<size_t> columns;
  bool header = true;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const std::vector<std::string> cells = SplitCsv(line);
    if (header) {
      header = false;
      for (const std::string& name : names) {
        const auto at = std::find(cells.begin(), cells.end(), name);
        if (at == cells.end()) return rows;
        columns.push_back(static_cast<size_t>(at - cells.begin()));
      }
      continue;
    }
    std::vector<std::string> row;
    for (const size_t column : columns) {
      if (column >= cells.size()) break;
      row.push_back(cells[column]);
    }
    if (row.size() == columns.size()) rows.push_back(std::move(row));
  }
  return rows;
}

// The set table's names whose ":settable" query the camera API answers from
// the supported-parameter table (settable "T" or "T0").
std::vector<std::string> ReadTableAnsweredNames() {
  std::vector<std::string> names;
  for (const auto& row : ReadColumns(KV_MATRIX_SET_TABLE, {"name", "settable"})) {
    if (row[1] == "T" || row[1] == "T0") names.push_back(row[0]);
  }
  return names;
}

// The names whose ":settable" query the camera API answers from the
// supported-parameter table (settable "T" or "T0" in the set table), read
// once.
const std::vector<std::string>& TableAnsweredNames() {
  static const std::vector<std::string> names = ReadTableAnsweredNames();
  return names;
}
// A kit camera sends a frame every few milliseconds once it streams, but
// filling a frame of a large sensor takes the kit a good part of a second,
// and on a machine busy with other tests the first frames of a ZW camera
// of over 100 million pixels or of the GSENSE6060 take longer than 5 s.
// The thread sanitizer slows the host's image processing several times
// over. The wait ends as soon as the frame is there: only a row that fails
// waits it out.
#if defined(__SANITIZE_THREAD__)
constexpr uint32_t kImageWaitMs = 60000;
#else
constexpr uint32_t kImageWaitMs = 20000;
#endif

// The global settings a row changes, set back to their defaults when it
// ends; files written into the working folder for the row.
using Globals = kvtest::ScopedGlobals;
using WorkingFiles = kvtest::ScopedWorkingFiles;

Presentation Present(const Row& row, Globals* globals) {
  Presentation p;
  const auto model_id = [&row] { return static_cast<uint32_t>(std::stoul(row.model)); };
  // No open measures the bus bandwidth by streaming for seconds: the matrix
  // streams itself.
  globals->Set("auto_bandwidth_calculation", 0, 1);
  // One worker thread per image processor: every open builds the processing
  // chain, and the rows need no more.
  globals->Set("proc_num_threads", 1, 8);
  globals->Set("cam_sensor_init_disabled", 0, 0);
  if (row.interface == "simulated") {
    if (row.model == "generic") {
      globals->Set("cam_simulators_count", 0x1, 0);
      p.device_type = "SimulatorType";
    } else if (row.model == "pcie") {
      // The simulated PCIe camera opens only with sensor initialisation
      // disabled: that is how it is used.
      globals->Set("cam_sensor_init_disabled", 1, 0);
      globals->Set("cam_simulators_count", 0x10, 0);
      p.device_type = "PCIeSim";
    } else {
      globals->Set("cam_simulators_count", 0x100, 0);
      p.device_type = "USB3Sim";
    }
    return p;
  }
  globals->Set("cam_simulators_count", 0, 0);
  if (row.interface == "PCIe") {
    p.kit = fakehw::PresentPcieCamera(model_id());
  } else if (row.interface == "USB") {
    p.kit = fakehw::PresentUsbCamera(model_id());
  } else if (row.interface == "U3V") {
    p.kit = row.model == "unlisted" ? fakehw::PresentUnlistedU3vCamera() : fakehw::PresentU3vCamera();
  } else if (row.interface == "USB2.0" || row.interface == "USB3.0") {
    p.kit = fakehw::PresentLegacyCamera(row.model);
    p.third_generation = true;
  } else if (row.interface == "virtual") {
    // The legacy library's virtual camera needs no hardware; it carries the
    // legacy serial number 81.
    p.serial = "00000051";
    p.third_generation = true;
    return p;
  }
  if (p.kit != nullptr) p.serial = p.kit->serial();
  return p;
}

std::string Info(uint32_t index, const char* name) {
  char text[4096] = {};
  if (kvGetDeviceInfoString(index, name, text, sizeof(text)) != KV_OK) return {};
  return text;
}

using kvtest::GetFloat;
using kvtest::GetInt;
using kvtest::SetFloat;
using kvtest::SetInt;

// Bits a pixel of each format occupies in a frame (the storage bits of the
// pixel-format table's data file), read once.
std::map<uint32_t, uint32_t> ReadStorageBits() {
  std::map<uint32_t, uint32_t> bits;
  for (const auto& row : ReadColumns(KV_MATRIX_PIXEL_FORMATS, {"format", "storage_bits"})) {
    bits[static_cast<uint32_t>(std::stoul(row[0], nullptr, 16))] =
        static_cast<uint32_t>(std::stoul(row[1]));
  }
  return bits;
}

// 0 for a format the table does not list.
uint32_t FrameBitsPerPixel(uint32_t pixel_format) {
  static const std::map<uint32_t, uint32_t> bits = ReadStorageBits();
  const auto found = bits.find(pixel_format);
  return found != bits.end() ? found->second : 0;
}
// Bytes of an image of the format, 0 for a format the check does not know.
uint64_t ImageBytes(uint32_t frm, uint32_t transport_format, uint64_t pixels) {
  static constexpr uint32_t kBytesPerPixel[] = {1, 2, 3, 4, 3, 1, 2, 0, 6, 8,
                                                6, 2, 4, 4, 8, 4, 4, 3, 6};
  if (frm == KV_FRM_TRANSPORT_DATA) {
    // The transport data as the camera sent it: the system's own formats
    // (top bit set) carry no size in their code.
    return (pixels * FrameBitsPerPixel(transport_format) + 7) / 8;
  }
  return frm < std::size(kBytesPerPixel) ? pixels * kBytesPerPixel[frm] : 0;
}

// The frame of the widest data path (512 bits) ends at most this many bytes
// after the image.
constexpr uint64_t kFramePaddingBytes = 512 / 8;

// Cameras whose exposure the product does not control, as their sensor
// files are specified: the GLT5009BSI camera's exposure setter answers 0 and
// keeps nothing; the LUX330 cameras' tables have no exposure setter (the
// default answers "not implemented"). Either keeps the exposure it has.
enum class FixedExposure { kNone, kIgnoresSet, kNoSetter };
struct FixedExposureModel {
  int32_t model_id;
  FixedExposure kind;
};
constexpr FixedExposureModel kFixedExposureModels[] = {
    {1344, FixedExposure::kIgnoresSet},  // GLT5009BSI
    {154, FixedExposure::kNoSetter},     // LUX330, colour
    {155, FixedExposure::kNoSetter},     // LUX330, monochrome
};
FixedExposure FixedExposureOf(int32_t model_id) {
  for (const FixedExposureModel& m : kFixedExposureModels) {
    if (m.model_id == model_id) return m.kind;
  }
  return FixedExposure::kNone;
}

// Cameras whose sensor counts the exposure in a unit coarser than the 1 us
// increment the camera reports (the increment of the exposure record, which
// no sensor file sets), as their sensor files are specified:
// - CMV20000: counts of 641 x 12 sensor clocks, rounded to the nearest;
// - CMV12000: counts of (register 85 + 1) x bit depth sensor clocks,
//   truncated; register 85 comes with the initialisation block of the
//   output channel count (the 12-bit block: 244 for 48 or 64 channels, 257
//   for 24 or 32, 515 for 16, 1031 for 8, 2063 for 4, 4127 else);
// - GSENSE2020: whole lines, rounded to the nearest; the line is the least
//   the readout mode allows, at most 574 x 12 sensor clocks.
enum class ExposureCounter { kCmv20000, kCmv12000, kGsense2020 };
struct ExposureCounterModel {
  int32_t model_id;
  ExposureCounter counter;
};
constexpr ExposureCounterModel kExposureCounterModels[] = {
    {132, ExposureCounter::kCmv20000},  {133, ExposureCounter::kCmv20000},
    {150, ExposureCounter::kCmv20000},  {151, ExposureCounter::kCmv20000},
    {220, ExposureCounter::kCmv20000},  {221, ExposureCounter::kCmv20000},
    {920, ExposureCounter::kCmv20000},  {152, ExposureCounter::kCmv12000},
    {153, ExposureCounter::kCmv12000},  {161, ExposureCounter::kCmv12000},
    {163, ExposureCounter::kCmv12000},  {171, ExposureCounter::kCmv12000},
    {172, ExposureCounter::kCmv12000},  {173, ExposureCounter::kCmv12000},
    {174, ExposureCounter::kCmv12000},  {222, ExposureCounter::kCmv12000},
    {223, ExposureCounter::kCmv12000},  {224, ExposureCounter::kCmv12000},
    {905, ExposureCounter::kCmv12000},  {906, ExposureCounter::kCmv12000},
    {907, ExposureCounter::kCmv12000},  {1238, ExposureCounter::kCmv12000},
    {1239, ExposureCounter::kCmv12000}, {199, ExposureCounter::kGsense2020},
    {200, ExposureCounter::kGsense2020}, {928, ExposureCounter::kGsense2020},
};

double Cmv12000Register85(int32_t channels) {
  if (channels == 48 || channels == 64) return 244;
  if (channels == 24 || channels == 32) return 257;
  if (channels == 16) return 515;
  if (channels == 8) return 1031;
  if (channels == 4) return 2063;
  return 4127;
}

}  // namespace

double ExposureCountUs(int32_t model_id, double clock_hz, int32_t bit_depth, int32_t channels) {
  if (!(clock_hz > 0)) return 0;
  const double clock_us = 1000000.0 / clock_hz;
  for (const ExposureCounterModel& m : kExposureCounterModels) {
    if (m.model_id != model_id) continue;
    switch (m.counter) {
      case ExposureCounter::kCmv20000: return 641.0 * 12.0 * clock_us;
      case ExposureCounter::kCmv12000:
        if (bit_depth <= 0 || channels <= 0) return 0;
        return (Cmv12000Register85(channels) + 1.0) * bit_depth * clock_us;
      case ExposureCounter::kGsense2020: return 574.0 * 12.0 * clock_us;
    }
  }
  return 0;
}

ExposureCheck CheckExposure(float value, float low, float high, float step,
                            const std::function<bool(float target, float* back)>& set_and_read) {
  const auto tolerance = [step](float target) {
    return step > 0 ? std::max(step, 1.0f) : std::max(target * 0.01f, 1.0f);
  };
  const auto seen = [](float target, float back) {
    return "set " + std::to_string(target) + ", read " + std::to_string(back);
  };
  float target = value / 2.0f;
  if (target < low || target <= 0) target = value * 2.0f;
  if (target > high || target < low) target = low + (high - low) / 2.0f;
  const float grid = tolerance(value);
  if (std::fabs(target - value) <= 2.0f * grid) {
    if (value - 3.0f * grid >= low && value - 3.0f * grid > 0) {
      target = value - 3.0f * grid;
    } else if (value + 3.0f * grid <= high) {
      target = value + 3.0f * grid;
    } else {
      target = value - low > high - value ? low : high;
    }
  }
  ExposureCheck check;
  float back = 0, again = 0;
  for (const auto& [aim, read] : {std::pair{target, &back}, std::pair{value, &again}}) {
    if (!set_and_read(aim, read)) {
      check.stopped = true;
      return check;
    }
    if (std::fabs(*read - aim) > tolerance(aim)) {
      check.failure = seen(aim, *read) + ": further than one step (" +
                      std::to_string(tolerance(aim)) + " us) of the exposure grid";
      return check;
    }
  }
  const bool apart = std::fabs(value - target) > tolerance(value) + tolerance(target);
  const bool ordered = value > target ? (apart ? again > back : again >= back)
                                      : (apart ? again < back : again <= back);
  if (!ordered) {
    check.failure = seen(target, back) + "; " + seen(value, again) + ": not in the targets' order";
  }
  return check;
}

namespace {

class Runner {
 public:
  // light: images as transport data, only as many as wrap the ring.
  Runner(const Presentation& p, bool light) : p_(p), light_(light) {}
  ~Runner() {
    if (acquiring_) kvStopAcquisition(handle_);
    if (handle_ != nullptr) kvCloseDevice(handle_);
  }

  Outcome Run() {
    if (!Enumerate()) return outcome_;
    if (!OpenByIndex()) return outcome_;
    if (!OpenBySerial()) return outcome_;
    if (!ImageAtOpen()) return outcome_;
    if (!p_.third_generation && !Supported()) return outcome_;
    if (!Read()) return outcome_;
    if (!Exposure()) return outcome_;
    if (!Acquire()) return outcome_;
    if (!Close()) return outcome_;
    if (p_.third_generation && !ThirdGeneration()) return outcome_;
    outcome_ = Outcome{Step::kDone, 0, {}, outcome_.light};
    return outcome_;
  }

 private:
  bool Fail(Step step, int32_t code, std::string detail = {}) {
    outcome_ = Outcome{step, code, std::move(detail), outcome_.light};
    return false;
  }
  bool Check(Step step, int32_t code, const char* what) {
    if (code == KV_OK) return true;
    return Fail(step, code, what);
  }

  bool Enumerate() {
    uint32_t count = 0;
    if (!Check(Step::kEnumerate, kvGetNumberDevices(&count), "kvGetNumberDevices")) return false;
    int matches = 0;
    for (uint32_t i = 0; i < count; ++i) {
      const bool match = p_.serial.empty() ? Info(i, "device_type") == p_.device_type
                                           : Info(i, "device_sn") == p_.serial;
      if (!match) continue;
      if (matches++ == 0) index_ = i;
      if (p_.serial.empty()) break;
    }
    if (matches == 0) {
      return Fail(Step::kEnumerate, kNotListed,
                  std::to_string(count) + " listed, none with " +
                      (p_.serial.empty() ? "type " + p_.device_type : "serial " + p_.serial));
    }
    if (matches > 1) return Fail(Step::kEnumerate, kListedTwice, p_.serial);
    return true;
  }

  bool OpenByIndex() {
    if (!Check(Step::kOpenByIndex, kvOpenDevice(index_, &handle_), "kvOpenDevice")) {
      handle_ = nullptr;
      return false;
    }
    const int32_t r = kvCloseDevice(handle_);
    handle_ = nullptr;
    return Check(Step::kOpenByIndex, r, "kvCloseDevice after the open by index");
  }

  bool OpenBySerial() {
    if (p_.serial.empty()) {
      // Without a serial number the camera is opened by its index again.
      if (!Check(Step::kOpenBySerial, kvOpenDevice(index_, &handle_), "kvOpenDevice")) {
        handle_ = nullptr;
        return false;
      }
      return true;
    }
    if (!Check(Step::kOpenBySerial, kvOpenDeviceBy(KV_OPEN_BY_SN, p_.serial.c_str(), &handle_),
               "kvOpenDeviceBy")) {
      handle_ = nullptr;
      return false;
    }
    return true;
  }

  // The model's rows of the supported-parameter table against the opened
  // camera: every image format and downsampling factor they list is taken
  // by a set, an image format they do not list is refused with 114, and
  // every name whose ":settable" query the table answers answers as the rows
  // say. The camera is left in the image format and downsampling it had.
  bool Supported() {
    int32_t model = 0;
    if (!Check(Step::kSupported, GetInt(handle_, "device_model_id", &model), "device_model_id")) {
      return false;
    }
    model_id_ = model;
    std::map<std::string, std::vector<int32_t>> rows;
    std::map<std::string, uint32_t> kinds;
    for (const SupportedRow& row : kSupportedRows) {
      if (row.model_id != static_cast<uint32_t>(model)) continue;
      rows[row.name].push_back(row.value);
      kinds[row.name] = row.kind;
    }
    if (rows.empty()) {
      return Fail(Step::kSupported, kNoRows, "model " + std::to_string(model) + " has no rows");
    }
    // The values of a name's rows, none for a name without rows: looking a
    // name up lists no name that the model's rows do not.
    const auto values = [&rows](const std::string& name) {
      const auto found = rows.find(name);
      return found != rows.end() ? found->second : std::vector<int32_t>{};
    };
    if (!ImageFormatsAgree(values("imgdataformat"))) return false;
    if (!DownsamplingAgrees(values("downsampling"), values("downsampling_type"))) return false;
    for (const std::string& name : TableAnsweredNames()) {
      const auto found = rows.find(name);
      const bool listed = found != rows.end();
      int32_t value = listed && kinds[name] == kKindEnum ? found->second.front() : 0;
      const std::string query = name + ":settable";
      const int32_t r = kvSetParam(handle_, query.c_str(), &value, sizeof(value), kvTypeInteger);
      if (listed && r != KV_OK) return Fail(Step::kSupported, r, query + " of a listed name");
      if (!listed && r != KV_PARAM_NOT_SETTABLE) {
        return Fail(Step::kSupported, kNotRefused, query + " answered " + std::to_string(r));
      }
    }
    return true;
  }

  bool ImageFormatsAgree(const std::vector<int32_t>& listed) {
    int32_t original = 0;
    if (!Check(Step::kSupported, GetInt(handle_, "imgdataformat", &original), "imgdataformat")) {
      return false;
    }
    for (int32_t value : listed) {
      const int32_t r = SetInt(handle_, "imgdataformat", value);
      if (r != KV_OK) return Fail(Step::kSupported, r, "imgdataformat " + std::to_string(value));
    }
    for (int32_t value = 0; value <= kLastImageFormat; ++value) {
      if (std::find(listed.begin(), listed.end(), value) != listed.end()) continue;
      const int32_t r = SetInt(handle_, "imgdataformat", value);
      if (r != KV_PARAM_NOT_SETTABLE) {
        return Fail(Step::kSupported, kNotRefused,
                    "unlisted imgdataformat " + std::to_string(value) + " answered " +
                        std::to_string(r));
      }
      break;  // one unlisted value is enough
    }
    return Check(Step::kSupported, SetInt(handle_, "imgdataformat", original),
                 "imgdataformat set back");
  }

  // Each listed factor is taken with one of the listed downsampling types.
  bool DownsamplingAgrees(const std::vector<int32_t>& factors, const std::vector<int32_t>& types) {
    if (factors.empty()) return true;
    int32_t original_type = 0;
    if (!Check(Step::kSupported, GetInt(handle_, "downsampling_type", &original_type),
               "downsampling_type")) {
      return false;
    }
    std::vector<int32_t> kinds = types.empty() ? std::vector<int32_t>{original_type} : types;
    for (int32_t factor : factors) {
      if (factor > kLargestDownsampling) continue;
      int32_t last = KV_OK;
      bool taken = false;
      for (int32_t type : kinds) {
        if (!types.empty() && SetInt(handle_, "downsampling_type", type) != KV_OK) continue;
        last = SetInt(handle_, "downsampling", factor);
        SetInt(handle_, "downsampling", 1);
        if (last == KV_OK) {
          taken = true;
          break;
        }
      }
      if (!taken) return Fail(Step::kSupported, last, "downsampling " + std::to_string(factor));
    }
    if (!types.empty() &&
        !Check(Step::kSupported, SetInt(handle_, "downsampling_type", original_type),
               "downsampling_type set back")) {
      return false;
    }
    return Check(Step::kSupported, SetInt(handle_, "downsampling", 1), "downsampling set back");
  }

  bool Read() {
    if (!Check(Step::kRead, GetInt(handle_, "width", &width_), "width")) return false;
    if (!Check(Step::kRead, GetInt(handle_, "height", &height_), "height")) return false;
    if (!Check(Step::kRead, GetInt(handle_, "transport_pixel_format", &format_),
               "transport_pixel_format")) {
      return false;
    }
    float exposure = 0;
    if (!Check(Step::kRead, GetFloat(handle_, "exposure", &exposure), "exposure")) return false;
    char serial[4096] = {};
    uint32_t size = sizeof(serial);
    uint32_t type = kvTypeString;
    if (!Check(Step::kRead, kvGetParam(handle_, "device_sn", serial, &size, &type), "device_sn")) {
      return false;
    }
    if (width_ <= 0 || height_ <= 0) {
      return Fail(Step::kRead, kWrongValue,
                  "size " + std::to_string(width_) + " x " + std::to_string(height_));
    }
    if (!p_.serial.empty() && p_.serial != serial) {
      return Fail(Step::kRead, kWrongValue, std::string("device_sn ") + serial);
    }
    // The size is still the model's own (every image has it); the format
    // the one the camera's sensor sends.
    const fakehw::KitCamera* kit = p_.kit.get();
    if (kit != nullptr && kit->width() != 0 &&
        (static_cast<uint32_t>(width_) != kit->width() ||
         static_cast<uint32_t>(height_) != kit->height())) {
      return Fail(Step::kRead, kWrongValue,
                  "size " + std::to_string(width_) + " x " + std::to_string(height_) +
                      ", the model defines " + std::to_string(kit->width()) + " x " +
                      std::to_string(kit->height()));
    }
    return SensorSendsTheFormat(format_);
  }

  // The size and format right after the open are the model's own (the kit
  // camera's sensor geometry and the format its model opens in), never what
  // the host wrote into the camera; the format is also the one the camera's
  // sensor sends. (The supported-table step may leave another format behind
  // where setting a value back does not restore it.)
  bool ImageAtOpen() {
    const fakehw::KitCamera* kit = p_.kit.get();
    if (kit == nullptr || kit->width() == 0) return true;
    int32_t width = 0;
    int32_t height = 0;
    int32_t format = 0;
    if (!Check(Step::kRead, GetInt(handle_, "width", &width), "width")) return false;
    if (!Check(Step::kRead, GetInt(handle_, "height", &height), "height")) return false;
    if (!Check(Step::kRead, GetInt(handle_, "transport_pixel_format", &format),
               "transport_pixel_format")) {
      return false;
    }
    if (static_cast<uint32_t>(width) != kit->width() ||
        static_cast<uint32_t>(height) != kit->height()) {
      return Fail(Step::kRead, kWrongValue,
                  "size at open " + std::to_string(width) + " x " + std::to_string(height) +
                      ", the model defines " + std::to_string(kit->width()) + " x " +
                      std::to_string(kit->height()));
    }
    if (kit->pixel_format() != 0 && static_cast<uint32_t>(format) != kit->pixel_format()) {
      return Fail(Step::kRead, kWrongValue,
                  "pixel format at open " + Hex(static_cast<uint32_t>(format)) +
                      ", the model defines " + Hex(kit->pixel_format()));
    }
    return SensorSendsTheFormat(format);
  }

  bool SensorSendsTheFormat(int32_t format) {
    const fakehw::KitCamera* kit = p_.kit.get();
    if (kit != nullptr && kit->sensor_pixel_format() != 0 &&
        static_cast<uint32_t>(format) != kit->sensor_pixel_format()) {
      return Fail(Step::kRead, kWrongValue,
                  "pixel format " + Hex(static_cast<uint32_t>(format)) +
                      ", the camera's sensor sends " + Hex(kit->sensor_pixel_format()));
    }
    return true;
  }

  static std::string Hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08X", value);
    return text;
  }

  // The image size every image must have: the kit camera's own where it
  // fixes one, else the size read at open (cameras without a kit model).
  uint32_t ImageWidth() const {
    const fakehw::KitCamera* kit = p_.kit.get();
    return kit != nullptr && kit->width() != 0 ? kit->width() : static_cast<uint32_t>(width_);
  }
  uint32_t ImageHeight() const {
    const fakehw::KitCamera* kit = p_.kit.get();
    return kit != nullptr && kit->width() != 0 ? kit->height() : static_cast<uint32_t>(height_);
  }

  // The frames the kit camera sent hold the model's image: at least its
  // bytes in the model's format, and no more than one word of the widest
  // data path (512 bits) beyond them.
  bool FramesHoldTheImage() {
    const fakehw::KitCamera* kit = p_.kit.get();
    if (kit == nullptr || kit->width() == 0 || kit->pixel_format() == 0) return true;
    const uint32_t bits = FrameBitsPerPixel(kit->pixel_format());
    if (bits == 0) {
      return Fail(Step::kImages, kWrongSize,
                  "the model's format " + Hex(kit->pixel_format()) + " is not in " +
                      KV_MATRIX_PIXEL_FORMATS);
    }
    const uint64_t image = (uint64_t{kit->width()} * kit->height() * bits + 7) / 8;
    const std::vector<uint64_t> frames = kit->frame_bytes();
    for (size_t i = 0; i < frames.size(); ++i) {
      if (frames[i] < image || frames[i] >= image + kFramePaddingBytes) {
        return Fail(Step::kImages, kWrongSize,
                    "frame " + std::to_string(i) + " of " + std::to_string(frames[i]) +
                        " bytes from the camera; the model's " + std::to_string(kit->width()) +
                        " x " + std::to_string(kit->height()) + " image in " +
                        Hex(kit->pixel_format()) + " takes " + std::to_string(image));
      }
    }
    return true;
  }

  // Exposure set to other values inside the range and read back
  // (CheckExposure). The step of the camera's exposure grid is the larger of
  // the increment it reports, its line period and the unit its sensor
  // counts the exposure in (ExposureCountUs). A camera whose exposure the
  // product does not control keeps the one it has (FixedExposureOf).
  bool Exposure() {
    float value = 0, low = 0, high = 0;
    if (!Check(Step::kExposure, GetFloat(handle_, "exposure", &value), "exposure")) return false;
    if (!Check(Step::kExposure, GetFloat(handle_, "exposure:min", &low), "exposure:min")) {
      return false;
    }
    if (!Check(Step::kExposure, GetFloat(handle_, "exposure:max", &high), "exposure:max")) {
      return false;
    }
    const FixedExposure fixed = FixedExposureOf(model_id_);
    if (fixed != FixedExposure::kNone) return KeepsExposure(fixed, value, low, high);
    const float step = ExposureStep();
    const ExposureCheck check =
        CheckExposure(value, low, high, step, [this](float target, float* back) {
          return SetAndRead(target, back);
        });
    if (check.stopped || check.failure.empty()) return !check.stopped;
    return Fail(Step::kExposure, kNotReadBack, check.failure);
  }

  // The grid step from what the camera states: the increment it reports,
  // its line period, and the unit of its sensor's exposure counter.
  float ExposureStep() {
    float inc = 0, line = 0, clock = 0;
    int32_t depth = 0, channels = 0;
    if (GetFloat(handle_, "exposure:inc", &inc) != KV_OK) inc = 0;
    if (GetFloat(handle_, "sensor_line_period", &line) != KV_OK) line = 0;
    if (GetFloat(handle_, "sensor_clock_freq_hz", &clock) != KV_OK) clock = 0;
    if (GetInt(handle_, "sensor_bit_depth", &depth) != KV_OK) depth = 0;
    if (GetInt(handle_, "sensor_output_channel_count", &channels) != KV_OK) channels = 0;
    const double count = ExposureCountUs(model_id_, clock, depth, channels);
    return std::max({std::fabs(inc), std::fabs(line), static_cast<float>(count)});
  }

  // The GLT5009BSI and LUX330 cameras: the set answers as their sensor
  // files say, and the exposure stays where it was.
  bool KeepsExposure(FixedExposure fixed, float value, float low, float high) {
    float inc = 0;
    GetFloat(handle_, "exposure:inc", &inc);
    float target = value / 2.0f;
    if (target < low || target <= 0) target = value * 2.0f;
    if (target > high || target < low) target = low + (high - low) / 2.0f;
    const int32_t set = SetFloat(handle_, "exposure", target);
    if (fixed == FixedExposure::kNoSetter) {
      if (set != KV_NOT_IMPLEMENTED) {
        return Fail(Step::kExposure, set == KV_OK ? kNotRefused : set,
                    "set exposure on a camera without an exposure setter answered " +
                        std::to_string(set));
      }
    } else if (!Check(Step::kExposure, set, "set exposure")) {
      return false;
    }
    float back = 0;
    if (!Check(Step::kExposure, GetFloat(handle_, "exposure", &back), "exposure read back")) {
      return false;
    }
    if (std::fabs(back - value) > std::max({value * 0.01f, std::fabs(inc), 1.0f})) {
      return Fail(Step::kExposure, kNotReadBack,
                  "set " + std::to_string(target) + ", read " + std::to_string(back) +
                      ": the camera keeps its exposure, it had " + std::to_string(value));
    }
    return true;
  }

  bool SetAndRead(float target, float* back) {
    if (!Check(Step::kExposure, SetFloat(handle_, "exposure", target), "set exposure")) {
      return false;
    }
    return Check(Step::kExposure, GetFloat(handle_, "exposure", back), "exposure read back");
  }

  // The acquisition buffers: a budget of three times the smallest one the
  // camera takes (six images), as a program that keeps its memory small sets
  // it. The 20 images wrap the ring of buffers more than once, and the row
  // touches no more memory than it streams through (the default budget is
  // hundreds of megabytes a camera).
  bool BufferBudget() {
    int32_t present = 0, least = 0;
    if (!Check(Step::kStart, GetInt(handle_, "acq_buffer_size", &present), "acq_buffer_size")) {
      return false;
    }
    if (!Check(Step::kStart, GetInt(handle_, "acq_buffer_size:min", &least),
               "acq_buffer_size:min")) {
      return false;
    }
    const int64_t budget = int64_t{least} * 3;
    if (least <= 0 || budget >= present) return true;
    return Check(Step::kStart, SetInt(handle_, "acq_buffer_size", static_cast<int32_t>(budget)),
                 "acq_buffer_size");
  }

  bool Acquire() {
    if (!BufferBudget()) return false;
    if (!Check(Step::kStart, SetInt(handle_, "buffer_policy", KV_BP_SAFE), "buffer_policy")) {
      return false;
    }
    uint32_t images = kImages;
    if (light_ && !LightImages(&images)) return false;
    if (!Check(Step::kStart, kvStartAcquisition(handle_), "kvStartAcquisition")) return false;
    acquiring_ = true;
    KV_IMG image{};
    image.size = sizeof(KV_IMG);
    bool have_last = false;
    uint32_t last = 0;
    for (uint32_t i = 0; i < images; ++i) {
      const int32_t r = kvGetImage(handle_, kImageWaitMs, &image);
      if (r != KV_OK) return Fail(Step::kImages, r, "image " + std::to_string(i));
      if (have_last && image.frame_number <= last) {
        return Fail(Step::kImages, kOutOfOrder,
                    "frame " + std::to_string(image.frame_number) + " after " +
                        std::to_string(last));
      }
      have_last = true;
      last = image.frame_number;
      // The delivered image's lines may end in padding (a processed mono
      // image's lines are whole groups of 16 pixels, for one): its size
      // counts padding_x bytes after every line.
      const uint64_t pixels = uint64_t{image.width} * image.height;
      const uint64_t data = ImageBytes(image.frm, static_cast<uint32_t>(format_), pixels);
      const uint64_t bytes = data + uint64_t{image.padding_x} * image.height;
      if (image.image_data == nullptr || image.width != ImageWidth() ||
          image.height != ImageHeight() || data == 0 || image.image_data_size != bytes) {
        return Fail(Step::kImages, kWrongSize,
                    std::to_string(image.width) + " x " + std::to_string(image.height) +
                        " format " + std::to_string(image.frm) + " (transport " +
                        std::to_string(format_) + ") line padding " +
                        std::to_string(image.padding_x) + ": " +
                        std::to_string(image.image_data_size) + " bytes, " +
                        std::to_string(bytes) + " expected of a " +
                        std::to_string(ImageWidth()) + " x " + std::to_string(ImageHeight()) +
                        " image");
      }
    }
    if (!FramesHoldTheImage()) return false;
    acquiring_ = false;
    return Check(Step::kStop, kvStopAcquisition(handle_), "kvStopAcquisition");
  }

  // The light form of a large frame's images: the transport data as the
  // camera sends it (every camera takes it: no conversion on the host), and
  // as many images as the ring the budget allows holds, and two more, so
  // the ring wraps.
  bool LightImages(uint32_t* images) {
    if (!Check(Step::kStart, SetInt(handle_, "imgdataformat", KV_FRM_TRANSPORT_DATA),
               "imgdataformat transport data")) {
      return false;
    }
    int32_t queue = 0;
    if (!Check(Step::kStart, GetInt(handle_, "buffers_queue_size", &queue), "buffers_queue_size")) {
      return false;
    }
    if (queue <= 0) return Fail(Step::kStart, kWrongValue, "buffers_queue_size " + std::to_string(queue));
    *images = static_cast<uint32_t>(std::min<int32_t>(queue, static_cast<int32_t>(kImages))) + 2;
    outcome_.light = true;
    return true;
  }

  bool Close() {
    const int32_t r = kvCloseDevice(handle_);
    handle_ = nullptr;
    return Check(Step::kClose, r, "kvCloseDevice");
  }

  bool ThirdGeneration() {
    uint32_t count = 0;
    if (!Check(Step::kThirdGeneration, kv3API_GetNumberDevices(&count),
               "kv3API_GetNumberDevices")) {
      return false;
    }
    for (uint32_t i = 0; i < count; ++i) {
      char serial[64] = {};
      if (kv3API_GetDeviceInfoString(i, "device_sn", serial, sizeof(serial)) != KV_OK) continue;
      if (p_.serial != serial) continue;
      ZTDEVICEHANDLE* handle = nullptr;
      if (!Check(Step::kThirdGeneration, kv3API_OpenDevice(i, &handle), "kv3API_OpenDevice")) {
        return false;
      }
      return Check(Step::kThirdGeneration, kv3API_CloseDevice(handle), "kv3API_CloseDevice");
    }
    return Fail(Step::kThirdGeneration, kNotListed, "not in the third-generation list");
  }

  const Presentation& p_;
  const bool light_;
  Outcome outcome_;
  uint32_t index_ = 0;
  KVHANDLE handle_ = nullptr;
  bool acquiring_ = false;
  int32_t width_ = 0;
  int32_t height_ = 0;
  int32_t format_ = 0;
  int32_t model_id_ = -1;  // the opened camera's model id, once read
};

// ---- the supported-parameter agreement check ----

// A table that lets every parameter name of the camera API through for one
// model, every value of an enumerated one that a row can hold: with it in
// force, what the opened camera takes is the camera's own answer.
class PermissiveTable {
 public:
  explicit PermissiveTable(uint32_t model_id) {
    std::ifstream in(KV_MATRIX_PARAM_NAMES);
    std::string line;
    bool header = true;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      if (header) {
        header = false;
        continue;
      }
      const size_t comma = line.find(',');
      if (comma == std::string::npos) continue;
      names_.push_back(line.substr(0, comma));
      kinds_.push_back(static_cast<uint32_t>(std::stoul(line.substr(comma + 1))));
    }
    for (size_t i = 0; i < names_.size(); ++i) {
      if (kinds_[i] != kKindEnum) {
        rows_.push_back({model_id, names_[i].c_str(), kinds_[i], 0});
        continue;
      }
      for (int32_t value = 0; value <= 37; ++value) {
        rows_.push_back({model_id, names_[i].c_str(), kKindEnum, value});
      }
      for (int32_t value : {48, 100, 999}) {
        rows_.push_back({model_id, names_[i].c_str(), kKindEnum, value});
      }
    }
    table_ = {rows_.data(), rows_.size()};
  }
  bool empty() const { return names_.empty(); }
  const Kv3SupportedParamTable* table() const { return &table_; }

 private:
  std::vector<std::string> names_;
  std::vector<uint32_t> kinds_;
  std::vector<Kv3SupportedParamRow> rows_;
  Kv3SupportedParamTable table_{};
};

// Puts a table in force for its lifetime.
class TableInForce {
 public:
  explicit TableInForce(const Kv3SupportedParamTable* table)
      : previous_(kv3API_SetSupportedParamTable(table)) {}
  ~TableInForce() { kv3API_SetSupportedParamTable(previous_); }
  TableInForce(const TableInForce&) = delete;
  TableInForce& operator=(const TableInForce&) = delete;

 private:
  const Kv3SupportedParamTable* previous_;
};

// The listed values of each name of a model in the built-in table.
std::map<std::string, std::set<int32_t>> BuiltInRows(uint32_t model_id) {
  std::map<std::string, std::set<int32_t>> rows;
  const Kv3SupportedParamTable* table = kv3API_SupportedParamTable();
  for (size_t i = 0; i < table->count; ++i) {
    if (table->rows[i].model_id == model_id) rows[table->rows[i].name].insert(table->rows[i].value);
  }
  return rows;
}

std::string Listing(const std::set<int32_t>& values) {
  std::string text;
  for (int32_t v : values) text += (text.empty() ? "" : " ") + std::to_string(v);
  return "{" + text + "}";
}

class AgreementRun {
 public:
  AgreementRun(const Presentation& p, bool images) : p_(p), images_(images) {}
  ~AgreementRun() {
    if (acquiring_) kvStopAcquisition(handle_);
    if (handle_ != nullptr) kvCloseDevice(handle_);
  }

  Agreement Run() {
    if (!Open()) return result_;
    int32_t model = 0;
    if (!Ok(GetInt(handle_, "device_model_id", &model), "device_model_id")) return result_;
    model_ = model;
    listed_ = BuiltInRows(static_cast<uint32_t>(model));
    if (listed_.empty()) {
      result_.failure = "model " + std::to_string(model) + " has no rows";
      return result_;
    }
    if (!ImageFormats()) return result_;
    Downsampling();
    return result_;
  }

 private:
  bool Ok(int32_t code, const std::string& what) {
    if (code == KV_OK) return true;
    result_.failure = what + " answered " + std::to_string(code);
    return false;
  }
  void Disagree(const std::string& text) {
    result_.disagreements.push_back("model " + std::to_string(model_) + ": " + text);
  }
  std::set<int32_t> Listed(const std::string& name) const {
    const auto found = listed_.find(name);
    return found != listed_.end() ? found->second : std::set<int32_t>{};
  }

  bool Open() {
    uint32_t count = 0;
    if (!Ok(kvGetNumberDevices(&count), "kvGetNumberDevices")) return false;
    bool listed = false;
    for (uint32_t i = 0; i < count && !listed; ++i) listed = Info(i, "device_sn") == p_.serial;
    if (!listed) {
      result_.failure = "serial " + p_.serial + " not listed";
      return false;
    }
    if (!Ok(kvOpenDeviceBy(KV_OPEN_BY_SN, p_.serial.c_str(), &handle_), "kvOpenDeviceBy")) {
      handle_ = nullptr;
      return false;
    }
    return true;
  }

  // ":settable" of the name's current value, answered from the built-in
  // table.
  void CurrentValueListed(const char* name, int32_t format) {
    int32_t current = 0;
    if (GetInt(handle_, name, &current) != KV_OK) {
      Disagree(std::string(name) + " unreadable after imgdataformat " + std::to_string(format));
      return;
    }
    const std::string query = std::string(name) + ":settable";
    int32_t r = 0;
    {
      TableInForce built_in(nullptr);
      r = kvSetParam(handle_, query.c_str(), &current, sizeof(current), kvTypeInteger);
    }
    if (r != KV_OK) {
      Disagree(std::string(name) + " " + std::to_string(current) + " (current after imgdataformat " +
               std::to_string(format) + ") answers :settable " + std::to_string(r));
    }
  }

  bool ImageFormats() {
    int32_t original = 0;
    if (!Ok(GetInt(handle_, "imgdataformat", &original), "imgdataformat")) return false;
    std::set<int32_t> taken;
    std::map<int32_t, int32_t> refused;
    for (int32_t value = 0; value <= kLastImageFormat; ++value) {
      const int32_t r = SetInt(handle_, "imgdataformat", value);
      if (r != KV_OK) {
        refused[value] = r;
        continue;
      }
      taken.insert(value);
      CurrentValueListed("image_data_bit_depth", value);
      CurrentValueListed("output_bit_packing_type", value);
      CurrentValueListed("sensor_taps", value);
    }
    const std::set<int32_t> listed = Listed("imgdataformat");
    for (int32_t value : taken) {
      if (!listed.count(value)) Disagree("imgdataformat " + std::to_string(value) + " taken, not listed");
    }
    for (int32_t value : listed) {
      if (!taken.count(value)) {
        const auto why = refused.find(value);
        Disagree("imgdataformat " + std::to_string(value) + " listed, refused with " +
                 (why != refused.end() ? std::to_string(why->second) : std::string("?")));
      }
    }
    return Ok(SetInt(handle_, "imgdataformat", original), "imgdataformat set back");
  }

  // One delivered image of the size the camera reports.
  void ImageOfSize(int32_t factor, int32_t width, int32_t height) {
    int32_t least = 0;
    if (GetInt(handle_, "acq_buffer_size:min", &least) == KV_OK && least > 0) {
      SetInt(handle_, "acq_buffer_size", static_cast<int32_t>(std::min<int64_t>(
                                             int64_t{least} * 3, INT32_MAX)));
    }
    SetInt(handle_, "buffer_policy", KV_BP_SAFE);
    int32_t r = kvStartAcquisition(handle_);
    if (r != KV_OK) {
      Disagree("downsampling " + std::to_string(factor) + ": kvStartAcquisition answered " +
               std::to_string(r));
      return;
    }
    acquiring_ = true;
    KV_IMG image{};
    image.size = sizeof(KV_IMG);
    r = kvGetImage(handle_, kImageWaitMs, &image);
    if (r != KV_OK) {
      Disagree("downsampling " + std::to_string(factor) + ": no image (" + std::to_string(r) + ")");
    } else if (image.width != static_cast<uint32_t>(width) ||
               image.height != static_cast<uint32_t>(height)) {
      Disagree("downsampling " + std::to_string(factor) + ": image " +
               std::to_string(image.width) + " x " + std::to_string(image.height) + ", reported " +
               std::to_string(width) + " x " + std::to_string(height));
    }
    acquiring_ = false;
    kvStopAcquisition(handle_);
  }

  // A size the factor shrank: a camera that bins or decimates keeps its
  // size a multiple of its increments, so the result may lie a few pixels
  // off the exact quotient (at most an eighth of it, and 32).
  static bool Shrunk(int32_t size, int32_t full, int32_t factor) {
    const int32_t exact = full / factor;
    const int32_t slack = std::min<int32_t>(32, exact / 8);
    return size > 0 && std::abs(size - exact) <= slack;
  }

  void Downsampling() {
    int32_t original_type = 0;
    GetInt(handle_, "downsampling_type", &original_type);
    SetInt(handle_, "downsampling", 1);
    int32_t width = 0, height = 0;
    if (GetInt(handle_, "width", &width) != KV_OK || GetInt(handle_, "height", &height) != KV_OK ||
        width <= 0 || height <= 0) {
      Disagree("width and height unreadable before downsampling");
      return;
    }
    std::set<int32_t> taken;
    std::map<int32_t, std::string> refused;
    for (int32_t type : {0, 1}) {
      const int32_t t = SetInt(handle_, "downsampling_type", type);
      if (t != KV_OK) {
        for (int32_t f = 1; f <= 16; ++f) refused[f] += " type " + std::to_string(type) + ": " + std::to_string(t);
        continue;
      }
      for (int32_t factor = 1; factor <= 16; ++factor) {
        const int32_t r = SetInt(handle_, "downsampling", factor);
        int32_t w = 0, h = 0;
        if (r != KV_OK) {
          refused[factor] += " type " + std::to_string(type) + ": " + std::to_string(r);
        } else if (GetInt(handle_, "width", &w) != KV_OK || GetInt(handle_, "height", &h) != KV_OK) {
          refused[factor] += " type " + std::to_string(type) + ": size unreadable";
        } else if (!Shrunk(w, width, factor) || !Shrunk(h, height, factor)) {
          refused[factor] += " type " + std::to_string(type) + ": answered 0, size " +
                             std::to_string(w) + " x " + std::to_string(h) + " of " +
                             std::to_string(width) + " x " + std::to_string(height);
        } else {
          if (factor > 1 && images_ && !taken.count(factor)) ImageOfSize(factor, w, h);
          taken.insert(factor);
        }
        SetInt(handle_, "downsampling", 1);
      }
    }
    SetInt(handle_, "downsampling_type", original_type);
    const std::set<int32_t> listed = Listed("downsampling");
    for (int32_t f : taken) {
      if (!listed.count(f)) Disagree("downsampling " + std::to_string(f) + " taken, not listed " + Listing(listed));
    }
    for (int32_t f : listed) {
      if (!taken.count(f)) Disagree("downsampling " + std::to_string(f) + " listed, not taken:" + refused[f]);
    }
  }

  const Presentation& p_;
  const bool images_;
  Agreement result_;
  KVHANDLE handle_ = nullptr;
  bool acquiring_ = false;
  int32_t model_ = -1;
  std::map<std::string, std::set<int32_t>> listed_;
};

}  // namespace

const char* StepName(Step step) { return kStepNames[static_cast<size_t>(step)]; }

bool StepFromName(const std::string& name, Step* step) {
  for (size_t i = 0; i < std::size(kStepNames); ++i) {
    if (name == kStepNames[i]) {
      *step = static_cast<Step>(i);
      return true;
    }
  }
  return false;
}

std::vector<Row> AllRows() {
  std::vector<Row> rows;
#define MATRIX_PCIE_ROW(model, select, sensor) rows.push_back({std::to_string(model), "PCIe", select});
  KV_MATRIX_PCIE_ROWS(MATRIX_PCIE_ROW)
#undef MATRIX_PCIE_ROW
#define MATRIX_USB_ROW(model, group, sensor) rows.push_back({std::to_string(model), "USB", group});
  KV_MATRIX_USB_ROWS(MATRIX_USB_ROW)
#undef MATRIX_USB_ROW
  rows.push_back({"kit", "U3V", "USB3 Vision"});
  rows.push_back({"unlisted", "U3V", "USB3 Vision, unlisted"});
  rows.push_back({"za", "USB2.0", "legacy za"});
  rows.push_back({"zk", "USB3.0", "legacy zk"});
  rows.push_back({"ze", "USB3.0", "legacy ze"});
  rows.push_back({"camera", "virtual", "legacy virtual camera"});
  rows.push_back({"generic", "simulated", "generic simulator"});
  rows.push_back({"pcie", "simulated", "PCIe simulator"});
  rows.push_back({"usb3", "simulated", "USB3 simulator"});
  return rows;
}

std::string RowKey(const Row& row) { return row.interface + ":" + row.model; }

std::map<std::string, Expectation> ReadExpectations(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::map<std::string, Expectation> expected;
  std::string line;
  int number = 0;
  bool header = true;
  while (std::getline(in, line)) {
    ++number;
    if (line.empty() || line[0] == '#') continue;
    if (header) {
      header = false;
      if (line != "model_id,interface,step,code,owner") {
        throw std::runtime_error(path + ": the header must be model_id,interface,step,code,owner");
      }
      continue;
    }
    const std::vector<std::string> cells = SplitCsv(line);
    if (cells.size() != 5) {
      throw std::runtime_error(path + ":" + std::to_string(number) + ": five cells expected");
    }
    Expectation e;
    if (!StepFromName(cells[2], &e.step)) {
      throw std::runtime_error(path + ":" + std::to_string(number) + ": unknown step " + cells[2]);
    }
    e.code = static_cast<int32_t>(std::stol(cells[3]));
    e.owner = cells[4];
    if ((e.step == Step::kDone) != e.owner.empty()) {
      throw std::runtime_error(path + ":" + std::to_string(number) +
                               ": a row that stops names its owner, a row that passes none");
    }
    const std::string key = cells[1] + ":" + cells[0];
    if (!expected.emplace(key, e).second) {
      throw std::runtime_error(path + ":" + std::to_string(number) + ": " + key + " listed twice");
    }
  }
  return expected;
}

Outcome RunRow(const Row& row) {
  // A kit camera's open sleeps through its sensor start-up on this thread:
  // a virtual clock lets those waits pass twenty times faster than real
  // time. The product also waits on this thread for threads of its own (its
  // image processors' workers to start, its maintenance thread to end):
  // those run on the real clock, so every virtual millisecond slept lets
  // 50 real microseconds pass, and a wait of 10 s leaves them half a second.
  // The simulated cameras stream from threads of their own on the real
  // clock and keep it.
  constexpr uint32_t kRealMicrosPerVirtualMs = 50;
  std::optional<fakehw::VirtualClock> clock;
  if (row.interface != "simulated") clock.emplace(0, kRealMicrosPerVirtualMs);
  Globals globals;
  Presentation p = Present(row, &globals);
  if (row.interface != "simulated" && row.interface != "virtual" && p.kit == nullptr) {
    return Outcome{Step::kEnumerate, kNotListed, "the kit cannot present this camera"};
  }
  const bool light = p.kit != nullptr && !LargeFramesInFull() &&
                     uint64_t{p.kit->width()} * p.kit->height() > kLargeFramePixels;
  WorkingFiles files(p.kit != nullptr ? p.kit->working_files()
                                      : std::map<std::string, std::string>{});
  Outcome outcome;
  {
    Runner runner(p, light);
    outcome = runner.Run();
  }
  if (p.kit != nullptr) outcome = WithKitFaults(outcome, p.kit->faults());
  return outcome;
}

bool LargeFramesInFull() {
  const char* large = std::getenv("KV_MATRIX_LARGE_FRAMES");
  return large != nullptr && std::string(large) == "1";
}

Outcome WithKitFaults(Outcome outcome, const std::vector<std::string>& faults) {
  // What the camera refused tells where a row that stops went wrong. A row
  // fails with them wherever it ends (a malformed descriptor chain, a
  // request for pages never locked, a command the camera does not serve):
  // a row that stops where expected.csv says is checked for the steps it
  // ran. The step stays; the product's own code goes into the detail.
  if (faults.empty()) return outcome;
  std::string detail = outcome.step == Step::kDone && outcome.code == 0
                           ? std::string("the camera refused requests")
                           : "the camera refused requests (the row ended with code " +
                                 std::to_string(outcome.code) +
                                 (outcome.detail.empty() ? "" : ": " + outcome.detail) + ")";
  for (const std::string& fault : faults) detail += "; kit: " + fault;
  outcome.code = kKitFaults;
  outcome.detail = std::move(detail);
  return outcome;
}

std::string FamilyOf(const Row& row) {
  if (row.interface == "USB") return "USB " + row.name;
  if (row.interface != "PCIe") return {};
  // The select's name ends in the model id of its first model.
  const size_t cut = row.name.find_last_of('_');
  if (cut != std::string::npos && cut + 1 < row.name.size() &&
      row.name.find_first_not_of("0123456789", cut + 1) == std::string::npos) {
    return row.name.substr(0, cut);
  }
  return row.name;
}

std::vector<Row> AgreementRows(const std::map<std::string, Expectation>& expected) {
  std::vector<Row> rows;
  std::set<std::string> families;
  for (const Row& row : AllRows()) {
    const std::string family = FamilyOf(row);
    if (family.empty() || families.count(family)) continue;
    const auto found = expected.find(RowKey(row));
    if (found == expected.end() || found->second.step != Step::kDone) continue;
    families.insert(family);
    rows.push_back(row);
  }
  return rows;
}

const std::vector<SupportedRow>& SupportedRows() {
  static const std::vector<SupportedRow> rows(std::begin(kSupportedRows), std::end(kSupportedRows));
  return rows;
}

Presentation PresentRow(const Row& row, kvtest::ScopedGlobals* globals) {
  return Present(row, globals);
}

uint64_t ImageDataBytes(uint32_t frm, uint32_t transport_format, uint64_t pixels) {
  return ImageBytes(frm, transport_format, pixels);
}

Agreement CheckAgreement(const Row& row) {
  constexpr uint32_t kRealMicrosPerVirtualMs = 50;
  fakehw::VirtualClock clock(0, kRealMicrosPerVirtualMs);
  Globals globals;
  Presentation p = Present(row, &globals);
  Agreement result;
  if (p.kit == nullptr) {
    result.failure = "the kit cannot present this camera";
    return result;
  }
  const PermissiveTable permissive(static_cast<uint32_t>(std::stoul(row.model)));
  if (permissive.empty()) {
    result.failure = std::string("no parameter names in ") + KV_MATRIX_PARAM_NAMES;
    return result;
  }
  bool images = true;
  if (uint64_t{p.kit->width()} * p.kit->height() > kLargeFramePixels) {
    if (!LargeFramesInFull()) {
      images = false;
      result.images_skipped = std::to_string(p.kit->width()) + " x " +
                              std::to_string(p.kit->height()) +
                              " frames: run with KV_MATRIX_LARGE_FRAMES=1";
    }
  }
  WorkingFiles files(p.kit->working_files());
  TableInForce in_force(permissive.table());
  const std::string skipped = result.images_skipped;
  {
    AgreementRun run(p, images);
    result = run.Run();
  }
  result.images_skipped = skipped;
  return result;
}

}  // namespace matrix
