// The legacy calls the failure sweep takes (legacy_sweep_calls.h).
#include "tests/legacy/legacy_sweep_calls.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <sstream>

#include "Include/kvFAPI/kvApiCodes.h"
#include "legacy/ztAcquisition.h"
#include "legacy/ztSettings.h"

namespace legacy_sweep {
namespace calls_detail {

// The extension ids the families answer lie in this range.
constexpr uint32_t kFirstExtension = 1000;
// The range is inclusive: AddExtensions and GettersOf both loop with <=, so 500 ids are asked in
// each.
constexpr uint32_t kLastExtension = 1499;
// Shared by AddUnread and GettersOf, so the lines that are set are the same lines whose getters
// are tried.
constexpr uint32_t kGpioLines = 4;
// One entry for each value of a 16-bit index, so the last index, 65535, still fits the uint16_t
// entries filled in AddUnread.
constexpr uint32_t kLutEntries = 65536;

// The stream's default of six significant digits applies, so 1234567 reads 1.23457e+06. The text
// is a label; the SetCall beside it captures the unrounded value.
std::string Text(double v) {
  std::ostringstream out;
  out << v;
  return out.str();
}

// The comma fold runs left to right and puts a separator only before a value that follows another,
// so Words(0, 1) gives "0,1". Going through double loses nothing for 32-bit integers.
template <typename... T>
std::string Words(T... values) {
  std::string text;
  ((text += (text.empty() ? "" : ",") + Text(static_cast<double>(values))), ...);
  return text;
}

// Candidate values other than the present one, each once, in order.
template <typename T>
std::vector<T> Others(T present, const std::vector<T>& candidates) {
  std::vector<T> out;
  for (T c : candidates) {
    // Comparison is exact, for floats too. With a present value of 1000 and candidates 500, 2000,
    // 500, 1000 the result is 500, 2000: the repeat and the present value drop out and the order
    // of preference stays.
    if (c != present && std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
  }
  return out;
}

// Builds the two whole-mode settings and the four one-sided ones from a single reading of the
// present mode. Where that reading fails none of the six is added, since there would be no value
// to go back to.
void AddMode(std::vector<Setting>* settings, ZTDEVICEHANDLE* h) {
  ZtModeEx present{};
  // The size word is an input of the call and has to be in place before it; the records copied
  // from this one below carry it along to ztSetModeEx.
  present.size = sizeof(ZtModeEx);
  if (ztGetModeEx(h, &present) != KV_OK) return;
  // Other windows of the present mode, and the other modes whole.
  std::vector<ZtModeEx> others;
  // Centred windows of a half and a quarter, with sides and shifts rounded down to multiples of 8.
  // A 64x32 mode at offset 0,0 gives 32x16 at 16,8 and then 16x8 at 24,8.
  for (uint32_t divisor : {2u, 4u}) {
    ZtModeEx r = present;
    r.width = present.width / divisor / 8 * 8;
    r.height = present.height / divisor / 8 * 8;
    // Rounding can leave nothing: a height of 8 halves to 4 and rounds to 0, so a mode that low
    // gets no smaller window.
    if (r.width == 0 || r.height == 0) continue;
    r.offset_x = present.offset_x + (present.width - r.width) / 2 / 8 * 8;
    r.offset_y = present.offset_y + (present.height - r.height) / 2 / 8 * 8;
    others.push_back(r);
  }
  // Mode numbers are probed, and those without a descriptor are passed over. These candidates
  // stand after the windows, so another mode is swept only where the camera takes neither window.
  // Exposure stays the present one; offsets go to 0 because the mode is taken at its full size.
  for (uint32_t mode = 0; mode < 8; ++mode) {
    ZtModeDescriptor d{};
    if (mode == present.mode || ztGetModeDescriptor(h, mode, &d) != KV_OK) continue;
    ZtModeEx r = present;
    r.mode = mode;
    r.offset_x = 0;
    r.offset_y = 0;
    r.width = d.width;
    r.height = d.height;
    others.push_back(r);
  }
  const auto text = [](const ZtModeEx& r) {
    return Words(r.exposure, r.mode, r.offset_x, r.offset_y, r.width, r.height);
  };
  // The record is captured by value because the calls run after AddMode has returned and its
  // locals are gone.
  const auto set_mode = [](const ZtModeEx& r) {
    return [r](ZTDEVICEHANDLE* hh) {
      return ztSetMode(hh, r.exposure, r.mode, r.offset_x, r.offset_y, r.width, r.height);
    };
  };
  const auto set_mode_ex = [](const ZtModeEx& r) {
    return [r](ZTDEVICEHANDLE* hh) {
      // The call gets a pointer to a fresh copy, so whatever it may write there cannot change the
      // captured record, and a repeat of the set sends the same values.
      ZtModeEx copy = r;
      return ztSetModeEx(hh, &copy);
    };
  };
  // Both settings share the present value and the candidate list, and differ only in the library
  // call that carries them.
  Setting mode{"ztSetMode", {text(present), set_mode(present)}, {}};
  Setting mode_ex{"ztSetModeEx", {text(present), set_mode_ex(present)}, {}};
  for (const ZtModeEx& r : others) {
    mode.b.push_back({text(r), set_mode(r)});
    mode_ex.b.push_back({text(r), set_mode_ex(r)});
  }
  settings->push_back(std::move(mode));
  settings->push_back(std::move(mode_ex));

  // The window one side at a time.
  struct Side {
    const char* name;
    int32_t (*set)(ZTDEVICEHANDLE*, uint32_t);
    uint32_t present, other;
  };
  // Halved and rounded down to a multiple of 8, as for the windows above: 64 gives 32, while 8
  // gives 0 and so no second value.
  const uint32_t half_w = present.width / 2 / 8 * 8;
  const uint32_t half_h = present.height / 2 / 8 * 8;
  for (const Side& side : {Side{"ztSetWidth", ztSetWidth, present.width, half_w},
                           Side{"ztSetHeight", ztSetHeight, present.height, half_h},
                           Side{"ztSetOffsetX", ztSetOffsetX, present.offset_x, present.offset_x + 8},
                           Side{"ztSetOffsetY", ztSetOffsetY, present.offset_y, present.offset_y + 8}}) {
    // The function pointer and the value are copied into the closures, because the Side they come
    // from lives only as long as this loop.
    auto set = side.set;
    Setting s{side.name, {Words(side.present), [set, v = side.present](ZTDEVICEHANDLE* hh) {
                            return set(hh, v);
                          }}, {}};
    // A side without a usable second value is still added, with an empty b, so code that walks the
    // settings must allow for an empty list.
    if (side.other != side.present && side.other != 0) {
      s.b.push_back({Words(side.other), [set, v = side.other](ZTDEVICEHANDLE* hh) { return set(hh, v); }});
    }
    settings->push_back(std::move(s));
  }
}

// The three exposure getters answer the value itself and no status, so there is no failure to
// leave on and the setting is always added. Half and double the present value are preferred to the
// limits.
void AddExposure(std::vector<Setting>* settings, ZTDEVICEHANDLE* h) {
  const uint32_t present = ztGetExposure(h);
  const uint32_t lo = ztGetMinExposure(h), hi = ztGetMaxExposure(h);
  const auto set = [](uint32_t v) { return [v](ZTDEVICEHANDLE* hh) { return ztSetExposure(hh, v); }; };
  Setting s{"ztSetExposure", {Words(present), set(present)}, {}};
  for (uint32_t v : Others<uint32_t>(present, {present / 2, present * 2, lo, hi})) {
    // Zero is never offered: a present exposure of 1 halves to 0 in integer division, and a
    // minimum of 0 is dropped the same way.
    if (v != 0) s.b.push_back({Words(v), set(v)});
  }
  settings->push_back(std::move(s));
}

void AddFps(std::vector<Setting>* settings, ZTDEVICEHANDLE* h) {
  float present = 0;
  if (ztGetFPS(h, &present) != KV_OK) return;
  const auto set = [](float v) { return [v](ZTDEVICEHANDLE* hh) { return ztSetFPS(hh, v); }; };
  Setting s{"ztSetFPS", {Words(present), set(present)}, {}};
  // A present rate of 0 means none was asked for: the camera takes rates
  // within its frame-time range only (none where the mode sets no frame time).
  const std::vector<float> candidates{present / 2, present * 0.75f, 1.0f};
  // A present rate of 30 gives 15, 22.5 and 1. A present rate of 0 gives 1 alone, as its half and
  // its three quarters equal the present value.
  for (float v : Others<float>(present, candidates)) {
    if (v > 0) s.b.push_back({Words(v), set(v)});
  }
  settings->push_back(std::move(s));
}

// The raw gain and the gain value are read independently: a camera that answers only one of them
// still gets the settings of that one. The gain value serves two setters, the plain and the
// asynchronous, each as a setting of its own.
void AddGain(std::vector<Setting>* settings, ZTDEVICEHANDLE* h) {
  uint16_t raw = 0;
  if (ztGetGain(h, &raw) == KV_OK) {
    const auto set = [](uint16_t v) { return [v](ZTDEVICEHANDLE* hh) { return ztSetGain(hh, v); }; };
    Setting s{"ztSetGain", {Words(raw), set(raw)}, {}};
    // The casts bring the int results back to 16 bits, so the neighbours wrap: a raw gain of 0
    // gives 1, 16 and 65535, the closing 0 being the present value.
    for (uint16_t v : Others<uint16_t>(raw, {static_cast<uint16_t>(raw + 1),
                                             static_cast<uint16_t>(raw + 16),
                                             static_cast<uint16_t>(raw - 1), 0})) {
      s.b.push_back({Words(v), set(v)});
    }
    settings->push_back(std::move(s));
  }
  float gain = 0, lo = 0, hi = 0;
  uint32_t steps = 0, base = 0;
  if (ztGetGainVal(h, &gain) != KV_OK) return;
  // With the limits known the candidates are the highest, the lowest and the middle: 1 to 16 at a
  // present 1 gives 16 and 8.5. Without them they follow from the gain itself: 4 gives 8, 2 and 5,
  // and 0 still gives 1 through the last one.
  const bool info = ztGetGainInfo(h, &lo, &hi, &steps, &base) == KV_OK;
  for (const bool async : {false, true}) {
    const auto set = [async](float v) {
      return [v, async](ZTDEVICEHANDLE* hh) {
        return async ? ztSetGainAsync(hh, v) : ztSetGainVal(hh, v);
      };
    };
    Setting s{async ? "ztSetGainAsync" : "ztSetGainVal", {Words(gain), set(gain)}, {}};
    for (float v : Others<float>(gain, {info ? hi : gain * 2, info ? lo : gain / 2,
                                        info ? (lo + hi) / 2 : gain + 1})) {
      s.b.push_back({Words(v), set(v)});
    }
    settings->push_back(std::move(s));
  }
}

void AddTrigger(std::vector<Setting>* settings, ZTDEVICEHANDLE* h) {
  uint32_t mode = 0, negative = 0;
  if (ztGetTrigger(h, &mode, &negative) != KV_OK) return;
  const auto set = [](uint32_t m, uint32_t n) {
    return [m, n](ZTDEVICEHANDLE* hh) { return ztSetTrigger(hh, m, n); };
  };
  const auto set_ex = [](uint32_t m, uint32_t n) {
    return [m, n](ZTDEVICEHANDLE* hh) {
      // The record is built anew inside each call, with its size word first; the second value is
      // narrowed to 16 bits here, while ztSetTrigger takes it as 32.
      const ZtTriggerRecord r{sizeof(ZtTriggerRecord), m, static_cast<uint16_t>(n), 0};
      return ztSetTriggerEx(hh, &r);
    };
  };
  Setting s{"ztSetTrigger", {Words(mode, negative), set(mode, negative)}, {}};
  Setting ex{"ztSetTriggerEx", {Words(mode, negative), set_ex(mode, negative)}, {}};
  // The first two pairs change one half of the present pair each; the third tries mode 2. From 0,0
  // they are 1,0 then 0,1 then 2,0.
  const std::pair<uint32_t, uint32_t> others[] = {
      {mode == 0 ? 1u : 0u, negative}, {mode, negative == 0 ? 1u : 0u}, {2u, negative}};
  for (const auto& [m, n] : others) {
    // Only the third pair can equal the present one, which happens when the mode already is 2.
    if (m == mode && n == negative) continue;
    s.b.push_back({Words(m, n), set(m, n)});
    ex.b.push_back({Words(m, n), set_ex(m, n)});
  }
  settings->push_back(std::move(s));
  settings->push_back(std::move(ex));
}

void AddFlashMode(std::vector<Setting>* settings, ZTDEVICEHANDLE* h) {
  uint32_t mode = 0;
  if (ztGetFlashMode(h, &mode) != KV_OK) return;
  const auto set = [](uint32_t v) { return [v](ZTDEVICEHANDLE* hh) { return ztSetFlashMode(hh, v); }; };
  Setting s{"ztSetFlashMode", {Words(mode), set(mode)}, {}};
  // Flipping the lowest bit comes first, then the fixed values. Mode 0 gives 1 and 2; mode 3 gives
  // 2, 1 and 0.
  for (uint32_t v : Others<uint32_t>(mode, {mode ^ 1u, 1u, 0u, 2u})) s.b.push_back({Words(v), set(v)});
  settings->push_back(std::move(s));
}

// Finds the extensions by asking each id through both getters. An id that answers both becomes two
// settings, each read and set through its own type; an id that answers neither adds nothing.
void AddExtensions(std::vector<Setting>* settings, ZTDEVICEHANDLE* h) {
  for (uint32_t id = kFirstExtension; id <= kLastExtension; ++id) {
    uint32_t present = 0;
    if (ztGetExtention(h, id, &present) == KV_OK) {
      const auto set = [id](uint32_t v) {
        return [id, v](ZTDEVICEHANDLE* hh) { return ztSetExtention(hh, id, v); };
      };
      Setting s{"ztSetExtention " + std::to_string(id), {Words(present), set(present)}, {}};
      // The neighbours wrap in 32 bits: a present 0 gives 1 and 4294967295, a present 5 gives 4,
      // 6, 0 and 1.
      for (uint32_t v : Others<uint32_t>(present, {present ^ 1u, present + 1, present - 1, 0u, 1u})) {
        s.b.push_back({Words(v), set(v)});
      }
      settings->push_back(std::move(s));
    }
    double value = 0;
    // A NaN is unequal even to itself, so Others could not tell it from a candidate, and doubling
    // or halving an infinity leads nowhere. Such ids get no double setting.
    if (ztGetExtentionDouble(h, id, &value) == KV_OK && std::isfinite(value)) {
      const auto set = [id](double v) {
        return [id, v](ZTDEVICEHANDLE* hh) { return ztSetExtentionDouble(hh, id, v); };
      };
      Setting s{"ztSetExtentionDouble " + std::to_string(id), {Text(value), set(value)}, {}};
      // A value of 3 gives 6, 1.5, 4, 0 and 1; a value of 0 gives 1 alone.
      for (double v : Others<double>(value, {value * 2, value / 2, value + 1, 0.0, 1.0})) {
        s.b.push_back({Text(v), set(v)});
      }
      settings->push_back(std::move(s));
    }
  }
}

// Settings without a getter: the first value is put in force before the
// sweep of the setting, so both are known.
void AddUnread(std::vector<Setting>* settings) {
  // Takes no handle and probes nothing, so these settings are listed whether or not the camera
  // takes them.
  const auto two = [settings](const std::string& name, const std::string& a_text,
                              std::function<int32_t(ZTDEVICEHANDLE*)> a, const std::string& b_text,
                              std::function<int32_t(ZTDEVICEHANDLE*)> b) {
    settings->push_back(Setting{name, {a_text, std::move(a)}, {{b_text, std::move(b)}}});
  };
  // A call of two arguments, the first fixed, with values tried in order
  // (the sweep starts from the first the camera takes).
  const auto values = [settings](const std::string& name, const std::vector<uint32_t>& tried,
                                 std::function<int32_t(ZTDEVICEHANDLE*, uint32_t)> call) {
    Setting s{name, {}, {}};
    for (uint32_t v : tried) {
      SetCall c{Words(v), [call, v](ZTDEVICEHANDLE* hh) { return call(hh, v); }};
      // An empty std::function tests false, so the first value tried becomes a and the rest go to
      // b in order: 0, 1, 2, 3 gives a = 0 and b = 1, 2, 3.
      if (!s.a.call) {
        s.a = std::move(c);
      } else {
        s.b.push_back(std::move(c));
      }
    }
    settings->push_back(std::move(s));
  };
  for (uint32_t line = 0; line < kGpioLines; ++line) {
    values("ztSetGPIO " + std::to_string(line), {0, 1, 2, 3},
           [line](ZTDEVICEHANDLE* hh, uint32_t v) { return ztSetGPIO(hh, line, v); });
  }
  // LED modes: 0 and 1 on the USB 2.0 line, 7 (off) and 8 (on) through the
  // sensor layer; LED 0 on the USB 2.0 line, 1 to 3 through the sensor layer.
  for (uint32_t led = 0; led < 4; ++led) {
    values("ztSetLED " + std::to_string(led), {0, 1, 7, 8},
           [led](ZTDEVICEHANDLE* hh, uint32_t v) { return ztSetLED(hh, led, v); });
  }
  two("ztSetLUTenable", "0", [](ZTDEVICEHANDLE* hh) { return ztSetLUTenable(hh, 0); }, "1",
      [](ZTDEVICEHANDLE* hh) { return ztSetLUTenable(hh, 1); });
  // Both values keep the first argument at 5 and differ in the second, so the way back overwrites
  // what the second value wrote.
  two("ztSetLUTpoint", "5,5", [](ZTDEVICEHANDLE* hh) { return ztSetLUTpoint(hh, 5, 5); }, "5,100",
      [](ZTDEVICEHANDLE* hh) { return ztSetLUTpoint(hh, 5, 100); });
  // The tables are shared because a std::function copies its closure whenever it is copied; copies
  // of the SetCall then hold the same table and keep it alive after this function returns.
  auto identity = std::make_shared<std::vector<uint16_t>>(kLutEntries);
  auto inverted = std::make_shared<std::vector<uint16_t>>(kLutEntries);
  // Entry 0 is 0 in one table and 65535 in the other. As i and 65535 - i are never equal, the two
  // tables differ in every entry.
  for (uint32_t i = 0; i < kLutEntries; ++i) {
    (*identity)[i] = static_cast<uint16_t>(i);
    (*inverted)[i] = static_cast<uint16_t>(kLutEntries - 1 - i);
  }
  two("ztSetLUT", "identity", [identity](ZTDEVICEHANDLE* hh) { return ztSetLUT(hh, identity->data()); },
      "inverted", [inverted](ZTDEVICEHANDLE* hh) { return ztSetLUT(hh, inverted->data()); });
  two("ztSetCooling", "off,20", [](ZTDEVICEHANDLE* hh) { return ztSetCooling(hh, 0, 20.0f); },
      "on,0", [](ZTDEVICEHANDLE* hh) { return ztSetCooling(hh, 1, 0.0f); });
  two("ztSetSWTriggerValue", "0", [](ZTDEVICEHANDLE* hh) { return ztSetSWTriggerValue(hh, 0); },
      "1", [](ZTDEVICEHANDLE* hh) { return ztSetSWTriggerValue(hh, 1); });
}

// The index counts elements of T, not bytes: At<float>(b, 1) is four bytes in. The bytes must be
// aligned for T, which GettersOf ensures by backing them with 64-bit words; other callers have to
// do the same.
template <typename T>
T* At(uint8_t* bytes, size_t index = 0) {
  return reinterpret_cast<T*>(bytes) + index;
}

}  // namespace calls_detail

// Only getters are called here; the sets run later, when a SetCall is invoked. No closure keeps
// this handle, each takes one as its argument, so the list remains usable with the handle of a
// later open. The values, though, are those in force at this moment, so the camera must already be
// in the state the sweep is to start from.
std::vector<Setting> SettingsOf(ZTDEVICEHANDLE* handle) {
  using namespace calls_detail;
  std::vector<Setting> settings;
  AddMode(&settings, handle);
  AddExposure(&settings, handle);
  AddFps(&settings, handle);
  AddGain(&settings, handle);
  AddTrigger(&settings, handle);
  AddFlashMode(&settings, handle);
  AddExtensions(&settings, handle);
  AddUnread(&settings);
  return settings;
}

// Lists every candidate getter first and then keeps those that answer KV_OK on this handle. The
// result therefore depends on the camera's state now: a getter that fails at this moment is left
// out altogether, so no device failure may be armed during the call.
std::vector<Getter> GettersOf(ZTDEVICEHANDLE* handle, bool usb2) {
  using namespace calls_detail;
  std::vector<Getter> all;
  const auto value = [&all](const std::string& name, uint32_t (*call)(ZTDEVICEHANDLE*)) {
    // The value is written into the bytes and KV_OK answered whatever it is, so these getters
    // always pass the filter at the end. The flag tells the sweep that this status says nothing
    // about the read.
    Getter g{name, 4, nullptr, [call](ZTDEVICEHANDLE* hh, uint8_t* b) {
               *At<uint32_t>(b) = call(hh);
               return KV_OK;
             }, true};
    all.push_back(std::move(g));
  };
  const auto plain = [&all](const std::string& name, size_t size,
                            std::function<int32_t(ZTDEVICEHANDLE*, uint8_t*)> call) {
    all.push_back(Getter{name, size, nullptr, std::move(call), false});
  };
  value("ztGetExposure", ztGetExposure);
  value("ztGetMinExposure", ztGetMinExposure);
  value("ztGetMaxExposure", ztGetMaxExposure);
  value("ztGetPixelClock", ztGetPixelClock);
  // Built by hand, not through plain, because it needs a prepare step: the size word must be in
  // the bytes before each call.
  all.push_back(Getter{"ztGetModeEx", sizeof(ZtModeEx),
                       [](uint8_t* b) { At<ZtModeEx>(b)->size = sizeof(ZtModeEx); },
                       [](ZTDEVICEHANDLE* hh, uint8_t* b) { return ztGetModeEx(hh, At<ZtModeEx>(b)); },
                       false});
  plain("ztGetCurrentModeDescriptorEx", sizeof(ZtModeDescriptorEx), [](ZTDEVICEHANDLE* hh, uint8_t* b) {
    return ztGetCurrentModeDescriptorEx(hh, At<ZtModeDescriptorEx>(b));
  });
  // Four 32-bit words side by side, so one comparison of 16 bytes covers all the outputs of the
  // call.
  plain("ztGetModeTiming", 16, [](ZTDEVICEHANDLE* hh, uint8_t* b) {
    uint32_t* w = At<uint32_t>(b);
    return ztGetModeTiming(hh, &w[0], &w[1], &w[2], &w[3]);
  });
  plain("ztGetModeTimingMaximum", 16, [](ZTDEVICEHANDLE* hh, uint8_t* b) {
    uint32_t* w = At<uint32_t>(b);
    return ztGetModeTimingMaximum(hh, &w[0], &w[1], &w[2], &w[3]);
  });
  plain("ztGetFPS", 4, [](ZTDEVICEHANDLE* hh, uint8_t* b) { return ztGetFPS(hh, At<float>(b)); });
  plain("ztGetGain", 2, [](ZTDEVICEHANDLE* hh, uint8_t* b) { return ztGetGain(hh, At<uint16_t>(b)); });
  plain("ztGetGainVal", 4, [](ZTDEVICEHANDLE* hh, uint8_t* b) { return ztGetGainVal(hh, At<float>(b)); });
  // Two floats at bytes 0 and 4, then two 32-bit words at 8 and 12; the mixed types can share one
  // index because each is four bytes wide.
  plain("ztGetGainInfo", 16, [](ZTDEVICEHANDLE* hh, uint8_t* b) {
    return ztGetGainInfo(hh, At<float>(b, 0), At<float>(b, 1), At<uint32_t>(b, 2), At<uint32_t>(b, 3));
  });
  plain("ztGetTrigger", 8, [](ZTDEVICEHANDLE* hh, uint8_t* b) {
    return ztGetTrigger(hh, At<uint32_t>(b, 0), At<uint32_t>(b, 1));
  });
  for (uint32_t line = 0; line < kGpioLines; ++line) {
    plain("ztGetGPIO " + std::to_string(line), 8, [line](ZTDEVICEHANDLE* hh, uint8_t* b) {
      return ztGetGPIO(hh, line, At<uint32_t>(b, 0), At<uint32_t>(b, 1));
    });
  }
  plain("ztGetFlashMode", 4, [](ZTDEVICEHANDLE* hh, uint8_t* b) { return ztGetFlashMode(hh, At<uint32_t>(b)); });
  // Adds two getters for each id, 1000 in all, and leaves it to the filter below to drop the ids
  // the camera does not answer.
  for (uint32_t id = kFirstExtension; id <= kLastExtension; ++id) {
    plain("ztGetExtention " + std::to_string(id), 4, [id](ZTDEVICEHANDLE* hh, uint8_t* b) {
      return ztGetExtention(hh, id, At<uint32_t>(b));
    });
    plain("ztGetExtentionDouble " + std::to_string(id), 8, [id](ZTDEVICEHANDLE* hh, uint8_t* b) {
      return ztGetExtentionDouble(hh, id, At<double>(b));
    });
  }
  plain("ztGetTemperature", 4, [](ZTDEVICEHANDLE* hh, uint8_t* b) { return ztGetTemperature(hh, At<uint32_t>(b)); });
  plain("ztGetTemperatureEx", 8, [](ZTDEVICEHANDLE* hh, uint8_t* b) {
    return ztGetTemperatureEx(hh, At<float>(b, 0), At<float>(b, 1));
  });
  plain("ztGetImageSensorTemperatureRaw", 4, [](ZTDEVICEHANDLE* hh, uint8_t* b) {
    return ztGetImageSensorTemperatureRaw(hh, At<float>(b));
  });
  plain("ztGetTimestamp", 8, [](ZTDEVICEHANDLE* hh, uint8_t* b) {
    return ztGetTimestamp(hh, At<uint32_t>(b, 0), At<uint32_t>(b, 1));
  });
  // Four texts of equal size lie one after another, with a 32-bit word behind them. That word's
  // offset is a multiple of four whatever the text size, so it stays aligned.
  plain("ztGetFactoryInfo", 4 * kZtFactoryInfoTextSize + 4, [](ZTDEVICEHANDLE* hh, uint8_t* b) {
    char* t = reinterpret_cast<char*>(b);
    return ztGetFactoryInfo(hh, t, t + kZtFactoryInfoTextSize, t + 2 * kZtFactoryInfoTextSize,
                            t + 3 * kZtFactoryInfoTextSize,
                            At<uint32_t>(b + 4 * kZtFactoryInfoTextSize));
  });
  // Addresses appear in decimal in the name: 0x10 is "ztReadReg 16", which matters when writing an
  // expression to match it.
  for (uint32_t address : usb2 ? std::vector<uint32_t>{0u, 4u, 8u, 0x10u, 0x20u} : std::vector<uint32_t>{}) {
    plain("ztReadReg " + std::to_string(address), 4, [address](ZTDEVICEHANDLE* hh, uint8_t* b) {
      return ztReadReg(hh, address, At<uint32_t>(b));
    });
  }
  // Room for 16 floats, asked over an 8 by 8 window at 0,0.
  plain("ztGetMeans", 64, [](ZTDEVICEHANDLE* hh, uint8_t* b) {
    return ztGetMeans(hh, 0, 0, 8, 8, At<float>(b));
  });
  plain("ztGetBlackLevel", 4, [](ZTDEVICEHANDLE* hh, uint8_t* b) { return ztGetBlackLevel(hh, At<uint32_t>(b)); });

  // Only what answers in a clean run.
  std::vector<Getter> answered;
  for (Getter& g : all) {
    // Size rounded up to whole 64-bit words plus one spare: a 2-byte getter gets two words. The
    // element type gives the alignment that At<double> needs, and the words start zeroed.
    std::vector<uint64_t> storage((g.size + 7) / 8 + 1, 0);
    auto* bytes = reinterpret_cast<uint8_t*>(storage.data());
    if (g.prepare) g.prepare(bytes);
    // The answer itself is thrown away; only the status counts. Moving g out is fine because all
    // is not read again.
    if (g.get(handle, bytes) == KV_OK) answered.push_back(std::move(g));
  }
  return answered;
}

}  // namespace legacy_sweep
