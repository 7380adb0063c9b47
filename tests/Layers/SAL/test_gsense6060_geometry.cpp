// The GSENSE6060 geometry handlers on a kit board with the ZLS camera CPU's
// window: the context is a GSENSE6060 model's definition with the ZLS
// family's and the geometry handlers; the leaders the handlers commit are
// read back from the window's log.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/CHF/CHF_Context.h"
#include "Layers/DAL/DAL_Context.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_GSENSE6060_Handlers.h"
#include "Layers/SAL/B/SAL_ZLS_Handlers.h"
#include "camera_models/CameraDeviceDefinitionTable.h"
#include "camera_models/SAL_ModelDefinitions.h"
#include "platform/kv_log.h"
#include "platform/timeout_timer.h"
#include "tests/Layers/SAL/sal_common_test_support.h"
#include "tests/Layers/SAL/zls_test_support.h"
#include "tests/support/fake_hw/board.h"
#include "tests/support/fake_hw/virtual_clock.h"
#include "tests/support/fake_hw/zls_window.h"
#include "tests/support/log_capture.h"

namespace test_gsense6060_geometry_test {
namespace {

using fakehw::ZlsWindow;
using Writes = std::vector<ZlsWindow::LeaderWrite>;

// Both the device table row and the definition fill are looked up by this number, so the board
// attributes and the context definition describe the same model. Change it in one place or the two
// drift apart.
constexpr uint32_t kModel = 703;
// The model's definition fill, which its select runs.
constexpr SAL_FillFn kDefinitionFill = SAL_DefinitionFillForModel(kModel);
constexpr uint32_t kMono16 = SAL_GSENSE6060_FORMAT_MONO16;
// Its hex digits are what the refusal message prints, without a prefix.
constexpr uint32_t kPacked12 = SAL_GSENSE6060_FORMAT_12_PACKED;
constexpr uint32_t kStored16 = SAL_GSENSE6060_FORMAT_16;
// A format the geometry handlers do not take, used wherever a test needs a foreign one.
constexpr uint32_t kMono8 = 0x01080001;

// What the feature layer reports as the image's place on the sensor.
constexpr uint32_t kAbsoluteX = 32;
// Differs from the X offset, so a handler that swapped the two axes would fail the image area
// test.
constexpr uint32_t kAbsoluteY = 48;

// Stands in for the feature layer's handler: it ignores the context and writes through the pointer
// unchecked, so callers must pass a valid one.
GC_ERROR AbsoluteX(CHF_Context*, uint32_t* value) {
  *value = kAbsoluteX;
  return GC_ERR_SUCCESS;
}
GC_ERROR AbsoluteY(CHF_Context*, uint32_t* value) {
  *value = kAbsoluteY;
  return GC_ERR_SUCCESS;
}

using zls_test::AcceptImageSize;
using zls_test::AttributesOf;

// A GSENSE6060 camera: the model's definition over the default and common
// handlers, the ZLS family's handlers and the geometry handlers, the camera
// CPU's window on the board, the family record allocated (all channel
// modes off) and the feature layer's absolute offsets. The operation timer
// is armed with 5000 ms on the virtual clock.
class Gsense6060Camera {
 public:
  // The members are initialised in declaration order, which is why row_ comes before cam_: the
  // board's attributes are taken from the row.
  explicit Gsense6060Camera(const ZlsWindow::Options& window = {})
      : row_(FindCameraDeviceDefinition(kModel)), cam_(AttributesOf(row_)) {
    // A constructor cannot use the ASSERT macros, which return from the function, so a missing row
    // is reported as a non-fatal failure.
    EXPECT_NE(row_, nullptr);
    cam_.board().AttachClock(&clock_);
    window_ = fakehw::InstallZlsWindow(cam_.board(), sal_common_test::kUnit, window);
    cam_.dal()->handlers.SetActualImageSize = &AcceptImageSize;
    kDefinitionFill(ctx());
    SAL_ZLS_Fill_Handlers(ctx());
    // This fill comes last, so nothing later in the constructor changes the slots the tests call
    // through.
    SAL_GSENSE6060_Fill_GeometryHandlers(ctx());
    // Zeroed memory is what makes all channel modes read as off. The context holds a plain
    // pointer, so the fixture owns the record and frees it in the destructor.
    ctx()->spec_contexts.spec_context2 = {std::calloc(1, sizeof(SAL_ZLS_SpecContext)),
                                          static_cast<uint32_t>(sizeof(SAL_ZLS_SpecContext))};
    chf_.handlers.GetImageAbsoluteOffsetX = &AbsoluteX;
    chf_.handlers.GetImageAbsoluteOffsetY = &AbsoluteY;
    // The context keeps the address of a member, so the camera must stay where it was built.
    ctx()->CHF_context = &chf_;
    // Started after the clock is attached to the board, so a stalled operation runs out of virtual
    // rather than real time.
    TimeoutTimer_Start(&timer_, 5000);
    ctx()->op_timer = &timer_;
  }
  // The body runs before the members are destroyed. The record is freed and its pointer cleared
  // while the context still exists, and the board lets go of the clock before either of them goes
  // away.
  ~Gsense6060Camera() {
    std::free(ctx()->spec_contexts.spec_context2.ptr);
    ctx()->spec_contexts.spec_context2 = {nullptr, 0};
    cam_.board().DetachClock();
  }
  // The context points at chf_, timer_ and the allocated record. A copy would share those pointers
  // and free the record twice.
  Gsense6060Camera(const Gsense6060Camera&) = delete;
  Gsense6060Camera& operator=(const Gsense6060Camera&) = delete;

  // A full frame of width x height in the format, increments from a sensor
  // row step of height_inc.
  void SetFrame(uint32_t format, uint32_t width, uint32_t height, uint32_t height_inc) {
    // These lines fill the cache directly: nothing is sent to the camera and the increments are
    // not computed here. They change when a handler next derives them from this frame.
    def().PixelFormat.value = format;
    def().WidthMax.value = width;
    def().HeightMax.value = height;
    def().Width.value = width;
    def().Height.value = height;
    // The row step is the input from which the handlers search a height increment. With 2, for
    // example, they try 2 rows first and end at 4 for a width of 6200 in 16-bit pixels.
    def().SensorHeight.inc = height_inc;
  }
  // The two-channel 12-bit readout (readout mode 5, channel variant 2).
  void EnterCh12(uint32_t depth) {
    // The last argument of the two calls carries the mode and the variant named above: 5 here and
    // 2 in the next one.
    SAL_ZLS_SetDPValue(ctx(), 0, 2, 4, 5);
    SAL_ZLS_SetDPValue(ctx(), 1, 1, 1, 2);
    // The depth decides which format a binning of 1 brings in: 12 gives the packed one, 14 the
    // stored 16-bit one, and 10 leaves the format alone.
    def().SensorBitDepth.value = depth;
  }
  // The handlers take a missing GetReg as a camera without register access and answer
  // GC_ERR_NOT_IMPLEMENTED. There is no way back, so tests do this as their last step or on a
  // camera of their own.
  void RemoveRegisterAccess() { cam_.dal()->handlers.GetReg = nullptr; }

