// The ze family's hardware set-up from the timing profile (the ParseProfile
// slot): sensor start-up, the device state, the configuration keys, the TG
// access table, the calibration presets, the timing profile, the defaults,
// the bad-pixel list and the cooler's registers. The first set-up of a
// context marks the profile applied; every later hardware initialisation of
// the same context (another open of the camera) only refreshes the flags and
// the bit depth.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "API/kvProc/processing/ImageProcessor.h"
#include "Include/kvFAPI/kvApiCodes.h"
#include "USB30/sensors/SAL_ZE_ICX_Program.h"
#include "USB30/transport/Usb30Memory.h"
#include "legacy/comModeRecord.h"
#include "legacy/comProcessing.h"
#include "legacy/comProfileParser.h"
#include "legacy/comStuff.h"
#include "legacy/tgAccess.h"
#include "legacy/zeFamily.h"
#include "legacy/zkFamily.h"
#include "legacy/ztAcquisition.h"
#include "legacy/ztFamilyContext.h"
#include "legacy/ztFlashFiles.h"
#include "legacy/ztGlobalParams.h"
#include "legacy/ztSalBridge.h"
#include "legacy/ztSettings.h"
#include "platform/kv_log.h"
#include "platform/os_layer.h"
#include "zt40/src/ffs_api.h"
#include "zt40/src/mfm_low_zt40_volumes.h"
#include "zt40/w5api/mfm_low_zt40_dev.h"

namespace {

constexpr uint32_t kDefaultBitDepth = 12;
constexpr uint32_t kBusSpeed = 3600;
// The configuration default that stands for a missing key.
constexpr int32_t kConfigMissing = 1234;
constexpr int32_t kDefaultPptb = 1024;
constexpr int32_t kDefaultDoBpc = 0;
constexpr int32_t kDefaultDoCccd = 1;
constexpr uint32_t kSensorKind = 3;
constexpr uint32_t kMaxExposureUs = 900000000;
constexpr uint32_t kTransfers = 126;
constexpr uint32_t kTransfersInFlight = 46;
// The cooler's set-up: register, value (228 keeps its upper six bits).
struct CoolerWrite {
  uint8_t reg;
  uint8_t value;
};
constexpr CoolerWrite kCoolerSetUp[] = {{224, 3}, {225, 7},  {226, 66},
                                        {34, 32}, {228, 1},  {42, 0},
                                        {kZeRegCoolerDrive, 255}, {kZeRegCoolerLimit, 0}};

[[nodiscard]] uint32_t ConfigValue(const char* key, int32_t absent) {
  const int32_t value = com_GetConfigInt(kLegacyConfigSection, key, kConfigMissing, 1);
  return static_cast<uint32_t>(value == kConfigMissing ? absent : value);
}

void PresetCalibration(_CAMERA* camera) {
  ZeCalibrationSlot* slots = zeCalibrationSlots(camera);
  for (uint32_t i = 0; i < kZeCalibrationSlots; ++i) {
    slots[i] = ZeCalibrationSlot{};
    for (float& mult : slots[i].mult) mult = 1.0f;
    for (float& gain : slots[i].vga_gain_mult) gain = 1.0f;
  }
}

void MarkStopped(_CAMERA* camera) {
  *ztctx::tg_stopped(camera) = 1;
  *ztctx::tuning_reload(camera) = 1;
  *ztctx::line_conversion(camera) = 1;
  if (*ztctx::output_bit_depth(camera) == 0) *ztctx::output_bit_depth(camera) = kDefaultBitDepth;
}

// The cooler's registers; the cooler counts as present only when every
// write landed.
void SetUpCooler(ZTDEVICEHANDLE* handle, _CAMERA* camera) {
  bool all = true;
  for (const CoolerWrite& write : kCoolerSetUp) {
    uint8_t value = write.value;
    if (write.reg == kZeRegCoolerControl) {
      uint8_t control = 0;
      if (zeReadMcuRegister(handle, kZeRegCoolerControl, &control) != KV_OK) {
        all = false;
        continue;
      }
      value = static_cast<uint8_t>((control & 0xFC) | 1);
    }
    if (zeWriteMcuRegister(handle, write.reg, value) != KV_OK) all = false;
  }
  *ztctx::cooler_present(camera) = all ? 1 : 0;
}

}  // namespace

