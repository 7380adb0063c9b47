// The failure sweep over one legacy camera (legacy_sweep.h).
#include "tests/legacy/legacy_sweep.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include "Include/kvFAPI/kvApiCodes.h"
#include "legacy/ztSettings.h"
#include "tests/legacy/legacy_sweep_calls.h"
#include "tests/legacy/legacy_sweep_stream.h"
#include "tests/support/failure_sweep_steps.h"

namespace legacy_sweep {
namespace sweep_detail {

using fakehw::AccessFailurePoint;
using fakehw::DeviceState;

// The bytes a getter writes into start as this pattern, so that a getter
// that wrote anything shows.
constexpr uint8_t kUntouched = 0xA5;
constexpr int kFrames = 3;
constexpr uint32_t kFrameExposureUs = 1000;
constexpr char kNoPresentMode[] = "the library holds no present mode";
constexpr char kGetterKey[] = "get:";

// A getter's answer: its status and bytes.
struct Answer {
  int32_t status = 0;
  std::vector<uint8_t> bytes;
  bool untouched = false;  // the bytes are as the call found them
};

Answer Call(const Getter& getter, ZTDEVICEHANDLE* handle) {
  std::vector<uint64_t> storage((getter.size + 7) / 8 + 1, 0);
  auto* bytes = reinterpret_cast<uint8_t*>(storage.data());
  std::memset(bytes, kUntouched, getter.size);
  if (getter.prepare) getter.prepare(bytes);
  const std::vector<uint8_t> before(bytes, bytes + getter.size);
  Answer answer;
  answer.status = getter.get(handle, bytes);
  answer.bytes.assign(bytes, bytes + getter.size);
  answer.untouched = answer.bytes == before;
  return answer;
}

// A getter's bytes as one state value: themselves when they fit, else a
// hash of them.
uint64_t Fold(const std::vector<uint8_t>& bytes) {
  uint64_t v = 0;
  if (bytes.size() <= sizeof(v)) {
    std::memcpy(&v, bytes.data(), bytes.size());
    return v;
  }
  v = 1469598103934665603ull;
  for (uint8_t b : bytes) v = (v ^ b) * 1099511628211ull;
  return v;
}

bool IsGetterKey(const std::string& key) { return key.rfind(kGetterKey, 0) == 0; }

// The device's part of a state, or the getters' part.
DeviceState Part(const DeviceState& state, bool getters) {
  DeviceState part;
  for (const auto& [key, value] : state) {
    if (IsGetterKey(key) == getters) part[key] = value;
  }
  return part;
}

class CameraSweep {
 public:
  CameraSweep(const CameraSpec& spec, const Options& options, const CallSource& source)
      : camera_(spec), options_(options), source_(source) {
    for (const std::string& pattern : options.not_state) not_state_.Add(pattern);
  }
  ~CameraSweep() {
    const bool closed = source_.close(camera_, handle_);
    handle_ = nullptr;
    if (!closed) report_.skipped.push_back("(the last close answered non-zero)");
  }

  Report Run() {
    if (!Open()) return report_;
    getters_ = source_.getters(handle_);
    const std::vector<Setting> settings = source_.settings(handle_);
    for (const Setting& setting : settings) {
      if (!Chosen(setting.name)) continue;
      if (!SweepSetting(setting)) return report_;
    }
    for (const Getter& getter : getters_) {
      if (!Chosen(getter.name) || getter.returns_value) continue;
      SweepGetter(getter);
    }
    if (!source_.frames) return report_;
    // P5 on the mode the camera holds; a camera that holds none yet (no
    // mode set since the open) is set to its first mode, whole.
    std::string frames = DeliversFrames(camera_, kFrames);
    if (frames.rfind(kNoPresentMode, 0) == 0) {
      const int32_t mode = ztSetMode(handle_, kFrameExposureUs, 0, 0, 0, 0, 0);
      frames = mode == KV_OK ? DeliversFrames(camera_, kFrames)
                             : frames + "; ztSetMode of mode 0 answered " + std::to_string(mode);
    }
    if (!frames.empty()) Violate("P5", "(frames)", "", 0, frames);
    return report_;
  }