  SAL_Context* ctx() { return cam_.ctx(); }
  SAL_Handlers& slots() { return cam_.slots(); }
  SAL_CameraDefinition& def() { return cam_.def(); }
  sal_common_test::BoardCamera& cam() { return cam_; }
  ZlsWindow& window() { return *window_; }
  CHF_Context& chf() { return chf_; }

 private:
  // Declared first, so it is built before the board that uses it and destroyed after it.
  fakehw::VirtualClock clock_;
  const CameraDeviceDefinition* row_;
  sal_common_test::BoardCamera cam_;
  std::shared_ptr<ZlsWindow> window_;
  CHF_Context chf_{};
  TimeoutTimer timer_{};
};

// The leaders written by a full-size reset of one axis.
Writes FullWidth() { return {{SAL_GSENSE6060_LEADER_OFFSET_X, 0}, {0, 9999}}; }
// The offset goes to zero before the size is asked for. 9999 is a request larger than the sensor,
// which the camera answers with its real full size; leader 1 is the height, as leader 0 is the
// width.
Writes FullHeight() { return {{SAL_GSENSE6060_LEADER_OFFSET_Y, 0}, {1, 9999}}; }

// The parts keep their order, and comparing vectors is order-sensitive, so the expected lists
// check the sequence of commits as well as their values.
Writes Concat(std::initializer_list<Writes> parts) {
  Writes all;
  for (const Writes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// ---- increments ----

struct IncrementCase {
  const char* name;
  uint32_t format;
  uint32_t width, height;
  // The input of the search: candidate row counts are multiples of this step.
  uint32_t sensor_height_inc;
  // The expected steps. Together they span whole 64-byte words: 8 x 4 pixels of 2 bytes are 64
  // bytes, and 8 x 16 pixels of 12 bits are 192 bytes, three words.
  uint32_t width_inc, height_inc;
};

// The word group is spread over more rows until the pixels left per row divide the width. For
// mono16 at 6200, 2 rows leave 16 pixels, which do not fit, and 4 rows leave 8, which go in 775
// times. Packed 12-bit starts from 128 pixels and fails at 64, 32 and 16 before 16 rows of 8 fit.
TEST(Gsense6060Increments, SplitTheWordGroupIntoRowsThatFitTheWidth) {
  const IncrementCase cases[] = {
      // 32 pixels of 16 bits fill a word group; a row step of 1 keeps it on one row.
      {"mono16 square", kMono16, 6144, 6144, 1, 32, 1},
      // 128 pixels of 12 bits.
      {"packed12 square", kPacked12, 6144, 6144, 1, 128, 1},
      // 16 pixels do not divide 6200: two rows are not enough, four are.
      {"mono16 model width", kMono16, 6200, 6144, 2, 8, 4},
      {"packed12 model width", kPacked12, 6200, 6144, 2, 8, 16},
      // A row step of 0 counts as 1 (and the search ends).
      {"row step zero", kMono16, 6144, 6144, 0, 32, 1},
  };
  for (const IncrementCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new camera for each case, so no increment or range is carried over from the one before.
    Gsense6060Camera cam;
    cam.SetFrame(c.format, c.width, c.height, c.sensor_height_inc);
    ASSERT_EQ(SAL_GSENSE6060_UpdateDimensionsIncrementsAndRanges(cam.ctx()), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.def().Width.inc, c.width_inc);
    EXPECT_EQ(cam.def().Height.inc, c.height_inc);
    // The maxima follow the new increments.
    EXPECT_EQ(cam.def().Width.max, c.width - c.width % c.width_inc);
  }
}

TEST(Gsense6060Increments, MinimaRoundUpBySensorMinimumRemainder) {
  Gsense6060Camera cam;
  cam.SetFrame(kMono16, 6200, 6144, 2);  // rows of 4, groups of 8
  cam.def().SensorHeight.min = 6;
  cam.def().SensorWidth.min = 37;
  ASSERT_EQ(SAL_GSENSE6060_UpdateDimensionsIncrementsAndRanges(cam.ctx()), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.def().Height.min, 6u + 6u % 4u);
  EXPECT_EQ(cam.def().Width.min, 37u + 37u % 8u);
}

// When the search finds nothing, the update still reports success and leaves the old steps in
// place, so a caller cannot tell this from the return code.
TEST(Gsense6060Increments, NoFittingRowCountKeepsTheIncrements) {
  Gsense6060Camera cam;
  cam.SetFrame(kMono16, 6144, 6144, 3);  // no multiple of 3 divides 32
  // Marker values. A row step of 1 would have given 32 and 1 for this frame, so 8 and 8 show that
  // nothing was written.
  cam.def().Width.inc = 8;
  cam.def().Height.inc = 8;
  ASSERT_EQ(SAL_GSENSE6060_UpdateDimensionsIncrementsAndRanges(cam.ctx()), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.def().Width.inc, 8u);
  EXPECT_EQ(cam.def().Height.inc, 8u);
}

// The frame's byte count must be a multiple of 64. Here 6145 x 6145 x 2 is 75522050, which leaves
// a remainder of 2, so the update fails and every handler listed below passes that failure on.
TEST(Gsense6060Increments, FrameOutsideWholeWordsRefusesEveryGeometryChange) {
  Gsense6060Camera cam;
  cam.SetFrame(kMono16, 6145, 6145, 1);  // 6145 x 6145 x 2 bytes
  const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
    EXPECT_EQ(SAL_GSENSE6060_UpdateDimensionsIncrementsAndRanges(cam.ctx()), GC_ERR_INVALID_VALUE);
  });
  EXPECT_NE(log.find("SAL_GSENSE6060_UpdateDimensionsIncrementsAndRanges error: image size "
                     "75522050 in not alligned to 64\n"),
            std::string::npos)
      << log;
  SAL_Handlers& s = cam.slots();
  // The calls go through the slots, so the wiring done by the fill is checked too. The lambdas
  // capture by reference, which holds because the camera outlives this list.
  const std::vector<std::pair<const char*, std::function<int32_t()>>> changes = {
      {"Width", [&] { return s.SetWidth(cam.ctx(), 6144); }},
      {"Height", [&] { return s.SetHeight(cam.ctx(), 6144); }},
      {"OffsetX", [&] { return s.SetOffsetX(cam.ctx(), 0); }},
      {"OffsetY", [&] { return s.SetOffsetY(cam.ctx(), 0); }},
      {"PixelFormat", [&] { return s.SetPixelFormat(cam.ctx(), kMono16); }},
      {"BinningHorizontal", [&] { return s.SetBinningHorizontal(cam.ctx(), 2); }},
      {"BinningVertical", [&] { return s.SetBinningVertical(cam.ctx(), 2); }},
      {"DecimationVertical", [&] { return s.SetDecimationVertical(cam.ctx(), 2); }},
      {"BinningHorizontalFloat", [&] { return s.SetBinningHorizontalFloat(cam.ctx(), 2.0f); }},
      {"ImageArea", [&] { return s.SetImageArea(cam.ctx(), 1); }},
  };
  // All changes run on one camera. The bad frame stays cached after each refusal, so the next
  // handler meets it again.
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    EXPECT_EQ(change(), GC_ERR_INVALID_VALUE);
  }
  // No region or format reached the camera; the full-size resets never
  // asked it for a size.
  for (const ZlsWindow::LeaderWrite& w : cam.window().leader_writes()) {
    // These four leaders are the region. Other leaders are deliberately not ruled out here, since
    // a factor may be committed before its full-size reset runs into the frame check.
    EXPECT_NE(w.index, SAL_GSENSE6060_LEADER_WIDTH);
    EXPECT_NE(w.index, SAL_GSENSE6060_LEADER_HEIGHT);
    EXPECT_NE(w.index, SAL_GSENSE6060_LEADER_OFFSET_X);
    EXPECT_NE(w.index, SAL_GSENSE6060_LEADER_OFFSET_Y);
  }
  EXPECT_TRUE(cam.cam().WritesTo(SAL_GSENSE6060_REG_FORMAT_APPLY).empty());
}

// The null context is answered with a different code from a context without register access, so
// callers can tell a bad argument from an unsupported camera.
TEST(Gsense6060Increments, NeedRegisterAccess) {
  Gsense6060Camera cam;
  cam.RemoveRegisterAccess();
  EXPECT_EQ(SAL_GSENSE6060_UpdateDimensionsIncrementsAndRanges(cam.ctx()), GC_ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(SAL_GSENSE6060_UpdateDimensionsIncrementsAndRanges(nullptr), GC_ERR_INVALID_PARAMETER);
}

// ---- region of interest ----

struct RoiCase {
  const char* name;
  // The region asked for. The cached region is set separately and is the one that bounds the
  // offsets.
  uint32_t width, height, offset_x, offset_y;
  const char* message;  // null: accepted
};

// Each refused case breaks the rule it is named after while passing the ones checked before it:
// 6176 is 193 x 32 and fails on range alone, and 5128 is 641 x 8. The case with 1000 and 9000
// breaks two rules, and its message shows which check runs first.
TEST(Gsense6060Roi, ChecksStepsThenRangesAxisByAxis) {
  // Mono16 on 6144 x 6144: width step 32, height step 1, offset steps 8;
  // a cached 1024 x 1000 window leaves offsets up to 5120 and 5144.
  const RoiCase cases[] = {
      {"full frame", 6144, 6144, 0, 0, nullptr},
      {"window", 1024, 999, 512, 8, nullptr},
      {"width step", 1000, 1000, 0, 0,
       "SAL_GSENSE6060_IsROIValid error: width is not divisible by width increment "
       "(w:1000,inc:32)\n"},
      {"offset_x step", 1024, 1000, 4, 0,
       "SAL_GSENSE6060_IsROIValid error: offset_x is not divisible by offset_x increment "
       "(w:4,inc:8)\n"},
      {"width range", 6176, 1000, 0, 0,
       "SAL_GSENSE6060_IsROIValid error: width out of range 6176 (32,6144)\n"},
      // The width step comes before the offset range.
      {"step before range", 1000, 1000, 9000, 0,
       "SAL_GSENSE6060_IsROIValid error: width is not divisible"},
      {"offset_x range", 1024, 1000, 5128, 0,
       "SAL_GSENSE6060_IsROIValid error: offset_x out of range 5128 (0,5120)\n"},
      {"offset_y step", 1024, 1000, 0, 3,
       "SAL_GSENSE6060_IsROIValid error: offset_y is not divisible by offset_y increment "
       "(offset_y:3,inc:8)\n"},
      {"height range", 1024, 6145, 0, 0,
       "SAL_GSENSE6060_IsROIValid error: height out of range 6145 (32,6144)\n"},
      {"offset_y range", 1024, 1000, 0, 6000,
       "SAL_GSENSE6060_IsROIValid error: offset_y out of range 6000 (0,5144)\n"},
  };
  for (const RoiCase& c : cases) {
    SCOPED_TRACE(c.name);
    Gsense6060Camera cam;
    cam.SetFrame(kMono16, 6144, 6144, 1);
    // The offset limits come from the cached size, not from the requested one: 6144 - 1024 is 5120
    // and 6144 - 1000 is 5144. The width limit follows the cached offset, still 0 here, which is
    // why the full frame is accepted.
    cam.def().Width.value = 1024;
    cam.def().Height.value = 1000;
    int32_t r = 0;
    // The capture returns the log text, so the handler's result has to leave the lambda through r.
    const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
      r = SAL_GSENSE6060_IsROIValid(cam.ctx(), c.width, c.height, c.offset_x, c.offset_y);
    });
    if (c.message == nullptr) {
      EXPECT_EQ(r, GC_ERR_SUCCESS) << log;
    } else {
      EXPECT_EQ(r, GC_ERR_INVALID_VALUE);
      // A substring search, so a case may list just the start of its message.
      EXPECT_NE(log.find(c.message), std::string::npos) << log;
    }
  }
}

