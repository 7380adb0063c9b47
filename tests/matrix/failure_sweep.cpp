// The failure sweep over one camera of the matrix.
#include "tests/matrix/failure_sweep.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <unordered_map>
#include <utility>

#include "Include/kvFAPI/kvApi.h"
#include "Include/kvFAPI/kvApiCodes.h"
#include "tests/support/fake_hw/access_failure_point.h"
#include "tests/support/fake_hw/virtual_clock.h"
#include "tests/support/failure_sweep_steps.h"
#include "tests/matrix/param_values.h"

namespace sweep {
namespace {

using fakehw::AccessFailurePoint;
using fakehw::DeviceState;

using matrix::GetValue;
using matrix::IsNumeric;
using matrix::Param;
using matrix::ParamsOf;
using matrix::SetValue;
using matrix::Value;

// The accesses tried of a call of `name` that makes n.
std::vector<uint64_t> AccessesToTry(uint64_t n, const Options& options, const std::string& name) {
  sweep_steps::AccessChoice choice;
  choice.first_accesses = options.first_accesses;
  choice.every_access = options.every_access;
  const auto cases = options.cases.find(name);
  // choice.cases points into the caller's options and is no copy, so options must outlive the
  // choice. Setters look up the bare parameter name, getters the name with "get:" in front.
  if (cases != options.cases.end()) choice.cases = &cases->second;
  choice.cases_only = options.cases_only;
  return sweep_steps::AccessesToTry(n, choice);
}

using sweep_steps::FirstDifferences;

constexpr uint32_t kImageWaitMs = 10000;
constexpr int kImages = 3;

// Run is meant to be called once per object: it presents the camera, opens it, sweeps setters,
// then getters, then streams, all on the one handle_. Findings gather in report_, and a violation
// does not end the sweep; only a failed setup or a failed reopening does.
class RowSweep {
 public:
  RowSweep(const matrix::Row& row, const Options& options) : row_(row), options_(options) {}
  // The body runs before the members are destroyed, so the device is closed while the kit, its
  // working files and the globals still exist.
  ~RowSweep() { Close(); }

  Report Run() {
    matrix::Presentation p = matrix::PresentRow(row_, &globals_);
    if (p.kit == nullptr) return Stop("the kit cannot present this camera");
    kit_ = std::move(p.kit);
    serial_ = p.serial;
    point_ = kit_->failure_point();
    if (point_ == nullptr) return Stop("the kit camera has no failure point");
    files_ = std::make_unique<kvtest::ScopedWorkingFiles>(kit_->working_files());
    // The model must begin with a decimal number, since std::stoul throws otherwise.
    model_ = static_cast<uint32_t>(std::stoul(row_.model));
    // The patterns are loaded before the first State or SweepGetter, because both filter by them.
    for (const std::string& pattern : NotStateOf(row_).key_patterns) not_state_.Add(pattern);
    params_ = ParamsOf(model_);
    if (params_.empty()) return Stop("the model has no supported-parameter rows");
    // Open has already written its reason to report_.failure, so report_ is returned as it stands.
    if (!Open()) return report_;
    for (const Param& param : params_) {
      // An empty options_.names selects all parameters.
      if (!options_.names.empty() &&
          std::find(options_.names.begin(), options_.names.end(), param.name) ==
              options_.names.end()) {
        continue;
      }
      // False means that the device could not be opened again. A name that merely cannot be swept
      // answers true, and the loop goes on to the next one.
      if (!SweepSetter(param)) return report_;
    }
    for (const Param& param : params_) {
      if (!options_.names.empty() &&
          std::find(options_.names.begin(), options_.names.end(), param.name) ==
              options_.names.end()) {
        continue;
      }
      if (!SweepGetter(param)) return report_;
    }
    Stream();
    return report_;
  }

 private:
  Report Stop(const std::string& why) {
    report_.failure = why;
    return report_;
  }