ZeCalibrationSlot* zeCalibrationSlots(_CAMERA* camera) {
  return reinterpret_cast<ZeCalibrationSlot*>(ztctx::calibration_slots(camera));
}

ZeVsubSlot* zeVsubSlots(_CAMERA* camera) {
  return reinterpret_cast<ZeVsubSlot*>(ztctx::vsub_slots(camera));
}

ZtClockEntry4* zeTimingBlocks(_CAMERA* camera) {
  return reinterpret_cast<ZtClockEntry4*>(ztctx::hs_blocks(camera));
}

extern "C" {

int32_t ze_ParseProfile(ZTDEVICEHANDLE* handle, _CAMERA* camera, const char* text) {
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  if (*ztctx::profile_applied_once(camera) != 0) {
    MarkStopped(camera);
    return KV_OK;
  }

  const bool sensor_init = kv3API_CamSensorInitDisabled == 0;
  if (sensor_init) {
    auto start =
        reinterpret_cast<DeviceSalContextFn>(zkDeviceFunction(handle, kDeviceSalEnableSensor));
    if (start != nullptr) start(handle, camera);
    const int32_t settled = zkSettleDeviceState(handle, camera);
    if (settled != KV_OK) return settled;
  }

  if (text != nullptr) {
    *ztctx::bus_speed(camera) = kBusSpeed;
    const uint32_t pptb = ConfigValue("PPTB", kDefaultPptb);
    *ztctx::pptb(camera) = pptb;
    *ztctx::pptb_working(camera) = pptb;
    *ztctx::do_bpc(camera) = ConfigValue("DoBPC", kDefaultDoBpc);
    *ztctx::do_cccd(camera) = ConfigValue("DoCCCD", kDefaultDoCccd);
  }

  tgStoreFtbl(camera);
  PresetCalibration(camera);

  const int32_t parsed = ze_ParseProfileText(handle, camera, text);
  if (parsed != KV_OK) return parsed;

  if (sensor_init) {
    auto finish =
        reinterpret_cast<DeviceSalContextFn>(zkDeviceFunction(handle, kDeviceSalPostProfile));
    if (finish != nullptr) {
      const int32_t answer = finish(handle, camera);
      if (answer != 0) return answer;
    }
  }

  *ztctx::ring_size(camera) = kZeRingSize;
  *ztctx::gpio_mode(camera) = kSensorKind;
  ztTakeDefaultWhiteBalance(camera);
  *ztctx::exposure_min(camera) = 0;
  *ztctx::exposure_max(camera) = kMaxExposureUs;
  *ztctx::transfer_count(camera) = kTransfers;
  *ztctx::transfer_in_flight(camera) = kTransfersInFlight;
  // A camera without a list on its flash (or with one that cannot be read)
  // corrects no bad pixels; the load has logged why, and the set-up goes on.
  (void)ze_LoadBadPixelsList(handle, camera);

  if (com_IsCooledCamera(camera) != 0) SetUpCooler(handle, camera);

  MarkStopped(camera);
  if (camera->camera_ftbl.SetMode != nullptr) {
    camera->camera_ftbl.SetMode(handle, camera, 0, 0, nullptr, 0, 0, 0, 0);
  }
  *ztctx::tg_stopped(camera) = 1;
  *ztctx::profile_applied_once(camera) = 1;
  return KV_OK;
}

}  // extern "C"