// An increment of 0 must not be used as a divisor. The step check lets the value through, and the
// range check then decides.
TEST(Gsense6060Roi, ZeroIncrementDividesEverything) {
  Gsense6060Camera cam;
  cam.SetFrame(kMono16, 6144, 6144, 1);
  cam.def().OffsetX.inc = 0;
  // A width of 1024 would leave offsets up to 5120. The limit of 0 in the message therefore comes
  // from the zero increment and not from a lack of room.
  cam.def().Width.value = 1024;
  // The step test passes; the range (without a step, no offset) refuses.
  const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
    EXPECT_EQ(SAL_GSENSE6060_IsROIValid(cam.ctx(), 1024, 6144, 3, 0), GC_ERR_INVALID_VALUE);
  });
  EXPECT_EQ(log.find("not divisible"), std::string::npos) << log;
  EXPECT_NE(log.find("SAL_GSENSE6060_IsROIValid error: offset_x out of range 3 (0,0)\n"),
            std::string::npos)
      << log;
}

// The sizes are set before the offsets for a reason: at full size the offset maximum is 6144 -
// 6144, or 0, and any offset above zero would be refused.
TEST(Gsense6060Roi, SettersCommitTheirLeaderAndCache) {
  Gsense6060Camera cam;
  cam.SetFrame(kMono16, 6144, 6144, 1);
  SAL_Handlers& s = cam.slots();
  ASSERT_EQ(s.SetWidth(cam.ctx(), 2048), GC_ERR_SUCCESS);
  ASSERT_EQ(s.SetHeight(cam.ctx(), 1001), GC_ERR_SUCCESS);
  ASSERT_EQ(s.SetOffsetX(cam.ctx(), 256), GC_ERR_SUCCESS);
  ASSERT_EQ(s.SetOffsetY(cam.ctx(), 16), GC_ERR_SUCCESS);
  // Bare numbers pin the leader indices themselves: 0 and 1 for the size, 4 and 5 for the offsets.
  EXPECT_EQ(cam.window().leader_writes(), (Writes{{0, 2048}, {1, 1001}, {4, 256}, {5, 16}}));
  EXPECT_EQ(cam.def().Width.value, 2048u);
  EXPECT_EQ(cam.def().Height.value, 1001u);
  EXPECT_EQ(cam.def().OffsetX.value, 256u);
  EXPECT_EQ(cam.def().OffsetY.value, 16u);
  // The ranges follow the region.
  EXPECT_EQ(cam.def().OffsetX.max, 6144u - 2048u);
  // The limit works in both directions: the offset of 256 takes its share from the width, leaving
  // 5888, which is still 184 steps of 32.
  EXPECT_EQ(cam.def().Width.max, 6144u - 256u);
  // The size setters resize the stream's frames.
  EXPECT_EQ(cam.cam().WritesTo(SAL_REG_IMAGE_SIZE).size(), 2u);
}

