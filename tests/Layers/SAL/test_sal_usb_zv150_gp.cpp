// The 150 GP variant of the ZV USB family on the kit's ZV camera (model
// 219, sensor type 26): its fill, the data-path value rules and the modes
// they select, the leader bits and maxima of each mode, CMS averaging
// taking the binning back to 1, gain with the 6 dB offset, pixel formats,
// the vertical binning maxima, the exposure as asked and the absolute
// offsets, also through the feature layer.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/CHF/CHF_USB.h"
#include "Layers/DAL/DAL_Context.h"
#include "Layers/DAL/DAL_USB_ZV.h"
#include "Layers/SAL/B/SAL_USB_ZV.h"
#include "Layers/SAL/B/SAL_USB_ZV150_GP.h"
#include "Layers/SAL/B/SAL_USB_ZV_GP.h"
#include "Layers/SAL/B/SAL_USB_ZV_GPE.h"
#include "Layers/SAL/B/SAL_USB_ZV_GPE_Table.h"
#include "Layers/SAL/B/SAL_USB_ZV_GPE_Timing.h"
#include "camera_models/SAL_USB_Route_Fills.h"
#include "tests/support/fake_hw/mcu_personality.h"
#include "tests/support/fake_hw/virtual_clock.h"
#include "tests/support/fake_hw/zv_usb_camera.h"
#include "tests/support/log_capture.h"

namespace sal_usb_zv150_gp_test {
namespace {

using fakehw::McuPersonality;
using MemoryWrite = McuPersonality::MemoryWrite;

constexpr uint32_t kModel = 219;
constexpr uint32_t kSensorType = 26;
constexpr uint32_t kMono16 = 0x01100007u;
constexpr uint32_t kMono12p = 0x010C0047u;
constexpr uint32_t kPacked12 = 0x8132000Cu;

// The readout-mode words of the data-path table.
struct Table {
  // The fields follow the order of the brace lists in the cases. The sequencer word sits at unit
  // 0, proc 2; the muxer at unit 1, proc 1; timing1 and timing2 belong to procs 3 and 4 of unit 0.
  uint32_t pix_seq, ch_mux, timing1, timing2;
};
// Muxer output 3 needs timings 7 and 8 to count as merged; the same muxer with 8/8 is refused as
// an unsupported format.
constexpr Table kMerged = {6, 3, 7, 8};
constexpr Table kCmsSum88 = {6, 4, 8, 8};
constexpr Table kCmsSum77 = {6, 4, 7, 7};
constexpr Table kCmsAverage88 = {6, 12, 8, 8};
// The timings differ here, so neither the 7/7 nor the 8/8 gain range fits and SetMode leaves the
// gain maximum alone.
constexpr Table kCmsFour = {11, 4, 7, 8};
// Muxer output 2 is neither merged nor CMS, which lets a test get past the per-mode format check.
constexpr Table kNoMode = {6, 2, 8, 8};

// EXPECT_EQ on whole tables needs this operator. It must compare all four words, since a wrong
// timing is as much a failure as a wrong muxer.
bool operator==(const Table& a, const Table& b) {
  return a.pix_seq == b.pix_seq && a.ch_mux == b.ch_mux && a.timing1 == b.timing1 &&
         a.timing2 == b.timing2;
}
// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of Table.
// Without it a failed comparison prints raw bytes.
std::ostream& operator<<(std::ostream& os, const Table& t) {
  return os << "{" << t.pix_seq << ", " << t.ch_mux << ", " << t.timing1 << ", " << t.timing2
            << "}";
}

// The exposure reads the handlers ask for, and whether with an output.
std::vector<bool>* g_exposure_reads = nullptr;
// A handler slot is a plain function pointer and cannot capture the fixture, hence the global
// list. An entry is true when the caller passed no output; the output itself is never written, so
// a caller must not rely on it.
int32_t RecordExposureRead(SAL_Context*, float* out) {
  if (g_exposure_reads != nullptr) g_exposure_reads->push_back(out == nullptr);
  return GC_ERR_SUCCESS;
}

class Zv150Gp : public ::testing::Test {
 protected:
  // Model 219 with the family entry's table (the route takes the 150 GP
  // fill), a data-path table, the feature layer attached with the USB
  // absolute offsets, and a microcontroller reporting its black offset
  // ready with 0x0123. The exposure read is recorded.
  void SetUp() override {
    cam_ = std::make_unique<fakehw::ZvUsbCamera>(kModel, kSensorType);
    ASSERT_EQ(cam_->ReadLeaderCopy(), GC_ERR_SUCCESS);
    SAL_USB_ZV_Fill_Handlers(ctx());
    // Allocates the table that SetTable and the selectors work on, so it has to come before any of
    // them. TearDown frees it.
    ASSERT_EQ(SAL_USB_ZV_GP_CreateSpecContext(ctx()), GC_ERR_SUCCESS);
    CHF_Context* chf = cam_->AttachFeatureLayer();
    chf->handlers.GetImageAbsoluteOffsetX = CHF_USB_GetImageAbsoluteOffsetX;
    chf->handlers.GetImageAbsoluteOffsetY = CHF_USB_GetImageAbsoluteOffsetY;
    // Installed after the fill so that the fill cannot replace it. With this stub an exposure read
    // sends nothing to the camera, which keeps the request counts exact.
    ctx()->handlers.GetExposureTime = RecordExposureRead;
    g_exposure_reads = &exposure_reads_;
    // The range 0 to 12 admits every value the tests write, up to muxer output 12, so the refusals
    // they expect come from the variant's own rules.
    def().DPParamValue.min = 0.0f;
    def().DPParamValue.max = 12.0f;
    def().Gain.min = 0.0f;
    // Binning and decimation start at factor 1. The maxima are not set here; tests that check one
    // seed it first or let SetMode write it.
    for (SAL_FeatureRangeU32* f : {&def().BinningHorizontal, &def().BinningVertical,
                                   &def().DecimationHorizontal, &def().DecimationVertical}) {
      f->value = 1;
      f->min = 1;
    }
    mcu().SetWord(0x40, 0x0001);
    // A mode change that refreshes the black offset must copy this word into the host's
    // mcu_word_41.
    mcu().SetWord(0x41, 0x0123);
  }
  // googletest runs this even when an ASSERT in SetUp failed, so it must cope with a partly built
  // fixture; std::free accepts null.
  void TearDown() override {
    // The list is a member of the fixture and dies with it, so the global must not keep pointing
    // at it.
    g_exposure_reads = nullptr;
    std::free(ctx()->spec_contexts.spec_context2.ptr);
    // cam_ is destroyed after TearDown, so the context must not still hold the freed address by
    // then.
    ctx()->spec_contexts.spec_context2 = {};
  }