namespace {

// The context trace's name for this family's handle-only functions.
constexpr char kSource[] = "zeProfile";

// The profile state's defaults before a timing profile is read: the gain
// range (dB), and the Vsub scale with its range (a Vsub of 15 V is DAC code
// 255).
constexpr double kDefaultMinGain = 3.05;
constexpr double kDefaultMaxGain = 47.3;
constexpr double kDefaultKVsub = 17.0;
constexpr double kDefaultMinVsub = 5.0;
constexpr double kDefaultMaxVsub = 15.0;
constexpr int32_t kDefaultMinCy = 32;
constexpr char kDefaultLineEnd[] = "HSWP";
constexpr char kDefaultFastTransfer[] = "SWP1";

constexpr size_t kProfileLineSize = 4096;
constexpr size_t kFfsLineSize = 256;

// Pattern memory of the timing generator: 512 words, addressed in pairs
// from 256 on.
constexpr uint32_t kPatternWords = static_cast<uint32_t>(kIcxPatternWords);
constexpr uint32_t kFirstPatternAddress = 256;
// The template's four variant rows (the line read-out and line end of the
// previous and of the current mode) follow the catalogue's rows.
constexpr int32_t kVariantRows = 4;

// The read-out start program, and the timing words whose 12-bit time
// counts toward the read-out offset.
constexpr char kReadoutStart[] = "RP1B";
constexpr uint32_t kTimeMask = 0xFFF;
constexpr uint32_t kReadoutStartRanges[][2] = {{0x35000, 0x36000}, {0x2D000, 0x2E000}};

// The line read-outs that get a copy under the shift name.
struct ShiftCopy {
  const char* name;
  const char* source;
};
constexpr ShiftCopy kShiftCopies[] = {{"RS1", "RD1B"}, {"RS2", "RD2B"}, {"RS4", "RD4B"}};

constexpr KV_DEBUG_LEVEL kBplLevel = KV_DL_FATAL;
constexpr char kBplFileName[] = "bad_items_list.txt";
constexpr char kBplParameter[] = "BadPixelsCorrection";
constexpr char kBplReleaseAll[] = "release_all_bpl\n";
constexpr double kLargestListBinning = 5;
constexpr double kListTaps[] = {1, 2, 4};

using KeysFn = int32_t (*)(_CAMERA*, const char*);

KeysFn KeysOf(_CAMERA* camera) {
  KeysFn keys = camera->camera_ftbl.ParseProfileKeys;
  return keys != nullptr ? keys : com_ParseModeTable;
}

[[nodiscard]] bool StartsWith(const char* name, const char* prefix) {
  return std::strncmp(name, prefix, std::strlen(prefix)) == 0;
}

// Line read-outs ("RD...") and line ends ("HSWP...") go behind the other
// programs: their length sizes the template's variant slots.
[[nodiscard]] bool IsLineProgram(const ZtProgramEntry& entry) {
  return StartsWith(entry.name, "RD") || StartsWith(entry.name, "HSWP");
}

[[nodiscard]] uint32_t ModeCount(_CAMERA* camera) {
  return std::min(*ztctx::mode_count(camera), kZtModeRecordCount);
}

// One program of the reordered table with the place of its words in the
// parsed buffer.
struct PlacedProgram {
  ZtProgramEntry entry;
  uint32_t first_word;
};

// The parsed programs with the places of their words (declared counts, in
// parse order, within the pulse buffer).
std::vector<PlacedProgram> ParsedPrograms(const ComContextState* state) {
  std::vector<PlacedProgram> parsed;
  const uint32_t count = std::min(state->ze_program_count, kZtProfileTableEntries);
  uint32_t at = 0;
  for (uint32_t i = 0; i < count; ++i) {
    PlacedProgram placed{state->ze_programs[i], at};
    placed.entry.name[kZtModeNameSize - 1] = '\0';
    const uint32_t words = static_cast<uint32_t>(std::max(placed.entry.words, 0));
    placed.entry.words = static_cast<int32_t>(std::min(words, kZtPulseWords - at));
    at += static_cast<uint32_t>(placed.entry.words);
    parsed.push_back(placed);
  }
  return parsed;
}

// Result of the reordering: the longest line program and all words.
struct ProgramLayout {
  uint32_t all_words = 0;
  uint32_t line_words = 0;  // words of the longest "RD" or "HSWP" program
};

// Reorders the ze programs in the profile state: the other programs first,
// then "RS1", "RS2" and "RS4" as copies of "RD1B", "RD2B" and "RD4B", then
// the line programs; words follow in the same order and every start is
// 256 plus half the words before it. False (nothing changed) when the
// programs do not fit the pattern memory with the template's variant rows.
[[nodiscard]] bool ReorderPrograms(ComContextState* state, ProgramLayout* layout) {
  const std::vector<PlacedProgram> parsed = ParsedPrograms(state);
  std::vector<PlacedProgram> ordered;
  for (const PlacedProgram& p : parsed) {
    if (!IsLineProgram(p.entry)) ordered.push_back(p);
  }
  for (const ShiftCopy& copy : kShiftCopies) {
    for (const PlacedProgram& p : parsed) {
      if (std::strncmp(p.entry.name, copy.source, kZtModeNameSize) != 0) continue;
      PlacedProgram shifted = p;
      std::memset(shifted.entry.name, 0, sizeof(shifted.entry.name));
      std::memcpy(shifted.entry.name, copy.name, std::strlen(copy.name));
      ordered.push_back(shifted);
      break;
    }
  }
  for (const PlacedProgram& p : parsed) {
    if (IsLineProgram(p.entry)) ordered.push_back(p);
  }

  uint32_t all = 0;
  uint32_t longest = 0;
  for (const PlacedProgram& p : ordered) {
    all += static_cast<uint32_t>(p.entry.words);
    if (IsLineProgram(p.entry)) longest = std::max(longest, static_cast<uint32_t>(p.entry.words));
  }
  if (all > kPatternWords || ordered.size() + kVariantRows > kZtProfileTableEntries) return false;

  std::vector<uint32_t> words;
  words.reserve(all);
  for (PlacedProgram& p : ordered) {
    // The TG addresses words in pairs: a program after an odd count starts
    // on the next pair (a zero word between).
    if (words.size() % 2 != 0) words.push_back(0);
    p.entry.start = kFirstPatternAddress + static_cast<uint32_t>(words.size()) / 2;
    const uint32_t* from = state->ze_pulse_words + p.first_word;
    words.insert(words.end(), from, from + p.entry.words);
  }
  all = static_cast<uint32_t>(words.size());
  if (all > kPatternWords) return false;
  std::memset(state->ze_programs, 0, sizeof(state->ze_programs));
  std::memset(state->ze_pulse_words, 0, sizeof(state->ze_pulse_words));
  for (size_t i = 0; i < ordered.size(); ++i) state->ze_programs[i] = ordered[i].entry;
  state->ze_program_count = static_cast<uint32_t>(ordered.size());
  std::copy(words.begin(), words.end(), state->ze_pulse_words);
  layout->all_words = all;
  layout->line_words = longest;
  return true;
}

// Every parsed mode's read-out offset from "RP1B": its largest 12-bit time
// among the read-out start words, times 4 over the mode's TG clock.
void SetReadoutOffsets(_CAMERA* camera, const ComContextState* state) {
  const uint32_t count = std::min(state->ze_program_count, kZtProfileTableEntries);
  for (uint32_t i = 0; i < count; ++i) {
    const ZtProgramEntry& entry = state->ze_programs[i];
    if (std::strncmp(entry.name, kReadoutStart, kZtModeNameSize) != 0) continue;
    const uint32_t* words = state->ze_pulse_words + (entry.start - kFirstPatternAddress) * 2;
    bool found = false;
    uint32_t time = 0;
    for (int32_t w = 0; w < entry.words; ++w) {
      for (const auto& range : kReadoutStartRanges) {
        if (words[w] < range[0] || words[w] >= range[1]) continue;
        time = std::max(time, words[w] & kTimeMask);
        found = true;
      }
    }
    if (!found) return;
    for (uint32_t m = 0; m < ModeCount(camera); ++m) {
      ZtModeRecord* record = comModeRecordOf(camera, m);
      if (record->TG_Freq > 0.0) record->RP_offs = time * 4.0 / record->TG_Freq;
    }
    return;
  }
}

// The timing context's programs: the catalogue holds the reordered
// programs as named rows over their words; the template is the catalogue
// with four variant rows behind the fixed ones and the variant slots after
// the fixed words; the working program starts as the template.
[[nodiscard]] bool LoadTimingPrograms(_CAMERA* camera, const ComContextState* state,
                        const ProgramLayout& layout) {
  if (SAL_ZE_ICX_MakeTimingContext(camera) == nullptr) return false;
  TGProgram* catalogue = SAL_ZE_ICX_TimingProgram(camera, 0);
  TGProgram* tmpl = SAL_ZE_ICX_TimingProgram(camera, 1);
  TGProgram* working = SAL_ZE_ICX_TimingProgram(camera, 2);
  std::memset(static_cast<void*>(catalogue), 0, sizeof(*catalogue));
  const int32_t count = static_cast<int32_t>(state->ze_program_count);
  for (int32_t i = 0; i < count; ++i) {
    const ZtProgramEntry& entry = state->ze_programs[i];
    IcxNamedRow& row = catalogue->Named[i];
    std::memcpy(row.name, entry.name, sizeof(row.name));
    row.start = entry.start;
    row.length = entry.words;
    row.clocks = entry.period;
  }
  catalogue->NamedCount = count;
  std::memcpy(catalogue->PatternWords, state->ze_pulse_words,
              sizeof(uint32_t) * layout.all_words);

  std::memcpy(static_cast<void*>(tmpl), catalogue, sizeof(*tmpl));
  const uint32_t base = layout.all_words + layout.all_words % 2;
  for (int32_t v = 0; v < kVariantRows; ++v) {
    tmpl->Named[count + v] = IcxNamedRow{};
    tmpl->Named[count + v].start = kFirstPatternAddress + base / 2;
  }
  tmpl->NamedCount = count + kVariantRows;
  tmpl->BaseWords = static_cast<int32_t>(base);
  tmpl->VariantWords = static_cast<int32_t>(layout.line_words * kVariantRows);
  tmpl->VariantCount =
      tmpl->VariantWords == 0
          ? 0
          : static_cast<int32_t>((kPatternWords - layout.all_words) / tmpl->VariantWords);
  std::memcpy(static_cast<void*>(working), tmpl, sizeof(*working));
  return true;
}

// The CCD handlers' copy of the profile's timing tables and scalars.
void LoadHandlerProfile(_CAMERA* camera, const ComContextState* state) {
  SAL_ZE_ICX_TimingContext* context = SAL_ZE_ICX_TimingContextOf(camera);
  if (context == nullptr) return;
  SAL_ZE_ICX_Profile& profile = context->record.profile;
  static_assert(sizeof(profile.ClockTable) == ztctx::hs_blocks_size);
  static_assert(sizeof(profile.PatternTable) == sizeof(state->patterns));
  static_assert(sizeof(profile.FieldTable) == sizeof(state->field_table));
  std::memcpy(static_cast<void*>(profile.ClockTable), ztctx::hs_blocks(camera),
              sizeof(profile.ClockTable));
  std::memcpy(profile.PatternTable, state->patterns, sizeof(profile.PatternTable));
  std::memcpy(profile.FieldTable, state->field_table, sizeof(profile.FieldTable));
  profile.APatCnt = state->APatCnt;
  profile.AFldCnt = state->AFldCnt;
  profile.PX0pos = state->PX0pos;
  profile.HBLKMASK = static_cast<int32_t>(state->HBLKMASK);
  profile.HCLKMODE = static_cast<int32_t>(state->HCLKMODE);
  profile.HL_HBLKE = static_cast<int32_t>(state->HL_HBLKE);
  profile.LVDel = state->LVDel;
  std::memcpy(profile.DOutPhase, state->DOutPhase, sizeof(profile.DOutPhase));
  profile.kVsub = state->kVsub;
  context->record.NCR = state->NCR;
  // A loaded profile starts the AFE at register 6 = 128 without the
  // black-level bypass; the third-generation sensor features change both.
  ZtSettingsState* settings = ztSettingsStateOf(camera);
  settings->ze_feature_value = kZeAfeReg6Default;
  settings->ze_feature_switch = 0;
  zeLoadAfeValues(camera);
}

// The profile's "RefFrequency" is the camera's maximum pixel clock (what
// the CCD handlers and the clock set-up of the microcontroller compare
// with) and the pixel clock the camera starts at, until a caller picks
// another one of the clock table.
void TakeProfileClocks(_CAMERA* camera, const ComContextState* state) {
  const uint32_t reference =
      state->RefFrequency > 0 ? static_cast<uint32_t>(state->RefFrequency) : 0;
  camera->ze_max_pixel_clock_hz = reference;
  camera->ze_pixel_clock_hz = reference;
}

void SetName(char (&field)[kZtModeNameSize], const char* name) {
  std::memset(field, 0, sizeof(field));
  std::memcpy(field, name, std::strlen(name));
}

// The timing profile's lines, each that is not blank, through the keys
// parser: the first non-zero answer when `stop` is set, else 0.
[[nodiscard]] int32_t FeedLines(_CAMERA* camera, const char* text, char* line, size_t size, bool stop) {
  KeysFn keys = KeysOf(camera);
  for (const char* next = text; (next = com_ReadLine(next, line, size)) != nullptr;) {
    if (com_SkipSpaces(line) == nullptr) continue;
    const int32_t answer = keys(camera, line);
    if (stop && answer != KV_OK) return answer;
  }
  return KV_OK;
}

// The camera's file system with "mmf1" mounted, unmounted and closed once
// the instance exists.
class FlashVolume {
 public:
  FlashVolume() = default;
  FlashVolume(const FlashVolume&) = delete;
  FlashVolume& operator=(const FlashVolume&) = delete;
  ~FlashVolume() {
    if (instance_ == nullptr) return;
    // The volume was only read: an unmount or close that fails loses nothing.
    (void)mfsUnmount(instance_, kZtFlashVolume);
    (void)mfsClose(instance_);
  }
  [[nodiscard]] bool Open(ZTDEVICEHANDLE* handle) {
    instance_ = mfsCreate(handle);
    return instance_ != nullptr && mfsMount(instance_, kZtFlashVolume) == 0;
  }
  FFS_Instance* get() const { return instance_; }