// 1000 leaves 8 over the width step of 32, and 3 is no multiple of the offset step of 8. The check
// comes before the commit, so both the window's log and the cache stay untouched.
TEST(Gsense6060Roi, RefusedRegionReachesNothing) {
  Gsense6060Camera cam;
  cam.SetFrame(kMono16, 6144, 6144, 1);
  EXPECT_EQ(cam.slots().SetWidth(cam.ctx(), 1000), GC_ERR_INVALID_VALUE);
  EXPECT_EQ(cam.slots().SetOffsetY(cam.ctx(), 3), GC_ERR_INVALID_VALUE);
  EXPECT_TRUE(cam.window().leader_writes().empty());
  EXPECT_EQ(cam.def().Width.value, 6144u);
}

TEST(Gsense6060Roi, StalledCommitTimesOutUncached) {
  ZlsWindow::Options options;
  options.stall_operation = SAL_ZLS_OP_COMMIT_LEADER;
  Gsense6060Camera cam(options);
  // Each access now costs virtual time. Without a cost the clock would stand still while the
  // handler polls, and the armed timer could not run out.
  cam.cam().board().SetAccessCost(1);
  cam.SetFrame(kMono16, 6144, 6144, 1);
  EXPECT_EQ(cam.slots().SetWidth(cam.ctx(), 2048), GC_ERR_TIMEOUT);
  // The cache is updated after the commit has succeeded, so after a timeout it still holds the old
  // width.
  EXPECT_EQ(cam.def().Width.value, 6144u);
}

// ---- pixel formats ----

TEST(Gsense6060PixelFormat, OnlyTheCurrentFormatIsSettable) {
  Gsense6060Camera cam;
  cam.SetFrame(kMono16, 6144, 6144, 1);
  // Settable here means equal to the cached format, so setting a format amounts to applying the
  // current one again.
  EXPECT_EQ(cam.slots().IsPixelFormat_Settable(cam.ctx(), kMono16), GC_ERR_SUCCESS);
  // Captured at trace level, unlike the other refusals, which are looked for at fatal level. Both
  // calls run inside one capture because the setter goes through the same check.
  const std::string log = kvtest::LoggedAt(KV_DL_TRACE, [&] {
    EXPECT_EQ(cam.slots().IsPixelFormat_Settable(cam.ctx(), kPacked12),
              KVGC_ERR_PARAM_NOT_SETTABLE);
    EXPECT_EQ(cam.slots().SetPixelFormat(cam.ctx(), kPacked12), KVGC_ERR_PARAM_NOT_SETTABLE);
  });
  EXPECT_NE(log.find("SAL_GSENSE6060_IsPixelFormat_Settable Unknown pixel format :8132000C \n"),
            std::string::npos)
      << log;
  EXPECT_EQ(cam.def().PixelFormat.value, kMono16);
  EXPECT_TRUE(cam.window().leader_writes().empty());
  EXPECT_TRUE(cam.cam().WritesTo(SAL_GSENSE6060_REG_FORMAT_APPLY).empty());
}

// Setting the format that is already cached is not skipped: it still writes 1 to the apply
// register. The last argument of the second call forces the change past the rule that a new format
// is not settable.
TEST(Gsense6060PixelFormat, ApplyingWritesRegister44AndRecomputesIncrements) {
  Gsense6060Camera cam;
  cam.SetFrame(kMono16, 6144, 6144, 1);
  ASSERT_EQ(cam.slots().SetPixelFormat(cam.ctx(), kMono16), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.cam().WritesTo(SAL_GSENSE6060_REG_FORMAT_APPLY), std::vector<uint32_t>{1});
  // Forced, a format change takes the new format's word group.
  ASSERT_EQ(SAL_GSENSE6060_SetPixelFormatL(cam.ctx(), kPacked12, true), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.def().PixelFormat.value, kPacked12);
  // Mono16 had a step of 32 on this frame, so 128 shows that the increments were computed again
  // after the change.
  EXPECT_EQ(cam.def().Width.inc, 128u);
}

// Force lifts the current-format rule but not the limit to the formats the handlers know. The
// error is GC_ERR_INVALID_VALUE here, where the unforced refusal is KVGC_ERR_PARAM_NOT_SETTABLE,
// and neither the cache nor the camera changes.
TEST(Gsense6060PixelFormat, ForcedForeignFormatIsRefused) {
  Gsense6060Camera cam;
  cam.SetFrame(kMono16, 6144, 6144, 1);
  const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
    EXPECT_EQ(SAL_GSENSE6060_SetPixelFormatL(cam.ctx(), kMono8, true), GC_ERR_INVALID_VALUE);
  });
  EXPECT_NE(log.find("SAL_GSENSE6060_SetPixelFormatL ERROR: unsupported packed pixel format: "
                     "1080001\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(cam.def().PixelFormat.value, kMono16);
  EXPECT_TRUE(cam.cam().WritesTo(SAL_GSENSE6060_REG_FORMAT_APPLY).empty());
}

TEST(Gsense6060PixelFormat, PackedFormatOnlyWithoutBinning) {
  struct Case {
    uint32_t format;
    // The binning factor the format is checked against. The packed format needs exactly 1, so even
    // 1.5 is refused, while the two 16-bit formats pass at 4 and 16.
    float product;
    int32_t expected;
  };
  const Case cases[] = {
      {kPacked12, 1.0f, GC_ERR_SUCCESS},
      {kPacked12, 1.5f, KVGC_ERR_PARAM_NOT_SETTABLE},
      {kPacked12, 2.0f, KVGC_ERR_PARAM_NOT_SETTABLE},
      {kMono16, 16.0f, GC_ERR_SUCCESS},
      {kStored16, 4.0f, GC_ERR_SUCCESS},
      {kMono8, 1.0f, KVGC_ERR_PARAM_NOT_SETTABLE},
  };
  // One camera serves all cases, and no frame is set, because the check is handed both the format
  // and the factor as arguments.
  Gsense6060Camera cam;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.format << " x" << c.product);
    EXPECT_EQ(SAL_GSENSE6060_CheckPixelFormatBinning(cam.ctx(), c.format, c.product), c.expected);
  }
  cam.RemoveRegisterAccess();
  EXPECT_EQ(SAL_GSENSE6060_CheckPixelFormatBinning(cam.ctx(), kMono16, 1.0f),
            GC_ERR_NOT_IMPLEMENTED);
}

// ---- integer binning and decimation ----