  // Also serves as the reopening after a violation: whatever is open is closed first. On false,
  // handle_ is null and report_.failure holds the reason.
  bool Open() {
    Close();
    // The device list is read anew, with the camera's working files in place.
    uint32_t count = 0;
    const int32_t listed = kvGetNumberDevices(&count);
    if (listed != KV_OK) {
      report_.failure = "kvGetNumberDevices answered " + std::to_string(listed);
      return false;
    }
    const int32_t r = kvOpenDeviceBy(KV_OPEN_BY_SN, serial_.c_str(), &handle_);
    if (r != KV_OK) {
      // Reset so that a later Close does not close a handle from an open that failed.
      handle_ = nullptr;
      report_.failure = "kvOpenDeviceBy answered " + std::to_string(r);
      return false;
    }
    return true;
  }

  // The point is disarmed first, so that a failure still armed cannot hit the accesses of the
  // close itself. The null checks allow a call before the kit exists and repeated calls.
  void Close() {
    if (point_ != nullptr) point_->Disarm();
    if (handle_ != nullptr) {
      if (kvCloseDevice(handle_) != KV_OK) report_.skipped.push_back("(a close answered non-zero)");
      handle_ = nullptr;
    }
  }

  bool NotState(const std::string& key) { return not_state_.Matches(key); }

  // What the camera holds now: the kit's device state and every readable
  // name's value, less what is not state.
  DeviceState State() {
    // Getter values go in under a "param:" prefix, which keeps them apart from the kit's own keys
    // and lets a table pattern name them. The getters run on the open device, so callers disarm
    // the failure point before asking for the state.
    DeviceState state;
    for (const auto& [key, value] : kit_->device_state()) {
      if (!NotState(key)) state[key] = value;
    }
    for (const Param& param : params_) {
      const std::string key = "param:" + param.name;
      if (NotState(key)) continue;
      Value value;
      // A name that does not answer gets no key, so one that stops being readable makes the state
      // differ from the clean one.
      if (GetValue(handle_, param.name, param.kind, &value) == KV_OK) state[key] = value.Bits();
    }
    return state;
  }

  // A null value leaves the violation's value text at its default. The clean run and the stream
  // pass 0 for k, as no access was failed there.
  void Violate(const char* check, const Param& param, const Value* value, uint64_t k,
               std::string detail) {
    Violation v;
    v.check = check;
    v.name = param.name;
    if (value != nullptr) v.value = value->Text();
    v.access = k;
    v.detail = std::move(detail);
    report_.violations.push_back(std::move(v));
  }

  // The values to try as the second one: the listed ones, else the range's
  // ends, other than the present one.
  std::vector<Value> SecondValues(const Param& param, const Value& old) {
    std::vector<Value> values;
    if (param.kind == kvTypeEnum) {
      for (int32_t listed : param.listed) {
        Value v;
        v.i = listed;
        if (v != old) values.push_back(v);
      }
      return values;
    }
    // The upper end comes first. With a range of 0 to 100, an old value of 40 gives 100 then 0,
    // while an old value of 100 gives just 0.
    for (const char* end : {":max", ":min"}) {
      Value v;
      if (GetValue(handle_, param.name + end, param.kind, &v) == KV_OK && v != old) {
        values.push_back(v);
      }
    }
    // A boolean whose ends gave no other value is flipped: 0 becomes 1, anything else becomes 0.
    if (param.kind == kvTypeBoolean && values.empty()) {
      Value v;
      v.i = old.i == 0 ? 1 : 0;
      values.push_back(v);
    }
    return values;
  }

