// The GPE variant of the ZV USB family on the kit's ZV camera: the data-path
// value rules and the readout modes they select, the leader bits each mode
// writes, the corrections and black offset around a mode, gain, pixel
// format and payload, multi-slope and sensor timing, and the absolute
// offsets.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/CHF/CHF_USB.h"
#include "Layers/DAL/DAL_Context.h"
#include "Layers/DAL/DAL_USB_ZV.h"
#include "Layers/SAL/B/SAL_USB_ZV.h"
#include "Layers/SAL/B/SAL_USB_ZV_GP.h"
#include "Layers/SAL/B/SAL_USB_ZV_GPE.h"
#include "camera_models/SAL_USB_Route_Fills.h"
#include "tests/support/fake_hw/mcu_personality.h"
#include "tests/support/fake_hw/virtual_clock.h"
#include "tests/support/fake_hw/zv_usb_camera.h"
#include "tests/support/log_capture.h"

namespace sal_usb_zv_gpe_test {
namespace {

using fakehw::McuPersonality;
using MemoryWrite = McuPersonality::MemoryWrite;

constexpr uint32_t kMono16 = 0x01100007u;
constexpr uint32_t kPacked12 = 0x8132000Cu;
constexpr uint32_t kPacked16 = 0x80310010u;

// Models of the three groups the variant tells apart.
struct Model {
  uint32_t id;
  uint32_t sensor_type;
};
constexpr Model kType39 = {888, 39};
constexpr Model kType34 = {500, 34};
constexpr Model kType4 = {887, 4};

// The readout-mode words of the data-path table.
struct Table {
  uint32_t pix_seq, ch_mux, timing1, timing2;
};
constexpr Table kMerged = {6, 3, 7, 8};
constexpr Table kCms88 = {6, 4, 8, 8};
constexpr Table kCms77 = {6, 4, 7, 7};
constexpr Table kCh12 = {5, 2, 8, 8};
constexpr Table kNoMode = {6, 2, 8, 8};

// What the exposure slot saw: each call and the number of leader writes
// the microcontroller had received by then.
struct ExposureCalls {
  McuPersonality* mcu = nullptr;
  std::vector<size_t> reads;  // writes seen at each GetExposureTime
  std::vector<bool> read_without_output;
  std::vector<float> writes;  // SetExposureTime values
  int32_t answer = GC_ERR_SUCCESS;
};
ExposureCalls* g_exposure = nullptr;

int32_t RecordExposureRead(SAL_Context*, float* out) {
  g_exposure->reads.push_back(g_exposure->mcu->memory_writes().size());
  g_exposure->read_without_output.push_back(out == nullptr);
  return g_exposure->answer;
}
int32_t RecordExposureWrite(SAL_Context*, float value) {
  g_exposure->writes.push_back(value);
  return GC_ERR_SUCCESS;
}
int32_t AcceptAnything(SAL_Context*, uint32_t) { return GC_ERR_SUCCESS; }

class ZvGpe : public ::testing::Test {
 protected:
  void SetUp() override { Build(kType39); }
  void TearDown() override { Release(); }

  // A camera of the model with its table built as the variant's Initialize
  // leaves it: the GPE handlers in the slots they call, a data-path table,
  // DPParamValue 0..8, the microcontroller reporting its black offset
  // ready (status bit 0) with column correction on.
  void Build(const Model& model) {
    Release();
    cam_ = std::make_unique<fakehw::ZvUsbCamera>(model.id, model.sensor_type);
    ASSERT_EQ(cam_->ReadLeaderCopy(), GC_ERR_SUCCESS);
    SAL_USB_ZV_Fill_Handlers(ctx());
    ASSERT_EQ(SAL_USB_ZV_GP_CreateSpecContext(ctx()), GC_ERR_SUCCESS);
    SAL_Handlers& h = ctx()->handlers;
    h.SetGain = SAL_USB_ZV_GPE_SetGain;
    h.IsPixelFormat_Settable = SAL_USB_ZV_GPE_IsPixelFormat_Settable;
    h.GetExposureTime = RecordExposureRead;
    h.SetExposureTime = RecordExposureWrite;
    def().DPParamValue.min = 0.0f;
    def().DPParamValue.max = 8.0f;
    mcu().SetWord(0x40, 0x0001);
    mcu().SetWord(0x41, 0x0123);
    exposure_ = ExposureCalls{};
    exposure_.mcu = &mcu();
    g_exposure = &exposure_;
  }
  void Release() {
    if (cam_ == nullptr) return;
    std::free(ctx()->spec_contexts.spec_context2.ptr);
    ctx()->spec_contexts.spec_context2 = {};
    cam_.reset();
    g_exposure = nullptr;
  }

  SAL_Context* ctx() { return cam_->sal(); }
  DAL_Context* dal() { return cam_->ctx(); }
  SAL_CameraDefinition& def() { return ctx()->definition; }
  McuPersonality& mcu() { return cam_->mcu(); }
  uint8_t* leader() { return dal()->zv_leader_template; }

  void SetTable(const Table& t) {
    SAL_USB_ZV_GP_SetDPValue(ctx(), 0, 2, 4, t.pix_seq);
    SAL_USB_ZV_GP_SetDPValue(ctx(), 1, 1, 1, t.ch_mux);
    SAL_USB_ZV_GP_SetDPValue(ctx(), 0, 3, 5, t.timing1);
    SAL_USB_ZV_GP_SetDPValue(ctx(), 0, 4, 5, t.timing2);
  }
  Table GetTable() {
    return {SAL_USB_ZV_GP_GetPixSeq(ctx()), SAL_USB_ZV_GP_GetChMux(ctx()),
            SAL_USB_ZV_GP_GetChannelTiming(ctx(), 3), SAL_USB_ZV_GP_GetChannelTiming(ctx(), 4)};
  }
  std::vector<uint8_t> Record() {
    const auto* bytes = static_cast<const uint8_t*>(ctx()->spec_contexts.spec_context2.ptr);
    return {bytes, bytes + SAL_USB_ZV_SPEC_CONTEXT_SIZE};
  }
  // Selects (unit, proc, param) through the selector handlers.
  void Select(uint32_t unit, uint32_t proc, uint32_t param) {
    ASSERT_EQ(SAL_USB_ZV_GPE_SetDPUnitSelector(ctx(), unit), GC_ERR_SUCCESS);
    ASSERT_EQ(SAL_USB_ZV_GPE_SetDPProcSelector(ctx(), proc), GC_ERR_SUCCESS);
    ASSERT_EQ(SAL_USB_ZV_GPE_SetDPParamSelector(ctx(), param), GC_ERR_SUCCESS);
  }
  // The microcontroller commands received with the command byte.
  size_t Commands(uint8_t command) {
    size_t n = 0;
    for (const auto& r : mcu().requests()) n += !r.empty() && r[0] == command;
    return n;
  }
  uint16_t LeaderGainWord() {
    const std::vector<uint8_t> image = mcu().Leader();
    return static_cast<uint16_t>(image[60] | image[61] << 8);
  }

