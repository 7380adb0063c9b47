// The families' correction of the current frame: every listed bad pixel is
// replaced by the mean of the neighbours ztEvaluateCorrectionPixels chose for
// it. The loop is common; the families differ in how a sensor position maps
// to a frame position and in how the frame's pixels are stored.
//
// A frame line holds its pixels in natural order once the image processors
// handled the frame (the acquisition's frame_processed flag); before that its
// even columns fill the first half of the line and its odd columns the second
// half. Positions are mapped with unsigned divisions, as the cameras' own
// software does, so a position left of or above the origin lands far outside
// the frame and is skipped.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "Include/kvFAPI/kvApiCodes.h"
#include "legacy/BadPixels.h"
#include "legacy/comModeRecord.h"
#include "legacy/w5api.h"
#include "legacy/ztAcquisition.h"
#include "legacy/ztCameraFtbl.h"
#include "legacy/ztFamilyContext.h"
#include "legacy/ztFrameBuffer.h"
#include "legacy/ztProfile.h"
#include "legacy/ztSalBridge.h"
#include "legacy/ztSettings.h"
#include "platform/kv_log.h"

namespace {

constexpr char kSource[] = "ztApi";

// ---- the zf line's model table ----------------------------------------------------

struct ZfBadPixelModel {
  uint32_t code;
  uint32_t rounding;
};

const ZfBadPixelModel kBuiltInModels[] = {
#define ZF_BAD_PIXEL_MODEL(code, rounding) {(code), (rounding)},
#include "legacy/zfBadPixelModels.def"
#undef ZF_BAD_PIXEL_MODEL
    {0, 0}};
constexpr size_t kBuiltInModelCount = sizeof(kBuiltInModels) / sizeof(kBuiltInModels[0]) - 1;

constexpr size_t kModelRoom = 16;
std::atomic<uint32_t> g_model_codes[kModelRoom];
std::atomic<uint32_t> g_model_rounding[kModelRoom];
std::atomic<size_t> g_model_count{0};
std::atomic<bool> g_models_installed{false};

// Whether the model's positions refer to mode record 0, and whether it takes
// the rounding rule.
struct ZfModelRules {
  bool record_zero = false;
  bool rounding = false;
};

ZfModelRules RulesOf(uint32_t model_code) {
  if (!g_models_installed.load()) {
    for (size_t i = 0; i < kBuiltInModelCount; ++i) {
      if (kBuiltInModels[i].code == model_code) {
        return {true, kBuiltInModels[i].rounding != 0};
      }
    }
    return {};
  }
  const size_t n = g_model_count.load();
  for (size_t i = 0; i < n; ++i) {
    if (g_model_codes[i].load() == model_code) return {true, g_model_rounding[i].load() != 0};
  }
  return {};
}

// ---- arithmetic as the cameras' software does it ------------------------------------

// a / b in 32-bit unsigned arithmetic, 0 for a divisor of 0.
[[nodiscard]] int32_t UDiv(int64_t a, int64_t b) {
  const uint32_t divisor = static_cast<uint32_t>(b);
  if (divisor == 0) return 0;
  return static_cast<int32_t>(static_cast<uint32_t>(a) / divisor);
}

// v with the parity of `of`: odd when `of` is odd (1 added to an even v),
// even when `of` is even (bit 0 cleared).
[[nodiscard]] int32_t WithParity(int32_t v, int32_t of) {
  if ((of & 1) != 0) return (v & 1) != 0 ? v : v + 1;
  return v & ~1;
}

// The 32-bit value of a 64-bit intermediate, wrapping as the 32-bit sums do.
[[nodiscard]] int32_t Wrap(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }

// A floating-point row position as an int32 (values beyond it are far
// outside every frame).
[[nodiscard]] int32_t Clamp(double v) {
  if (!(v > -2147483648.0)) return INT32_MIN;
  if (v >= 2147483647.0) return INT32_MAX;
  return static_cast<int32_t>(v);
}

// ---- the frame --------------------------------------------------------------------

// The pixels of the current frame as the correction addresses them.
struct FrameView {
  uint8_t* data = nullptr;
  uint32_t bytes_per_pixel = 2;
  int64_t pixels_per_line = 0;
  int64_t lines = 0;
  bool natural_order = false;
  uint64_t capacity = 0;     // elements the pixel data holds
  bool nonzero_only = false;  // only neighbours of a non-zero value count (za line)

