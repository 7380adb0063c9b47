// The third-generation API's calls as a source of the failure sweep
// (legacy_sweep_kv3.h).
#include "tests/legacy/legacy_sweep_kv3.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <utility>

#include "Include/kvFAPI/kvApi.h"
#include "Include/kvFAPI/kvApiCodes.h"
#include "tests/support/fake_hw/virtual_clock.h"

namespace legacy_sweep {
namespace {

constexpr uint32_t kText = 4096;  // a text's buffer, as the API's size query answers it
constexpr char kSetPrefix[] = "kvSetParam ";
constexpr char kGetPrefix[] = "kvGetParam ";

// Names the camera API's top layer answers itself, whatever the camera.
bool TopLayerOwn(const std::string& name) { return name == "api_progress_callback"; }

// The value type a name is read and written with.
uint32_t TypeOf(uint32_t kind) {
  switch (kind) {
    case kvTypeFloat:
    case kvTypeString:
    case kvTypeInteger64:
      return kind;
    default:
      return kvTypeInteger;  // integers, enumerations and booleans travel as integers
  }
}
uint32_t SizeOf(uint32_t kind) {
  switch (TypeOf(kind)) {
    case kvTypeString: return kText;
    case kvTypeInteger64: return 8;
    default: return 4;
  }
}

bool Numeric(uint32_t kind) {
  return kind == kvTypeInteger || kind == kvTypeFloat || kind == kvTypeEnum ||
         kind == kvTypeBoolean;
}

// The model id of the kit's legacy USB 3.0 camera served through the API
// (its modes come from the camera's mode descriptors). The USB 2.0 camera's
// model code follows from its model id: it keeps its own.
constexpr uint32_t kKitUsb3ModelId = 49;
// The zt line keeps no mode list in its descriptors (it takes no extension
// 1101): its kit camera is served as a model of a fixed mode table (binning
// 1 to 3 in modes 1 to 3, as the zt line's modes are).
constexpr uint32_t kKitZtModelId = 1;

KVHANDLE Kv(ZTDEVICEHANDLE* handle) { return static_cast<KVHANDLE>(handle); }

// One read of a name with a modifier into `bytes` (SizeOf(kind) bytes).
int32_t Read(ZTDEVICEHANDLE* handle, const Kv3Name& n, const char* modifier, uint8_t* bytes) {
  uint32_t size = SizeOf(n.kind);
  uint32_t type = TypeOf(n.kind);
  return kvGetParam(Kv(handle), (n.name + modifier).c_str(), bytes, &size, &type);
}

// A number of a name: its value, or a limit.
template <typename T>
bool ReadNumber(ZTDEVICEHANDLE* handle, const Kv3Name& n, const char* modifier, T* out) {
  uint8_t bytes[8] = {};
  if (Read(handle, n, modifier, bytes) != KV_OK) return false;
  std::memcpy(out, bytes, sizeof(T));
  return true;
}

std::string Text(int32_t v) { return std::to_string(v); }
std::string Text(float v) {
  char text[32];
  std::snprintf(text, sizeof(text), "%g", static_cast<double>(v));
  return text;
}

template <typename T>
SetCall SetTo(const std::string& name, T value, uint32_t type) {
  return SetCall{Text(value), [name, value, type](ZTDEVICEHANDLE* handle) {
                   return kvSetParam(Kv(handle), name.c_str(), &value, sizeof(value), type);
                 }};
}

// The second values of an integer-like name in the order they are tried:
// one step up, one step down, the limits; values outside the limits the API
// answers are left out. A name without limits (an enumeration that answers
// only its value) tries its neighbours and the first values.
std::vector<int32_t> IntCandidates(ZTDEVICEHANDLE* handle, const Kv3Name& n, int32_t value) {
  int32_t lo = 0, hi = 0, inc = 0;
  const bool limits = ReadNumber(handle, n, ":min", &lo) && ReadNumber(handle, n, ":max", &hi);
  if (!ReadNumber(handle, n, ":inc", &inc) || inc <= 0) inc = 1;
  const int64_t v = value;
  std::vector<int64_t> tries;
  if (n.kind == kvTypeBoolean) {
    tries = {value == 0 ? 1 : 0};
  } else if (limits) {
    tries = {v + inc, v - inc, hi, lo};
  } else {
    tries = {v + 1, v - 1, 0, 1, 2};
  }
  std::vector<int32_t> out;
  for (int64_t t : tries) {
    if (t == v || t < INT32_MIN || t > INT32_MAX) continue;
    if (limits && (t < lo || t > hi)) continue;
    if (std::find(out.begin(), out.end(), t) != out.end()) continue;
    out.push_back(static_cast<int32_t>(t));
  }
  return out;
}

std::vector<float> FloatCandidates(ZTDEVICEHANDLE* handle, const Kv3Name& n, float value) {
  float lo = 0, hi = 0, inc = 0;
  const bool limits = ReadNumber(handle, n, ":min", &lo) && ReadNumber(handle, n, ":max", &hi) &&
                      std::isfinite(lo) && std::isfinite(hi) && lo <= hi;
  if (!ReadNumber(handle, n, ":inc", &inc) || !(inc > 0) || !std::isfinite(inc)) inc = 1;
  std::vector<float> tries;
  if (limits) {
    if (value + inc <= hi) tries.push_back(value + inc);
    if (value - inc >= lo) tries.push_back(value - inc);
    tries.push_back(hi);
    tries.push_back(lo);
    tries.push_back(lo + (hi - lo) / 2);
  } else {
    tries = {value + inc, value - inc};
  }
  std::vector<float> out;
  for (float t : tries) {
    if (t == value || std::find(out.begin(), out.end(), t) != out.end()) continue;
    out.push_back(t);
  }
  return out;
}

// The source's own data, shared by its closures.
struct Kv3State {
  std::vector<Kv3Name> names;
  Kv3Listing* report = nullptr;
  bool listed = false;
  Kv3Listing listing;
  std::unique_ptr<fakehw::VirtualClock> clock;