  std::unique_ptr<fakehw::ZvUsbCamera> cam_;
  ExposureCalls exposure_;
};

bool SameTable(const Table& a, const Table& b) {
  return a.pix_seq == b.pix_seq && a.ch_mux == b.ch_mux && a.timing1 == b.timing1 &&
         a.timing2 == b.timing2;
}

// ---------------------------------------------------------------------------
// Data-path values: the rules per unit and the mode that follows.

TEST_F(ZvGpe, DataPathValueRulesAndTheModeThatFollows) {
  enum Mode { kNone, kCh12Mode, kMergedMode, kCmsMode };
  struct Case {
    const char* what;
    Model model;
    Table start;
    uint32_t unit, proc, param;
    float value;
    int32_t code;
    Table end;
    Mode mode;
  };
  const Case cases[] = {
      {"7 on channel 1 outside merged: both timings", kType39, kCms88, 0, 3, 5, 7, 0,
       {6, 4, 7, 7}, kCmsMode},
      {"8 on channel 2 outside merged: both timings", kType4, kCms77, 0, 4, 5, 8, 0,
       {6, 4, 8, 8}, kCmsMode},
      {"timing on the pixel sequencer", kType39, kCms88, 0, 2, 4, 7, GC_ERR_INVALID_PARAMETER,
       kCms88, kCmsMode},
      {"sensor value above 8", kType39, kCms88, 0, 3, 5, 9, GC_ERR_INVALID_VALUE, kCms88,
       kCmsMode},
      {"sensor value below 5", kType39, kCms88, 0, 3, 5, 4, GC_ERR_INVALID_PARAMETER, kCms88,
       kCmsMode},
      {"muxer 2 with pixel sequence 6", kType39, kMerged, 1, 1, 1, 2, GC_ERR_INVALID_PARAMETER,
       kMerged, kMergedMode},
      {"muxer 2 with pixel sequence 5", kType39, {5, 3, 7, 7}, 1, 1, 1, 2, 0, {5, 2, 8, 8},
       kCh12Mode},
      {"muxer 3 with pixel sequence 5", kType39, {5, 2, 8, 8}, 1, 1, 1, 3,
       GC_ERR_INVALID_PARAMETER, {5, 2, 8, 8}, kCh12Mode},
      {"muxer 3: merger timings", kType39, kCms88, 1, 1, 1, 3, 0, {6, 3, 7, 8}, kMergedMode},
      {"muxer 4: CMS timings", kType4, kMerged, 1, 1, 1, 4, 0, {6, 4, 8, 8}, kCmsMode},
      {"type 39 merger: channel 1 keeps 7", kType39, kMerged, 0, 3, 5, 7, 0, kMerged,
       kMergedMode},
      {"type 39 merger: channel 1 refuses 8", kType39, kMerged, 0, 3, 5, 8,
       GC_ERR_INVALID_PARAMETER, kMerged, kMergedMode},
      {"type 34 merger: channel 1 alone takes 8", kType34, kMerged, 0, 3, 5, 8, 0, {6, 3, 8, 8},
       kMergedMode},
      {"pixel sequence 6 to no mode", kType39, {5, 2, 8, 8}, 0, 2, 4, 6, 0, {6, 2, 8, 8}, kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Build(c.model);
    SetTable(c.start);
    ASSERT_EQ(SAL_USB_ZV_GPE_SetMode(ctx()), GC_ERR_SUCCESS);
    Select(c.unit, c.proc, c.param);
    EXPECT_EQ(SAL_USB_ZV_GPE_SetDPParamValue(ctx(), c.value), c.code);
    const Table end = GetTable();
    EXPECT_TRUE(SameTable(end, c.end)) << end.pix_seq << " " << end.ch_mux << " " << end.timing1
                                       << " " << end.timing2;
    EXPECT_EQ(SAL_USB_ZV_GPE_IsCMuxCH12Mode(ctx()), c.mode == kCh12Mode);
    EXPECT_EQ(SAL_USB_ZV_GPE_IsCMuxMergedMode(ctx()), c.mode == kMergedMode);
    EXPECT_EQ(SAL_USB_ZV_GPE_IsCMuxCMSMode(ctx()), c.mode == kCmsMode);
    if (c.code == GC_ERR_SUCCESS) {
      float read = -1;
      ASSERT_EQ(SAL_USB_ZV_GPE_GetDPParamValue(ctx(), &read), GC_ERR_SUCCESS);
      EXPECT_EQ(read, c.value);
    }
  }
}

TEST_F(ZvGpe, RefusedValuesNameTheirReason) {
  SetTable(kMerged);
  Select(0, 3, 5);
  std::string log = kvtest::LoggedAt(KV_DL_ERROR, [&] {
    EXPECT_EQ(SAL_USB_ZV_GPE_SetDPParamValue(ctx(), 8.0f), GC_ERR_INVALID_PARAMETER);
  });
  EXPECT_NE(log.find("Merger doesn't support channel timing changing"), std::string::npos) << log;
  Select(1, 1, 1);
  log = kvtest::LoggedAt(KV_DL_ERROR, [&] {
    EXPECT_EQ(SAL_USB_ZV_GPE_SetDPParamValue(ctx(), 2.0f), GC_ERR_INVALID_PARAMETER);
  });
  EXPECT_NE(log.find("sensor pix seq should be one value"), std::string::npos) << log;
  // No mode ran for the refusals: nothing reached the camera.
  EXPECT_TRUE(mcu().memory_writes().empty());
}

// Selections outside units 0-1, processors 0-4 and parameters 0-5 are
// refused before anything is stored, even when the model's option lists
// would let them through.
TEST_F(ZvGpe, SelectionsOutsideTheTableAreRefusedAndTheRecordStaysIntact) {
  SAL_Handlers& h = ctx()->handlers;
  h.IsDPUnitSelector_Settable = AcceptAnything;
  h.IsDPProcSelector_Settable = AcceptAnything;
  h.IsDPParamSelector_Settable = AcceptAnything;
  SetTable(kMerged);
  Select(1, 1, 1);
  const std::vector<uint8_t> before = Record();
  EXPECT_EQ(SAL_USB_ZV_GPE_SetDPUnitSelector(ctx(), 2), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(SAL_USB_ZV_GPE_SetDPProcSelector(ctx(), 5), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(SAL_USB_ZV_GPE_SetDPParamSelector(ctx(), 6), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(SAL_USB_ZV_GPE_SetDPParamSelector(ctx(), 7), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(Record(), before);
  EXPECT_EQ(def().DPUnitSelector.value, 1u);
  EXPECT_EQ(def().DPProcSelector.value, 1u);
  EXPECT_EQ(def().DPParamSelector.value, 1u);
  // A selection that came from elsewhere is refused by the value and the
  // getters too.
  def().DPUnitSelector.value = 2;
  float value = -1;
  uint32_t word = 99;
  EXPECT_EQ(SAL_USB_ZV_GPE_SetDPParamValue(ctx(), 3.0f), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(SAL_USB_ZV_GPE_GetDPParamValue(ctx(), &value), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(SAL_USB_ZV_GPE_GetDPProcSelector(ctx(), &word), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(Record(), before);
  EXPECT_EQ(value, -1.0f);
}

TEST_F(ZvGpe, SelectorsRestartAndKeepTheirWords) {
  Select(1, 1, 1);
  Select(0, 3, 5);
  uint32_t word = 99;
  // A new unit restarts processor and parameter at 0.
  ASSERT_EQ(SAL_USB_ZV_GPE_SetDPUnitSelector(ctx(), 1), GC_ERR_SUCCESS);
  EXPECT_EQ(def().DPProcSelector.value, 0u);
  EXPECT_EQ(def().DPParamSelector.value, 0u);
  ASSERT_EQ(SAL_USB_ZV_GPE_GetDPProcSelector(ctx(), &word), GC_ERR_SUCCESS);
  EXPECT_EQ(word, 0u);
  ASSERT_EQ(SAL_USB_ZV_GPE_SetDPProcSelector(ctx(), 1), GC_ERR_SUCCESS);
  ASSERT_EQ(SAL_USB_ZV_GPE_GetDPParamSelector(ctx(), &word), GC_ERR_SUCCESS);
  EXPECT_EQ(word, 0u);
  ASSERT_EQ(SAL_USB_ZV_GPE_GetDPUnitSelector(ctx(), &word), GC_ERR_SUCCESS);
  EXPECT_EQ(word, 1u);
  // The model's option lists still apply first.
  EXPECT_NE(SAL_USB_ZV_GPE_SetDPProcSelector(ctx(), 4 + 1), GC_ERR_SUCCESS);
}

// ---------------------------------------------------------------------------
// The modes on the camera.

TEST_F(ZvGpe, EachModeWritesItsLeaderBitsControlWordFirst) {
  struct Case {
    const char* what;
    Model model;
    Table table;
    uint32_t timing_mode;
    uint8_t preset29;  // leader byte 29 before the mode
    uint8_t merge, cms, timing_code, channel_select;
    float gain_max;
    uint32_t oversampling, multi_slope;
  };
  const Case cases[] = {
      {"CH12 type 39", kType39, kCh12, 0, 0, 0, 0, 0, 0, 12.1f, 0, 0},
      {"CH12 type 34 high gain", kType34, {5, 2, 7, 7}, 0, 0, 0, 0, 0, 0, 19.8f, 0, 0},
      {"merged type 39: timing mode as code", kType39, kMerged, 3, 0, 1, 0, 3, 0, 0.0f, 0, 1},
      {"merged type 34: 7/8 gives code 2", kType34, kMerged, 3, 0, 1, 0, 2, 0, 0.0f, 0, 1},
      {"merged 887: code 0", kType4, kMerged, 3, 0, 1, 0, 0, 0, 0.0f, 0, 1},
      {"channel 2 alone with the merge bit", kType39, {6, 1, 7, 8}, 0, 0x80, 1, 0, 0, 2, 0.0f,
       0, 1},
      {"CMS type 34: timing mode as code", kType34, kCms77, 1, 0, 0, 1, 1, 0, 19.8f, 1, 0},
      {"CMS 887 high gain", kType4, kCms77, 1, 0, 0, 1, 0, 0, 25.8f, 1, 0},
      {"CMS type 39 low gain", kType39, kCms88, 1, 0, 0, 1, 0, 0, 12.1f, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Build(c.model);
    SetTable(c.table);
    def().SensorTimingMode.value = c.timing_mode;
    leader()[29] = c.preset29;
    leader()[31] |= 0x70;  // a stale timing code
    mcu().ClearRequests();
    ASSERT_EQ(SAL_USB_ZV_GPE_SetMode(ctx()), GC_ERR_SUCCESS);
    const std::vector<MemoryWrite> writes = mcu().memory_writes();
    ASSERT_GE(writes.size(), 2u);
    EXPECT_EQ(writes[0].address, 0x400E);
    EXPECT_EQ(writes[0].flags, 0);
    ASSERT_EQ(writes[0].data.size(), 4u);
    EXPECT_EQ(writes[0].data[1] >> 7, c.merge);
    EXPECT_EQ((writes[0].data[2] >> 6) & 1, c.cms);
    EXPECT_EQ((writes[0].data[3] >> 4) & 7, c.timing_code);
    EXPECT_EQ(writes[1].address, 0x4008);
    EXPECT_EQ(writes[1].flags, 0x81);
    ASSERT_EQ(writes[1].data.size(), 2u);
    EXPECT_EQ((writes[1].data[1] >> 4) & 3, c.channel_select);
    EXPECT_EQ(def().Gain.max, c.gain_max);
    EXPECT_EQ(def().ImageOversampling.value, c.oversampling);
    EXPECT_EQ(def().MultiSlopeMode.value, c.multi_slope);
    // The gain of the mode reached the camera, and the exposure was read
    // last, after every leader write.
    EXPECT_EQ(def().Gain.value, c.merge ? 0.0f : 2.0f);
    ASSERT_EQ(exposure_.reads.size(), 1u);
    EXPECT_EQ(exposure_.reads[0], writes.size());
    EXPECT_TRUE(exposure_.read_without_output[0]);
  }
}

TEST_F(ZvGpe, MergedModeRefusesUnsupportedTimingPairsOnType34) {
  Build(kType34);
  SetTable({6, 3, 8, 7});
  std::string log = kvtest::LoggedAt(KV_DL_ERROR, [&] {
    EXPECT_EQ(SAL_USB_ZV_GPE_SetMode(ctx()), GC_ERR_INVALID_PARAMETER);
  });
  EXPECT_NE(log.find("SAL_USB_ZV_GPE_SetCMuxMerged not supported format"), std::string::npos);
  EXPECT_TRUE(mcu().memory_writes().empty());
  EXPECT_TRUE(exposure_.reads.empty());
}

// The mode writes clear leader byte 16 bit 4 and change byte 17; the
// corrections come back as they were, after the mode's own writes.
TEST_F(ZvGpe, CorrectionsAreRestoredAroundEveryMode) {
  for (const Table& t : {kCh12, kMerged, kCms88, kNoMode}) {
    Build(kType4);
    SetTable(t);
    ASSERT_EQ(USB_ZV_SetRowCorrection(dal(), 1), GC_ERR_SUCCESS);
    ASSERT_EQ(USB_ZV_SetColumnCorrection(dal(), 0), GC_ERR_SUCCESS);
    mcu().ClearRequests();
    ASSERT_EQ(SAL_USB_ZV_GPE_SetMode(ctx()), GC_ERR_SUCCESS);
    uint32_t row = 0, column = 1;
    USB_ZV_GetRowCorrection(dal(), &row);
    USB_ZV_GetColumnCorrection(dal(), &column);
    EXPECT_EQ(row, 1u) << t.ch_mux;
    EXPECT_EQ(column, 0u) << t.ch_mux;
    // The camera holds them too: the last write is the row correction's.
    const std::vector<MemoryWrite> writes = mcu().memory_writes();
    ASSERT_GE(writes.size(), 2u);
    const MemoryWrite& last = writes.back();
    EXPECT_EQ(last.address, 0x4008);
    EXPECT_EQ(last.flags, 0x81);
    EXPECT_EQ(last.data[0] & 0x18, 0x08);  // row on
    EXPECT_EQ(last.data[1] & 0x40, 0x40);  // column off
  }
}

TEST_F(ZvGpe, NoModeStillRefreshesTheBlackOffset) {
  struct Case {
    const char* what;
    Model model;
    uint16_t status;
    uint32_t column_on;
    uint8_t skip;
    uint32_t black_offset;
    uint8_t invalid;
    size_t word_reads;  // 0x41 requests
  };
  const Case cases[] = {
      {"ready, column on: word 0x41", kType39, 0x0001, 1, 0, 0x0123, 0, 1},
      {"ready, column off: 0", kType4, 0x0003, 0, 0, 0, 1, 0},
      {"not ready: the calibration page's T_OFFS", kType39, 0x0002, 1, 0, 77, 0, 0},
      {"types 33/34 leave it", kType34, 0x0001, 1, 0, 0xBEEF, 1, 0},
      {"skipped writes leave it", kType39, 0x0001, 1, 1, 0xBEEF, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Build(c.model);
    ASSERT_TRUE(cam_->PutCalibrationPage({{"T_OFFS", 77}}));
    SetTable(kNoMode);
    mcu().SetWord(0x40, c.status);
    ASSERT_EQ(USB_ZV_SetColumnCorrection(dal(), c.column_on), GC_ERR_SUCCESS);
    dal()->mcu_word_41 = 0xBEEF;
    dal()->black_offset_invalid = 0;
    ctx()->sensor_init_disabled = c.skip;
    mcu().ClearRequests();
    const std::string log = kvtest::LoggedAt(KV_DL_WARNING, [&] {
      EXPECT_EQ(SAL_USB_ZV_GPE_SetMode(ctx()), GC_ERR_SUCCESS);
    });
    EXPECT_NE(log.find("SAL_USB_ZV_GPE_SetMode: mode was not selected"), std::string::npos);
    EXPECT_EQ(dal()->mcu_word_41, c.black_offset);
    EXPECT_EQ(dal()->black_offset_invalid, c.invalid);
    EXPECT_EQ(Commands(0x41), c.word_reads);
    // The corrections were written back although no mode ran.
    const std::vector<MemoryWrite> writes = mcu().memory_writes();
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].address, 0x4008);
    EXPECT_EQ(writes[1].address, 0x4008);
    EXPECT_EQ(exposure_.reads.size(), 1u);
  }
}

TEST_F(ZvGpe, ModeNeedsRegisterAccessAndAnswersTheExposureRead) {
  SetTable(kMerged);
  exposure_.answer = GC_ERR_TIMEOUT;
  EXPECT_EQ(SAL_USB_ZV_GPE_SetMode(ctx()), GC_ERR_TIMEOUT);
  exposure_.answer = GC_ERR_SUCCESS;
  dal()->handlers.GetReg = nullptr;
  mcu().ClearRequests();
  EXPECT_EQ(SAL_USB_ZV_GPE_SetMode(ctx()), GC_ERR_NOT_IMPLEMENTED);
  EXPECT_TRUE(mcu().requests().empty());
  // Without register access a single channel counts as merged and CMS.
  SetTable({6, 0, 7, 8});
  EXPECT_TRUE(SAL_USB_ZV_GPE_IsCMuxMergedMode(ctx()));
  EXPECT_TRUE(SAL_USB_ZV_GPE_IsCMuxCMSMode(ctx()));
}

// ---------------------------------------------------------------------------
// Gain.

TEST_F(ZvGpe, GainWordInHundredthsWithTheHighGainOffset) {
  struct Case {
    const char* what;
    Model model;
    Table table;
    float gain;
    uint16_t word;
  };
  const Case cases[] = {
      {"CMS type 34 high gain: + 18.2", kType34, kCms77, 5.0f, 2320},
      {"CMS 887 high gain: + 12.2", kType4, kCms77, 1.5f, 1370},
      {"CMS type 34 low gain: no offset", kType34, kCms88, 3.0f, 300},
      {"CH12 type 39 high gain: + 12.2", kType39, {5, 2, 7, 7}, 4.0f, 1620},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Build(c.model);
    SetTable(c.table);
    ASSERT_EQ(SAL_USB_ZV_GPE_SetMode(ctx()), GC_ERR_SUCCESS);
    ASSERT_EQ(SAL_USB_ZV_GPE_SetGain(ctx(), c.gain), GC_ERR_SUCCESS);
    EXPECT_EQ(LeaderGainWord(), c.word);
    const MemoryWrite last = mcu().memory_writes().back();
    EXPECT_EQ(last.address, 0x401E);
    EXPECT_EQ(last.flags, 0x81);
    float read = -1;
    ASSERT_EQ(SAL_USB_ZV_GPE_GetGain(ctx(), &read), GC_ERR_SUCCESS);
    EXPECT_NEAR(read, c.gain, 0.01f);
    EXPECT_EQ(def().Gain.value, 2.0f);  // the handler leaves the stored gain
  }
}

TEST_F(ZvGpe, ModeSetsGainTwoWithItsOffsetAndRefusesOtherSelectors) {
  Build(kType34);
  SetTable(kCms77);
  ASSERT_EQ(SAL_USB_ZV_GPE_SetMode(ctx()), GC_ERR_SUCCESS);
  EXPECT_EQ(LeaderGainWord(), 2020);  // (2 + 18.2) x 100
  EXPECT_EQ(SAL_USB_ZV_GPE_SetGain(ctx(), 25.0f), GC_ERR_INVALID_VALUE);  // above 19.8
  EXPECT_EQ(SAL_USB_ZV_GPE_SetGainSelector(ctx(), 2), GC_ERR_NOT_IMPLEMENTED);
  def().GainSelector.value = 2;
  float read = -1;
  EXPECT_EQ(SAL_USB_ZV_GPE_SetGain(ctx(), 1.0f), GC_ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(SAL_USB_ZV_GPE_GetGain(ctx(), &read), GC_ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(read, 0.0f);
  EXPECT_EQ(LeaderGainWord(), 2020);
}

// ---------------------------------------------------------------------------
// Multi-slope and sensor timing.

TEST_F(ZvGpe, MultiSlopeModeOnType34ChangesNothing) {
  Build(kType34);
  SetTable(kCms88);
  def().MultiSlopeMode.value = 0;
  const std::vector<uint8_t> before = Record();
  mcu().ClearRequests();
  EXPECT_EQ(SAL_USB_ZV_GPE_SetMultiSlopeMode(ctx(), 1), GC_ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(Record(), before);
  EXPECT_EQ(def().MultiSlopeMode.value, 0u);
  EXPECT_TRUE(mcu().requests().empty());
}

TEST_F(ZvGpe, MultiSlopeModeRewritesTheTable) {
  struct Case {
    Table start;
    uint32_t mode;
    int32_t code;
    Table end;
  };
  const Case cases[] = {
      {kCms88, 1, 0, kMerged},
      {{6, 3, 7, 8}, 0, 0, {6, 4, 7, 7}},  // channel 2 takes channel 1's timing
      {kMerged, 2, GC_ERR_INVALID_PARAMETER, kMerged},
  };
  for (const Case& c : cases) {
    Build(kType39);
    SetTable(c.start);
    EXPECT_EQ(SAL_USB_ZV_GPE_SetMultiSlopeMode(ctx(), c.mode), c.code) << c.mode;
    EXPECT_TRUE(SameTable(GetTable(), c.end)) << c.mode;
    if (c.code == GC_ERR_SUCCESS) {
      EXPECT_EQ(def().MultiSlopeMode.value, c.mode);
    }
  }
}

// A handler that changes the table for a mode leaves the table and its own
// value as they were when the mode does not reach the camera: the mode
// refuses the table, or the camera refuses the mode's leader write. Once
// the mode went out, a later failure keeps the table the camera now runs.
TEST_F(ZvGpe, TableAndValueStayWhenTheModeDoesNotReachTheCamera) {
  enum Change { kValue, kMultiSlope, kTiming };
  enum Failure { kModeRefused, kWriteRefused, kExposureReadFails };
  struct Case {
    const char* what;
    Model model;
    Table start;
    Change change;
    uint32_t unit, proc, param;  // kValue: the selection
    uint32_t value;
    Failure failure;
    Table end;
  };
  const Case cases[] = {
      {"type 34 merger refuses channel 1 at 8 with channel 2 at 7", kType34, {6, 3, 7, 7}, kValue,
       0, 3, 5, 8, kModeRefused, {6, 3, 7, 7}},
      {"muxer 4 whose control word the camera refuses", kType39, kMerged, kValue, 1, 1, 1, 4,
       kWriteRefused, kMerged},
      {"channel timing whose control word the camera refuses", kType4, kCms88, kValue, 0, 3, 5, 7,
       kWriteRefused, kCms88},
      {"multi-slope 0 whose control word the camera refuses", kType39, kMerged, kMultiSlope, 0, 0,
       0, 0, kWriteRefused, kMerged},
      {"sensor timing whose control word the camera refuses", kType34, kCms88, kTiming, 0, 0, 0, 1,
       kWriteRefused, kCms88},
      {"muxer 4 taken, the exposure read after it fails", kType39, kMerged, kValue, 1, 1, 1, 4,
       kExposureReadFails, {6, 4, 8, 8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fakehw::VirtualClock clock;  // the device access layer's retries sleep
    Build(c.model);
    SetTable(c.start);
    def().SensorTimingMode.value = 0;
    ASSERT_EQ(SAL_USB_ZV_GPE_SetMode(ctx()), GC_ERR_SUCCESS);
    if (c.change == kValue) Select(c.unit, c.proc, c.param);
    const float value_before = 5.5f;  // no handler stores this one
    def().DPParamValue.value = value_before;
    def().MultiSlopeMode.value = SAL_USB_ZV_GPE_IsCMuxMergedMode(ctx()) ? 1 : 0;
    const uint32_t multi_slope_before = def().MultiSlopeMode.value;
    const std::vector<uint8_t> leader_before = mcu().Leader();
    KvLogQuietScope quiet;
    if (c.failure == kWriteRefused) mcu().FailCommand(0xEA);
    if (c.failure == kExposureReadFails) exposure_.answer = GC_ERR_IO;
    int32_t r = GC_ERR_SUCCESS;
    switch (c.change) {
      case kValue: r = SAL_USB_ZV_GPE_SetDPParamValue(ctx(), static_cast<float>(c.value)); break;
      case kMultiSlope: r = SAL_USB_ZV_GPE_SetMultiSlopeMode(ctx(), c.value); break;
      case kTiming: r = SAL_USB_ZV_GPE_SetSensorTimingMode(ctx(), c.value); break;
    }
    mcu().ClearFailures();
    exposure_.answer = GC_ERR_SUCCESS;
    EXPECT_NE(r, GC_ERR_SUCCESS);
    const Table end = GetTable();
    EXPECT_TRUE(SameTable(end, c.end)) << end.pix_seq << " " << end.ch_mux << " " << end.timing1
                                       << " " << end.timing2;
    if (c.failure == kExposureReadFails) {
      // The camera runs the new mode: the table and the value say so.
      EXPECT_EQ(def().DPParamValue.value, static_cast<float>(c.value));
      EXPECT_NE(mcu().Leader(), leader_before);
      continue;
    }
    EXPECT_EQ(mcu().Leader(), leader_before);
    EXPECT_EQ(def().DPParamValue.value, value_before);
    EXPECT_EQ(def().MultiSlopeMode.value, multi_slope_before);
    EXPECT_EQ(def().SensorTimingMode.value, 0u);
    if (c.change == kValue) {
      float read = -1;
      ASSERT_EQ(SAL_USB_ZV_GPE_GetDPParamValue(ctx(), &read), GC_ERR_SUCCESS);
      EXPECT_NE(read, static_cast<float>(c.value)) << "the getter reports the refused value";
    }
    // The mode still goes through once the camera takes writes again.
    EXPECT_EQ(SAL_USB_ZV_GPE_SetMode(ctx()), GC_ERR_SUCCESS);
  }
}

// A mode whose control word the camera took runs on the camera even when a
// write after it fails (here 0x4008): the handler answers the failure but
// keeps the table and its value, which say what the camera runs.
TEST_F(ZvGpe, AModeWhoseControlWordTheCameraTookKeepsTheTableAndTheValue) {
  struct Case {
    const char* what;
    bool timing;  // SetSensorTimingMode, else SetDPParamValue on (1, 1, 1)
    uint32_t value;
    Table end;
  };
  const Case cases[] = {
      {"sensor timing 1 of the merged mode", true, 1, kMerged},
      {"muxer 4", false, 4, {6, 4, 8, 8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fakehw::VirtualClock clock;  // the device access layer's retries sleep
    Build(kType39);
    SetTable(kMerged);
    def().SensorTimingMode.value = 0;
    ASSERT_EQ(SAL_USB_ZV_GPE_SetMode(ctx()), GC_ERR_SUCCESS);
    if (!c.timing) Select(1, 1, 1);
    const std::vector<uint8_t> leader_before = mcu().Leader();
    KvLogQuietScope quiet;
    mcu().ClearRequests();
    mcu().FailCommand(0xEA, 1);  // the control word passes, 0x4008 fails
    const int32_t r = c.timing
                          ? SAL_USB_ZV_GPE_SetSensorTimingMode(ctx(), c.value)
                          : SAL_USB_ZV_GPE_SetDPParamValue(ctx(), static_cast<float>(c.value));
    mcu().ClearFailures();
    EXPECT_NE(r, GC_ERR_SUCCESS);
    const std::vector<MemoryWrite> writes = mcu().memory_writes();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].address, 0x400E);
    EXPECT_NE(mcu().Leader(), leader_before) << "the camera took the control word";
    const Table end = GetTable();
    EXPECT_TRUE(SameTable(end, c.end)) << end.pix_seq << " " << end.ch_mux << " " << end.timing1
                                       << " " << end.timing2;
    if (c.timing) {
      EXPECT_EQ((mcu().Leader()[31] >> 4) & 7, 1);
      EXPECT_EQ(def().SensorTimingMode.value, c.value);
    } else {
      EXPECT_EQ(def().DPParamValue.value, static_cast<float>(c.value));
    }
  }
}

TEST_F(ZvGpe, SensorTimingModeIsRefusedWhileAcquiring) {
  SetTable(kMerged);
  def().SensorTimingMode.value = 0;
  ctx()->acquisition_running = 1;
  EXPECT_EQ(SAL_USB_ZV_GPE_SetSensorTimingMode(ctx(), 1), GC_ERR_ACCESS_DENIED);
  EXPECT_EQ(def().SensorTimingMode.value, 0u);
  EXPECT_TRUE(mcu().memory_writes().empty());
  ctx()->acquisition_running = 0;
  ASSERT_EQ(SAL_USB_ZV_GPE_SetSensorTimingMode(ctx(), 1), GC_ERR_SUCCESS);
  EXPECT_EQ((mcu().Leader()[31] >> 4) & 7, 1);  // merged on type 39 carries it
}

// ---------------------------------------------------------------------------
// Pixel format and payload.

TEST_F(ZvGpe, PixelFormatsAllowedByMode) {
  struct Case {
    Table table;
    uint32_t bin_h, bin_v, dec_v;
    uint32_t allowed;  // 0: every format
  };
  const Case cases[] = {
      {kCh12, 1, 1, 1, kPacked12}, {kCh12, 2, 1, 1, kPacked16}, {kCh12, 2, 2, 1, kMono16},
      {kCh12, 1, 1, 2, kMono16},   {kMerged, 1, 1, 1, kMono16}, {kCms88, 1, 1, 1, kMono16},
      {kNoMode, 1, 1, 1, 0},
  };
  for (const Case& c : cases) {
    SetTable(c.table);
    def().BinningHorizontal.value = c.bin_h;
    def().BinningVertical.value = c.bin_v;
    def().DecimationHorizontal.value = 1;
    def().DecimationVertical.value = c.dec_v;
    for (uint32_t f : {kMono16, kPacked12, kPacked16, 0x8100100Cu}) {
      const int32_t expected = c.allowed == 0 || f == c.allowed ? GC_ERR_SUCCESS
                                                                : KVGC_ERR_PARAM_NOT_SETTABLE;
      EXPECT_EQ(SAL_USB_ZV_GPE_IsPixelFormat_Settable(ctx(), f), expected)
          << c.table.ch_mux << " " << c.bin_h << c.bin_v << c.dec_v << " " << std::hex << f;
    }
  }
}

TEST_F(ZvGpe, PixelFormatSetterClearsTheTimingCodeAndResendsTheBandwidth) {
  SetTable(kCh12);
  ASSERT_EQ(SAL_USB_ZV_GPE_SetMode(ctx()), GC_ERR_SUCCESS);
  leader()[31] |= 0x50;
  dal()->mcu_bandwidth = 300;
  def().ExposureTime.value = 1234.0f;
  mcu().ClearRequests();
  ASSERT_EQ(SAL_USB_ZV_GPE_SetPixelFormat(ctx(), kPacked12), GC_ERR_SUCCESS);
  const std::vector<MemoryWrite> writes = mcu().memory_writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].address, 0x400E);
  EXPECT_EQ(writes[0].flags, 0x81);
  EXPECT_EQ(writes[0].data[3] & 0x70, 0);
  EXPECT_EQ(def().PixelFormat.value, kPacked12);
  EXPECT_EQ(def().PayloadSize.value % 1024, 0u);
  EXPECT_GE(def().PayloadSize.value, dal()->payload_size);
  EXPECT_EQ(Commands(0xFE), 1u);
  EXPECT_EQ(exposure_.writes, std::vector<float>{1234.0f});
  // A format the mode does not allow, and one the camera cannot pack.
  EXPECT_EQ(SAL_USB_ZV_GPE_SetPixelFormat(ctx(), kMono16), KVGC_ERR_PARAM_NOT_SETTABLE);
  SetTable(kNoMode);
  EXPECT_EQ(SAL_USB_ZV_GPE_SetPixelFormat(ctx(), 0x8100100Cu), GC_ERR_INVALID_VALUE);
  EXPECT_EQ(def().PixelFormat.value, kPacked12);
}

TEST_F(ZvGpe, UpdatePixelFormatFollowsTheFormatCode) {
  struct Case {
    uint8_t code;
    uint16_t width, height;
    uint32_t format;   // 0: unchanged
    uint32_t payload;  // rounded up to 1024
  };
  const Case cases[] = {
      {0, 1000, 3, 0x010C0047u, 5120},  // 4500 bytes
      {4, 1000, 3, kMono16, 6144},      // 6000 bytes
      {5, 512, 2, 0x80310010u, 2048},   // 2048 bytes: already a multiple
      {6, 100, 1, 0x80004010u, 1024},
      {2, 1000, 2, 0x8100100Cu, 3072},  // 3000 bytes
  };
  for (const Case& c : cases) {
    mcu().SetLeaders({McuPersonality::MakeLeader(c.code, c.width, c.height)});
    def().PixelFormat.value = 0xABCD;
    ASSERT_EQ(SAL_USB_ZV_GPE_UpdatePixelFormat(ctx()), GC_ERR_SUCCESS);
    EXPECT_EQ(def().PixelFormat.value, c.format) << int{c.code};
    EXPECT_EQ(def().PayloadSize.value, c.payload) << int{c.code};
    EXPECT_EQ(def().PayloadSize.min, c.payload);
    EXPECT_EQ(def().PayloadSize.max, c.payload);
    EXPECT_EQ(def().PayloadSize.inc, 0u);
  }
  // Codes without a format leave it.
  mcu().SetLeaders({McuPersonality::MakeLeader(3, 100, 1)});
  def().PixelFormat.value = 0xABCD;
  ASSERT_EQ(SAL_USB_ZV_GPE_UpdatePixelFormat(ctx()), GC_ERR_SUCCESS);
  EXPECT_EQ(def().PixelFormat.value, 0xABCDu);
}

// The payload size comes from the sizes in the camera's leader. One the
// 32-bit payload holds but whose round-up to 1024 bytes does not is refused
// with the payload range left as it was, not wrapped to a payload of 0.
TEST_F(ZvGpe, APayloadWhoseRoundUpDoesNotFit32BitsIsRefused) {
  struct Case {
    uint8_t code;
    uint16_t width, height;
    int32_t answer;
    uint32_t payload;  // 0: left as it was
  };
  const Case cases[] = {
      {4, 32768, 65535, GC_ERR_SUCCESS, 0xFFFF0000u},  // a multiple of 1024 already
      {4, 32769, 65534, GC_ERR_INVALID_PARAMETER, 0},  // 0xFFFFFFFC bytes
      {0, 43692, 65534, GC_ERR_INVALID_PARAMETER, 0},  // 12-bit packed, 0xFFFFFFFC bytes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
    mcu().SetLeaders({McuPersonality::MakeLeader(c.code, c.width, c.height)});
    SAL_FeatureRangeU32& payload = def().PayloadSize;
    payload = {4096, 4096, 4096, 0, 1};
    KvLogQuietScope quiet;
    EXPECT_EQ(SAL_USB_ZV_GPE_UpdatePixelFormat(ctx()), c.answer);
    const uint32_t expected = c.payload != 0 ? c.payload : 4096u;
    EXPECT_EQ(payload.value, expected);
    EXPECT_EQ(payload.min, expected);
    EXPECT_EQ(payload.max, expected);
  }
}

// ---------------------------------------------------------------------------
// Corrections and absolute offsets.

TEST_F(ZvGpe, AbsoluteOffsetsFollowRowCorrectionAndImageArea) {
  struct Case {
    uint32_t row_on, image_area;
    int32_t x;
  };
  for (const Case& c : {Case{1, 0, 24}, Case{1, 1, 0}, Case{0, 0, 0}}) {
    ASSERT_EQ(USB_ZV_SetRowCorrection(dal(), c.row_on), GC_ERR_SUCCESS);
    def().ImageArea.value = c.image_area;
    int32_t x = -1, y = -1;
    ASSERT_EQ(SAL_USB_ZV_GPE_GetAbsoluteOffsets(ctx(), &x, &y), GC_ERR_SUCCESS);
    EXPECT_EQ(x, c.x) << c.row_on << c.image_area;
    EXPECT_EQ(y, 0);
  }
  int32_t x = 0;
  std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
    EXPECT_EQ(SAL_USB_ZV_GPE_GetAbsoluteOffsets(ctx(), &x, nullptr), GC_ERR_INVALID_PARAMETER);
  });
  EXPECT_NE(log.find("offset_y is zero"), std::string::npos) << log;
  EXPECT_EQ(SAL_USB_ZV_GPE_GetAbsoluteOffsets(ctx(), nullptr, &x), GC_ERR_INVALID_PARAMETER);
  dal()->handlers.SetReg = nullptr;
  EXPECT_EQ(SAL_USB_ZV_GPE_GetAbsoluteOffsets(ctx(), &x, &x), GC_ERR_NOT_IMPLEMENTED);
}

TEST_F(ZvGpe, CorrectionSwitchesWriteTheLeader) {
  Build(kType34);
  mcu().ClearRequests();
  ASSERT_EQ(SAL_USB_ZV_GPE_SetColumnCorrection(ctx(), 0), GC_ERR_SUCCESS);
  ASSERT_EQ(SAL_USB_ZV_GPE_SetRowCorrection(ctx(), 1), GC_ERR_SUCCESS);
  const std::vector<MemoryWrite> writes = mcu().memory_writes();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[1].address, 0x4008);
  EXPECT_EQ(writes[1].flags, 0x81);
  EXPECT_EQ(mcu().Leader()[16] & 0x18, 0x08);
  EXPECT_EQ(mcu().Leader()[17] & 0x48, 0x40);
  dal()->handlers.SetReg = nullptr;
  EXPECT_EQ(SAL_USB_ZV_GPE_SetColumnCorrection(ctx(), 1), GC_ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(SAL_USB_ZV_GPE_SetRowCorrection(ctx(), 1), GC_ERR_NOT_IMPLEMENTED);
}

// A write the camera never takes stops the mode with the device access
// layer's code; the leader copy keeps what was already changed.
TEST_F(ZvGpe, FailingLeaderWriteStopsTheModeWithItsCode) {
  fakehw::VirtualClock clock;  // the device access layer's retries sleep
  Build(kType34);
  SetTable(kCms77);
  def().SensorTimingMode.value = 1;
  def().MultiSlopeMode.value = 7;
  mcu().ClearRequests();
  mcu().FailCommand(0xEA, 1);  // the control word passes, 0x4008 fails
  EXPECT_EQ(SAL_USB_ZV_GPE_SetMode(ctx()), GC_ERR_TIMEOUT);
  const std::vector<MemoryWrite> writes = mcu().memory_writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].address, 0x400E);
  EXPECT_EQ(leader()[30] & 0x40, 0x40);         // CMS bit
  EXPECT_EQ((leader()[31] >> 4) & 7, 1);        // timing code
  EXPECT_EQ(def().MultiSlopeMode.value, 7u);    // SetLL did not finish
  EXPECT_TRUE(exposure_.reads.empty());         // nothing after the failure
}

// The camera feature layer's offsets of a type-39 camera come from the
// variant; the full-resolution update after a row correction writes them.
TEST_F(ZvGpe, FeatureLayerOffsetsAndTheRowCorrectionOfType39) {
  ASSERT_TRUE(cam_->PutCalibrationPage({{"T_OFFS", 0}}));
  CHF_Context* chf = cam_->chf();
  chf->handlers.GetImageAbsoluteOffsetX = CHF_USB_GetImageAbsoluteOffsetX;
  chf->handlers.GetImageAbsoluteOffsetY = CHF_USB_GetImageAbsoluteOffsetY;
  for (const uint32_t area : {0u, 1u}) {
    ASSERT_EQ(USB_ZV_SetRowCorrection(dal(), 1), GC_ERR_SUCCESS);
    def().ImageArea.value = area;
    uint32_t x = 99, y = 99;
    ASSERT_EQ(CHF_USB_GetImageAbsoluteOffsetX(chf, &x), GC_ERR_SUCCESS);
    ASSERT_EQ(CHF_USB_GetImageAbsoluteOffsetY(chf, &y), GC_ERR_SUCCESS);
    EXPECT_EQ(x, area == 0 ? 24u : 0u);
    EXPECT_EQ(y, 0u);
  }
  def().ImageArea.value = 0;
  ASSERT_EQ(USB_ZV_SetRowCorrection(dal(), 0), GC_ERR_SUCCESS);
  mcu().ClearRequests();
  ASSERT_EQ(SAL_USB_ZV_GPE_SetRowCorrection(ctx(), 1), GC_ERR_SUCCESS);
  struct Expected {
    uint16_t address, value;
    uint8_t flags;
  };
  const Expected expected[] = {{0x4011, 24, 0},   {0x4013, 0, 0}, {0x4010, 9999, 0},
                               {0x4012, 9999, 0}, {0x4014, 0, 0}, {0x4016, 0, 0x81}};
  const std::vector<MemoryWrite> writes = mcu().memory_writes();
  ASSERT_EQ(writes.size(), 1 + std::size(expected));
  EXPECT_EQ(writes[0].address, 0x4008);  // the row correction itself
  for (size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(writes[i + 1].address, expected[i].address);
    EXPECT_EQ(writes[i + 1].flags, expected[i].flags);
    ASSERT_EQ(writes[i + 1].data.size(), 2u);
    EXPECT_EQ(writes[i + 1].data[0] | writes[i + 1].data[1] << 8, expected[i].value);
  }
  // The image area comes from the leader the camera answers.
  EXPECT_EQ(def().Width.value, 9999u);
  EXPECT_EQ(def().WidthMax.value, 9999u);
  EXPECT_EQ(def().OffsetY.value, 0u);
}

}  // namespace
}  // namespace sal_usb_zv_gpe_test