  // The element of frame column x, row y (both inside the frame).
  [[nodiscard]] uint64_t Element(int64_t x, int64_t y) const {
    const int64_t column =
        natural_order ? x : x / 2 + (x % 2) * (pixels_per_line / 2);
    return static_cast<uint64_t>(column) + static_cast<uint64_t>(pixels_per_line * y);
  }
  [[nodiscard]] bool Inside(int64_t x, int64_t y) const {
    return x >= 0 && x < pixels_per_line && y >= 0 && y < lines && Element(x, y) < capacity;
  }
  [[nodiscard]] uint32_t Read(uint64_t e) const {
    if (bytes_per_pixel == 1) return data[e];
    return reinterpret_cast<const uint16_t*>(data)[e];
  }
  void Write(uint64_t e, uint32_t v) const {
    if (bytes_per_pixel == 1) {
      data[e] = static_cast<uint8_t>(v);
    } else {
      reinterpret_cast<uint16_t*>(data)[e] = static_cast<uint16_t>(v);
    }
  }
};

// The elements a frame buffer set's pixel data holds: up to the end of the
// library's allocation when the data lies in it, else the frame's own size.
[[nodiscard]] uint64_t BufferCapacity(const ZTFRAMEBUFFER* frame, const FrameView& view) {
  const uint64_t frame_elements =
      static_cast<uint64_t>(std::max<int64_t>(view.pixels_per_line, 0)) *
      static_cast<uint64_t>(std::max<int64_t>(view.lines, 0));
  const auto start = reinterpret_cast<uintptr_t>(frame);
  const auto data = reinterpret_cast<uintptr_t>(view.data);
  if (frame->allocated_size != 0 && data >= start && data < start + frame->allocated_size) {
    return std::min<uint64_t>(frame_elements,
                              (start + frame->allocated_size - data) / view.bytes_per_pixel);
  }
  return frame_elements;
}

// The common loop: each correctable entry mapped by `map` to its frame
// position, then replaced by the mean of its neighbours inside the frame.
template <typename Map>
void CorrectEntries(const BADPIXELSTATISTICS* list, const FrameView& view, Map&& map) {
  for (uint32_t i = 0; i < list->entry_count; ++i) {
    const BadPixelEntry& entry = list->entries[i];
    if ((entry.kind & kBplEnd) != 0) break;
    if ((entry.kind & kBplCorrect) == 0) continue;
    int32_t fx = 0;
    int32_t fy = 0;
    map(entry.x, entry.y, &fx, &fy);
    if (!view.Inside(fx, fy)) continue;
    const uint32_t neighbours = std::min(entry.correction_count, kBplMaxCorrections);
    uint64_t sum = 0;
    uint32_t count = 0;
    for (uint32_t k = 0; k < neighbours; ++k) {
      const int64_t nx = int64_t{fx} + entry.dx[k];
      const int64_t ny = int64_t{fy} + entry.dy[k];
      if (!view.Inside(nx, ny)) continue;
      const uint32_t value = view.Read(view.Element(nx, ny));
      if (view.nonzero_only && value == 0) continue;
      sum += value;
      ++count;
    }
    if (count != 0) view.Write(view.Element(fx, fy), static_cast<uint32_t>(sum / count));
  }
}

// The list to correct: the given one or the context's; null when it has no
// entries.
const BADPIXELSTATISTICS* ListToCorrect(_CAMERA* camera, const BADPIXELSTATISTICS* list) {
  const BADPIXELSTATISTICS* target = list != nullptr ? list : ztBadPixelsListOf(camera);
  if (target->entries == nullptr || target->entry_count == 0) return nullptr;
  return target;
}

// The frame buffer set of the zf, za and zk lines with pixel data and a
// current field record, or null.
ZTFRAMEBUFFER* CurrentFrameBuffer(_CAMERA* camera) {
  ZTFRAMEBUFFER* frame = ztFrameBufferOf(ztAcquisitionStateOf(camera)->current_frame);
  if (frame == nullptr || frame->head.data == nullptr) return nullptr;
  return frame;
}

// The frame view of a frame buffer set with `pixels_per_line` and the field
// record's line count.
FrameView BufferView(_CAMERA* camera, ZTFRAMEBUFFER* frame, int64_t pixels_per_line,
                     uint32_t bytes_per_pixel) {
  FrameView view;
  view.data = reinterpret_cast<uint8_t*>(const_cast<uint16_t*>(frame->head.data));
  view.bytes_per_pixel = bytes_per_pixel;
  view.pixels_per_line = pixels_per_line;
  view.lines = ztCurrentFieldRecord(frame)->descriptor.lines_per_field;
  view.natural_order = ztAcquisitionStateOf(camera)->frame_processed != 0;
  view.capacity = BufferCapacity(frame, view);
  return view;
}

// The zf line's mapping of sensor position (I, H) with reference record R and
// target record P; the row origin is taken off with a window when
// `row_origin` is given, and the rounding rule applies when `rounding`.
struct ZfMapping {
  const ZtModeRecord& R;
  const ZtModeRecord& P;
  int32_t min_gap;
  bool rounding;
  bool subtract_origin;
  int32_t row_origin;

