// The scientific IMX455 camera's handler set: image size through the ZLS
// leader registers, offsets and bit depth kept in the feature values, and
// Initialize.
#include "Layers/SAL/B/SAL_IMX455_Scientific.h"

#include <initializer_list>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_SensorKit_Access.h"
#include "Layers/SAL/B/SAL_ZLS_Handlers.h"
#include "platform/kv_log.h"

namespace {

// Gives a camera with a fixed sensor its image-size, offset and bit-depth setters and its
// Initialize, all working on the SAL_Context passed in. SAL_IMX455_Scientific_Fill_Handlers puts
// them into ctx->handlers. The four size and offset setters are thin wrappers that hand one of two
// constant Axis rows to SetSize or SetOffset, so both axes share one body. Accepted values end in
// ctx->definition, which Initialize also fills. Checked steps pass through Expect, and the first
// code other than GC_ERR_SUCCESS ends the call with earlier writes left in place.
constexpr SAL_SensorFile kFile = {"../Layers/SAL/B/SAL_IMX455_Scientific"};

// Source lines quoted by the failure forms, one per check.
constexpr int kLineInitCtx = 42;
constexpr int kLineInitMode = 61;
constexpr int kLineInitCommon = 64;
constexpr int kLineWidthCtx = 73;
constexpr int kLineWidthSettable = 76;
constexpr int kLineWidthLeader = 78;
constexpr int kLineWidthStream = 81;
constexpr int kLineHeightCtx = 89;
constexpr int kLineHeightSettable = 92;
constexpr int kLineHeightLeader = 94;
constexpr int kLineHeightStream = 97;
constexpr int kLineOffsetXCtx = 105;
constexpr int kLineOffsetXSettable = 108;
constexpr int kLineOffsetYCtx = 116;
constexpr int kLineOffsetYSettable = 119;
constexpr int kLineDepthCtx = 127;
constexpr int kLineDepthSettable = 130;

// Binds kFile, so a call site passes just the code, the function name and the quoted line. The
// caller must still test the returned code, as Expect does not end the calling function.
[[nodiscard]] int32_t Expect(int32_t code, const char* function, int line) {
  return SAL_Kit_Expect(kFile, code, function, line);
}

// Value, minimum and maximum of a range := value.
void Pin(SAL_FeatureRangeU32& feature, uint32_t value) {
  // With the minimum equal to the maximum the range holds one value: Pin(d.Width, 9472) makes all
  // three 9472.
  feature.value = value;
  feature.min = value;
  feature.max = value;
}

// Where an image size or offset setter's failure forms point.
struct SetterLines {
  int ctx;
  int settable;
  int leader;  // size setters only
  int stream;  // size setters only
};

// One axis of the image: the settable check, the leader register the size
// goes to and the feature value.
struct Axis {
  const char* size_function;
  const char* offset_function;
  // Pointers to members name a slot or field without a context. The rows can therefore be
  // constants, and SetSize and SetOffset look the slot up in the ctx they receive on each call.
  SAL_IsSettableU32Fn SAL_Handlers::*size_settable;
  SAL_IsSettableU32Fn SAL_Handlers::*offset_settable;
  uint32_t leader;
  SAL_FeatureRangeU32 SAL_CameraDefinition::*size;
  SAL_FeatureRangeU32 SAL_CameraDefinition::*offset;
  SetterLines size_lines;
  SetterLines offset_lines;
};

// The initializers are positional. Several neighbours share a type, so exchanging size_settable
// with offset_settable, or size with offset, would still compile.
constexpr Axis kHorizontal = {
    "SAL_IMX455_Scientific_SetWidth",
    "SAL_IMX455_Scientific_SetOffsetX",
    &SAL_Handlers::IsWidth_Settable,
    &SAL_Handlers::IsOffsetX_Settable,
    SAL_IMX455_SCIENTIFIC_LEADER_WIDTH,
    &SAL_CameraDefinition::Width,
    &SAL_CameraDefinition::OffsetX,
    {kLineWidthCtx, kLineWidthSettable, kLineWidthLeader, kLineWidthStream},
    {kLineOffsetXCtx, kLineOffsetXSettable, 0, 0},
};
constexpr Axis kVertical = {
    "SAL_IMX455_Scientific_SetHeight",
    "SAL_IMX455_Scientific_SetOffsetY",
    &SAL_Handlers::IsHeight_Settable,
    &SAL_Handlers::IsOffsetY_Settable,
    SAL_IMX455_SCIENTIFIC_LEADER_HEIGHT,
    &SAL_CameraDefinition::Height,
    &SAL_CameraDefinition::OffsetY,
    {kLineHeightCtx, kLineHeightSettable, kLineHeightLeader, kLineHeightStream},
    {kLineOffsetYCtx, kLineOffsetYSettable, 0, 0},
};

// The size goes to the camera first; the feature value changes only once
// the leader register holds it.
[[nodiscard]] int32_t SetSize(SAL_Context* ctx, const Axis& axis, uint32_t value) {
  const char* const function = axis.size_function;
  const SetterLines& lines = axis.size_lines;
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, function, lines.ctx);
  KV_LOG(KV_DL_TRACE, "%s %d\n", function, static_cast<int>(value));
  // The check must stand before the register write: a refused size then leaves both the camera and
  // the definition untouched.
  int32_t r = Expect(SAL_Kit_CallSlot(ctx->handlers.*axis.size_settable, ctx, value), function,
                     lines.settable);
  if (r != GC_ERR_SUCCESS) return r;
  // For SetHeight with 6380 this writes 6380 to leader register 1.
  r = Expect(SAL_ZLS_SetLeaderRegister(ctx, axis.leader, value), function, lines.leader);
  if (r != GC_ERR_SUCCESS) return r;
  (ctx->definition.*axis.size).value = value;
  // The update gets nothing but ctx, so the new size has to be stored before it runs. If it fails,
  // its code is returned while the register and the feature value already hold the new size.
  return Expect(SAL_Common_UpdateStreamImageSize(ctx), function, lines.stream);
}