  // The clean run: the new value (state C), then the old one (state R).
  // False (with the reason in skipped) when the name cannot be swept.
  struct Clean {
    // got_c and got_r are the getter's answers in the two states, kept apart from value and old
    // because the camera may report something other than what was set.
    Value old, value, got_c, got_r;
    DeviceState c, r;
    // Device accesses counted during the set of the new value alone; k runs up to this number.
    uint64_t accesses = 0;
  };
  // With first set, a second value is chosen and reasons for skipping are recorded. Without it,
  // after a reopening, the states are learnt again for the value already chosen, and no skip is
  // recorded. The device stays open on false.
  bool CleanRun(const Param& param, Clean* clean, bool first) {
    Value old;
    if (GetValue(handle_, param.name, param.kind, &old) != KV_OK) {
      if (first) report_.skipped.push_back(param.name + ": not readable");
      return false;
    }
    clean->old = old;
    std::vector<Value> candidates;
    if (first) {
      candidates = SecondValues(param, old);
    } else {
      candidates = {clean->value};
    }
    for (const Value& value : candidates) {
      // Counting brackets the set alone: it ends before State and the getter run, whose accesses
      // would otherwise inflate n.
      point_->Count();
      const int32_t r = SetValue(handle_, param.name, param.kind, value);
      const uint64_t n = point_->counted();
      point_->Disarm();
      // A refused candidate is passed over for the next one, so the first value the setter takes
      // is the one swept.
      if (r != KV_OK) continue;
      clean->value = value;
      clean->accesses = n;
      clean->c = State();
      if (GetValue(handle_, param.name, param.kind, &clean->got_c) != KV_OK) {
        if (first) report_.skipped.push_back(param.name + ": not readable after a set");
        return false;
      }
      const int32_t back = SetValue(handle_, param.name, param.kind, old);
      if (back != KV_OK) {
        Violate("P1", param, &old, 0,
                "the way back to the old value (read before the set of " + value.Text() +
                    ") answered " + std::to_string(back));
        return false;
      }
      clean->r = State();
      if (GetValue(handle_, param.name, param.kind, &clean->got_r) != KV_OK) return false;
      // Tested only after the way back, so a name without device accesses is left on its old
      // value.
      if (n == 0) {
        if (first) report_.skipped.push_back(param.name + ": does not reach the device");
        return false;
      }
      return true;
    }
    if (first) report_.skipped.push_back(param.name + ": takes no second value");
    return false;
  }

  // A kept case whose call no longer makes its access tries nothing: it is
  // reported, to be learnt again.
  void UnreachedCases(const Param& param, const std::string& key, uint64_t n) {
    const auto cases = options_.cases.find(key);
    if (cases == options_.cases.end()) return;
    for (uint64_t k : cases->second) {
      // With a kept case of 7 and a call that now makes 5 accesses, 7 is reported; a case of 5 is
      // still reached.
      if (k > n) {
        Violate("case", param, nullptr, k,
                "the call makes " + std::to_string(n) + " accesses now: the case no longer reaches its access");
      }
    }
  }

  // P1 to P3 for one name.
  bool SweepSetter(const Param& param) {
    Clean clean;
    if (!CleanRun(param, &clean, true)) return handle_ != nullptr;
    report_.names_swept.push_back(param.name);
    if (options_.every_access) Steadiness(param, clean);
    UnreachedCases(param, param.name, clean.accesses);
    // The list is built once from the first clean run. A later clean run renews the states in
    // clean but not this list. Each pass begins in state R, reached either by the checked way back
    // or by a reopening and a new clean run.
    for (uint64_t k : AccessesToTry(clean.accesses, options_, param.name)) {
      point_->FailAt(k);
      const int32_t r = SetValue(handle_, param.name, param.kind, clean.value);
      const bool failed = point_->failed();
      const AccessFailurePoint::Kind kind = point_->failed_kind();
      // Disarmed before State, so that the reads that judge the outcome cannot meet the injected
      // failure.
      point_->Disarm();
      // A call may end before its k-th access; then nothing failed, and the message says so.
      if (failed) ++report_.accesses_failed;
      const std::string what =
          failed ? std::string(" (") + AccessFailurePoint::KindName(kind) + " failed)" : " (no access failed)";
      const DeviceState s = State();
      bool reopen = false;
      // A non-zero answer is accepted here whatever the camera holds, even a setting half made;
      // the retry below must then repair it.
      if (r == KV_OK && s != clean.c) {
        Violate("P2", param, &clean.value, k,
                "answered 0" + what + " but the camera holds: " + FirstDifferences(clean.c, s));
        reopen = true;
      }
      Value got;
      // The getter is judged only when the camera is wholly in state C or wholly in state R. In a
      // state between the two there is no clean answer to compare with.
      if (!reopen && GetValue(handle_, param.name, param.kind, &got) == KV_OK) {
        if (s == clean.c && got != clean.got_c) {
          Violate("P2", param, &clean.value, k,
                  "the camera runs the new value but the getter reports " + got.Text() + what);
          reopen = true;
        } else if (s == clean.r && got != clean.got_r) {
          Violate("P2", param, &clean.value, k,
                  "the camera runs the old value but the getter reports " + got.Text() + what);
          reopen = true;
        }
      }
      // Once a check has failed, the remaining ones for this k are skipped, since they would start
      // from a state already known to be wrong.
      if (!reopen) {
        const int32_t again = SetValue(handle_, param.name, param.kind, clean.value);
        const DeviceState s3 = State();
        if (again != KV_OK || s3 != clean.c) {
          Violate("P3", param, &clean.value, k,
                  "the retry answered " + std::to_string(again) + what +
                      (s3 != clean.c ? ", the camera holds: " + FirstDifferences(clean.c, s3) : ""));
          reopen = true;
        }
      }
      if (!reopen) {
        // Besides being checked, this set puts the camera back in state R for the next k.
        const int32_t back = SetValue(handle_, param.name, param.kind, clean.old);
        const DeviceState s4 = State();
        if (back != KV_OK || s4 != clean.r) {
          Violate("P3", param, &clean.old, k,
                  "the way back answered " + std::to_string(back) + what +
                      (s4 != clean.r ? ", the camera holds: " + FirstDifferences(clean.r, s4) : ""));
          reopen = true;
        }
      }
      if (reopen) {
        if (!Open()) return false;
        // The opened camera may start from other values, so both states are learnt anew. If that
        // fails while the device is open, the remaining accesses of this name are dropped and the
        // sweep goes on.
        if (!CleanRun(param, &clean, false)) return handle_ != nullptr;
      }
    }
    return true;
  }