 private:
  FFS_Instance* instance_ = nullptr;
};

// The bad-pixel list file of the camera's flash as text; empty (logged)
// when it cannot be read.
[[nodiscard]] bool ReadBadPixelFile(ZTDEVICEHANDLE* handle, std::string* text) {
  FlashVolume volume;
  if (!volume.Open(handle)) {
    KV_LOG(kBplLevel, "mfsInit failed\n");
    return false;
  }
  char path[kZtFlashPathSize];
  std::snprintf(path, sizeof(path), "%s/%s", kZtFlashVolume, kBplFileName);
  FFS_File* file = ffs_open(volume.get(), path, FFS_O_READ, 0);
  if (file == nullptr) {
    KV_LOG(kBplLevel, "Bad Pixel List file '%s' not found\n", path);
    return false;
  }
  bool read_all = false;
  FFS_Stat status{};
  const int32_t stat_result = ffs_fstat(volume.get(), file, &status);
  if (stat_result != 0) {
    KV_LOG(kBplLevel, "Fstat failed (%d)\n", static_cast<int>(stat_result));
  } else {
    text->assign(status.size, '\0');
    const DWORD started = GetTickCount();
    const int32_t read = ffs_read(volume.get(), file, text->data(), status.size);
    if (read < 0 || static_cast<uint32_t>(read) != status.size) {
      KV_LOG(kBplLevel, "Read failed req:%d, ret:%d\n", static_cast<int>(status.size),
             static_cast<int>(read));
    } else {
      KV_LOG(kBplLevel, "Time needed to read BPL:%dms\n",
             static_cast<int>(GetTickCount() - started));
      read_all = true;
    }
  }
  // The file was only read: its close cannot lose anything.
  (void)ffs_close(volume.get(), file);
  return read_all;
}

// Has the processor build its current list for every binning from 1 to 5
// and for 1, 2 and 4 taps, then returns it to 1 tap and no binning.
void UpdateListsOfAllModes(ImageProcessor* processor, bool color) {
  for (double binning = 1; binning <= kLargestListBinning; ++binning) {
    // The processor logs a list it could not build and keeps the lists it has;
    // the set-up goes on with them.
    (void)processor->SetParamDouble("BinningHorizontal", binning);
    (void)processor->SetParamDouble("BinningVertical", binning);
    if (color) (void)processor->SetParamDouble("BinningHorizontalPattern", 2);
    for (double taps : kListTaps) {
      (void)processor->SetParamDouble("ProcessInputNumberImageTaps", taps);
      (void)processor->SetParamPointer(kBplParameter, com_BadPixelsUpdateText());
    }
  }
  (void)processor->SetParamDouble("ProcessInputNumberImageTaps", 1);
  (void)processor->SetParamDouble("BinningHorizontal", 1);
  (void)processor->SetParamDouble("BinningVertical", 1);
}

}  // namespace