TEST(Gsense6060Binning, FactorsOutsideTheListAreInvalidParameters) {
  struct Case {
    bool horizontal;
    // The two axes have different lists: 16 is accepted horizontally and refused vertically, while
    // 0, 3 and 32 are refused where they are tried.
    uint32_t factor;
    int32_t expected;
  };
  const Case cases[] = {
      {true, 3, GC_ERR_INVALID_PARAMETER}, {false, 3, GC_ERR_INVALID_PARAMETER},
      {true, 0, GC_ERR_INVALID_PARAMETER}, {true, 32, GC_ERR_INVALID_PARAMETER},
      {true, 16, GC_ERR_SUCCESS},          {false, 16, GC_ERR_INVALID_PARAMETER},
      {false, 8, GC_ERR_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.horizontal ? "horizontal " : "vertical ") << c.factor);
    // Needed for each case, because an accepted factor above 1 narrows the ranges of the related
    // features.
    Gsense6060Camera cam;
    cam.SetFrame(kMono16, 6144, 6144, 1);
    // The ranges admit 16 on both axes: only the factor list decides.
    cam.def().BinningHorizontal.max = 16;
    cam.def().BinningVertical.max = 16;
    SAL_SetU32Fn set =
        c.horizontal ? cam.slots().SetBinningHorizontal : cam.slots().SetBinningVertical;
    EXPECT_EQ(set(cam.ctx(), c.factor), c.expected);
    const uint32_t leader =
        c.horizontal ? SAL_GSENSE6060_LEADER_BINNING_H : SAL_GSENSE6060_LEADER_VERTICAL_FACTOR;
    if (c.expected == GC_ERR_SUCCESS) {
      EXPECT_EQ(cam.window().Leader(leader), c.factor);
    } else {
      // The factor is checked before anything is committed, so a refused one leaves no trace in
      // the log.
      EXPECT_TRUE(cam.window().leader_writes().empty());
    }
  }
}

// The order is fixed: fractional binning is switched off, the factor is committed, and then the
// width is reset, since the old region does not apply to the binned image.
TEST(Gsense6060Binning, HorizontalCommitsFactorThenResetsTheWidth) {
  Gsense6060Camera cam;
  cam.SetFrame(kMono16, 6144, 6144, 1);
  cam.ctx()->fpga_features = SAL_GSENSE6060_FEATURE_FLOAT_BINNING;
  // A width other than the full one, so that the reset shows in the cache.
  cam.def().Width.value = 1024;
  ASSERT_EQ(cam.slots().SetBinningHorizontal(cam.ctx(), 2), GC_ERR_SUCCESS);
  EXPECT_EQ(
      cam.window().leader_writes(),
      Concat({{{SAL_GSENSE6060_LEADER_FLOAT_BINNING, 0}, {SAL_GSENSE6060_LEADER_BINNING_H, 2}},
              FullWidth()}));
  // The camera's full width (the kit answers 6144) is the new width.
  EXPECT_EQ(cam.def().Width.value, 6144u);
  EXPECT_EQ(cam.def().WidthMax.value, 6144u);
  EXPECT_EQ(cam.def().BinningHorizontal.value, 2u);
  // Integer and fractional binning exclude each other. A factor of 2 holds the fractional maximum
  // at 1.0, and going back to 1 opens it to 4.0 again.
  EXPECT_EQ(cam.def().BinningHorizontalFloat.max, 1.0f);
  ASSERT_EQ(cam.slots().SetBinningHorizontal(cam.ctx(), 1), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.def().BinningHorizontalFloat.max, 4.0f);
}

// Vertical binning and decimation share one factor leader. The kind leader is written first and
// tells the camera how to read the factor: 0 for binning, 1 for decimation.
TEST(Gsense6060Binning, VerticalSelectsBinningInTheSharedFactor) {
  Gsense6060Camera cam;
  cam.SetFrame(kMono16, 6144, 6144, 1);
  ASSERT_EQ(cam.slots().SetBinningVertical(cam.ctx(), 4), GC_ERR_SUCCESS);
  // Without fractional binning leader 22 is left alone.
  EXPECT_EQ(cam.window().leader_writes(), Concat({{{SAL_GSENSE6060_LEADER_VERTICAL_KIND, 0},
                                                   {SAL_GSENSE6060_LEADER_VERTICAL_FACTOR, 4}},
                                                  FullHeight()}));
  EXPECT_EQ(cam.def().BinningVertical.value, 4u);
}

// A factor of 2 is in the list for both features, so the refusal comes from the packed format. In
// the two-channel readout the same request succeeds by switching the format.
TEST(Gsense6060Binning, PackedFormatRefusesBinningOutsideCh12) {
  Gsense6060Camera cam;
  cam.SetFrame(kPacked12, 6144, 6144, 1);
  EXPECT_EQ(cam.slots().SetBinningHorizontal(cam.ctx(), 2), KVGC_ERR_PARAM_NOT_SETTABLE);
  EXPECT_EQ(cam.slots().SetDecimationVertical(cam.ctx(), 2), KVGC_ERR_PARAM_NOT_SETTABLE);
  EXPECT_TRUE(cam.window().leader_writes().empty());
  EXPECT_EQ(cam.def().BinningHorizontal.value, 1u);
}

TEST(Gsense6060Binning, SelectorRefusalStopsBeforeTheCamera) {
  Gsense6060Camera cam;
  cam.SetFrame(kMono16, 6144, 6144, 1);
  cam.def().BinningSelector.value = 7;  // not among the model's selectors
  EXPECT_NE(cam.slots().SetBinningHorizontal(cam.ctx(), 2), GC_ERR_SUCCESS);
  uint32_t value = 0;
  // The getter passes through the selector check as well, so a bad selector blocks reading and not
  // just writing.
  EXPECT_NE(cam.slots().GetBinningHorizontal(cam.ctx(), &value), GC_ERR_SUCCESS);
  EXPECT_TRUE(cam.window().leader_writes().empty());
}

// One step of the shared vertical factor: the factors in force before, the feature and factor that
// are set, and the three maxima expected afterwards.
struct RangeCase {
  const char* name;
  bool decimation_off;  // fpga_features bit 19
  uint32_t binning_vertical;
  uint32_t decimation_vertical;
  // True sets the binning and false the decimation, with the factor in the next field.
  bool set_binning;  // else the decimation is set
  uint32_t factor;
  uint32_t binning_max, decimation_max;
  float float_max;
};