// The camera crops nothing itself: the offset is only stored.
[[nodiscard]] int32_t SetOffset(SAL_Context* ctx, const Axis& axis, uint32_t value) {
  // Mirrors SetSize without the leader write and the stream update, so axis.leader and the two
  // zero line numbers in offset_lines are not read here.
  const char* const function = axis.offset_function;
  const SetterLines& lines = axis.offset_lines;
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, function, lines.ctx);
  KV_LOG(KV_DL_TRACE, "%s %d\n", function, static_cast<int>(value));
  const int32_t r = Expect(SAL_Kit_CallSlot(ctx->handlers.*axis.offset_settable, ctx, value),
                           function, lines.settable);
  if (r != GC_ERR_SUCCESS) return r;
  (ctx->definition.*axis.offset).value = value;
  return GC_ERR_SUCCESS;
}

// The image the camera delivers, whatever the definition said.
void StoreImage(SAL_CameraDefinition& d) {
  // The list holds pointers because an initializer_list cannot hold references; copies of the
  // ranges would leave the definition unchanged.
  for (SAL_FeatureRangeU32* width : {&d.SensorWidth, &d.Width, &d.WidthMax}) {
    Pin(*width, SAL_IMX455_SCIENTIFIC_WIDTH);
  }
  for (SAL_FeatureRangeU32* height : {&d.SensorHeight, &d.Height, &d.HeightMax}) {
    Pin(*height, SAL_IMX455_SCIENTIFIC_HEIGHT);
  }
  d.SensorWidth.available = 1;
  d.SensorHeight.available = 1;
  // For the colour filter and the bit depth only the value is written here, not a range.
  d.PixelColorFilter.value = SAL_IMX455_SCIENTIFIC_COLOR_FILTER;
  d.SensorBitDepth.value = SAL_IMX455_SCIENTIFIC_BIT_DEPTH;
}

}  // namespace