  void operator()(int64_t I, int64_t H, int32_t* x_out, int32_t* y_out) const {
    const int64_t K = P.HW_BinX;
    const int64_t J = (P.HW_Aux & 0x2u) != 0 ? 4 : 3;
    const int64_t M = std::max(P.HW_BinY, P.RD_BinY);
    const bool colour = P.ztMosaic != 0;
    int32_t X = UDiv(I + R.SynPos - J * (K - 1) - P.SynPos, K);
    if (colour) X = WithParity(X, Wrap(I));
    int32_t Y = 0;
    if (colour) {
      const int64_t rows = int64_t{UDiv(H + (int64_t{R.Vskip} - P.Vskip) * P.dwFields, M)} +
                           P.Vorigin - std::max(P.VgapT, min_gap) - P.VblackT;
      Y = WithParity(Wrap(rows), Wrap(H));
      if (subtract_origin) Y = Wrap(int64_t{Y} - row_origin);
    } else {
      const double quotient =
          M == 0 ? 0.0 : static_cast<double>(R.Vskip + H - P.Vskip) / static_cast<double>(M);
      double rows = quotient + P.Vorigin - std::max(min_gap, P.VgapT) - P.VblackT;
      if (subtract_origin) rows -= row_origin;
      const double whole = std::trunc(rows);
      const double fraction = rows - whole;
      double rounded = whole;
      if (rounding && K >= 2) {
        rounded += 1;
        if (K < 4 ? fraction > 0.5 : fraction >= 0.5) rounded += 1;
      }
      Y = Clamp(rounded);
    }
    *x_out = X;
    *y_out = Y;
  }
};

// The correction of a frame buffer set (the zf, za and zk lines): the
// context taken without blocking (20 when it cannot be), the list to correct
// and the frame checked (11), then `body(camera, list, frame)`; 0.
template <typename Body>
[[nodiscard]] int32_t CorrectFrameBuffer(ZTDEVICEHANDLE* handle, BADPIXELSTATISTICS* list, Body body) {
  _CAMERA* camera = nullptr;
  GETCAMCONTEXT(kSource, handle, camera);
  const BADPIXELSTATISTICS* target = ListToCorrect(camera, list);
  ZTFRAMEBUFFER* frame = CurrentFrameBuffer(camera);
  if (target == nullptr || frame == nullptr) {
    FREECAMCONTEXT(kSource, handle, camera);
    return KV_INVALID_ARG;
  }
  body(camera, target, frame);
  FREECAMCONTEXT(kSource, handle, camera);
  return KV_OK;
}

}  // namespace

bool zf_BadPixelModelUsesRecordZero(uint32_t model_code, bool* rounding) {
  const ZfModelRules rules = RulesOf(model_code);
  if (rounding != nullptr) *rounding = rules.rounding;
  return rules.record_zero;
}

