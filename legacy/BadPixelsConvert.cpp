// The context's bad-pixel list to and from the bad-pixel processor's defect
// lists (see the header).
#include "legacy/BadPixelsConvert.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <unordered_set>

#include "API/kvProc/processing/ImageProcessor.h"
#include "Include/kvFAPI/kvApiCodes.h"
#include "kvApi/kv3Modes.h"
#include "kvApi/kv3State.h"
#include "legacy/BadPixels.h"
#include "legacy/comModeRecord.h"
#include "legacy/comProcessing.h"
#include "legacy/comStuff.h"
#include "legacy/w5api.h"
#include "legacy/ztApi.h"
#include "legacy/ztFamilyContext.h"
#include "legacy/ztProfile.h"
#include "platform/kv_log.h"

namespace {

constexpr const char* kSource = "BadPixels";

constexpr uint32_t kZtFamily = 0;
constexpr uint32_t kZfLine = 1;
constexpr uint32_t kZaFamily = 2;
constexpr uint32_t kZkFamily = 5;
constexpr uint32_t kZeFamily = 6;

// The sensor whose first active row lies two lines above the mode's count.
constexpr uint32_t kSensorIcx282 = 0x282;

// The text grows in blocks and always keeps room for one more short line.
constexpr size_t kTextBlock = 1024;
constexpr size_t kTextReserve = 32;

// The processor's command selectors used here.
constexpr double kSelectId = 1;
constexpr double kSelectCount = 2;
constexpr double kSelectType = 3;
constexpr double kSelectKind = 4;
constexpr double kSelectX = 5;
constexpr double kSelectY = 6;
// Item types of the cursor and point kinds of the processor.
constexpr uint32_t kItemPoint = 0;
constexpr uint32_t kItemColumn = 1;
constexpr uint32_t kItemRow = 2;
constexpr uint32_t kPointKinds[3] = {kBplDarkPoint, kBplBrightPoint, kBplHotPoint};

kv3API_State* V3StateOf(_CAMERA* camera) {
  return reinterpret_cast<kv3API_State*>(camera->v3api_state);
}

// The mode the third-generation state gives a binning (decimation) factor:
// the any-tap row's, else the current taps' row's; 255 for none.
[[nodiscard]] uint8_t ModeOfFactor(const kv3API_State* state, bool decimation, uint32_t factor) {
  if (factor > kKv3MaxFactor) return kKv3NoMode;
  const uint32_t any_row = decimation ? kRow_S_ANY : kRow_B_ANY;
  const uint8_t any = state->DownsampleTable[any_row][factor];
  if (any != kKv3NoMode) return any;
  if (state->Taps > 4) return kKv3NoMode;
  return state->DownsampleTable[any_row + 1 + state->Taps][factor];
}

[[nodiscard]] uint32_t SensorId(ZTDEVICEHANDLE* handle) {
  uint32_t word = 0;
  if (ztGetHWN2(handle, &word) != KV_OK) return 0;
  return word >> 20;
}

// Column and row lengths of the list: Vrecord x Fields and Hrecord for the
// zt family, the field size otherwise (0 when negative or too large).
[[nodiscard]] int32_t LineLength(_CAMERA* camera, bool column) {
  int64_t length = 0;
  if (camera->model_family == kZtFamily) {
    length = column ? int64_t{*ztctx::vrecord(camera)} * *ztctx::fields(camera)
                    : int64_t{*ztctx::hrecord(camera)};
  } else {
    length = column ? comStateOf(camera)->Vfield : comStateOf(camera)->Hfield;
  }
  if (length < 0 || length > std::numeric_limits<int32_t>::max()) return 0;
  return static_cast<int32_t>(length);
}

// The defect-list text in the context's block; every realloc is written back
// at once, so that the context always holds the live buffer.
class DefectText {
 public:
  explicit DefectText(_CAMERA* camera) : camera_(camera) {}