  const Kv3Name* Find(const std::string& name) const {
    for (const Kv3Name& n : names) {
      if (n.name == name) return &n;
    }
    return nullptr;
  }
};

// The camera's place in the enumerator's list: the first device of the
// camera's interface (the harness puts only its own camera there).
bool IndexOf(const SweepCamera& camera, uint32_t* index) {
  const bool usb2 = camera.spec().family == Family::kZa || camera.spec().family == Family::kZy;
  const std::string wanted = usb2 ? "USB2.0" : "USB3.0";
  uint32_t count = 0;
  if (kvGetNumberDevices(&count) != KV_OK) return false;
  for (uint32_t i = 0; i < count; ++i) {
    char text[kText] = {};
    uint32_t size = sizeof(text);
    uint32_t type = kvTypeString;
    if (kvGetDeviceInfo(i, "device_type", text, &size, &type) != KV_OK) continue;
    if (wanted == text) {
      *index = i;
      return true;
    }
  }
  return false;
}

}  // namespace

std::vector<Kv3Name> Kv3NamesFrom(const std::string& path) {
  std::vector<Kv3Name> names;
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    const size_t comma = line.find(',');
    if (line.empty() || comma == std::string::npos) continue;
    names.push_back(Kv3Name{line.substr(0, comma),
                            static_cast<uint32_t>(std::stoul(line.substr(comma + 1)))});
  }
  return names;
}

bool Kv3Global(const std::string& name) {
  static const char* const kGlobal[] = {"debug_level",
                                        "auto_bandwidth_calculation",
                                        "new_process_chain_enable",
                                        "reset_usb_if_bootloader",
                                        "cam_sensor_init_disabled",
                                        "cam_enum_golden_enabled",
                                        "proc_num_threads"};
  return std::any_of(std::begin(kGlobal), std::end(kGlobal),
                     [&](const char* g) { return name == g; });
}

const std::vector<std::string>& Kv3MeasuringNames() {
  static const std::vector<std::string> names = {"available_bandwidth"};
  return names;
}

bool Kv3Index(SweepCamera& camera, uint32_t* index) {
  // The kit's product row names a model the API serves.
  if (camera.harness().kit()) {
    camera.harness().SetModelId(camera.spec().family == Family::kZt ? kKitZtModelId
                                                                    : kKitUsb3ModelId);
  }
  return IndexOf(camera, index);
}

std::string Kv3Open(SweepCamera& camera, KVHANDLE* handle) {
  *handle = nullptr;
  uint32_t index = 0;
  if (!Kv3Index(camera, &index)) return "the enumerator does not list the camera";
  const int32_t r = kvOpenDevice(index, handle);
  if (r != KV_OK) {
    *handle = nullptr;
    return "kvOpenDevice answered " + std::to_string(r);
  }
  return "";
}