size_t zf_SetBadPixelModels(const uint32_t* codes, const uint32_t* rounding, size_t count) {
  if (codes == nullptr) {
    g_models_installed.store(false);
    return kBuiltInModelCount;
  }
  const size_t n = std::min(count, kModelRoom);
  g_model_count.store(0);
  for (size_t i = 0; i < n; ++i) {
    g_model_codes[i].store(codes[i]);
    g_model_rounding[i].store(rounding != nullptr ? rounding[i] : 0);
  }
  g_model_count.store(n);
  g_models_installed.store(true);
  return n;
}

extern "C" {

int32_t zt_CorrectBadPixels(ZTDEVICEHANDLE* handle, BADPIXELSTATISTICS* list) {
  _CAMERA* camera = nullptr;
  GETCAMCONTEXT(kSource, handle, camera);
  const BADPIXELSTATISTICS* target = ListToCorrect(camera, list);
  ZtztFrameRecord* frame = ztztFrameOf(ztAcquisitionStateOf(camera)->current_frame);
  if (target == nullptr || frame == nullptr || frame->head.data == nullptr) {
    FREECAMCONTEXT(kSource, handle, camera);
    return KV_INVALID_ARG;
  }
  const ZtFieldDescription& d = frame->description;
  // The vertical binning of the frame's mode (none known: 0).
  ZtModeDescriptor descriptor{};
  const int32_t queried = ZT_FTBL_CALL(&camera->camera_ftbl, GetModeDescriptor, handle, camera,
                                       d.mode, &descriptor);
  const int64_t B = queried == KV_OK ? descriptor.bin_y : 0;
  const bool window = d.offset_x != 0 || d.offset_y != 0;
  const int64_t origin_rows = int64_t{d.start_line & ~1u} * *ztctx::fields(camera);

  FrameView view;
  view.data = reinterpret_cast<uint8_t*>(const_cast<uint16_t*>(frame->head.data));
  view.pixels_per_line = d.line_length;
  view.lines = d.lines_per_field;
  view.natural_order = ztAcquisitionStateOf(camera)->frame_processed != 0;
  // The pixel data the frame record was allocated for.
  view.capacity = uint64_t{frame->head.width} * frame->head.height;
  CorrectEntries(target, view, [&](int32_t x, int32_t y, int32_t* fx, int32_t* fy) {
    *fx = x;
    const int32_t rows = window ? UDiv(int64_t{y} - origin_rows, B) : UDiv(y, B);
    *fy = WithParity(rows, y);
  });
  FREECAMCONTEXT(kSource, handle, camera);
  return KV_OK;
}

int32_t zf_CorrectBadPixels(ZTDEVICEHANDLE* handle, BADPIXELSTATISTICS* list) {
  return CorrectFrameBuffer(handle, list, [&](_CAMERA* camera, const BADPIXELSTATISTICS* target,
                                              ZTFRAMEBUFFER* frame) {
    const ZtFieldRecord* field = ztCurrentFieldRecord(frame);
    const TGModeDescriptor& d = field->descriptor;
    const ZtModeRecord& P = d.row;
    const ZfModelRules rules = RulesOf(*ztctx::model_code(camera));
    const ZtModeRecord* R = comModeRecordOf(camera, rules.record_zero ? 0 : 1);
    int64_t ox = 0;
    int64_t oy = 0;
    if (ztProfileStateOf(camera)->bpl_active_area != 0) {
      ox = *ztctx::horigin(camera);
      oy = *ztctx::vorigin(camera);
    }
    const bool window = d.offset_x != 0 || d.offset_y != 0 ||
                        static_cast<uint32_t>(P.dwCx) != d.width ||
                        static_cast<uint32_t>(P.dwCy) != d.height;
    const ZfMapping mapping{*R, P, comStateOf(camera)->MinGap, rules.rounding, window,
                            static_cast<int32_t>(d.first_row)};
    const FrameView view = BufferView(camera, frame, frame->head.line_pitch / 2, 2);
    CorrectEntries(target, view, [&](int32_t x, int32_t y, int32_t* fx, int32_t* fy) {
      mapping(ox + x, oy + y, fx, fy);
    });
  });
}

int32_t za_CorrectBadPixels(ZTDEVICEHANDLE* handle, BADPIXELSTATISTICS* list) {
  return CorrectFrameBuffer(handle, list, [&](_CAMERA* camera, const BADPIXELSTATISTICS* target,
                                              ZTFRAMEBUFFER* frame) {
    const TGModeDescriptor& d = ztCurrentFieldRecord(frame)->descriptor;
    const ZtModeRecord& P = d.row;
    FrameView view = BufferView(camera, frame, frame->head.line_pitch / 2, 2);
    // A pixel of value 0 is a pixel the camera did not deliver: never a mean's part.
    view.nonzero_only = true;
    CorrectEntries(target, view, [&](int32_t x, int32_t y, int32_t* fx, int32_t* fy) {
      *fx = UDiv(x, P.dwSkpX);
      *fy = Wrap(int64_t{UDiv(y, P.dwSkpY)} - d.first_row);
    });
  });
}

int32_t zk_CorrectBadPixels(ZTDEVICEHANDLE* handle, BADPIXELSTATISTICS* list) {
  return CorrectFrameBuffer(handle, list, [&](_CAMERA* camera, const BADPIXELSTATISTICS* target,
                                              ZTFRAMEBUFFER* frame) {
    const TGModeDescriptor& d = ztCurrentFieldRecord(frame)->descriptor;
    const ZtModeRecord& P = d.row;
    const bool second_bank = (P.dwRDO & kZtRdoSecondBank) != 0;
    const bool bytes = second_bank && (P.dwRDO & kZtRdo8Bit) != 0;
    const uint32_t pitch = frame->head.line_pitch;
    // The origin of the list's positions: the active area's, when the list
    // covers only it.
    int64_t ox = 0;
    int64_t oy = 0;
    if (ztProfileStateOf(camera)->bpl_active_area != 0) {
      if (ztSalStateOf(camera)->second_mode_set != 0) {
        const ZtModeRecord* record =
            comModeRecordOf(camera, *ztctx::current_mode(camera) - *ztctx::mode_count(camera));
        if (record != nullptr) {
          ox = record->Horigin;
          oy = record->Vorigin;
        }
      } else {
        ox = P.Horigin;
        oy = P.Vorigin;
      }
    }
    const int64_t min_gap = comStateOf(camera)->MinGap;
    const FrameView view = BufferView(camera, frame, bytes ? pitch : pitch / 2, bytes ? 1 : 2);
    CorrectEntries(target, view, [&](int32_t x, int32_t y, int32_t* fx, int32_t* fy) {
      if (second_bank) {
        *fx = Wrap(ox + UDiv(int64_t{x} - P.HactvStart, P.HW_BinX) - d.offset_x);
        *fy = Wrap(UDiv(int64_t{y} - P.VactvStart, P.HW_BinY) - int64_t{d.first_row} + oy);
      } else {
        *fx = Wrap(ox + UDiv(x, P.HW_BinX) - d.offset_x);
        *fy = Wrap(int64_t{P.Vorigin} + UDiv(y, P.HW_BinY) - std::max<int64_t>(min_gap, P.VgapT) -
                   P.VblackT - d.first_row + oy);
      }
    });
  });
}

int32_t zf_MapBadPixelToMode(ZTDEVICEHANDLE* /*handle*/, _CAMERA* camera, uint32_t reference_mode,
                             uint32_t target_mode, int32_t x, int32_t y, int32_t* x_out,
                             int32_t* y_out) {
  if (camera == nullptr || x_out == nullptr || y_out == nullptr) return KV_INVALID_ARG;
  const ZtModeRecord* R = comModeRecordOf(camera, reference_mode);
  const ZtModeRecord* P = comModeRecordOf(camera, target_mode);
  if (R == nullptr || P == nullptr) return KV_INVALID_ARG;
  const ZfMapping mapping{*R, *P, comStateOf(camera)->MinGap, false, false, 0};
  mapping(x, y, x_out, y_out);
  return KV_OK;
}

}  // extern "C"