  // Frees the previous text and takes a new block: false without memory.
  [[nodiscard]] bool Start() {
    std::free(camera_->owner_block_398344);
    camera_->owner_block_398344 = nullptr;
    data_ = static_cast<char*>(std::malloc(kTextBlock));
    if (data_ == nullptr) return false;
    data_[0] = '\0';
    capacity_ = kTextBlock;
    camera_->owner_block_398344 = data_;
    return true;
  }

  // Appends one line; false when the text cannot grow.
  [[nodiscard]] bool Line(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    for (;;) {
      va_list args;
      va_start(args, format);
      const int written = std::vsnprintf(data_ + length_, capacity_ - length_, format, args);
      va_end(args);
      if (written < 0) return false;
      if (static_cast<size_t>(written) < capacity_ - length_) {
        length_ += static_cast<size_t>(written);
        break;
      }
      data_[length_] = '\0';
      if (!Grow()) return false;
    }
    return capacity_ - length_ >= kTextReserve || Grow();
  }

  const char* text() const { return data_; }

 private:
  [[nodiscard]] bool Grow() {
    char* grown = static_cast<char*>(std::realloc(data_, capacity_ + kTextBlock));
    if (grown == nullptr) return false;
    data_ = grown;
    capacity_ += kTextBlock;
    camera_->owner_block_398344 = data_;
    return true;
  }