int32_t SAL_IMX455_Scientific_Initialize(SAL_Context* ctx) {
  static const char* const kFunc = "SAL_IMX455_Scientific_Initialize";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineInitCtx);
  // The camera CPU is asked for its status once; the record and the answer
  // are not used.
  uint8_t status[SAL_ZLS_CAMERA_STATUS_SIZE] = {};
  // The cast drops the code on purpose: a failed status read does not stop the initialization.
  static_cast<void>(SAL_ZLS_GetCameraStatus(ctx, status));
  // Stored before SAL_Common_Initialize, which therefore starts from a definition that already
  // holds 9472 x 6380. A failure of SAL_ZLS_SetMode returns with these values in place and the
  // common step not run.
  StoreImage(ctx->definition);
  const int32_t r = Expect(SAL_ZLS_SetMode(ctx, 0, 0, 0), kFunc, kLineInitMode);
  if (r != GC_ERR_SUCCESS) return r;
  return Expect(SAL_Common_Initialize(ctx), kFunc, kLineInitCommon);
}

int32_t SAL_IMX455_Scientific_SetWidth(SAL_Context* ctx, uint32_t width) {
  return SetSize(ctx, kHorizontal, width);
}

int32_t SAL_IMX455_Scientific_SetHeight(SAL_Context* ctx, uint32_t height) {
  return SetSize(ctx, kVertical, height);
}

int32_t SAL_IMX455_Scientific_SetOffsetX(SAL_Context* ctx, uint32_t offset_x) {
  return SetOffset(ctx, kHorizontal, offset_x);
}

int32_t SAL_IMX455_Scientific_SetOffsetY(SAL_Context* ctx, uint32_t offset_y) {
  return SetOffset(ctx, kVertical, offset_y);
}

int32_t SAL_IMX455_Scientific_SetSensorBitDepth(SAL_Context* ctx, uint32_t bits) {
  static const char* const kFunc = "SAL_IMX455_Scientific_SetSensorBitDepth";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineDepthCtx);
  KV_LOG(KV_DL_TRACE, "SAL_IMX455_Scientific_SetSensorBitDepth %d\n", static_cast<int>(bits));
  // Two gates guard the store. The slot may refuse the depth with its own code; a depth it accepts
  // must still equal 16, so 14 ends in GC_ERR_NOT_IMPLEMENTED even when the slot allows it.
  const int32_t r = Expect(SAL_Kit_CallSlot(ctx->handlers.IsSensorBitDepth_Settable, ctx, bits),
                           kFunc, kLineDepthSettable);
  if (r != GC_ERR_SUCCESS) return r;
  if (bits != SAL_IMX455_SCIENTIFIC_BIT_DEPTH) {
    KV_LOG(KV_DL_TRACE, "SAL_IMX455_Scientific_SetSensorBitDepth %d - error: not implemented\n",
           static_cast<int>(bits));
    return GC_ERR_NOT_IMPLEMENTED;
  }
  ctx->definition.SensorBitDepth.value = bits;
  return GC_ERR_SUCCESS;
}

void SAL_IMX455_Scientific_Fill_Handlers(SAL_Context* ctx) {
  // There is no return code to carry an error, so a null context is ignored silently.
  if (ctx == nullptr) return;
  SAL_Handlers& s = ctx->handlers;
  // Plain assignment replaces whatever the slots held. A filler that sets the same slots has to
  // run before this one, or its entries would win.
  s.SetWidth = &SAL_IMX455_Scientific_SetWidth;
  s.SetHeight = &SAL_IMX455_Scientific_SetHeight;
  s.SetOffsetX = &SAL_IMX455_Scientific_SetOffsetX;
  s.SetOffsetY = &SAL_IMX455_Scientific_SetOffsetY;
  s.SetSensorBitDepth = &SAL_IMX455_Scientific_SetSensorBitDepth;
  s.Initialize = &SAL_IMX455_Scientific_Initialize;
}