  // Two clean runs of the same setting: what differs is not state.
  void Steadiness(const Param& param, const Clean& clean) {
    // Repeats the order of the clean run, new value then old, so each state is compared with its
    // own counterpart and the camera ends on the old value. Differences go to report_.unsteady and
    // are no violations.
    if (SetValue(handle_, param.name, param.kind, clean.value) != KV_OK) return;
    const DeviceState c2 = State();
    if (SetValue(handle_, param.name, param.kind, clean.old) != KV_OK) return;
    const DeviceState r2 = State();
    for (const std::string& d : fakehw::StateDifferences(clean.c, c2)) {
      report_.unsteady.push_back(param.name + " (new): " + d);
    }
    for (const std::string& d : fakehw::StateDifferences(clean.r, r2)) {
      report_.unsteady.push_back(param.name + " (old): " + d);
    }
  }

  // P4 for one name.
  bool SweepGetter(const Param& param) {
    // A name that is not state may change by itself, so a clean read gives nothing firm to compare
    // with.
    if (NotState("param:" + param.name)) return true;
    Value clean;
    point_->Count();
    const int32_t r = GetValue(handle_, param.name, param.kind, &clean);
    const uint64_t n = point_->counted();
    point_->Disarm();
    // Without a clean answer or a device access there is nothing to fail. This is no finding, and
    // true is returned on every path.
    if (r != KV_OK || n == 0) return true;
    ++report_.getters_swept;
    UnreachedCases(param, "get:" + param.name, n);
    report_.accesses_failed += sweep_steps::FailEachGetterAccess(
        *point_, AccessesToTry(n, options_, "get:" + param.name), "value",
        [&] {
          Value got;
          sweep_steps::GetterRead read;
          read.status = GetValue(handle_, param.name, param.kind, &got, &read.untouched);
          // differs is filled only when the value read is not the clean one.
          if (got != clean) read.differs = got.Text() + ", the clean read gives " + clean.Text();
          return read;
        },
        [&](uint64_t k, std::string detail) { Violate("P4", param, nullptr, k, std::move(detail)); });
    return true;
  }