  _CAMERA* camera_;
  char* data_ = nullptr;
  size_t capacity_ = 0;
  size_t length_ = 0;
};

// Everything a section needs of the camera.
struct SectionSource {
  ZTDEVICEHANDLE* handle;
  _CAMERA* camera;
  const BADPIXELSTATISTICS* list;
  uint32_t family;
  uint32_t sensor_id;
  uint32_t reference_mode;  // zf line only
  bool active_area;
};

// The first active pixel of mode M for factor i.
void FirstActivePixel(const SectionSource& src, const ZtModeRecord& m, uint32_t factor,
                      int32_t* ax, int32_t* ay) {
  *ax = 0;
  *ay = 0;
  bool origins = false;
  switch (src.family) {
    case kZkFamily:
      *ax = m.HactvStart;
      *ay = m.VactvStart;
      origins = true;
      break;
    case kZaFamily:
      *ay = static_cast<int32_t>(factor) + comStateOf(src.camera)->VactvStart;
      break;
    case kZfLine:
      *ax = m.SynPos + comStateOf(src.camera)->PX0pos;
      *ay = m.Vskip * m.dwFields - (src.sensor_id == kSensorIcx282 ? 2 : 0);
      origins = true;
      break;
    default:
      break;
  }
  if (origins && src.active_area) {
    *ax += m.Horigin;
    *ay += m.Vorigin;
  }
}

// One "[Mode]" section: 0, 15 when the text cannot grow, or the mode
// mapping's error.
[[nodiscard]] int32_t WriteSection(DefectText* out, const SectionSource& src, bool decimation,
                     uint32_t factor, uint32_t mode) {
  const ZtModeRecord* record = comModeRecordOf(src.camera, mode);
  if (record == nullptr) return KV_OK;  // the state names no mode record
  const ZtModeRecord& m = *record;
  int32_t ax = 0;
  int32_t ay = 0;
  FirstActivePixel(src, m, factor, &ax, &ay);
  const auto f = static_cast<int32_t>(factor);
  // The mode's full size; a camera without mode records (the zt family)
  // has its sensor's: Htotal pixels by Vtotal x Fields lines.
  int32_t height = m.VblackT + m.VgapT + m.dwCy + m.VgapB + m.VblackB;
  int32_t width = m.Htotal;
  if (*ztctx::mode_count(src.camera) == 0) {
    width = static_cast<int32_t>(*ztctx::htotal(src.camera));
    height = *ztctx::vtotal(src.camera) * *ztctx::fields(src.camera);
  }
  const char* hor = decimation ? "DecHor" : "BinHor";
  const char* ver = decimation ? "DecVer" : "BinVer";
  bool fits = out->Line("[Mode]\n") && out->Line("%s=%d\n", hor, f) &&
              out->Line("%s=%d\n", ver, f) && out->Line("AZC=%d,%d\n", ax, ay) &&
              out->Line("H=%d\n", f * height) && out->Line("W=%d\n", f * width) &&
              out->Line("[Points]\n");
  if (!fits) return KV_MEMORY_ALLOCATION;
  // One "DC" per distinct column and one "DR" per distinct row: the list
  // holds every pixel of them.
  std::unordered_set<int32_t> columns;
  std::unordered_set<int32_t> rows;
  const BADPIXELSTATISTICS* list = src.list;
  for (uint32_t i = 0; i < list->entry_count; ++i) {
    const BadPixelEntry& e = list->entries[i];
    int32_t x = e.x;
    int32_t y = e.y;
    if (src.family == kZfLine) {
      const int32_t mapped = zf_MapBadPixelToMode(src.handle, src.camera, src.reference_mode,
                                                  mode, e.x, e.y, &x, &y);
      if (mapped != KV_OK) return mapped;
      x *= m.dwBinX;
      y *= m.dwBinY;
    }
    const int32_t px = ax + x;
    const int32_t py = ay + y;
    if ((e.kind & kBplHot) != 0) {
      fits = out->Line("HP=%d,%d\n", px, py);
    } else if ((e.kind & kBplDark) != 0) {
      fits = out->Line("DP=%d,%d\n", px, py);
    } else if ((e.kind & kBplBright) != 0) {
      fits = out->Line("BP=%d,%d\n", px, py);
    } else if ((e.kind & kBplColumn) != 0) {
      if (columns.insert(px).second) fits = out->Line("DC=%d\n", px);
    } else if ((e.kind & kBplRow) != 0) {
      if (rows.insert(py).second) fits = out->Line("DR=%d\n", py);
    }
    if (!fits) return KV_MEMORY_ALLOCATION;
  }
  return KV_OK;
}

[[nodiscard]] int32_t WriteSections(DefectText* out, const SectionSource& src) {
  const kv3API_State* state = V3StateOf(src.camera);
  if (state->BinningMax != 0) {
    for (uint32_t i = 1; i <= state->BinningMax; ++i) {
      const uint8_t mode = ModeOfFactor(state, false, i);
      if (mode == kKv3NoMode) continue;
      const int32_t result = WriteSection(out, src, false, i, mode);
      if (result != KV_OK) return result;
    }
  }
  for (uint32_t i = 2; i <= state->SkippingMax; ++i) {
    const uint8_t mode = ModeOfFactor(state, true, i);
    if (mode == kKv3NoMode) continue;
    const int32_t result = WriteSection(out, src, true, i, mode);
    if (result != KV_OK) return result;
  }
  return KV_OK;
}

// The text and the full-resolution set-up for the processor, stopping at the
// first error.
[[nodiscard]] int32_t HandToProcessor(ImageProcessor* processor, const char* text, uint32_t colour) {
  if (processor == nullptr) return KV_ERRORCAMCONTEXT;
  struct Step {
    const char* name;
    const char* text;  // null: the number
    double number;
  };
  const Step steps[] = {
      {"ProcessInputImageColorMosaic", nullptr, static_cast<double>(colour)},
      {"BadPixelsCorrection", "release_all_bpl\n", 0},
      {"BadPixelsCorrection", text, 0},
      {"BadPixelsCorrection", "update_all_bpls\n", 0},
      {"ProcessInputNumberImageTaps", nullptr, 1},
      {"BinningSelector", nullptr, 0},
      {"DecimationSelector", nullptr, 0},
      {"BinningHorizontal", nullptr, 1},
      {"BinningVertical", nullptr, 1},
      {"DecimationHorizontal", nullptr, 1},
      {"DecimationVertical", nullptr, 1},
      {"BadPixelsCorrection", "update_current_bpl\n", 0},
  };
  for (const Step& step : steps) {
    const int32_t result = step.text != nullptr
                               ? processor->SetParamPointer(step.name, step.text)
                               : processor->SetParamDouble(step.name, step.number);
    if (result != 0) return result;
  }
  return KV_OK;
}

// ---- reading back ----------------------------------------------------------------

[[nodiscard]] int32_t Command(ImageProcessor* processor, double selector, double value) {
  const int32_t selected = processor->SetParamDouble("image_correction_selector", selector);
  if (selected != 0) return selected;
  return processor->SetParamDouble("image_correction_value", value);
}

[[nodiscard]] int32_t Query(ImageProcessor* processor, double selector, uint32_t* out) {
  const int32_t selected = processor->SetParamDouble("image_correction_selector", selector);
  if (selected != 0) return selected;
  double value = 0;
  const int32_t read = processor->GetParamDouble("image_correction_value", &value);
  if (read != 0) return read;
  *out = static_cast<uint32_t>(value);
  return KV_OK;
}

enum class Origin { kFamily, kZkFirstMode };

// The origin the processor's coordinates carry.
void ReadOrigin(ZTDEVICEHANDLE* handle, _CAMERA* camera, Origin rule, int32_t* ox, int32_t* oy) {
  *ox = 0;
  *oy = 0;
  if (rule == Origin::kZkFirstMode) {
    uint8_t mode = ModeOfFactor(V3StateOf(camera), false, 1);
    if (mode == kKv3NoMode) mode = 0;
    if (const ZtModeRecord* m = comModeRecordOf(camera, mode)) {
      *ox = m->HactvStart;
      *oy = m->VactvStart;
    }
    return;
  }
  switch (camera->model_family) {
    case kZaFamily:
      *oy = comStateOf(camera)->VactvStart + 1;
      break;
    case kZfLine: {
      const ZtModeRecord* m = comModeRecordOf(camera, 1);
      *ox = m->SynPos + comStateOf(camera)->PX0pos;
      *oy = m->dwFields * m->Vskip - (SensorId(handle) == kSensorIcx282 ? 2 : 0);
      break;
    }
    case kZkFamily: {
      const ZtModeRecord* m = comModeRecordOf(camera, 0);
      *ox = m->HactvStart;
      *oy = m->VactvStart;
      break;
    }
    default:
      break;
  }
}

// The processor's items into `list` (empty on entry): 0 or the first error.
[[nodiscard]] int32_t ReadItems(ZTDEVICEHANDLE* handle, _CAMERA* camera, Origin rule, ImageProcessor* processor,
                  const uint32_t counts[3], BADPIXELSTATISTICS* list) {
  int32_t ox = 0;
  int32_t oy = 0;
  ReadOrigin(handle, camera, rule, &ox, &oy);
  // Columns and rows come back with the list offsets the entries carried.
  int32_t x_offset = 0;
  int32_t y_offset = 0;
  if (camera->model_family == kZtFamily) {
    x_offset = *ztctx::bpl_x_offset(camera);
    y_offset = *ztctx::bpl_y_offset(camera);
  }
  const uint64_t items = uint64_t{counts[0]} + counts[1] + counts[2];
  for (uint64_t i = 0; i < items; ++i) {
    uint32_t type = 0;
    uint32_t kind = 0;
    uint32_t x = 0;
    uint32_t y = 0;
    int32_t result = Command(processor, kSelectId, static_cast<double>(i));
    if (result == KV_OK) result = Query(processor, kSelectType, &type);
    if (result == KV_OK) result = Query(processor, kSelectKind, &kind);
    if (result == KV_OK) result = Query(processor, kSelectX, &x);
    if (result == KV_OK) result = Query(processor, kSelectY, &y);
    if (result != KV_OK) return result;
    const int32_t at_x = static_cast<int32_t>(x) - ox;
    const int32_t at_y = static_cast<int32_t>(y) - oy;
    if (type == kItemPoint && kind < 3) {
      result = ztAddBadPixelEntry(0, 0, &list->entry_count, &list->entries, at_x, at_y,
                                  kPointKinds[kind]);
      if (result == KV_OK) list->points += 1;
    } else if (type == kItemColumn) {
      result = ztAddBadColumn(camera, list, at_x - x_offset, LineLength(camera, true));
      if (result == KV_OK) list->columns += 1;
    } else if (type == kItemRow) {
      result = ztAddBadRow(camera, list, at_y - y_offset, LineLength(camera, false));
      if (result == KV_OK) list->rows += 1;
    }
    if (result != KV_OK) return result;
  }
  return KV_OK;
}

// Steps 2 to 6 with the context held: 0 or the first error. The list is
// built aside and takes the context's place only when every item was read,
// so that an error leaves the context's list and its area flag as they were.
[[nodiscard]] int32_t ReadProcessorList(ZTDEVICEHANDLE* handle, _CAMERA* camera, Origin rule) {
  ImageProcessor* processor = com_ProcessorAt(camera, kComBadPixelProcessor);
  if (processor == nullptr) return KV_ERRORCAMCONTEXT;
  for (const char* name : {"BinningHorizontal", "BinningVertical", "DecimationHorizontal",
                           "DecimationVertical"}) {
    const int32_t result = processor->SetParamDouble(name, 1);
    if (result != 0) return result;
  }
  uint32_t counts[3] = {};
  for (uint32_t type = 0; type < 3; ++type) {
    int32_t result = Command(processor, kSelectType, type);
    if (result == KV_OK) result = Query(processor, kSelectCount, &counts[type]);
    if (result != KV_OK) return result;
  }
  BADPIXELSTATISTICS fresh{};
  const int32_t read = ReadItems(handle, camera, rule, processor, counts, &fresh);
  if (read != KV_OK) {
    std::free(fresh.entries);
    return read;
  }
  ztProfileStateOf(camera)->bpl_active_area = 0;
  BADPIXELSTATISTICS* list = ztBadPixelsListOf(camera);
  const int32_t released = ztReleaseBadPixelsList(handle, list);
  if (released != KV_OK) {
    std::free(fresh.entries);
    return released;
  }
  *list = fresh;
  return KV_OK;
}

[[nodiscard]] int32_t ReadBack(ZTDEVICEHANDLE* handle, Origin rule) {
  _CAMERA* camera = nullptr;
  GETCAMCONTEXT(kSource, handle, camera);
  const int32_t result = ReadProcessorList(handle, camera, rule);
  FREECAMCONTEXT(kSource, handle, camera);
  if (result != KV_OK) return result;
  return ztSaveBadPixelsList(handle);
}

}  // namespace