Kv3Listing Kv3List(KVHANDLE handle, const std::vector<Kv3Name>& names) {
  Kv3Listing listing;
  for (const Kv3Name& n : names) {
    if (TopLayerOwn(n.name)) continue;
    const int32_t any = 0;
    if (kvSetParam(handle, (n.name + ":settable").c_str(), &any, sizeof(any), kvTypeInteger) ==
        KV_OK) {
      listing.listed.push_back(n.name);
    }
  }
  listing.from_table = !listing.listed.empty();
  if (listing.from_table) return listing;
  for (const Kv3Name& n : names) {
    if (n.kind == kvTypeCommand || TopLayerOwn(n.name)) continue;
    std::vector<uint8_t> bytes(kText);
    if (Read(static_cast<ZTDEVICEHANDLE*>(handle), n, "", bytes.data()) == KV_OK) {
      listing.listed.push_back(n.name);
    }
  }
  return listing;
}

std::string Kv3SetName(const std::string& name) { return kSetPrefix + name; }
std::string Kv3GetName(const std::string& name) { return kGetPrefix + name; }

CallSource Kv3Source(std::vector<Kv3Name> names, Kv3Listing* listing,
                     std::vector<std::string> no_getter) {
  auto state = std::make_shared<Kv3State>();
  state->names = std::move(names);
  state->report = listing;
  CallSource source;
  source.frames = false;
  source.close = [state](SweepCamera& camera, ZTDEVICEHANDLE* handle) {
    state->clock.reset();
    camera.SetPollHandle(nullptr);
    return handle == nullptr || kvCloseDevice(Kv(handle)) == KV_OK;
  };
  source.open = [state](SweepCamera& camera, ZTDEVICEHANDLE** handle) -> std::string {
    state->clock.reset();
    camera.point().Disarm();
    camera.SetPollHandle(nullptr);
    if (*handle != nullptr) (void)kvCloseDevice(Kv(*handle));  // a reopen: the close's answer is no matter
    *handle = nullptr;
    // The calling thread's waits run on the virtual clock from the open on
    // (the sensor set-up's lock and training polls), as the legacy calls'
    // sweep has them after its open.
    state->clock = std::make_unique<fakehw::VirtualClock>(0, 50);
    KVHANDLE opened = nullptr;
    const std::string failure = Kv3Open(camera, &opened);
    if (!failure.empty()) return failure;
    *handle = static_cast<ZTDEVICEHANDLE*>(opened);
    camera.SetPollHandle(*handle);
    if (!state->listed) {
      state->listing = Kv3List(opened, state->names);
      state->listed = true;
    }
    return "";
  };
  source.getters = [state, no_getter](ZTDEVICEHANDLE* handle) {
    std::vector<Getter> getters;
    std::vector<std::string> unsteady;
    for (const std::string& name : state->listing.listed) {
      const Kv3Name* n = state->Find(name);
      if (n == nullptr || n->kind == kvTypeCommand) continue;
      if (std::find(no_getter.begin(), no_getter.end(), name) != no_getter.end()) continue;
      Getter g;
      g.name = Kv3GetName(name);
      g.size = SizeOf(n->kind);
      const Kv3Name copy = *n;
      g.get = [copy](ZTDEVICEHANDLE* h, uint8_t* bytes) { return Read(h, copy, "", bytes); };
      // A read that answers in a clean run, and answers the same twice: a
      // value that moves by itself (a clock, a counter) is no state.
      std::vector<uint8_t> one(g.size), two(g.size);
      if (g.get(handle, one.data()) != KV_OK || g.get(handle, two.data()) != KV_OK) continue;
      if (one != two) {
        unsteady.push_back(name);
        continue;
      }
      getters.push_back(std::move(g));
    }
    state->listing.unsteady = unsteady;
    if (state->report != nullptr) *state->report = state->listing;
    return getters;
  };
  source.settings = [state](ZTDEVICEHANDLE* handle) {
    std::vector<Setting> settings;
    for (const std::string& name : state->listing.listed) {
      const Kv3Name* n = state->Find(name);
      if (n == nullptr || !Numeric(n->kind) || Kv3Global(name)) continue;
      Setting s;
      s.name = Kv3SetName(name);
      if (n->kind == kvTypeFloat) {
        float value = 0;
        if (!ReadNumber(handle, *n, "", &value)) continue;
        s.a = SetTo(name, value, kvTypeFloat);
        for (float b : FloatCandidates(handle, *n, value)) s.b.push_back(SetTo(name, b, kvTypeFloat));
      } else {
        int32_t value = 0;
        if (!ReadNumber(handle, *n, "", &value)) continue;
        s.a = SetTo(name, value, kvTypeInteger);
        for (int32_t b : IntCandidates(handle, *n, value)) s.b.push_back(SetTo(name, b, kvTypeInteger));
      }
      settings.push_back(std::move(s));
    }
    return settings;
  };
  return source;
}

}  // namespace legacy_sweep