// A factor above 1 on one side holds the other side at 1. Going back to 1 frees the other to 4,
// unless the camera has decimation switched off. The fractional maximum opens to 4.0 when neither
// side is above 1: with decimation still at 2, setting binning to 1 leaves it at 1.0.
TEST(Gsense6060Binning, VerticalRangesFollowTheSharedFactor) {
  const RangeCase cases[] = {
      {"binning 2 holds decimation", false, 1, 1, true, 2, 4, 1, 1.0f},
      {"binning 1 frees decimation", false, 2, 1, true, 1, 4, 4, 4.0f},
      {"binning 1, decimation off", true, 2, 1, true, 1, 4, 1, 4.0f},
      {"binning 1 under decimation", false, 1, 2, true, 1, 1, 4, 1.0f},
      {"decimation 2 holds binning", false, 1, 1, false, 2, 1, 4, 1.0f},
      {"decimation 1 frees binning", false, 1, 2, false, 1, 4, 4, 4.0f},
      {"decimation 1 under binning", false, 2, 1, false, 1, 4, 1, 1.0f},
  };
  for (const RangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    Gsense6060Camera cam;
    cam.SetFrame(kMono16, 6144, 6144, 1);
    if (c.decimation_off) cam.ctx()->fpga_features = SAL_GSENSE6060_FEATURE_DECIMATION_OFF;
    cam.def().BinningVertical.value = c.binning_vertical;
    cam.def().DecimationVertical.value = c.decimation_vertical;
    // Both integer maxima start open, so an expected 1 must have been set by the handler. The
    // fractional one starts closed, so an expected 4.0 must have been as well.
    cam.def().BinningVertical.max = 4;
    cam.def().DecimationVertical.max = 4;
    cam.def().BinningVerticalFloat.max = 1.0f;
    const int32_t r = c.set_binning ? cam.slots().SetBinningVertical(cam.ctx(), c.factor)
                                    : cam.slots().SetDecimationVertical(cam.ctx(), c.factor);
    ASSERT_EQ(r, GC_ERR_SUCCESS);
    EXPECT_EQ(cam.def().BinningVertical.max, c.binning_max);
    EXPECT_EQ(cam.def().DecimationVertical.max, c.decimation_max);
    EXPECT_EQ(cam.def().BinningVerticalFloat.max, c.float_max);
  }
}

TEST(Gsense6060Binning, DecimationSelectsDecimationInTheSharedFactor) {
  Gsense6060Camera cam;
  cam.SetFrame(kMono16, 6144, 6144, 1);
  ASSERT_EQ(cam.slots().SetDecimationVertical(cam.ctx(), 2), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.window().leader_writes(), Concat({{{SAL_GSENSE6060_LEADER_VERTICAL_KIND, 1},
                                                   {SAL_GSENSE6060_LEADER_VERTICAL_FACTOR, 2}},
                                                  FullHeight()}));
  uint32_t value = 0;
  ASSERT_EQ(cam.slots().GetDecimationVertical(cam.ctx(), &value), GC_ERR_SUCCESS);
  // The getter answers from the cache, which the setter filled after its commits.
  EXPECT_EQ(value, 2u);
}

// ---- the two-channel 12-bit readout ----

TEST(Gsense6060Ch12, BinningPicksTheFormat) {
  struct Case {
    uint32_t depth;
    // A factor of 1 takes the format that belongs to the depth, and a higher factor takes mono16.
    uint32_t factor;
    uint32_t start_format;
    uint32_t expected_format;
  };
  // Every case but the 10-bit one starts in a format other than the expected one, so a format
  // change really takes place and can be counted.
  const Case cases[] = {
      {12, 1, kMono16, kPacked12}, {12, 2, kPacked12, kMono16}, {14, 1, kMono16, kStored16},
      {14, 4, kStored16, kMono16}, {10, 1, kMono16, kMono16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.depth << " bits, binning " << c.factor);
    for (bool horizontal : {true, false}) {
      Gsense6060Camera cam;
      cam.SetFrame(c.start_format, 6144, 6144, 1);
      cam.EnterCh12(c.depth);
      SAL_SetU32Fn set =
          horizontal ? cam.slots().SetBinningHorizontal : cam.slots().SetBinningVertical;
      // With packed 12-bit as the start format, a factor of 2 is accepted here, though it is
      // refused outside this readout.
      ASSERT_EQ(set(cam.ctx(), c.factor), GC_ERR_SUCCESS);
      EXPECT_EQ(cam.def().PixelFormat.value, c.expected_format);
      // A change of format is applied on the camera.
      EXPECT_EQ(cam.cam().WritesTo(SAL_GSENSE6060_REG_FORMAT_APPLY).size(),
                c.depth != 10 ? 1u : 0u);
    }
  }
}

// A format the camera logic does not take is not kept; nor is the format a
// two-channel binning forced when the camera does not take the binning
// itself: the frames still come in the old one.
TEST(Gsense6060Ch12, AFormatOrBinningNotTakenKeepsTheFormat) {
  {
    Gsense6060Camera cam;
    cam.SetFrame(kMono16, 6144, 6144, 1);
    // Makes the next write to the apply register fail. The new format must be cached after that
    // write and not before it.
    cam.cam().board().FailNext(sal_common_test::kUnit, SAL_GSENSE6060_REG_FORMAT_APPLY,
                               fakehw::Board::Access::kWrite);
    // The captured log is discarded, since this test is about the state that is left behind.
    static_cast<void>(kvtest::LoggedAt(KV_DL_FATAL, [&] {
      EXPECT_EQ(SAL_GSENSE6060_SetPixelFormatL(cam.ctx(), kPacked12, true), GC_ERR_IO);
    }));
    EXPECT_EQ(cam.def().PixelFormat.value, kMono16);
  }
  for (bool horizontal : {true, false}) {
    SCOPED_TRACE(horizontal ? "horizontal" : "vertical");
    ZlsWindow::Options options;
    options.stall_operation = SAL_ZLS_OP_COMMIT_LEADER;
    Gsense6060Camera cam(options);
    cam.cam().board().SetAccessCost(1);
    // A factor of 2 forces mono16 first, and then the stalled leader commit times out. The handler
    // has to put the packed format back, because the camera never took the binning.
    cam.SetFrame(kPacked12, 6144, 6144, 1);
    cam.EnterCh12(12);
    SAL_SetU32Fn set =
        horizontal ? cam.slots().SetBinningHorizontal : cam.slots().SetBinningVertical;
    int32_t result = 0;
    static_cast<void>(
        kvtest::LoggedAt(KV_DL_FATAL, [&] { result = set(cam.ctx(), 2); }));
    EXPECT_EQ(result, GC_ERR_TIMEOUT);
    EXPECT_EQ(cam.def().PixelFormat.value, kPacked12);
    // Restoring the format alone would not be enough: mono16 would have left a step of 32 here, so
    // the increments must be restored with it.
    EXPECT_EQ(cam.def().Width.inc, 128u);  // the word group of the packed format
    EXPECT_EQ(cam.def().BinningHorizontal.value, 1u);
    EXPECT_EQ(cam.def().BinningVertical.value, 1u);
  }
}

// Outside this readout a vertical binning of 2 lowers the decimation maximum to 1. Here the range
// rules are not applied, and the 4 survives.
TEST(Gsense6060Ch12, VerticalRangesStayAsTheyWere) {
  Gsense6060Camera cam;
  cam.SetFrame(kMono16, 6144, 6144, 1);
  cam.EnterCh12(12);
  cam.def().DecimationVertical.max = 4;
  ASSERT_EQ(cam.slots().SetBinningVertical(cam.ctx(), 2), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.def().DecimationVertical.max, 4u);
}