  // P5: three images of the size the parameters say.
  void Stream() {
    // Stands in for a parameter, so that stream findings can go through Violate under a name of
    // their own.
    Param p5;
    p5.name = "(stream)";
    const auto get = [this](const char* name, int32_t* v) {
      Value value;
      const int32_t r = GetValue(handle_, name, kvTypeInteger, &value);
      *v = static_cast<int32_t>(value.i);
      return r;
    };
    // Widened before the multiplication: 65536 x 65536 would wrap to 0 in 32 bits and pass for a
    // small frame.
    if (uint64_t{kit_->width()} * kit_->height() > matrix::kLargeFramePixels &&
        !matrix::LargeFramesInFull()) {
      const int32_t transport = KV_FRM_TRANSPORT_DATA;
      if (kvSetParam(handle_, "imgdataformat", &transport, sizeof(transport), kvTypeInteger) != KV_OK) {
        Violate("P5", p5, nullptr, 0, "transport data refused");
        return;
      }
    }
    int32_t width = 0, height = 0, format = 0;
    if (get("width", &width) != KV_OK || get("height", &height) != KV_OK ||
        get("transport_pixel_format", &format) != KV_OK) {
      Violate("P5", p5, nullptr, 0, "width, height or transport_pixel_format not readable");
      return;
    }
    const int32_t started = kvStartAcquisition(handle_);
    if (started != KV_OK) {
      Violate("P5", p5, nullptr, 0, "kvStartAcquisition answered " + std::to_string(started));
      return;
    }
    for (int i = 0; i < kImages; ++i) {
      KV_IMG image{};
      image.size = sizeof(KV_IMG);
      const int32_t r = kvGetImage(handle_, kImageWaitMs, &image);
      if (r != KV_OK) {
        Violate("P5", p5, nullptr, 0, "image " + std::to_string(i) + ": " + std::to_string(r));
        // Leaves the loop rather than the method, so that the acquisition is still stopped below.
        break;
      }
      const uint64_t data = matrix::ImageDataBytes(image.frm, static_cast<uint32_t>(format),
                                                   uint64_t{image.width} * image.height);
      // Padding counts as bytes per row: 307200 data bytes with a padding of 4 over 480 rows make
      // 309120.
      const uint64_t bytes = data + uint64_t{image.padding_x} * image.height;
      // A computed size of 0 is a violation by itself, so that an empty image cannot pass by
      // matching an empty expectation.
      if (image.width != static_cast<uint32_t>(width) ||
          image.height != static_cast<uint32_t>(height) || data == 0 ||
          image.image_data_size != bytes) {
        Violate("P5", p5, nullptr, 0,
                "image " + std::to_string(i) + " is " + std::to_string(image.width) + " x " +
                    std::to_string(image.height) + ", " + std::to_string(image.image_data_size) +
                    " bytes; the parameters say " + std::to_string(width) + " x " +
                    std::to_string(height) + ", " + std::to_string(bytes) + " bytes");
        break;
      }
    }
    const int32_t stopped = kvStopAcquisition(handle_);
    if (stopped != KV_OK) Violate("P5", p5, nullptr, 0, "kvStopAcquisition answered " + std::to_string(stopped));
  }

  // The row and the options are held as copies, so the sweep does not depend on the caller's
  // objects.
  const matrix::Row row_;
  const Options options_;
  // A virtual clock speeds the camera's own waits.
  fakehw::VirtualClock clock_{0, 50};
  kvtest::ScopedGlobals globals_;
  // Members are destroyed in reverse order, so the working files go before the kit, and the kit
  // before the globals and the clock.
  std::unique_ptr<fakehw::KitCamera> kit_;
  std::unique_ptr<kvtest::ScopedWorkingFiles> files_;
  std::string serial_;
  // Borrowed from kit_ and not owned; null until Run has presented the camera.
  AccessFailurePoint* point_ = nullptr;
  uint32_t model_ = 0;
  sweep_steps::NotStateKeys not_state_;
  std::vector<Param> params_;
  // Null whenever no device is open; Close relies on this.
  KVHANDLE handle_ = nullptr;
  Report report_;
};

}  // namespace

NotState NotStateOf(const matrix::Row& row) {
  NotState result;
  std::ifstream in(KV_SWEEP_NOT_STATE);
  std::string line;
  const std::string family = matrix::FamilyOf(row);
  bool header = true;
  while (std::getline(in, line)) {
    // The first line is dropped whatever it holds, before the test for comments, so the table must
    // begin with its header.
    if (header) {
      header = false;
      continue;
    }
    if (line.empty() || line[0] == '#') continue;
    const std::vector<std::string> cells = matrix::SplitCsv(line);
    // A row needs three cells to count, though only the family and the pattern are used here.
    if (cells.size() < 3) continue;
    // A "*" in the first cell applies the pattern to all families; otherwise the family must match
    // exactly.
    if (cells[0] == "*" || cells[0] == family) result.key_patterns.push_back(cells[1]);
  }
  return result;
}

Report SweepRow(const matrix::Row& row, const Options& options) {
  RowSweep sweep(row, options);
  return sweep.Run();
}

}  // namespace sweep