 private:
  bool Chosen(const std::string& name) const {
    if (!options_.names.empty() &&
        std::find(options_.names.begin(), options_.names.end(), name) == options_.names.end()) {
      return false;
    }
    return !options_.cases_only || options_.cases.count(name) != 0;
  }

  // Opens the camera and, as a caller does before anything else, puts a
  // mode in force where the open left none (the settings record empty): mode
  // 0, whole. The settings are swept from the mode the camera then holds.
  bool Open() {
    const std::string why = source_.open(camera_, &handle_);
    if (!why.empty()) {
      report_.failure = camera_.spec().key + ": " + why;
      return false;
    }
    ZtModeEx present{};
    present.size = sizeof(ZtModeEx);
    if (ztGetModeEx(handle_, &present) == KV_OK && present.width != 0) return true;
    ZtModeDescriptor whole{};
    int32_t mode = ztGetModeDescriptor(handle_, 0, &whole);
    if (mode == KV_OK) mode = ztSetMode(handle_, kFrameExposureUs, 0, 0, 0, whole.width, whole.height);
    if (mode != KV_OK && !mode_refused_) {
      // Reported once; the sweep goes on from what the open left.
      mode_refused_ = true;
      Violate("P1", "ztSetMode",
              std::to_string(kFrameExposureUs) + ",0,0,0," + std::to_string(whole.width) + "," +
                  std::to_string(whole.height),
              0,
              "a camera just opened refuses its first mode, whole (" + std::to_string(mode) + ")");
    }
    return true;
  }
  bool mode_refused_ = false;

  // A setting call, and the wait for the work it left to the camera's own
  // threads (a mode the status thread loads) before anything is read.
  int32_t Set(const SetCall& call) {
    const int32_t r = call.call(handle_);
    camera_.Settle();
    return r;
  }

  bool NotState(const std::string& key) { return not_state_.Matches(key); }

  // What the camera holds now: the kit's device state and every getter's
  // answer, less what is not state.
  DeviceState State() {
    DeviceState state;
    for (const auto& [key, value] : camera_.State()) {
      if (!NotState(key)) state[key] = value;
    }
    for (const Getter& getter : getters_) {
      const std::string key = kGetterKey + getter.name;
      if (NotState(key)) continue;
      const Answer answer = Call(getter, handle_);
      state[key] = answer.status == KV_OK ? Fold(answer.bytes) : 0xDEAD000000000000ull | static_cast<uint32_t>(answer.status);
    }
    return state;
  }

  void Violate(const char* check, const std::string& name, const std::string& value, uint64_t k,
               std::string detail) {
    report_.violations.push_back(Violation{check, name, value, k, std::move(detail)});
  }

  struct Clean {
    const SetCall* b = nullptr;
    DeviceState c, r;
    uint64_t accesses = 0;
  };

  // The first value in force, then the clean run: the second (C), the first
  // again (R). False when the setting cannot be swept (the reason in
  // skipped, or a violation).
  bool CleanRun(const Setting& setting, Clean* clean, bool first) {
    const int32_t a = Set(setting.a);
    if (a != KV_OK) {
      if (first) report_.skipped.push_back(setting.name + ": refuses its present value " + setting.a.text + " (" +
                                            std::to_string(a) + ")");
      return false;
    }
    std::vector<const SetCall*> candidates;
    if (first) {
      for (const SetCall& b : setting.b) candidates.push_back(&b);
    } else {
      candidates.push_back(clean->b);
    }
    for (const SetCall* b : candidates) {
      AccessFailurePoint& point = camera_.point();
      point.Count();
      const int32_t r = Set(*b);
      const uint64_t n = point.counted();
      point.Disarm();
      if (r != KV_OK) continue;
      clean->b = b;
      clean->accesses = n;
      clean->c = State();
      const int32_t back = Set(setting.a);
      if (back != KV_OK) {
        Violate("P1", setting.name, setting.a.text, 0,
                "the way back from " + b->text + " answered " + std::to_string(back));
        return false;
      }
      clean->r = State();
      if (n == 0) {
        if (first) report_.skipped.push_back(setting.name + ": does not reach the device");
        return false;
      }
      if (clean->c == clean->r) {
        if (first) report_.skipped.push_back(setting.name + ": " + b->text + " changes nothing the kit or a getter shows");
        return false;
      }
      return true;
    }
    if (first) report_.skipped.push_back(setting.name + ": takes no second value");
    return false;
  }