TEST(Gsense6060Ch12, FractionalBinningOnlyAtOne) {
  Gsense6060Camera cam;
  cam.SetFrame(kMono16, 6144, 6144, 1);
  cam.EnterCh12(12);
  // A factor of 1 is accepted without a commit, as the empty log at the end shows. Any caller
  // relying on a full-size reset does not get one on this path.
  EXPECT_EQ(cam.slots().SetBinningHorizontalFloat(cam.ctx(), 1.0f), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.slots().SetBinningVerticalFloat(cam.ctx(), 2.0f), GC_ERR_INVALID_PARAMETER);
  EXPECT_TRUE(cam.window().leader_writes().empty());
}

// ---- fractional binning ----

TEST(Gsense6060FloatBinning, CommitsFactorIn2048thsAndResetsTheAxis) {
  Gsense6060Camera cam;
  cam.SetFrame(kMono16, 6144, 6144, 1);
  // Factors are sent as whole 2048ths: 1.5 x 2048 is 3072, and 2.3 x 2048 is 4710.4, cut to 4710.
  // The enabling leader is written before each factor.
  ASSERT_EQ(cam.slots().SetBinningHorizontalFloat(cam.ctx(), 1.5f), GC_ERR_SUCCESS);
  ASSERT_EQ(cam.slots().SetBinningVerticalFloat(cam.ctx(), 2.3f), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.window().leader_writes(), Concat({{{SAL_GSENSE6060_LEADER_FLOAT_BINNING, 1},
                                                   {SAL_GSENSE6060_LEADER_FLOAT_BINNING_H, 3072}},
                                                  FullWidth(),
                                                  {{SAL_GSENSE6060_LEADER_FLOAT_BINNING, 1},
                                                   {SAL_GSENSE6060_LEADER_FLOAT_BINNING_V, 4710}},
                                                  FullHeight()}));
  float value = 0.0f;
  ASSERT_EQ(cam.slots().GetBinningVerticalFloat(cam.ctx(), &value), GC_ERR_SUCCESS);
  // Exact equality holds because the cache keeps the requested value. Computed back from 4710, it
  // would be slightly below 2.3.
  EXPECT_EQ(value, 2.3f);
  EXPECT_EQ(cam.def().BinningHorizontal.max, 1u);
  EXPECT_EQ(cam.def().BinningVertical.max, 1u);
  ASSERT_EQ(cam.slots().SetBinningHorizontalFloat(cam.ctx(), 1.0f), GC_ERR_SUCCESS);
  // The integer range of an axis opens again when its own fractional factor returns to 1. The
  // vertical factor is still 2.3 at this point.
  EXPECT_EQ(cam.def().BinningHorizontal.max, 4u);
}

// 5.0 lies above the fractional maximum of 4.0. The range check comes first, so neither the camera
// nor the cached factor changes.
TEST(Gsense6060FloatBinning, OutOfRangeFactorIsRefusedBeforeTheCamera) {
  Gsense6060Camera cam;
  cam.SetFrame(kMono16, 6144, 6144, 1);
  EXPECT_NE(cam.slots().SetBinningHorizontalFloat(cam.ctx(), 5.0f), GC_ERR_SUCCESS);
  EXPECT_TRUE(cam.window().leader_writes().empty());
  EXPECT_EQ(cam.def().BinningHorizontalFloat.value, 1.0f);
}

// ---- full size ----

TEST(Gsense6060FullSize, OfflineCameraAnswerStandsForTheSensorSize) {
  struct Case {
    // What the window holds for both size leaders. 9999 is the full-size request itself, as if
    // nobody had replaced it with a real size.
    uint32_t leader;
    bool init_disabled;
    uint32_t expected;
  };
  const Case cases[] = {
      {9999, true, SAL_GSENSE6060_FULL_SIZE_OFFLINE},
      {9999, false, 9999},
      {6144, true, 6144},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.leader << (c.init_disabled ? " offline" : " online"));
    Gsense6060Camera cam;
    // The substitution needs both conditions: the sensor's initialisation is disabled and the
    // answer is still 9999. A real answer such as 6144 passes through, and an online 9999 is
    // returned as it is.
    cam.ctx()->sensor_init_disabled = c.init_disabled ? 1 : 0;
    cam.window().SetLeader(SAL_GSENSE6060_LEADER_WIDTH, c.leader);
    cam.window().SetLeader(SAL_GSENSE6060_LEADER_HEIGHT, c.leader);
    uint32_t width = 0, height = 0;
    ASSERT_EQ(SAL_GSENSE6060_GetWidth(cam.ctx(), &width), GC_ERR_SUCCESS);
    ASSERT_EQ(SAL_GSENSE6060_GetHeight(cam.ctx(), &height), GC_ERR_SUCCESS);
    EXPECT_EQ(width, c.expected);
    EXPECT_EQ(height, c.expected);
    // One read per size and in this order, so the getters ask the camera and do not answer from
    // the cache.
    EXPECT_EQ(cam.window().leader_reads(),
              (std::vector<uint32_t>{SAL_GSENSE6060_LEADER_WIDTH, SAL_GSENSE6060_LEADER_HEIGHT}));
  }
}

// With initialisation disabled, the echoed 9999 becomes 6200, and that number has to reach the
// value, the range and the full-size field alike.
TEST(Gsense6060FullSize, ResetTakesTheCameraAnswerAsSizeAndMaximum) {
  ZlsWindow::Options options;
  options.full_width = 9999;  // the camera answers the request itself
  options.full_height = 9999;
  Gsense6060Camera cam(options);
  cam.SetFrame(kMono16, 6144, 6144, 1);
  cam.ctx()->sensor_init_disabled = 1;
  // A leftover window and offset, so that the expected full size and zero offsets can only come
  // from the reset.
  cam.def().Width.value = 1024;
  cam.def().OffsetX.value = 512;
  cam.def().OffsetX.max = 5120;
  ASSERT_EQ(SAL_GSENSE6060_SetMaxWidth(cam.ctx()), GC_ERR_SUCCESS);
  ASSERT_EQ(SAL_GSENSE6060_SetMaxHeight(cam.ctx()), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.window().leader_writes(), Concat({FullWidth(), FullHeight()}));
  const SAL_CameraDefinition& d = cam.def();
  EXPECT_EQ(d.Width.value, 6200u);
  EXPECT_EQ(d.Width.max, 6200u);
  EXPECT_EQ(d.WidthMax.value, 6200u);
  EXPECT_EQ(d.Height.value, 6200u);
  EXPECT_EQ(d.HeightMax.value, 6200u);
  EXPECT_EQ(d.OffsetX.value, 0u);
  // At full width there is no room left to move the window, so the stale limit of 5120 must drop
  // to 0.
  EXPECT_EQ(d.OffsetX.max, 0u);
  EXPECT_EQ(d.OffsetY.value, 0u);
  // The increments follow the new frame: 16 pixels do not divide 6200.
  EXPECT_EQ(d.Width.inc, 8u);
  // The search starts from a row step of 1: one row of 32 pixels and two of 16 do not fit 6200,
  // three do not divide the group, and four rows of 8 fit.
  EXPECT_EQ(d.Height.inc, 4u);
}