  SAL_Context* ctx() { return cam_->sal(); }
  DAL_Context* dal() { return cam_->ctx(); }
  SAL_CameraDefinition& def() { return ctx()->definition; }
  McuPersonality& mcu() { return cam_->mcu(); }
  uint8_t* leader() { return dal()->zv_leader_template; }

  // Stores the words directly, past the variant's value rules and without selecting a mode. That
  // is how tests reach tables the value handler would refuse, such as pixel sequence 5. Call
  // SetMode afterwards when the leader, the maxima or the gain range matter.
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
  // An ASSERT in a helper leaves just the helper, so after a failed selection the calling test
  // runs on with the old selectors.
  void Select(uint32_t unit, uint32_t proc, uint32_t param) {
    ASSERT_EQ(SAL_USB_ZV_GPE_SetDPUnitSelector(ctx(), unit), GC_ERR_SUCCESS);
    ASSERT_EQ(SAL_USB_ZV_GPE_SetDPProcSelector(ctx(), proc), GC_ERR_SUCCESS);
    ASSERT_EQ(SAL_USB_ZV_GPE_SetDPParamSelector(ctx(), param), GC_ERR_SUCCESS);
  }
  // The memory writes at a word address, in order.
  std::vector<MemoryWrite> WritesAt(uint16_t address) {
    std::vector<MemoryWrite> found;
    for (const MemoryWrite& w : mcu().memory_writes()) {
      if (w.address == address) found.push_back(w);
    }
    return found;
  }
  // Reads the camera's own leader image, not the host's template, so a gain that was never sent is
  // noticed. The low byte comes first: 900 arrives as 0x84, 0x03, and 132 + 3 * 256 gives 900.
  uint16_t LeaderGainWord() {
    const std::vector<uint8_t> image = mcu().Leader();
    return static_cast<uint16_t>(image[60] | image[61] << 8);
  }