  void UnreachedCases(const std::string& name, uint64_t n) {
    const auto cases = options_.cases.find(name);
    if (cases == options_.cases.end()) return;
    for (uint64_t k : cases->second) {
      if (k > n) {
        Violate("case", name, "", k,
                "the call makes " + std::to_string(n) + " accesses now: the case no longer reaches its access");
      }
    }
  }

  std::vector<uint64_t> Accesses(const std::string& name, uint64_t n) const {
    sweep_steps::AccessChoice choice;
    choice.first_accesses = options_.first_accesses;
    choice.every_access = options_.every_access;
    const auto cases = options_.cases.find(name);
    if (cases != options_.cases.end()) choice.cases = &cases->second;
    choice.cases_only = options_.cases_only;
    return sweep_steps::AccessesToTry(n, choice);
  }

  // Where the device holds C (or R) but the getters report otherwise. A
  // setting whose two values the device holds alike (a value the camera
  // rounds away) lets the getters report either.
  std::string GettersDisagree(const DeviceState& s, const Clean& clean) {
    const DeviceState device = Part(s, false), getters = Part(s, true);
    if (Part(clean.c, false) == Part(clean.r, false) &&
        (getters == Part(clean.c, true) || getters == Part(clean.r, true))) {
      return "";
    }
    if (device == Part(clean.c, false) && getters != Part(clean.c, true)) {
      return "the camera runs the new value but the getters report: " +
             sweep_steps::FirstDifferences(Part(clean.c, true), getters);
    }
    if (device == Part(clean.r, false) && getters != Part(clean.r, true)) {
      return "the camera runs the old value but the getters report: " +
             sweep_steps::FirstDifferences(Part(clean.r, true), getters);
    }
    return "";
  }

  // The value the sweep starts from and comes back to: the present one, or
  // where the camera refuses that (a getter that reports a rate of 0 for
  // "none asked", a value of the open the setter does not take) the first
  // other value it takes. False when it takes none (the reason in skipped).
  bool FirstValueTaken(Setting* setting) {
    const int32_t a = Set(setting->a);
    if (a == KV_OK) return true;
    for (auto b = setting->b.begin(); b != setting->b.end(); ++b) {
      if (Set(*b) != KV_OK) continue;
      report_.substituted.push_back(setting->name + ": refuses its present value " + setting->a.text + " (" +
                                    std::to_string(a) + "), swept from " + b->text);
      setting->a = *b;
      setting->b.erase(b);
      return true;
    }
    std::string tried;
    for (const SetCall& b : setting->b) tried += " " + b.text;
    report_.skipped.push_back(setting->name + ": refuses its present value " + setting->a.text + " (" +
                              std::to_string(a) + ") and every other value tried:" +
                              (tried.empty() ? std::string(" none") : tried));
    return false;
  }