extern "C" {

int32_t ze_ParseProfileText(ZTDEVICEHANDLE*, _CAMERA* camera, const char* text) {
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  ze_ResetProfile(camera);
  KeysOf(camera)(camera, nullptr);
  if (text != nullptr) {
    std::vector<char> line(kProfileLineSize);
    // Without stop the feed always answers 0.
    (void)FeedLines(camera, text, line.data(), line.size(), false);
  }

  // Of a mode's completion the read-out offset is set from the programs
  // below; the mode record keeps no exposure sums, read-out kind, links or
  // maximum exposure of its own.
  ComContextState* state = comStateOf(camera);
  ProgramLayout layout;
  if (!ReorderPrograms(state, &layout)) return KV_INVALID_TM_FILE;
  SetReadoutOffsets(camera, state);
  ze_DeriveModeTable(camera);
  if (!LoadTimingPrograms(camera, state, layout)) return KV_MEMORY_ALLOCATION;
  LoadHandlerProfile(camera, state);
  TakeProfileClocks(camera, state);
  return KV_OK;
}

void ze_ResetProfile(_CAMERA* camera) {
  if (camera == nullptr) return;
  ComContextState* state = comStateOf(camera);
  std::memset(state->patterns, 0, sizeof(state->patterns));
  std::memset(state->field_table, 0, sizeof(state->field_table));
  std::memset(state->clocks, 0, sizeof(state->clocks));
  std::memset(state->ze_programs, 0, sizeof(state->ze_programs));
  std::memset(state->ze_pulse_words, 0, sizeof(state->ze_pulse_words));
  state->ze_program_count = 0;
  state->APatCnt = 0;
  state->AFldCnt = 0;
  std::memset(ztctx::hs_blocks(camera), 0, ztctx::hs_blocks_size);
  *ztctx::hs_block_count(camera) = 0;
  *ztctx::mode_count(camera) = 0;
  state->MinGain = kDefaultMinGain;
  state->MaxGain = kDefaultMaxGain;
  state->kVsub = kDefaultKVsub;
  state->MinVsub = kDefaultMinVsub;
  state->MaxVsub = kDefaultMaxVsub;
  for (uint32_t m = 0; m < kZtModeRecordCount; ++m) {
    ZtModeRecord* record = comModeRecordOf(camera, m);
    std::memset(record, 0, sizeof(*record));
    record->dwBinX = 1;
    record->dwBinY = 1;
    record->minCy = kDefaultMinCy;
    SetName(record->HSWP, kDefaultLineEnd);
    SetName(record->SWP, kDefaultFastTransfer);
  }
}

void ze_DeriveModeTable(_CAMERA* camera) {
  if (camera == nullptr) return;
  for (uint32_t m = 0; m < ModeCount(camera); ++m) {
    ZtModeRecord& r = *comModeRecordOf(camera, m);
    // A line length or line count the profile leaves out is the sum of the
    // mode's parts.
    if (r.Htotal < 1) {
      r.Htotal = static_cast<int32_t>(int64_t{r.HblackL} + r.HgapL + r.dwCx + r.HgapR + r.HblackR);
    }
    if (r.total_lines < 1) {
      r.total_lines = static_cast<int32_t>(int64_t{r.VblackT} + r.VgapT + r.dwCy + r.VgapB +
                                           r.VblackB + r.VdummyB);
    }
  }
}

int32_t ze_ParseProfileFFS(ZTDEVICEHANDLE* handle, const char* text) {
  _CAMERA* camera = nullptr;
  GETCAMCONTEXT(kSource, handle, camera);
  const uint32_t kept = *ztctx::mode_count(camera);
  char line[kFfsLineSize];
  const int32_t result = text != nullptr ? FeedLines(camera, text, line, sizeof(line), true)
                                         : KV_OK;
  // The camera profile may name fewer modes than the timing profile, never
  // more.
  *ztctx::mode_count(camera) = std::min(kept, *ztctx::mode_count(camera));
  ze_DeriveModeTable(camera);
  FREECAMCONTEXT(kSource, handle, camera);
  return result;
}

int32_t ze_LoadBadPixelsList(ZTDEVICEHANDLE* handle, _CAMERA* camera) {
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  ImageProcessor* processor = com_ProcessorAt(camera, kComBadPixelProcessor);
  if (processor == nullptr) return KV_CANT_PROCESS;
  const ComContextState* state = comStateOf(camera);
  const bool color = com_IsColorCamera(camera) != 0;
  // A size out of range is logged by the processor, which keeps the size in
  // force; the mosaic switch is a plain parameter.
  (void)processor->SetParamDouble("ImageWidthFull", state->Hactive);
  (void)processor->SetParamDouble("ImageHeightFull", state->Vactive);
  (void)processor->SetParamDouble("ProcessInputImageColorMosaic", color ? 1 : 0);

  std::string text;
  if (!ReadBadPixelFile(handle, &text)) return KV_INVALID_FFS;
  // A list text the processor cannot take is logged there, and the camera
  // corrects with the lists it has, as without a file.
  (void)processor->SetParamPointer(kBplParameter, kBplReleaseAll);
  (void)processor->SetParamPointer(kBplParameter, text.c_str());
  UpdateListsOfAllModes(processor, color);
  return KV_OK;
}

}  // extern "C"