const char* bpl_DefectListTextOf(_CAMERA* camera) {
  return camera != nullptr ? static_cast<const char*>(camera->owner_block_398344) : nullptr;
}

extern "C" {

int32_t ParseBadPixelsListAndCreateNewFormat(ZTDEVICEHANDLE* handle) {
  _CAMERA* camera = nullptr;
  GETCAMCONTEXT(kSource, handle, camera);
  const BADPIXELSTATISTICS* list = ztBadPixelsListOf(camera);
  if (list->entry_count == 0 || list->entries == nullptr ||
      camera->model_family == kZeFamily) {
    FREECAMCONTEXT(kSource, handle, camera);
    return KV_OK;
  }
  DefectText text(camera);
  if (!text.Start()) {
    FREECAMCONTEXT(kSource, handle, camera);
    return KV_MEMORY_ALLOCATION;
  }
  SectionSource src{handle, camera, list, camera->model_family, SensorId(handle), 1,
                    ztProfileStateOf(camera)->bpl_active_area != 0};
  if (src.family == kZfLine) {
    src.reference_mode =
        zf_BadPixelModelUsesRecordZero(*ztctx::model_code(camera), nullptr) ? 0 : 1;
  }
  int32_t result = WriteSections(&text, src);
  if (result == KV_OK) {
    result = HandToProcessor(com_ProcessorAt(camera, kComBadPixelProcessor), text.text(),
                             com_IsColorCamera(camera) != 0 ? 1u : 0u);
  }
  FREECAMCONTEXT(kSource, handle, camera);
  return result;
}

int32_t ParseNewBadPixelsListAndCreateOldFormat(ZTDEVICEHANDLE* handle) {
  return ReadBack(handle, Origin::kFamily);
}

int32_t zk_ParseNewBadPixelsListAndCreateOldFormat(ZTDEVICEHANDLE* handle, _CAMERA* camera) {
  (void)camera;  // the handle's context is taken as for every family
  return ReadBack(handle, Origin::kZkFirstMode);
}

}  // extern "C"