  bool SweepSetting(const Setting& given) {
    Setting setting = given;
    if (!FirstValueTaken(&setting)) return true;
    Clean clean;
    if (!CleanRun(setting, &clean, true)) return true;
    report_.names_swept.push_back(setting.name);
    if (options_.learn) Steadiness(setting, clean);
    UnreachedCases(setting.name, clean.accesses);
    AccessFailurePoint& point = camera_.point();
    for (uint64_t k : Accesses(setting.name, clean.accesses)) {
      point.FailAt(k);
      const int32_t r = Set(*clean.b);
      const bool failed = point.failed();
      const AccessFailurePoint::Kind kind = point.failed_kind();
      point.Disarm();
      if (failed) ++report_.accesses_failed;
      const std::string what = failed ? std::string(" (") + AccessFailurePoint::KindName(kind) + " failed)"
                                      : " (no access failed)";
      const std::string& value = clean.b->text;
      const DeviceState s = State();
      bool reopen = false;
      if (r == KV_OK && s != clean.c) {
        Violate("P2", setting.name, value, k,
                "answered 0" + what + " but the camera holds: " + sweep_steps::FirstDifferences(clean.c, s));
        reopen = true;
      }
      if (!reopen) {
        const std::string disagree = GettersDisagree(s, clean);
        if (!disagree.empty()) {
          Violate("P2", setting.name, value, k, disagree + what);
          reopen = true;
        }
      }
      if (!reopen) {
        const int32_t again = Set(*clean.b);
        const DeviceState s3 = State();
        if (again != KV_OK || s3 != clean.c) {
          Violate("P3", setting.name, value, k,
                  "the retry answered " + std::to_string(again) + what +
                      (s3 != clean.c ? ", the camera holds: " + sweep_steps::FirstDifferences(clean.c, s3) : ""));
          reopen = true;
        }
      }
      if (!reopen) {
        const int32_t back = Set(setting.a);
        const DeviceState s4 = State();
        if (back != KV_OK || s4 != clean.r) {
          Violate("P3", setting.name, setting.a.text, k,
                  "the way back answered " + std::to_string(back) + what +
                      (s4 != clean.r ? ", the camera holds: " + sweep_steps::FirstDifferences(clean.r, s4) : ""));
          reopen = true;
        }
      }
      if (reopen) {
        if (!Open()) return false;
        getters_ = source_.getters(handle_);
        if (!CleanRun(setting, &clean, false)) return true;
      }
    }
    return true;
  }

  void Steadiness(const Setting& setting, const Clean& clean) {
    if (Set(*clean.b) != KV_OK) return;
    const DeviceState c2 = State();
    if (Set(setting.a) != KV_OK) return;
    const DeviceState r2 = State();
    for (const std::string& d : fakehw::StateDifferences(clean.c, c2)) {
      report_.unsteady.push_back(setting.name + " (new): " + d);
    }
    for (const std::string& d : fakehw::StateDifferences(clean.r, r2)) {
      report_.unsteady.push_back(setting.name + " (old): " + d);
    }
  }

  void SweepGetter(const Getter& getter) {
    AccessFailurePoint& point = camera_.point();
    point.Count();
    const Answer clean = Call(getter, handle_);
    const uint64_t n = point.counted();
    point.Disarm();
    if (clean.status != KV_OK || n == 0) return;
    ++report_.getters_swept;
    UnreachedCases(getter.name, n);
    const bool comparable = !NotState(kGetterKey + getter.name);
    report_.accesses_failed += sweep_steps::FailEachGetterAccess(
        point, Accesses(getter.name, n), "bytes",
        [&] {
          const Answer got = Call(getter, handle_);
          const bool same = !comparable || got.bytes == clean.bytes;
          return sweep_steps::GetterRead{got.status, got.untouched,
                                         same ? "" : "other bytes than the clean read"};
        },
        [&](uint64_t k, std::string detail) {
          Violate("P4", getter.name, "", k, std::move(detail));
        });
  }

  SweepCamera camera_;
  const Options options_;
  const CallSource source_;
  ZTDEVICEHANDLE* handle_ = nullptr;
  sweep_steps::NotStateKeys not_state_;
  std::vector<Getter> getters_;
  Report report_;
};

}  // namespace sweep_detail

Report SweepCameraSpec(const CameraSpec& spec, const Options& options) {
  // The legacy library's calls over the camera opened the product's way.
  const bool usb2 = spec.family == Family::kZa || spec.family == Family::kZy;
  CallSource source;
  source.open = [](SweepCamera& camera, ZTDEVICEHANDLE** handle) {
    const std::string why = camera.Open();
    *handle = camera.handle();
    return why;
  };
  source.close = [](SweepCamera& camera, ZTDEVICEHANDLE*) { return camera.Close(); };
  source.settings = SettingsOf;
  source.getters = [usb2](ZTDEVICEHANDLE* handle) { return GettersOf(handle, usb2); };
  return SweepCameraSpec(spec, options, source);
}

Report SweepCameraSpec(const CameraSpec& spec, const Options& options, const CallSource& source) {
  sweep_detail::CameraSweep sweep(spec, options, source);
  return sweep.Run();
}

}  // namespace legacy_sweep