// A null output pointer is refused with its own message, which words the null as zero.
TEST(Gsense6060FullSize, SizeReadersCheckTheirArguments) {
  Gsense6060Camera cam;
  const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
    EXPECT_EQ(SAL_GSENSE6060_GetWidth(cam.ctx(), nullptr), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(SAL_GSENSE6060_GetHeight(cam.ctx(), nullptr), GC_ERR_INVALID_PARAMETER);
  });
  // The path and position inside the message are part of the expected text and are compared
  // literally, so they must match what the handler prints.
  EXPECT_NE(log.find("kvFGenTL Fatal error: width is zero in:../Layers/SAL/B/"
                     "SAL_GSENSE6060_Handlers SAL_GSENSE6060_GetWidth/Line:289\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("height is zero"), std::string::npos) << log;
  cam.RemoveRegisterAccess();
  // The access check comes before the offset is cleared; the empty log shows that a refused reset
  // leaves the region whole.
  EXPECT_EQ(SAL_GSENSE6060_SetMaxWidth(cam.ctx()), GC_ERR_NOT_IMPLEMENTED);
  EXPECT_TRUE(cam.window().leader_writes().empty());
}

// ---- image area ----

TEST(Gsense6060ImageArea, WithoutCameraAreaTheAbsoluteOffsetsAreCommitted) {
  Gsense6060Camera cam;
  cam.SetFrame(kMono16, 6144, 6144, 1);
  ASSERT_EQ(cam.slots().SetImageArea(cam.ctx(), 1), GC_ERR_SUCCESS);
  // The feature layer's 32 and 48 are committed first, then both axes are reset, height before
  // width. Changing the order in the handler would break this comparison.
  EXPECT_EQ(cam.window().leader_writes(),
            Concat({{{SAL_GSENSE6060_LEADER_ABSOLUTE_OFFSET_X, kAbsoluteX},
                     {SAL_GSENSE6060_LEADER_ABSOLUTE_OFFSET_Y, kAbsoluteY}},
                    FullHeight(),
                    FullWidth()}));
  EXPECT_EQ(cam.def().ImageArea.value, 1u);
}

TEST(Gsense6060ImageArea, WithCameraAreaTheAreaIsCommitted) {
  Gsense6060Camera cam;
  cam.SetFrame(kMono16, 6144, 6144, 1);
  // With this feature bit the camera places the image itself: one leader carries the area, and the
  // absolute offsets are not sent. The resets that follow are the same.
  cam.ctx()->fpga_features = SAL_GSENSE6060_FEATURE_IMAGE_AREA;
  ASSERT_EQ(cam.slots().SetImageArea(cam.ctx(), 1), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.window().leader_writes(),
            Concat({{{SAL_GSENSE6060_LEADER_IMAGE_AREA, 1}}, FullHeight(), FullWidth()}));
}

// The log is still empty after the missing Y handler, so both offsets must be at hand before
// either one is committed. Otherwise the camera would be left with a new X and an old Y.
TEST(Gsense6060ImageArea, RefusalsReachNothing) {
  Gsense6060Camera cam;
  cam.SetFrame(kMono16, 6144, 6144, 1);
  // Not among the model's areas.
  EXPECT_NE(cam.slots().SetImageArea(cam.ctx(), 2), GC_ERR_SUCCESS);
  // No feature layer to place the image.
  cam.chf().handlers.GetImageAbsoluteOffsetY = nullptr;
  EXPECT_EQ(cam.slots().SetImageArea(cam.ctx(), 0), GC_ERR_NOT_IMPLEMENTED);
  EXPECT_TRUE(cam.window().leader_writes().empty());
  cam.RemoveRegisterAccess();
  EXPECT_EQ(cam.slots().SetImageArea(cam.ctx(), 0), GC_ERR_NOT_IMPLEMENTED);
}

// ---- selectors and getters ----

TEST(Gsense6060Getters, AnswerTheCacheBehindTheSelector) {
  Gsense6060Camera cam;
  // The values are put straight into the cache and differ from one another, so a getter that read
  // the wrong field would show.
  cam.def().BinningHorizontal.value = 2;
  cam.def().BinningVertical.value = 4;
  cam.def().BinningHorizontalFloat.value = 1.5f;
  uint32_t value = 0;
  float factor = 0.0f;
  ASSERT_EQ(cam.slots().GetBinningHorizontal(cam.ctx(), &value), GC_ERR_SUCCESS);
  EXPECT_EQ(value, 2u);
  ASSERT_EQ(cam.slots().GetBinningVertical(cam.ctx(), &value), GC_ERR_SUCCESS);
  EXPECT_EQ(value, 4u);
  ASSERT_EQ(cam.slots().GetBinningHorizontalFloat(cam.ctx(), &factor), GC_ERR_SUCCESS);
  EXPECT_EQ(factor, 1.5f);
  // The output pointer is checked while register access is still there, so this error cannot be
  // confused with the next one.
  EXPECT_EQ(cam.slots().GetBinningVertical(cam.ctx(), nullptr), GC_ERR_INVALID_PARAMETER);
  cam.RemoveRegisterAccess();
  EXPECT_EQ(cam.slots().GetBinningHorizontal(cam.ctx(), &value), GC_ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(cam.slots().GetBinningVerticalFloat(cam.ctx(), &factor), GC_ERR_NOT_IMPLEMENTED);
}

TEST(Gsense6060Getters, SelectorSettersCheckThenCache) {
  Gsense6060Camera cam;
  // Starts from the model's own selector, which must be accepted whatever its number. The value 5
  // above it stands for one that is not in the list.
  const uint32_t selector = cam.def().BinningSelector.value;
  EXPECT_EQ(cam.slots().SetBinningSelector(cam.ctx(), selector), GC_ERR_SUCCESS);
  EXPECT_NE(cam.slots().SetBinningSelector(cam.ctx(), selector + 5), GC_ERR_SUCCESS);
  // A refused selector is not cached; otherwise the binning getters and setters that check it
  // would start to fail.
  EXPECT_EQ(cam.def().BinningSelector.value, selector);
  const uint32_t decimation = cam.def().DecimationSelector.value;
  EXPECT_EQ(cam.slots().SetDecimationSelector(cam.ctx(), decimation), GC_ERR_SUCCESS);
  EXPECT_NE(cam.slots().SetDecimationSelector(cam.ctx(), decimation + 5), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.def().DecimationSelector.value, decimation);
}

// Called by name and not through the slots, because the slots are reached through a context and
// there is none here. The null test must come before anything is read from the context.
TEST(Gsense6060Getters, NullContextIsInvalid) {
  uint32_t value = 0;
  float factor = 0.0f;
  EXPECT_EQ(SAL_GSENSE6060_SetWidth(nullptr, 8), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(SAL_GSENSE6060_SetBinningHorizontal(nullptr, 2), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(SAL_GSENSE6060_SetBinningVerticalFloat(nullptr, 2.0f), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(SAL_GSENSE6060_GetDecimationVertical(nullptr, &value), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(SAL_GSENSE6060_GetBinningHorizontalFloat(nullptr, &factor), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(SAL_GSENSE6060_SetImageArea(nullptr, 0), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(SAL_GSENSE6060_SetPixelFormatL(nullptr, kMono16, false), GC_ERR_INVALID_PARAMETER);
}

}  // namespace
}  // namespace test_gsense6060_geometry_test