  // Owns the camera and the contexts behind ctx(), dal(), def() and mcu(); those pointers and
  // references end with it.
  std::unique_ptr<fakehw::ZvUsbCamera> cam_;
  std::vector<bool> exposure_reads_;
};

// ---------------------------------------------------------------------------
// The fill.

TEST_F(Zv150Gp, FillIsTheGpeTableWithEightOverrides) {
  // The slots are compared as function pointers, so this shows which handler is installed without
  // running it.
  const SAL_Handlers& h = ctx()->handlers;
  EXPECT_EQ(h.SetPixelFormat, SAL_USB_ZV150_GP_SetPixelFormat);
  EXPECT_EQ(h.IsPixelFormat_Settable, SAL_USB_ZV150_GP_IsPixelFormat_Settable);
  EXPECT_EQ(h.SetBinningHorizontal, SAL_USB_ZV150_GP_SetBinningHorizontal);
  EXPECT_EQ(h.SetBinningVertical, SAL_USB_ZV150_GP_SetBinningVertical);
  EXPECT_EQ(h.SetDPParamValue, SAL_USB_ZV150_GP_SetDPParamValue);
  EXPECT_EQ(h.SetGain, SAL_USB_ZV150_GP_SetGain);
  EXPECT_EQ(h.GetGain, SAL_USB_ZV150_GP_GetGain);
  EXPECT_EQ(h.SetExposureTime, SAL_USB_ZV150_GP_SetExposureTime);
  // The GPE's slots under them, over the GP ones.
  EXPECT_EQ(h.Initialize, SAL_USB_ZV_GPE_Initialize);
  EXPECT_EQ(h.SetMultiSlopeMode, SAL_USB_ZV_GPE_SetMultiSlopeMode);
  EXPECT_EQ(h.GetBinningVertical, SAL_USB_ZV_GPE_GetBinningVertical);
  EXPECT_EQ(h.SetGainSelector, SAL_USB_ZV_GPE_SetGainSelector);
}

// ---------------------------------------------------------------------------
// Data-path values: this sensor's rules and the mode that follows.

TEST_F(Zv150Gp, DataPathValueRulesAndTheModeThatFollows) {
  // kNone means that both mode predicates answer false. A table can be accepted and still end
  // there, as with muxer output 1.
  enum Mode { kNone, kMergedMode, kCmsMode };
  struct Case {
    const char* what;
    Table start;
    uint32_t unit, proc, param;
    float value;
    int32_t code;
    const char* message;  // logged for a refusal
    Table end;
    Mode mode;
  };
  // Each row is a start table, one value written at unit, proc and param, and the table expected
  // afterwards. In the first row 11 goes to the sequencer of {6, 12, 8, 8}; four values cannot be
  // averaged, so the muxer drops from 12 to 4 and the result is {11, 4, 8, 8}. Outside merged mode
  // a timing written to one channel goes to both, so 7 on channel 1 turns 8/8 into 7/7.
  const Case cases[] = {
      {"four values with averaging: summing", {6, 12, 8, 8}, 0, 2, 4, 11, 0, nullptr,
       {11, 4, 8, 8}, kCmsMode},
      {"back to two values", {11, 4, 8, 8}, 0, 2, 4, 6, 0, nullptr, {6, 4, 8, 8},
       kCmsMode},
      {"one value does not exist", kCmsSum88, 0, 2, 4, 5, GC_ERR_INVALID_PARAMETER,
       "SAL_USB_ZV150_GP_ SAL_USB_ZV_GPESetDPParamValue wrong value 5 \n", kCmsSum88, kCmsMode},
      {"merger: channel 1 keeps 7", kMerged, 0, 3, 5, 7, 0, nullptr, kMerged, kMergedMode},
      {"merger: channel 1 refuses 8", kMerged, 0, 3, 5, 8, GC_ERR_INVALID_PARAMETER,
       "SAL_USB_ZV150_GP_SetDPParamValue Merger doesn't support channel timing changing\n",
       kMerged, kMergedMode},
      {"merger: channel 2 refuses 7", kMerged, 0, 4, 5, 7, GC_ERR_INVALID_PARAMETER,
       "Merger doesn't support", kMerged, kMergedMode},
      {"7 on channel 1 outside merged: both", kCmsSum88, 0, 3, 5, 7, 0, nullptr, kCmsSum77,
       kCmsMode},
      {"8 on channel 2 outside merged: both", kCmsSum77, 0, 4, 5, 8, 0, nullptr, kCmsSum88,
       kCmsMode},
      {"timing on the pixel sequencer", kCmsSum88, 0, 2, 4, 7, GC_ERR_INVALID_PARAMETER,
       "SAL_USB_ZV150_GP_SetDPParamValue can be updated only if proc channel selected\n",
       kCmsSum88, kCmsMode},
      {"muxer 3: merger timings", kCmsSum77, 1, 1, 1, 3, 0, nullptr, kMerged, kMergedMode},
      {"muxer 12: averaging, both low gain", kMerged, 1, 1, 1, 12, 0, nullptr, kCmsAverage88,
       kCmsMode},
      {"muxer 4 with one value", {5, 0, 8, 8}, 1, 1, 1, 4, GC_ERR_INVALID_PARAMETER,
       "sensor pix seq should not be one value\n", {5, 0, 8, 8}, kNone},
      {"no channel 1+2 muxer", kMerged, 1, 1, 1, 2, GC_ERR_INVALID_PARAMETER,
       "SAL_USB_ZV150_GP_ SAL_USB_ZV_GPESetDPParamValue wrong value 2 \n", kMerged, kMergedMode},
      {"a single channel", kMerged, 1, 1, 1, 1, 0, nullptr, {6, 1, 7, 8}, kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetTable(c.start);
    leader()[29] &= 0x7F;  // no merge bit from an earlier case
    // Bit 6 of byte 30 is the CMS bit, cleared for the same reason.
    leader()[30] &= 0xBF;
    Select(c.unit, c.proc, c.param);
    // Cleared after the selection, so that an empty write list below speaks for the value handler
    // alone.
    mcu().ClearRequests();
    // Starts with a code that no case expects, so a handler that did not run cannot pass.
    int32_t r = GC_ERR_ERROR;
    const std::string log = kvtest::LoggedAt(KV_DL_ERROR, [&] {
      r = ctx()->handlers.SetDPParamValue(ctx(), c.value);
    });
    EXPECT_EQ(r, c.code);
    if (c.message != nullptr) {
      EXPECT_NE(log.find(c.message), std::string::npos) << log;
      EXPECT_TRUE(mcu().memory_writes().empty()) << "a refused value reached the camera";
    }
    EXPECT_EQ(GetTable(), c.end);
    // Both predicates are checked in every case, which also proves that merged and CMS exclude
    // each other.
    EXPECT_EQ(SAL_USB_ZV_GPE_IsCMuxMergedMode(ctx()), c.mode == kMergedMode);
    EXPECT_EQ(SAL_USB_ZV150_GP_IsCMuxCMSMode(ctx()), c.mode == kCmsMode);
  }
}

// Pixel sequence 11 entered with muxer output 12: the muxer becomes 4 and
// the camera gets the four-values CMS bits with timing code 1.
TEST_F(Zv150Gp, FourValuesThroughTheValueHandlerSelectTimingCodeOne) {
  SetTable(kCmsAverage88);
  Select(0, 2, 4);
  mcu().ClearRequests();
  ASSERT_EQ(SAL_USB_ZV150_GP_SetDPParamValue(ctx(), 11.0f), GC_ERR_SUCCESS);
  EXPECT_EQ(SAL_USB_ZV_GP_GetChMux(ctx()), 4u);
  // Addresses from 0x4000 count 16-bit words of the leader, so 0x400E is byte 28 and data[1],
  // data[2] and data[3] are bytes 29, 30 and 31.
  const std::vector<MemoryWrite> control = WritesAt(0x400E);
  ASSERT_FALSE(control.empty());
  EXPECT_EQ(control[0].flags, 0);
  EXPECT_EQ((control[0].data[2] >> 6) & 1, 1) << "CMS bit";
  EXPECT_EQ(control[0].data[1] >> 7, 0) << "merge bit";
  // The table is now {11, 4, 8, 8} and still gives code 1, as the mixed 7/8 timings do elsewhere.
  // The code follows the pixel sequence, not the channel timings.
  EXPECT_EQ((control[0].data[3] >> 4) & 7, 1) << "timing code";
  EXPECT_EQ(def().ImageOversampling.value, 1u);
  EXPECT_EQ(def().MultiSlopeMode.value, 0u);
}

// ---------------------------------------------------------------------------
// Modes: leader bits, maxima, gain range, black offset.

TEST_F(Zv150Gp, EachModeWritesItsBitsAndMaxima) {
  struct Case {
    const char* what;
    Table table;
    // The values expected in the leader. Averaging has both bits at 0 although IsCMuxCMSMode
    // answers true for it, so the leader's CMS bit stands for summing and not for the CMS mode as
    // a whole.
    uint8_t merge, cms, timing_code;
    float gain_max;  // 42: left as it was
    uint32_t binning_v_max, binning_h_max;
    uint32_t oversampling, multi_slope;
  };
  // With two values the gain maximum follows the timings: 5.9 for 8/8 and 19.0 for 7/7. Merged
  // mode pins the gain to 0. Averaging limits both binnings to 1, while the other modes allow 8
  // vertically and 16 horizontally.
  const Case cases[] = {
      {"merged", kMerged, 1, 0, 0, 0.0f, 8, 16, 0, 1},
      {"CMS summing, low gain", kCmsSum88, 0, 1, 0, 5.9f, 8, 16, 1, 0},
      {"CMS summing, high gain", kCmsSum77, 0, 1, 0, 19.0f, 8, 16, 1, 0},
      {"CMS averaging", kCmsAverage88, 0, 0, 0, 5.9f, 1, 1, 1, 0},
      {"four values, mixed timings", kCmsFour, 0, 1, 1, 42.0f, 8, 16, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetTable(c.table);
    // Gain and decimation are seeded with values the mode must change, so a setter that skips them
    // is caught; 42 survives just in the mixed-timing case.
    def().Gain.max = 42.0f;
    def().Gain.value = 3.0f;
    def().DecimationHorizontal.max = 4;
    def().DecimationVertical.max = 4;
    // Bits 0-2 and 4-5 form the mask 0x37; taking it out of 0x3F leaves 0x08, the value expected
    // below.
    leader()[17] = 0x3F;    // bits 0-5 set, column correction on (bit 6 clear)
    // All three bits are set, so a mode that merely ORs in its code would read back 7 instead of 0
    // or 1.
    leader()[31] |= 0x70;   // a stale timing code
    dal()->black_offset_invalid = 7;
    dal()->mcu_word_41 = 0;
    exposure_reads_.clear();
    mcu().ClearRequests();
    ASSERT_EQ(SAL_USB_ZV150_GP_SetMode(ctx()), GC_ERR_SUCCESS);
    const std::vector<MemoryWrite> writes = mcu().memory_writes();
    ASSERT_GE(writes.size(), 2u);
    // Both binnings are still 1 here, so even averaging sends no binning write first and the
    // mode's control bits are the first write.
    EXPECT_EQ(writes[0].address, 0x400E);
    EXPECT_EQ(writes[0].flags, 0);
    EXPECT_EQ(writes[0].data[1] >> 7, c.merge);
    EXPECT_EQ((writes[0].data[2] >> 6) & 1, c.cms);
    EXPECT_EQ((writes[0].data[3] >> 4) & 7, c.timing_code);
    EXPECT_EQ(writes[1].address, 0x4008);
    // The control bits before went with flags 0; this second write carries the 0x81 that applies
    // the leader, so the order of the two matters.
    EXPECT_EQ(writes[1].flags, 0x81);
    EXPECT_EQ(writes[1].data[1], 0x08) << "byte 17: bits 0-2 and 4-5 cleared, bit 3 kept";
    EXPECT_EQ(def().Gain.max, c.gain_max);
    EXPECT_EQ(def().Gain.value, 0.0f);
    EXPECT_EQ(def().Gain.min, 0.0f);
    EXPECT_EQ(def().BinningVertical.max, c.binning_v_max);
    EXPECT_EQ(def().BinningHorizontal.max, c.binning_h_max);
    EXPECT_EQ(def().DecimationHorizontal.max, 1u);
    EXPECT_EQ(def().DecimationVertical.max, 1u);
    EXPECT_EQ(def().ImageOversampling.value, c.oversampling);
    EXPECT_EQ(def().MultiSlopeMode.value, c.multi_slope);
    // The black offset is refreshed, its marker left alone; the exposure is
    // not read again.
    EXPECT_EQ(dal()->mcu_word_41, 0x0123u);
    EXPECT_EQ(dal()->black_offset_invalid, 7);
    EXPECT_TRUE(exposure_reads_.empty());
  }
}

TEST_F(Zv150Gp, RefusedModesNameTheirReasonAndWriteNothing) {
  struct Case {
    const char* what;
    Table table;
    // The first case goes through SetMode; the others call the merged or CMS function directly, to
    // check the sensor test inside each.
    int32_t (*mode)(SAL_Context*);
    const char* message;
  };
  const Case cases[] = {
      {"merged with 8/8", {6, 3, 8, 8}, SAL_USB_ZV150_GP_SetMode,
       "SAL_USB_ZV150_GP_SetCMuxMerged not supported format\n"},
      {"merged with one value", {5, 3, 7, 8}, SAL_USB_ZV150_GP_SetCMuxMerged,
       "SAL_USB_ZV150_GP SetCMuxMerged wrong sensor settings \n"},
      {"four values averaging", {11, 12, 8, 8}, SAL_USB_ZV150_GP_SetCMuxCMS,
       "SAL_USB_ZV150_GP SetCMuxCMS wrong sensor settings \n"},
      {"CMS with one value", {5, 4, 8, 8}, SAL_USB_ZV150_GP_SetCMuxCMS,
       "SAL_USB_ZV150_GP SetCMuxCMS wrong sensor settings \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetTable(c.table);
    mcu().ClearRequests();
    // Starts as success, the opposite of the result every case expects.
    int32_t r = GC_ERR_SUCCESS;
    const std::string log = kvtest::LoggedAt(KV_DL_ERROR, [&] { r = c.mode(ctx()); });
    EXPECT_EQ(r, GC_ERR_INVALID_PARAMETER);
    EXPECT_NE(log.find(c.message), std::string::npos) << log;
    EXPECT_TRUE(mcu().memory_writes().empty());
  }
}

// A value whose mode the variant refuses is not kept: four values a pixel
// are summed only, so muxer output 12 (averaging) after pixel sequence 11
// answers the refusal with the table, its timings and the value as they
// were, and the getter and the modes still see four-values summing.
TEST_F(Zv150Gp, AValueWhoseModeIsRefusedLeavesTheTableAsItWas) {
  SetTable(kCmsFour);
  // Brings the camera to four-values summing first, so the leader saved below is that of a valid
  // mode.
  ASSERT_EQ(SAL_USB_ZV150_GP_SetMode(ctx()), GC_ERR_SUCCESS);
  Select(1, 1, 1);
  // SetTable does not go through the value handler, so the current muxer value is entered here by
  // hand; a 12 left behind would then show.
  def().DPParamValue.value = 4.0f;
  const std::vector<uint8_t> leader_before = mcu().Leader();
  mcu().ClearRequests();
  int32_t r = GC_ERR_SUCCESS;
  const std::string log = kvtest::LoggedAt(KV_DL_ERROR, [&] {
    r = SAL_USB_ZV150_GP_SetDPParamValue(ctx(), 12.0f);
  });
  EXPECT_EQ(r, GC_ERR_INVALID_PARAMETER);
  EXPECT_NE(log.find("SAL_USB_ZV150_GP SetCMuxCMS wrong sensor settings \n"), std::string::npos)
      << log;
  // Muxer output 12 normally moves both timings to 8, so the 7/8 pair has to be restored along
  // with the muxer word.
  EXPECT_EQ(GetTable(), kCmsFour);
  EXPECT_EQ(def().DPParamValue.value, 4.0f);
  float read = -1;
  ASSERT_EQ(SAL_USB_ZV_GPE_GetDPParamValue(ctx(), &read), GC_ERR_SUCCESS);
  EXPECT_EQ(read, 4.0f);
  EXPECT_TRUE(mcu().memory_writes().empty());
  EXPECT_EQ(mcu().Leader(), leader_before);
  // The refused value does not block the next mode change.
  EXPECT_EQ(SAL_USB_ZV_GPE_SetSensorTimingMode(ctx(), 0), GC_ERR_SUCCESS);
  // Mono16 is allowed in summing but not in averaging, so this would fail if muxer output 12 had
  // stuck.
  EXPECT_EQ(SAL_USB_ZV150_GP_IsPixelFormat_Settable(ctx(), kMono16), GC_ERR_SUCCESS);
}

// CMS averaging takes no binning: 2 x 2 goes back to 1 x 1 through the
// binning slots before the mode's bits, and those carry factor 1.
TEST_F(Zv150Gp, AveragingFirstBringsBothBinningsBackToOne) {
  def().BinningHorizontal.value = 2;
  def().BinningVertical.value = 2;
  // The low nibble holds the binning factor. The leader template and the definition are both set
  // to 2, so that they agree before the mode change.
  leader()[29] = static_cast<uint8_t>((leader()[29] & 0xF0) | 2);
  leader()[30] = static_cast<uint8_t>((leader()[30] & 0xF0) | 2);
  SetTable(kCmsAverage88);
  mcu().ClearRequests();
  ASSERT_EQ(SAL_USB_ZV150_GP_SetMode(ctx()), GC_ERR_SUCCESS);
  EXPECT_EQ(def().BinningHorizontal.value, 1u);
  EXPECT_EQ(def().BinningVertical.value, 1u);
  const std::vector<MemoryWrite> control = WritesAt(0x400E);
  // One write for each binning going back to 1, then the mode's own.
  ASSERT_EQ(control.size(), 3u);
  // The two binning writes apply the leader; the mode's follows with flags 0.
  EXPECT_EQ(control[0].flags, 0x81);
  EXPECT_EQ(control[1].flags, 0x81);
  EXPECT_EQ(control[2].flags, 0);
  EXPECT_EQ(control[2].data[1] & 0x0F, 1) << "horizontal factor";
  EXPECT_EQ(control[2].data[2] & 0x0F, 1) << "vertical factor";
  EXPECT_EQ(def().BinningVertical.max, 1u);
  EXPECT_EQ(def().BinningHorizontal.max, 1u);
}

TEST_F(Zv150Gp, SkippedCameraWritesLeaveTheBlackOffset) {
  SetTable(kMerged);
  ctx()->sensor_init_disabled = 1;
  // Differs from the 0x0123 the microcontroller reports, so a refresh would show. The mode call
  // still answers success when the camera writes are skipped.
  dal()->mcu_word_41 = 0x55;
  ASSERT_EQ(SAL_USB_ZV150_GP_SetMode(ctx()), GC_ERR_SUCCESS);
  EXPECT_EQ(dal()->mcu_word_41, 0x55u);
}

// ---------------------------------------------------------------------------
// Gain.

TEST_F(Zv150Gp, GainWordCarriesTheSixDecibelOffsetOutsideMergedWithHighGain) {
  struct Case {
    const char* what;
    Table table;
    float gain;
    uint16_t word;
  };
  // The word counts 100 per decibel. With both timings at 7 a gain of 3 is stored as (3 + 6) * 100
  // = 900; with both at 8 it is 3 * 100 = 300. GetGain has to take the same offset off again to
  // return 3.
  const Case cases[] = {
      {"CMS summing, both 7", kCmsSum77, 3.0f, 900},
      {"CMS summing, both 8", kCmsSum88, 3.0f, 300},
      {"merged", kMerged, 0.0f, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetTable(c.table);
    // SetMode must run before the gain is set, because it sets the range: 3 fits under 19.0 and
    // 5.9, while merged mode takes nothing but 0.
    ASSERT_EQ(SAL_USB_ZV150_GP_SetMode(ctx()), GC_ERR_SUCCESS);
    ASSERT_EQ(ctx()->handlers.SetGain(ctx(), c.gain), GC_ERR_SUCCESS);
    EXPECT_EQ(LeaderGainWord(), c.word);
    float read = -1.0f;
    ASSERT_EQ(ctx()->handlers.GetGain(ctx(), &read), GC_ERR_SUCCESS);
    EXPECT_FLOAT_EQ(read, c.gain);
  }
  // Selector 2 and above (merged: the range is 0 to 0).
  def().GainSelector.value = 2;
  float read = -1.0f;
  // A gain of 0 lies inside the merged range, so the refusal is due to the selector.
  EXPECT_EQ(SAL_USB_ZV150_GP_SetGain(ctx(), 0.0f), GC_ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(SAL_USB_ZV150_GP_GetGain(ctx(), &read), GC_ERR_NOT_IMPLEMENTED);
}

// ---------------------------------------------------------------------------
// Pixel format.

TEST_F(Zv150Gp, PixelFormatsAllowedByMode) {
  struct Case {
    const char* what;
    Table table;
    int32_t mono16, mono12p, packed12;
  };
  constexpr int32_t kNo = KVGC_ERR_PARAM_NOT_SETTABLE;
  // Averaging is the one mode here that takes Mono12p, and it refuses Mono16; merged and both
  // summing tables are the reverse. Without a mode the check restricts nothing.
  const Case cases[] = {
      {"merged", kMerged, 0, kNo, kNo},
      {"CMS summing", kCmsSum88, 0, kNo, kNo},
      {"four values", kCmsFour, 0, kNo, kNo},
      {"CMS averaging", kCmsAverage88, kNo, 0, kNo},
      {"no mode", kNoMode, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The format check works from the table alone, so no SetMode call is needed.
    SetTable(c.table);
    EXPECT_EQ(SAL_USB_ZV150_GP_IsPixelFormat_Settable(ctx(), kMono16), c.mono16);
    EXPECT_EQ(SAL_USB_ZV150_GP_IsPixelFormat_Settable(ctx(), kMono12p), c.mono12p);
    EXPECT_EQ(SAL_USB_ZV150_GP_IsPixelFormat_Settable(ctx(), kPacked12), c.packed12);
  }
}

TEST_F(Zv150Gp, PixelFormatSetterWritesNoLeaderAndRefusesPackedFormats) {
  // Neither merged nor CMS: the format check lets it through, the setter
  // refuses it.
  SetTable(kNoMode);
  std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
    EXPECT_EQ(SAL_USB_ZV150_GP_SetPixelFormat(ctx(), kPacked12), GC_ERR_INVALID_VALUE);
  });
  EXPECT_NE(log.find("SAL_USB_ZV150_GP_SetPixelFormat ERROR: unsupported packed pixel format: "
                     "8132000c\n"),
            std::string::npos)
      << log;
  SetTable(kMerged);
  // In merged mode the format check answers first, with its own code, and the setter's
  // packed-format refusal is not reached.
  EXPECT_EQ(SAL_USB_ZV150_GP_SetPixelFormat(ctx(), kPacked12), KVGC_ERR_PARAM_NOT_SETTABLE);

  SetTable(kCmsAverage88);
  def().PixelFormat.value = kMono16;
  // Accepts any exposure, so that the exposure sent again after the format change is not refused
  // for its range.
  ctx()->handlers.IsExposureTime_Settable = [](SAL_Context*, float) -> int32_t {
    return GC_ERR_SUCCESS;
  };
  mcu().ClearRequests();
  ASSERT_EQ(SAL_USB_ZV150_GP_SetPixelFormat(ctx(), kMono12p), GC_ERR_SUCCESS);
  EXPECT_EQ(def().PixelFormat.value, kMono12p);
  EXPECT_TRUE(WritesAt(0x400E).empty()) << "the camera picks the format from the mode";
  // The payload is rounded to whole blocks of 1024 bytes, and its minimum moves with it.
  EXPECT_EQ(def().PayloadSize.value % 1024, 0u);
  EXPECT_EQ(def().PayloadSize.min, def().PayloadSize.value);
  // The last bandwidth went again, and with it the exposure.
  size_t bandwidth = 0;
  // Counts requests whose first byte is the bandwidth command 0xFE. The check for an empty request
  // must come before the index.
  for (const auto& request : mcu().requests()) bandwidth += !request.empty() && request[0] == 0xFE;
  EXPECT_EQ(bandwidth, 1u);
}

// ---------------------------------------------------------------------------
// Binning.

TEST_F(Zv150Gp, VerticalBinningSetsTheVerticalMaxima) {
  struct Case {
    uint32_t decimation, binning;
    uint32_t binning_max, decimation_max;  // 5: left as it was
  };
  // With decimation 1 the binning maximum is 8 for either factor. With decimation 2 and binning 1
  // both maxima fall to 1, and with both factors at 2 neither is touched.
  const Case cases[] = {
      {1, 1, 8, 1},
      {2, 1, 1, 1},
      {1, 2, 8, 1},
      {2, 2, 5, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "decimation " << c.decimation << " binning " << c.binning);
    def().DecimationVertical.value = c.decimation;
    // The handler itself writes 8 or 1, so a remaining 5 proves that it left the maximum alone.
    def().BinningVertical.max = 5;
    def().DecimationVertical.max = 5;
    def().BinningHorizontal.max = 5;
    ASSERT_EQ(ctx()->handlers.SetBinningVertical(ctx(), c.binning), GC_ERR_SUCCESS);
    EXPECT_EQ(def().BinningVertical.value, c.binning);
    EXPECT_EQ(def().BinningVertical.max, c.binning_max);
    EXPECT_EQ(def().DecimationVertical.max, c.decimation_max);
    EXPECT_EQ(def().BinningHorizontal.max, 5u);
  }
  // The last case left decimation at 2, so it goes back to 1 before the horizontal handler is
  // tried.
  def().DecimationVertical.value = 1;
  ASSERT_EQ(ctx()->handlers.SetBinningHorizontal(ctx(), 2), GC_ERR_SUCCESS);
  EXPECT_EQ(def().BinningHorizontal.value, 2u);
  EXPECT_EQ(def().BinningHorizontal.max, 5u) << "the horizontal handler changes no maxima";
  // Still the 5 seeded for the last case, where both factors were 2.
  EXPECT_EQ(def().BinningVertical.max, 5u);

  mcu().ClearRequests();
  const std::string log = kvtest::LoggedAt(KV_DL_ERROR, [&] {
    // Factor 1 is odd too but is accepted above as no binning; 3 is refused before anything is
    // sent.
    EXPECT_EQ(SAL_USB_ZV150_GP_SetBinningVertical(ctx(), 3), GC_ERR_INVALID_PARAMETER);
  });
  EXPECT_NE(log.find("SAL_USB_ZV150_GP_SetBinningVertical: Can't set odd subsampling 3\n"),
            std::string::npos)
      << log;
  EXPECT_TRUE(mcu().memory_writes().empty());
}

// The camera took the vertical binning when the leader read-back after it
// fails: the variant's maxima follow the factor all the same.
TEST_F(Zv150Gp, VerticalMaximaFollowABinningTheCameraTookWhenTheReadBackFails) {
  def().DecimationVertical.value = 1;
  def().BinningVertical.max = 5;
  def().DecimationVertical.max = 5;
  int32_t r = GC_ERR_SUCCESS;
  {
    fakehw::VirtualClock clock;  // the host's retries wait on it
    KvLogQuietScope quiet;
    // Just the read command fails, so the binning write before it still reaches the camera.
    mcu().FailCommand(0xE9);  // leader reads
    r = ctx()->handlers.SetBinningVertical(ctx(), 2);
    mcu().ClearFailures();
  }
  // The read-back error is still reported, so a caller cannot take an error from this handler to
  // mean that the binning is unchanged.
  EXPECT_NE(r, GC_ERR_SUCCESS);
  // The mask keeps the factor in the low nibble and bit 5, so the camera must hold factor 2 with
  // bit 5 clear.
  EXPECT_EQ(mcu().Leader()[30] & 0x2F, 0x02);
  EXPECT_EQ(def().BinningVertical.value, 2u);
  EXPECT_EQ(def().BinningVertical.max, 8u);
  EXPECT_EQ(def().DecimationVertical.max, 1u);
}

// ---------------------------------------------------------------------------
// Exposure.

// The leader takes the exposure truncated to whole microseconds: no even
// line count, no minimum; then one exposure read without an output. A
// running software-triggered acquisition adds no readiness wait.
TEST_F(Zv150Gp, ExposureGoesAsAskedThenIsReadBack) {
  struct Case {
    float exposure;
    uint32_t leader_us;
  };
  const Case cases[] = {{1235.9f, 1235}, {100.0f, 100}, {0.5f, 0}};
  // The minimum lies above two of the cases: 100 is sent as 100 and 0.5 as 0, so a handler that
  // clamps to the range would fail.
  def().ExposureTime.min = 500.0f;
  def().ExposureTime.max = 1e7f;
  ctx()->acquisition_running = 1;
  def().TriggerMode.value = 1;
  def().TriggerSource.value = 0;
  // The range check is replaced by one that accepts everything; otherwise the values under the
  // minimum might not get as far as the leader.
  ctx()->handlers.IsExposureTime_Settable = [](SAL_Context*, float) -> int32_t {
    return GC_ERR_SUCCESS;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exposure);
    exposure_reads_.clear();
    mcu().ClearRequests();
    ASSERT_EQ(ctx()->handlers.SetExposureTime(ctx(), c.exposure), GC_ERR_SUCCESS);
    const std::vector<MemoryWrite> writes = mcu().memory_writes();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].address, 0x401C);
    EXPECT_EQ(writes[0].flags, 0x81);
    // The exposure is a 32-bit value with the low byte first: 1235 is 0x04D3 and goes out as D3 04
    // 00 00. The top byte is cast before the shift by 24, since as a signed int it could overflow.
    ASSERT_EQ(writes[0].data.size(), 4u);
    const uint32_t us = writes[0].data[0] | writes[0].data[1] << 8 | writes[0].data[2] << 16 |
                        static_cast<uint32_t>(writes[0].data[3]) << 24;
    EXPECT_EQ(us, c.leader_us);
    // Exactly one read, made without an output.
    EXPECT_EQ(exposure_reads_, std::vector<bool>{true});
    EXPECT_EQ(mcu().requests().size(), 1u) << "a readiness poll or another request was sent";
  }
}

// ---------------------------------------------------------------------------
// Absolute offsets.

TEST_F(Zv150Gp, AbsoluteOffsetsDirectAndThroughTheFeatureLayer) {
  CHF_Context* chf = cam_->chf();
  for (const uint32_t area : {0u, 1u}) {
    SCOPED_TRACE(area);
    def().ImageArea.value = area;
    const int32_t want_x = area == 1 ? 0 : 32;
    const int32_t want_y = area == 1 ? 0 : 16;
    // The start values match no expected offset, so an output left unwritten is caught in either
    // area.
    int32_t x = -1, y = -1;
    ASSERT_EQ(SAL_USB_ZV150_GP_GetAbsoluteOffsets(ctx(), &x, &y), GC_ERR_SUCCESS);
    EXPECT_EQ(x, want_x);
    EXPECT_EQ(y, want_y);
    // The feature layer hands the offsets out unsigned, so its results are compared separately
    // with the direct ones.
    uint32_t fx = 99, fy = 99;
    ASSERT_EQ(CHF_USB_GetImageAbsoluteOffsetX(chf, &fx), GC_ERR_SUCCESS);
    ASSERT_EQ(CHF_USB_GetImageAbsoluteOffsetY(chf, &fy), GC_ERR_SUCCESS);
    EXPECT_EQ(fx, static_cast<uint32_t>(want_x));
    EXPECT_EQ(fy, static_cast<uint32_t>(want_y));
  }
  int32_t x = 0;
  std::string log = kvtest::LoggedAt(4, [&] {
    // Each pointer is tested on its own: first the y output, then the x output, then the context,
    // with the others valid.
    EXPECT_EQ(SAL_USB_ZV150_GP_GetAbsoluteOffsets(ctx(), &x, nullptr), GC_ERR_INVALID_PARAMETER);
  });
  EXPECT_NE(log.find("offset_y is zero"), std::string::npos) << log;
  EXPECT_EQ(SAL_USB_ZV150_GP_GetAbsoluteOffsets(ctx(), nullptr, &x), GC_ERR_INVALID_PARAMETER);
  log = kvtest::LoggedAt(4, [&] {
    EXPECT_EQ(SAL_USB_ZV150_GP_GetAbsoluteOffsets(nullptr, &x, &x), GC_ERR_INVALID_PARAMETER);
  });
  EXPECT_NE(log.find("ctx is zero"), std::string::npos) << log;
}

// The full-resolution update after a binning change writes the variant's
// offsets into the leader.
TEST_F(Zv150Gp, BinningWritesTheVariantsOffsetsIntoTheLeader) {
  mcu().ClearRequests();
  ASSERT_EQ(SAL_USB_ZV150_GP_SetBinningHorizontal(ctx(), 2), GC_ERR_SUCCESS);
  const std::vector<MemoryWrite> x = WritesAt(0x4011);
  const std::vector<MemoryWrite> y = WritesAt(0x4013);
  // One write for each offset, so a second update with other values would fail here as well.
  ASSERT_EQ(x.size(), 1u);
  ASSERT_EQ(y.size(), 1u);
  // Offsets are 16-bit words with the low byte first, so 32 is {32, 0}. They are the same 32 and
  // 16 that the direct call returns for image area 0.
  EXPECT_EQ(x[0].data, (std::vector<uint8_t>{32, 0}));
  EXPECT_EQ(y[0].data, (std::vector<uint8_t>{16, 0}));
}

}  // namespace
}  // namespace sal_usb_zv150_gp_test
