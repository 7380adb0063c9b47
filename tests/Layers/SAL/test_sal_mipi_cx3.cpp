// The common sensor handlers of the CX3 bridge cameras, on a camera of the
// kit's USB model with the CX3 personality (bridge values through the CX3
// back end) and the kit's NOR flash behind the memory layer: the fill,
// bridge initialisation, the configuration arithmetic, the XHS sequence,
// the DMA-buffer size check and the resolution search, the ROI check,
// metadata sampling, timestamps, the device mode id, triggers and lines,
// firmware and device versions, and the user id in flash.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Layers/DAL/DAL_USB_ZA_CX3.h"
#include "Layers/SAL/B/SAL_Default_Handlers.h"
#include "Layers/SAL/B/SAL_MIPI_CX3.h"
#include "tests/Layers/SAL/sal_defaults_test_support.h"
#include "tests/support/fake_hw/cx3_camera.h"
#include "tests/support/fake_hw/nor_flash.h"
#include "tests/support/fake_hw/nor_flash_mal.h"
#include "tests/support/log_capture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The row arithmetic in the tests below rests on this format: 8 bits a pixel make a row of Mono8
// exactly as many bytes as it has pixels.
constexpr uint32_t kMono8 = 0x01080001u;
constexpr uint32_t kSector = 4096;
// 0x60000 is 96 x 4096, so the area starts on a sector boundary inside the 1 MiB chip. The tests
// that need an area off the boundary add to it.
constexpr uint32_t kUserIdArea = 0x60000;

// These lists are at namespace scope because the definition keeps a pointer to them, not a copy;
// they have to outlive every context that a fixture builds.
const uint32_t kResetSources[] = {0, 5, 19};
const uint32_t kResetModes[] = {0, 1, 2};
const uint32_t kOnOff[] = {0, 1};

// Fixture that joins a camera model, a flash model and a zeroed SAL context. The handlers run for
// real and only the hardware is modelled, so a test sets definition or DAL fields, calls a slot or
// function, and then looks at bridge registers, flash bytes or the log.
class MipiCx3 : public ::testing::Test {
 protected:
  explicit MipiCx3(uint32_t sensor_type = CX3_SENSOR_IMX675)
      : cam_(sensor_type), flash_(1024 * 1024, kSector), ctx_(sal_test::MakeZeroContext()) {
    ctx_->DAL_context = cam_.ctx();
    kvtest::AttachNorFlash(&mal_, &flash_);
    ctx_->MAL_context = &mal_;
    // The default fill has to come first: the CX3 fill then replaces some of its slots, and in the
    // other order the defaults could overwrite them again.
    SAL_Default_Fill_Handlers(ctx_.get());
    SAL_MIPI_CX3_Fill_Handlers(ctx_.get());
    SAL_CameraDefinition& d = ctx_->definition;
    // The fields are value, minimum, maximum, increment and availability. The ROI messages further
    // down quote these same limits, for example (16,1024) with inc:16 for the width.
    d.Width = {1024, 16, 1024, 16, 1};
    d.Height = {1024, 2, 1024, 2, 1};
    // The largest offset is the full size less one increment: 1024 - 16 = 1008 across and 1024 - 2
    // = 1022 down.
    d.OffsetX = {0, 0, 1008, 16, 1};
    d.OffsetY = {0, 0, 1022, 2, 1};
    d.WidthMax = {1024, 16, 1024, 16, 1};
    d.HeightMax = {1024, 2, 1024, 2, 1};
    d.PixelFormat.value = kMono8;
    d.PixelFormat.available = 1;
    Enum(d.TimestampResetSource, kResetSources);
    Enum(d.TimestampResetMode, kResetModes);
    Enum(d.TriggerOverlap, kOnOff);
    Enum(d.LineSelector, kOnOff);
    d.TriggerDelay = {0.0f, 0.0f, 1000000.0f, 1, 1};
    d.AcquisitionBurstFrameCount = {1, 1, 255, 1, 1};
  }
  // The array length is deduced, so the count cannot drift from the list. The current value is
  // left alone; only the choices a settable check may accept are set.
  template <size_t N>
  static void Enum(SAL_FeatureEnum& f, const uint32_t (&list)[N]) {
    f.available = 1;
    f.list = list;
    f.count = static_cast<uint32_t>(N);
  }

  SAL_Context* ctx() { return ctx_.get(); }
  SAL_CameraDefinition& def() { return ctx_->definition; }
  DAL_Context* dal() { return cam_.ctx(); }
  fakehw::Cx3Personality& bridge() { return cam_.bridge(); }
  // Holds register numbers in the order they were requested, reads as well as writes. It is a
  // copy, so a test has to fetch it again after the call it examines and can use an earlier size
  // to mark where the new requests begin.
  std::vector<uint16_t> Requests() const { return cam_.Requests(); }
  // The user-id descriptor at 0x40000.
  void Descriptor(uint32_t address, uint32_t size) {
    // The unused bytes are 0xFF, as in erased flash. The handlers find the area through two 32-bit
    // words, the address at offset 72 and the size at 76, so a test can move the area or blank it
    // by calling this again.
    Bytes d(CX3_FLASH_DESCRIPTOR_SIZE, 0xFF);
    std::memcpy(d.data() + 72, &address, 4);
    std::memcpy(d.data() + 76, &size, 4);
    flash_.Put(CX3_FLASH_DESCRIPTOR, d.data(), d.size());
  }

  // Members are destroyed in reverse order, so the context goes first, while the camera and the
  // memory layer it points to still exist. The flash likewise outlives the memory-layer context
  // attached to it.
  fakehw::Cx3Camera cam_;
  kvtest::NorFlash flash_;
  kvtest::NorMalContext mal_{};
  sal_test::ContextPtr ctx_;
};

// ---- fill and register access ----

TEST_F(MipiCx3, FillWritesItsTwentyFiveSlots) {
  // A second context gets the default fill alone and serves as the baseline. A slot counts only
  // when its pointer differs, so one that the CX3 fill set to the default function again would not
  // be counted.
  sal_test::ContextPtr defaults = sal_test::MakeZeroContext();
  SAL_Default_Fill_Handlers(defaults.get());
  uint32_t changed = 0;
  for (uint32_t slot = 0; slot < SAL_SLOT_COUNT; ++slot) {
    if (sal_test::SlotPointer(*ctx(), slot) != sal_test::SlotPointer(*defaults, slot)) ++changed;
  }
  EXPECT_EQ(25u, changed);
  EXPECT_EQ(ctx()->handlers.SetImageUserData, &SAL_MAPI_CX3_SetImageUserData);
}

TEST_F(MipiCx3, HandlersNeedTheBridgeRegistersExceptTheStoringOnes) {
  // Without a register read function the bridge handlers refuse to run, even the line inverter,
  // which sends nothing to the bridge. Handlers that merely store a value in the definition, and
  // the ROI check, which is pure arithmetic, still succeed.
  dal()->handlers.GetReg = nullptr;
  EXPECT_EQ(GC_ERR_NOT_IMPLEMENTED, ctx()->handlers.SetLineInverter(ctx(), 2));
  EXPECT_EQ(GC_ERR_NOT_IMPLEMENTED, ctx()->handlers.TriggerSoftware(ctx()));
  EXPECT_EQ(GC_ERR_NOT_IMPLEMENTED, SAL_MIPI_CX3_InitializeCommon(ctx()));
  EXPECT_EQ(GC_ERR_SUCCESS, ctx()->handlers.SetLineSelector(ctx(), 1));
  EXPECT_EQ(GC_ERR_SUCCESS, ctx()->handlers.SetTimestampResetMode(ctx(), 1));
  EXPECT_EQ(GC_ERR_SUCCESS, ctx()->handlers.SetTestPatternGeneratorSelector(ctx(), 2));
  EXPECT_EQ(GC_ERR_SUCCESS, SAL_MIPI_CX3_IsROIValid(ctx(), 512, 512, 0, 0));
  // A null context yields a different code from the missing register function: it must be tested
  // first, because that function is reached through the context.
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER, ctx()->handlers.SetLineInverter(nullptr, 2));
}

// ---- lines, triggers, image user data ----

TEST_F(MipiCx3, LineInverterAcceptsAnythingButOne) {
  struct Case {
    uint32_t value;
    int32_t result;
  };
  for (const Case& c : {Case{0, GC_ERR_SUCCESS}, Case{1, GC_ERR_INVALID_PARAMETER},
                        Case{2, GC_ERR_SUCCESS}}) {
    SCOPED_TRACE(c.value);
    // Comparing the number of requests catches reads as well as writes, which a look at the
    // written values would not.
    const size_t before = Requests().size();
    EXPECT_EQ(c.result, ctx()->handlers.SetLineInverter(ctx(), c.value));
    EXPECT_EQ(before, Requests().size()) << "nothing reaches the bridge";
  }
}

TEST_F(MipiCx3, TriggerOverlapIsWrittenOnlyWithFeatureFlagBit1) {
  // With the flag clear a valid value is reported as success although nothing is sent, so the
  // return code alone does not tell a caller that the bridge took the setting. The value 7 is
  // outside the list of 0 and 1 and is refused even then.
  dal()->cx3_feature_flags = 0;
  EXPECT_EQ(GC_ERR_SUCCESS, ctx()->handlers.SetTriggerOverlap(ctx(), 1));
  EXPECT_TRUE(bridge().WritesOf(CX3_BRIDGE_TRIGGER_OVERLAP).empty());
  EXPECT_NE(GC_ERR_SUCCESS, ctx()->handlers.SetTriggerOverlap(ctx(), 7))
      << "the settable check still runs";
  dal()->cx3_feature_flags = CX3_FLAG_TRIGGER_OVERLAP;
  EXPECT_EQ(GC_ERR_SUCCESS, ctx()->handlers.SetTriggerOverlap(ctx(), 1));
  EXPECT_EQ(1u, bridge().Value(CX3_BRIDGE_TRIGGER_OVERLAP));
}

TEST_F(MipiCx3, TriggerDelayBurstSoftwareTriggerAndUserData) {
  // The fraction is cut off, not rounded: 12.9 is sent as 12, where rounding would give 13.
  EXPECT_EQ(GC_ERR_SUCCESS, ctx()->handlers.SetTriggerDelay(ctx(), 12.9f));
  EXPECT_EQ(12u, bridge().Value(CX3_BRIDGE_TRIGGER_DELAY)) << "whole microseconds";
  // While acquisition runs, the delay is locked. The register is read again after the refusal to
  // show that 40 did not get through before the error was returned.
  ctx()->acquisition_running = 1;
  EXPECT_EQ(GC_ERR_ACCESS_DENIED, ctx()->handlers.SetTriggerDelay(ctx(), 40.0f));
  EXPECT_EQ(12u, bridge().Value(CX3_BRIDGE_TRIGGER_DELAY));
  ctx()->acquisition_running = 0;
  EXPECT_EQ(GC_ERR_SUCCESS, ctx()->handlers.SetAcquisitionBurstFrameCount(ctx(), 8));
  EXPECT_EQ(8u, bridge().Value(CX3_BRIDGE_BURST_FRAME_COUNT));
  EXPECT_EQ(8u, def().AcquisitionBurstFrameCount.value);
  // 300 is above the maximum of 255 set by the fixture; the register must keep the 8 from the
  // accepted call.
  EXPECT_NE(GC_ERR_SUCCESS, ctx()->handlers.SetAcquisitionBurstFrameCount(ctx(), 300));
  EXPECT_EQ(8u, bridge().Value(CX3_BRIDGE_BURST_FRAME_COUNT));
  EXPECT_EQ(GC_ERR_SUCCESS, ctx()->handlers.TriggerSoftware(ctx()));
  const auto trigger = bridge().WritesOf(CX3_BRIDGE_SOFTWARE_TRIGGER);
  ASSERT_EQ(1u, trigger.size());
  EXPECT_EQ((Bytes{1}), trigger[0]) << "one byte";
  EXPECT_EQ(GC_ERR_SUCCESS, ctx()->handlers.SetImageUserData(ctx(), 0xCAFE));
  EXPECT_EQ(0xCAFEu, bridge().Value(CX3_BRIDGE_IMAGE_USER_DATA));
}

TEST_F(MipiCx3, TestPatternGeneratorSelector) {
  ctx()->sensor_test_pattern = 6;
  for (uint32_t selector : {0u, 2u}) {
    // Cleared on each pass, so the 6 seen afterwards was copied from the sensor's pattern by this
    // very call and is not left over from the previous selector.
    def().TestPattern.value = 0;
    EXPECT_EQ(GC_ERR_SUCCESS, ctx()->handlers.SetTestPatternGeneratorSelector(ctx(), selector));
    EXPECT_EQ(6u, def().TestPattern.value);
    EXPECT_EQ(selector, def().TestPatternGeneratorSelector.value);
  }
  // Selector 1 is refused before anything is stored, so the 2 from the last pass of the loop
  // stays.
  EXPECT_EQ(GC_ERR_INVALID_VALUE, ctx()->handlers.SetTestPatternGeneratorSelector(ctx(), 1));
  EXPECT_EQ(2u, def().TestPatternGeneratorSelector.value);
}

// ---- versions and initialisation ----

TEST_F(MipiCx3, InitializeCommonByBridgeVersion) {
  // flags_at_85 is what the bridge would answer if asked, and flags is what must end up in the DAL
  // context. The two differ for the older versions, so a read that should not take place would
  // show in the result.
  struct Case {
    uint32_t version, flags_at_85, flags;
    bool reads_85, dma;
  };
  const Case cases[] = {
      {300, 0x6, 0x0, false, false},
      {320, 0x6, 0x1, false, false},  // only bit 0
      {330, 0x2, 0x2, true, false},   // the bridge's flags replace it
      {330, 0x6, 0x6, true, true},    // DMA-buffer mode reads 135 and 136
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    bridge().SetValue(CX3_BRIDGE_FIRMWARE_VERSION, c.version);
    bridge().SetValue(CX3_BRIDGE_FEATURE_FLAGS, c.flags_at_85);
    bridge().SetValue(CX3_BRIDGE_DMA_BUFFER_SIZE, 16384);
    bridge().SetValue(CX3_BRIDGE_METADATA_LENGTH, 96);
    // The DAL fields are preset on every pass because the cases share one camera. The stale 0xF0
    // must vanish even for version 300, which ends with no flags at all.
    dal()->cx3_feature_flags = 0xF0;  // cleared first
    dal()->cx3_stream_dmabuff_size = 0;
    dal()->metadata_length = 0;
    const size_t before = Requests().size();
    ASSERT_EQ(GC_ERR_SUCCESS, SAL_MIPI_CX3_InitializeCommon(ctx()));
    EXPECT_EQ(c.flags, dal()->cx3_feature_flags);
    // The search starts at the requests made by this call. Without that offset the last case would
    // find the flags read of the case before it and pass for the wrong reason.
    const auto requests = Requests();
    const bool read_85 = std::find(requests.begin() + static_cast<std::ptrdiff_t>(before),
                                   requests.end(), CX3_BRIDGE_FEATURE_FLAGS) != requests.end();
    EXPECT_EQ(c.reads_85, read_85);
    // Buffer size and metadata length are taken over only when the flags 0x6 switch DMA-buffer
    // mode on. With 0x2 both stay 0, although the bridge holds 16384 and 96.
    EXPECT_EQ(c.dma ? 16384u : 0u, dal()->cx3_stream_dmabuff_size);
    EXPECT_EQ(c.dma ? 96u : 0u, dal()->metadata_length);
  }
}

TEST_F(MipiCx3, FirmwareVersionFromTheBridgeAndDeviceVersionFromFlash) {
  // The firmware version is printed as two hexadecimal bytes with a dot between them: 0x0142 gives
  // 01.42. Only selector 1 is answered from the bridge; selector 2 is not implemented.
  bridge().SetValue(CX3_BRIDGE_FIRMWARE_VERSION, 0x0142);
  def().DeviceFirmwareVersionSelector.value = 1;
  char text[16] = {};
  ASSERT_EQ(GC_ERR_SUCCESS, ctx()->handlers.GetDeviceFirmwareVersion(ctx(), text, sizeof(text)));
  EXPECT_STREQ("01.42", text);
  def().DeviceFirmwareVersionSelector.value = 2;
  EXPECT_EQ(GC_ERR_NOT_IMPLEMENTED,
            ctx()->handlers.GetDeviceFirmwareVersion(ctx(), text, sizeof(text)));
  // The device version is a 16-bit word in flash, printed as four lower-case hexadecimal digits
  // without a dot, unlike the firmware version.
  const uint16_t version = 0x2b07;
  flash_.Put(CX3_FLASH_VERSION_BLOCK + 286, &version, 2);
  ASSERT_EQ(GC_ERR_SUCCESS, ctx()->handlers.GetDeviceVersion(ctx(), text, sizeof(text)));
  EXPECT_STREQ("2b07", text);
  // GetDeviceID reports success without touching the buffer, so a caller must not take success to
  // mean that a text was written.
  std::strcpy(text, "keep");
  EXPECT_EQ(GC_ERR_SUCCESS, ctx()->handlers.GetDeviceID(ctx(), text, sizeof(text)));
  EXPECT_STREQ("keep", text);
  ctx()->MAL_context = nullptr;
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER, ctx()->handlers.GetDeviceVersion(ctx(), text, sizeof(text)));
}

// ---- configuration and XHS ----

TEST_F(MipiCx3, ConfigurationWritesFifoDelayRowLengthAndTimingCount) {
  // row_cpi is the row time on the bridge side and longest the longest row time allowed, both in
  // microseconds; fifo and row_length are the register values expected from them.
  struct Case {
    uint32_t width;
    float row_cpi, longest;
    uint16_t fifo, row_length;
  };
  // Mono8, 100 MHz, 2 lanes, t_a 100 us, t_b 50 us: timing count 11.
  const Case cases[] = {
      {1000, 10.0f, 20.0f, 144, 1000},  // x = 144.4
      {200, 10.0f, 100.0f, 50, 200},    // x = 677.9, limited to 200 * 8 / 32
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    def().Width.value = c.width;
    // The registers keep their history across the cases, so the count is taken before the call and
    // must grow by exactly one.
    const size_t writes = bridge().WritesOf(CX3_BRIDGE_FIFO_DELAY).size();
    ASSERT_EQ(GC_ERR_SUCCESS,
              SAL_MIPI_CX3_Configuration(ctx(), 100000000, 2, c.row_cpi, c.longest, 100.0f, 50.0f));
    ASSERT_EQ(writes + 1, bridge().WritesOf(CX3_BRIDGE_FIFO_DELAY).size());
    // The delay is capped at the row length in 32-bit words. For width 1000 the cap is 1000 x 8 /
    // 32 = 250, so 144 stands; for width 200 it is 50, far below 677.9, and the cap is written.
    EXPECT_EQ(c.fifo, bridge().Value(CX3_BRIDGE_FIFO_DELAY));
    EXPECT_EQ(2u, bridge().WritesOf(CX3_BRIDGE_FIFO_DELAY).back().size());
    EXPECT_EQ(c.row_length, bridge().Value(CX3_BRIDGE_ROW_LENGTH));
    // The timing count is the same for both cases although width and row times change, because t_a
    // and t_b do not. It goes out as a single byte, the FIFO delay as two.
    EXPECT_EQ(11u, bridge().Value(CX3_BRIDGE_TIMING_COUNT));
    EXPECT_EQ(1u, bridge().WritesOf(CX3_BRIDGE_TIMING_COUNT).back().size());
  }
}

TEST_F(MipiCx3, ConfigurationRefusals) {
  struct Case {
    const char* what;
    float row_cpi, longest;
    const char* message;
  };
  // Width 1000 at 8 bits: 3.35 us on the parallel side.
  const Case cases[] = {
      {"longest row below the bridge row time", 10.0f, 8.0f,
       "SAL_MIPI_CX3_Configuration fifo_delay_max_us < fifo_delay_min_us"},
      {"longest row below the parallel row time", 10.0f, 3.0f,
       "SAL_MIPI_CX3_Configuration fifo_delay_max_us or fifo_delay_min_us can't be < 0"},
      {"parallel row slower than the bridge row", 3.0f, 20.0f,
       "SAL_MIPI_CX3_Configuration row_time_cx3_gpif_us > row_time_cpi_cx3_mipi_us"},
  };
  def().Width.value = 1000;
  // The three failures differ only in how 3.35 compares with the two times. In the second case 3.0
  // lies below both 3.35 and the bridge's 10.0, yet the message about a negative delay wins. In
  // the third the parallel row needs 3.35 but the bridge row lasts only 3.0.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int32_t r = 0;
    const std::string log = kvtest::LoggedAt(KV_DL_ERROR, [&] {
      r = SAL_MIPI_CX3_Configuration(ctx(), 100000000, 2, c.row_cpi, c.longest, 100.0f, 50.0f);
    });
    EXPECT_EQ(GC_ERR_ERROR, r);
    EXPECT_NE(std::string::npos, log.find(c.message)) << log;
    // The registers are checked after each case without a reset, so one write by any refused
    // configuration would fail this and the following cases.
    EXPECT_TRUE(bridge().WritesOf(CX3_BRIDGE_FIFO_DELAY).empty());
  }
}

TEST_F(MipiCx3, XhsSequenceWritesFourValuesInOrder) {
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_MIPI_CX3_SetXHSsequence(ctx(), 0x1234, 3, 0x5678, 2.5f));
  const auto requests = Requests();
  // The order is part of the contract and is not ascending: register 99 is written between 96 and
  // 97. Taking the last four requests ignores whatever came before them.
  const std::vector<uint16_t> tail(requests.end() - 4, requests.end());
  EXPECT_EQ((std::vector<uint16_t>{96, 99, 97, 98}), tail);
  float period = 0;
  float product = 0;
  // The bridge receives the floats as raw 32-bit patterns, so the register value is copied bit for
  // bit into a float; a numeric conversion would give a huge number. The product is the count
  // times the period, 3 x 2.5 = 7.5.
  const uint32_t p = bridge().Value(CX3_BRIDGE_XHS_PERIOD);
  const uint32_t q = bridge().Value(CX3_BRIDGE_XHS_PRODUCT);
  std::memcpy(&period, &p, 4);
  std::memcpy(&product, &q, 4);
  EXPECT_EQ(2.5f, period);
  EXPECT_EQ(7.5f, product);
  EXPECT_EQ(0x1234u, bridge().Value(CX3_BRIDGE_XHS_FIRST));
  EXPECT_EQ(2u, bridge().WritesOf(CX3_BRIDGE_XHS_SECOND)[0].size());
}

// ---- frame size and resolution ----

pixel_format_info_t Mono8() {
  // At 8 storage bits a frame's size in bytes is simply width times height, which keeps the sums
  // below easy to follow.
  pixel_format_info_t info{};
  info.storage_bits = 8;
  info.data_bits = 8;
  return info;
}

TEST_F(MipiCx3, SizeCheckRefusesWholePacketsAndChecksTheDmaTail) {
  const pixel_format_info_t mono8 = Mono8();
  // Speed 1 stands for 1024-byte packets and speed 2 for 512. 1024 x 1024 divides evenly by both
  // and is refused; 1008 x 1022 leaves 32 bytes over in either case, so the frame ends with a
  // short packet and passes.
  for (uint8_t speed : {uint8_t{1}, uint8_t{2}}) {
    dal()->cx3_usb_speed = speed;
    EXPECT_EQ(0, SAL_IsImageSizeCorrectForDmaBuffers(ctx(), 1024, 1024, 0, 0, &mono8));
    EXPECT_EQ(1, SAL_IsImageSizeCorrectForDmaBuffers(ctx(), 1008, 1022, 0, 0, &mono8));
  }
  // 512 bytes fill a 512-byte packet; 1000 bytes do not.
  dal()->cx3_usb_speed = 2;
  EXPECT_EQ(0, SAL_IsImageSizeCorrectForDmaBuffers(ctx(), 512, 1, 0, 0, &mono8));
  EXPECT_EQ(1, SAL_IsImageSizeCorrectForDmaBuffers(ctx(), 1000, 1, 0, 0, &mono8));

  // DMA-buffer mode: 1008 x 1022 = 1,030,176 bytes; 16,384-byte buffers
  // leave 14,368; the header is 96 + 16.
  dal()->cx3_feature_flags = CX3_FLAG_DMA_BUFFER_MODE;
  // A buffer size of 0 must be refused before the frame size is divided by it, although the same
  // frame passed outside DMA-buffer mode.
  dal()->cx3_stream_dmabuff_size = 0;
  EXPECT_EQ(0, SAL_IsImageSizeCorrectForDmaBuffers(ctx(), 1008, 1022, 0, 0, &mono8));
  dal()->cx3_stream_dmabuff_size = 16384;
  dal()->metadata_length = 96;
  def().PixelColorFilter.value = 1;
  // The header sits at the very end of the frame, at 1,030,176 - 112 = 1,030,064. The replacement
  // offset is measured back from there, one row of 1008 bytes for colour filter 1 and two rows for
  // colour filter 4.
  ASSERT_EQ(1, SAL_IsImageSizeCorrectForDmaBuffers(ctx(), 1008, 1022, 0, 0, &mono8));
  EXPECT_EQ(1030176u - 112u, dal()->metadata_offset);
  EXPECT_EQ(1030176u - 112u - 1008u, dal()->metadata_replacement_offset) << "one row back";
  def().PixelColorFilter.value = 4;
  ASSERT_EQ(1, SAL_IsImageSizeCorrectForDmaBuffers(ctx(), 1008, 1022, 0, 0, &mono8));
  EXPECT_EQ(1030176u - 112u - 2016u, dal()->metadata_replacement_offset) << "two rows back";
  // With the fixed 16 bytes the header would need 14,384 bytes, 16 more than the last buffer
  // holds. The limit therefore applies to the length plus 16, not to the length alone.
  dal()->metadata_length = 14368;  // the tail cannot hold the header
  EXPECT_EQ(0, SAL_IsImageSizeCorrectForDmaBuffers(ctx(), 1008, 1022, 0, 0, &mono8));
  dal()->metadata_length = 96;
  // A frame of one row: the replacement rows would lie before the image.
  EXPECT_EQ(0, SAL_IsImageSizeCorrectForDmaBuffers(ctx(), 1000, 1, 0, 0, &mono8));
  EXPECT_EQ(0, SAL_IsImageSizeCorrectForDmaBuffers(ctx(), 1008, 1022, 0, 0, nullptr));
}

TEST_F(MipiCx3, ResolutionSearchMovesOffAWholePacketFrame) {
  dal()->cx3_usb_speed = 1;  // 1024-byte packets
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_MIPI_CX3_FindImageResolution(ctx(), 1024, 1024, 0, 0));
  // 1024 x 1024 and 1008 x 1024 are whole packets; 1008 x 1022 is not.
  EXPECT_EQ(1008u, def().Width.value);
  EXPECT_EQ(1022u, def().Height.value);
  EXPECT_EQ(1024u, dal()->cx3_width_max);
  EXPECT_EQ(1024u, dal()->cx3_height_max);
  EXPECT_TRUE(bridge().WritesOf(CX3_BRIDGE_METADATA_OFFSET).empty()) << "not in DMA-buffer mode";
}

TEST_F(MipiCx3, ResolutionSearchWritesTheMetadataOffsetInDmaMode) {
  dal()->cx3_usb_speed = 1;
  dal()->cx3_feature_flags = CX3_FLAG_DMA_BUFFER_MODE;
  dal()->cx3_stream_dmabuff_size = 16384;
  dal()->metadata_length = 96;
  ASSERT_EQ(GC_ERR_SUCCESS, SAL_MIPI_CX3_FindImageResolution(ctx(), 1000, 1000, 0, 0));
  // 1000 / 16 is 62.5, so the width drops to 62 x 16 = 992. At 992 x 1000 the frame has 992,000
  // bytes, 768 past the last full packet, and leaves 8,960 bytes in the last buffer, ample for the
  // 112-byte header.
  EXPECT_EQ(992u, def().Width.value) << "cut to the width increment";
  EXPECT_EQ(dal()->metadata_offset, bridge().Value(CX3_BRIDGE_METADATA_OFFSET));
  // Rules out the case where the comparison above holds only because neither side was ever set.
  EXPECT_NE(0u, dal()->metadata_offset);
}

TEST_F(MipiCx3, ResolutionSearchRefusals) {
  struct Case {
    uint32_t width, height;
    const char* message;
  };
  // Both sizes are one increment above the maximum and still multiples of it, so the limit alone
  // causes the refusal.
  const Case cases[] = {
      {1040, 512, "desired width is too high"},
      {512, 1026, "desired height is too high"},
  };
  for (const Case& c : cases) {
    int32_t r = 0;
    const std::string log = kvtest::LoggedAt(KV_DL_ERROR, [&] {
      r = SAL_MIPI_CX3_FindImageResolution(ctx(), c.width, c.height, 0, 0);
    });
    EXPECT_EQ(GC_ERR_INVALID_PARAMETER, r);
    EXPECT_NE(std::string::npos, log.find(c.message)) << log;
  }
  // Nothing fits: every size the increments reach is a whole packet.
  def().Width = {1024, 1024, 1024, 1024, 1};
  def().Height = {1024, 1024, 1024, 1024, 1};
  dal()->cx3_usb_speed = 1;
  int32_t r = 0;
  const std::string log = kvtest::LoggedAt(KV_DL_ERROR, [&] {
    r = SAL_MIPI_CX3_FindImageResolution(ctx(), 1024, 1024, 0, 0);
  });
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER, r);
  EXPECT_NE(std::string::npos, log.find("couldn't find appropriate resolution")) << log;
}

// ---- ROI ----

TEST_F(MipiCx3, RoiCheckInItsOrder) {
  struct Case {
    uint32_t w, h, x, y;
    const char* message;  // null: valid
  };
  // The checks run horizontally first, then vertically, and in each direction test both increments
  // before both ranges. Most rows mend the fault of the row before and keep the later ones, so the
  // message proves which check came first. Width 0 shows the split: it is a multiple of 16 and
  // fails only on the minimum.
  const Case cases[] = {
      {512, 512, 16, 2, nullptr},
      {513, 3, 17, 3, "width is not divisible by width increment (w:513,inc:16)"},
      {512, 3, 17, 3, "offset_x is not divisible by offset_x increment (w:17,inc:16)"},
      {0, 3, 16, 3, "width out of range 0 (16,1024)"},
      {512, 3, 1024, 3, "offset_x out of range 1024 (0,1008)"},
      {512, 3, 16, 3, "height is not divisible by height increment (h:3,inc:2)"},
      {512, 4, 16, 3, "offset_y is not divisible by offset_y increment (offset_y:3,inc:2)"},
      {512, 1026, 16, 2, "height out of range 1026 (2,1024)"},
      {512, 4, 16, 1024, "offset_y out of range 1024 (0,1022)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message != nullptr ? c.message : "valid");
    int32_t r = 0;
    const std::string log =
        kvtest::LoggedAt(KV_DL_ERROR, [&] { r = SAL_MIPI_CX3_IsROIValid(ctx(), c.w, c.h, c.x, c.y); });
    if (c.message == nullptr) {
      EXPECT_EQ(GC_ERR_SUCCESS, r);
    } else {
      EXPECT_EQ(GC_ERR_INVALID_VALUE, r);
      EXPECT_NE(std::string::npos, log.find(c.message)) << log;
    }
  }
  // An increment of 0 accepts only 0.
  def().OffsetX.inc = 0;
  EXPECT_EQ(GC_ERR_SUCCESS, SAL_MIPI_CX3_IsROIValid(ctx(), 512, 512, 0, 0));
  EXPECT_EQ(GC_ERR_INVALID_VALUE, SAL_MIPI_CX3_IsROIValid(ctx(), 512, 512, 16, 0));
  // The settable slots put the proposed value in its place.
  def().OffsetX.inc = 16;
  // Each settable slot runs the whole ROI check with one value replaced. The other three stored
  // values must therefore be valid, or a refusal below could come from one of them and not from
  // the proposed value.
  def().Width.value = 512;
  def().OffsetX.value = 16;
  EXPECT_EQ(GC_ERR_SUCCESS, ctx()->handlers.IsHeight_Settable(ctx(), 100));
  EXPECT_EQ(GC_ERR_INVALID_VALUE, ctx()->handlers.IsHeight_Settable(ctx(), 101));
  EXPECT_EQ(GC_ERR_INVALID_VALUE, ctx()->handlers.IsOffsetY_Settable(ctx(), 1));
  EXPECT_EQ(GC_ERR_INVALID_VALUE, ctx()->handlers.IsWidth_Settable(ctx(), 8));
  EXPECT_EQ(GC_ERR_SUCCESS, ctx()->handlers.IsOffsetX_Settable(ctx(), 32));
}

TEST_F(MipiCx3, RoiRefusalIsAnErrorUnderItsOwnName) {
  int32_t r = 0;
  std::string log =
      kvtest::LoggedAt(KV_DL_ERROR, [&] { r = SAL_MIPI_CX3_IsROIValid(ctx(), 512, 3, 16, 4); });
  EXPECT_EQ(GC_ERR_INVALID_VALUE, r);
  // The full line is compared, so the function name, the level word and the line end are fixed as
  // well as the message.
  EXPECT_EQ("kvAPI: SAL_MIPI_CX3_IsROIValid error: height is not divisible by height increment "
            "(h:3,inc:2)\n",
            log);
  // Not fatal: a fatal-only trace leaves it out.
  log = kvtest::LoggedAt(KV_DL_FATAL, [&] { r = SAL_MIPI_CX3_IsROIValid(ctx(), 512, 3, 16, 4); });
  EXPECT_EQ(GC_ERR_INVALID_VALUE, r);
  EXPECT_EQ("", log);
}

// ---- metadata sampling ----

TEST_F(MipiCx3, MetadataSamplingModesAndCodes) {
  struct Case {
    uint32_t mode;
    int32_t result;
    uint32_t code;
    uint8_t in_image;
  };
  // For modes 1 to 4 the code is twice the mode plus 1, so mode 3 gives 7; mode 0 is the exception
  // with code 0. It comes last on purpose of the check: the register then holds 9 and the in-image
  // flag 1, and both must go back to 0.
  const Case cases[] = {{1, 0, 3, 1}, {2, 0, 5, 1}, {3, 0, 7, 1}, {4, 0, 9, 1}, {0, 0, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    ASSERT_EQ(c.result, SAL_MIPI_CX3_SetMetadataSamplingMode(ctx(), c.mode));
    EXPECT_EQ(c.code, bridge().Value(CX3_BRIDGE_METADATA_SAMPLING));
    EXPECT_EQ(c.mode, def().MetadataSamplingMode.value);
    EXPECT_EQ(c.in_image, dal()->metadata_in_image);
  }
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER, SAL_MIPI_CX3_SetMetadataSamplingMode(ctx(), 5));
  // The slot takes 0 and 4 only.
  EXPECT_EQ(GC_ERR_SUCCESS, ctx()->handlers.SetMetadataSamplingMode(ctx(), 4));
  EXPECT_EQ(9u, bridge().Value(CX3_BRIDGE_METADATA_SAMPLING));
  // The function accepts mode 2 but the slot does not, so code going through the handler table has
  // a narrower choice. The refused call leaves the 9 in place.
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER, ctx()->handlers.SetMetadataSamplingMode(ctx(), 2));
  EXPECT_EQ(9u, bridge().Value(CX3_BRIDGE_METADATA_SAMPLING));
  // The validity test is narrower than the setter: it rejects 0 and 4, which the setter accepts.
  for (uint32_t mode = 0; mode <= 5; ++mode) {
    EXPECT_EQ(mode >= 1 && mode <= 3, SAL_MIPI_CX3_IsMetadataSamplingModeValid(mode)) << mode;
  }
}

// ---- timestamps and mode id ----

constexpr uint64_t kNowUs = 6000000007ull;  // beyond 32 bits of microseconds
uint64_t FixedNow() { return kNowUs; }

// Replaces the microsecond clock for the length of one test. The setter hands back the previous
// function, and the destructor restores it so that the fixed time does not leak into later tests.
class MipiCx3Clock : public MipiCx3 {
 protected:
  MipiCx3Clock() { previous_ = USB_CX3_SetMicrosecondClock(FixedNow); }
  ~MipiCx3Clock() override { USB_CX3_SetMicrosecondClock(previous_); }
  USB_CX3_ClockFn previous_ = nullptr;
};

TEST_F(MipiCx3Clock, TimestampResetSource19ByResetMode) {
  struct Case {
    uint32_t mode;
    int32_t result;
    uint32_t stored;
    uint64_t open_time;
  };
  // Mode 0 resets once and puts the source back to 0; mode 1 resets and keeps 19 selected. Mode 2
  // must change nothing, which the preset source 7 and open time 5 make visible.
  const Case cases[] = {
      {0, GC_ERR_SUCCESS, 0, kNowUs},
      {1, GC_ERR_SUCCESS, 19, kNowUs},
      {2, GC_ERR_NOT_IMPLEMENTED, 7, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    uint64_t open_time = 5;
    dal()->cx3_open_time_us = &open_time;
    def().TimestampResetMode.value = c.mode;
    def().TimestampResetSource.value = 7;
    EXPECT_EQ(c.result, ctx()->handlers.SetTimestampResetSource(ctx(), 19));
    EXPECT_EQ(c.stored, def().TimestampResetSource.value);
    EXPECT_EQ(c.open_time, open_time) << "the whole 64-bit time";
  }
  def().TimestampResetMode.value = 0;
  EXPECT_EQ(GC_ERR_SUCCESS, ctx()->handlers.SetTimestampResetSource(ctx(), 5));
  EXPECT_EQ(5u, def().TimestampResetSource.value) << "another source is stored as it is";
  // The open time is reached through a pointer in the DAL context. Without it a reset has nowhere
  // to store the time, and both ways of asking for one report that.
  dal()->cx3_open_time_us = nullptr;
  EXPECT_EQ(GC_ERR_NOT_INITIALIZED, ctx()->handlers.SetTimestampResetSource(ctx(), 19));
  EXPECT_EQ(GC_ERR_NOT_INITIALIZED, ctx()->handlers.TimestampReset(ctx()));
}

TEST_F(MipiCx3Clock, TimestampResetRestartsFromNow) {
  uint64_t open_time = 1;
  dal()->cx3_open_time_us = &open_time;
  // A reset stores the current clock value as the new open time; it does not store 0.
  ASSERT_EQ(GC_ERR_SUCCESS, ctx()->handlers.TimestampReset(ctx()));
  EXPECT_EQ(kNowUs, open_time);
}

TEST_F(MipiCx3, DeviceModeIdWrapsAndIsPublished) {
  struct Case {
    uint32_t before, after;
  };
  def().ExposureTime.value = 1250.5f;
  def().Gain.value = 3.0f;
  // The highest id is 0xEFFFFFFF, not the 32-bit maximum: the next step goes to 0, so counting
  // never produces an id from 0xF0000000 up.
  for (const Case& c : {Case{0, 1}, Case{0xEFFFFFFE, 0xEFFFFFFF}, Case{0xEFFFFFFF, 0}}) {
    ctx()->device_mode_id = c.before;
    ASSERT_EQ(GC_ERR_SUCCESS, ctx()->handlers.IncrementDeviceModeID(ctx()));
    EXPECT_EQ(c.after, ctx()->device_mode_id);
    EXPECT_EQ(c.after, dal()->device_mode_id);
  }
  // The same call also copies exposure time and gain to the DAL context, so they are published
  // together with the id they belong to.
  EXPECT_EQ(1250.5f, dal()->cx3_exposure_time_us);
  EXPECT_EQ(3.0f, dal()->cx3_gain);
}

// ---- user id ----

TEST_F(MipiCx3, UserIdOf300BytesWritesItsFirst250AndAZero) {
  Descriptor(kUserIdArea, 512);
  std::string text(300, 'k');
  // The running alphabet makes a shifted or repeated block visible, which 300 equal letters would
  // hide.
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
  ASSERT_EQ(GC_ERR_SUCCESS, ctx()->handlers.SetDeviceUserID(ctx(), text.c_str(), text.size()));
  // One byte more than the 251 expected is fetched, so an overrun of the write would show as
  // something other than 0xFF.
  const Bytes stored = flash_.Bytes(kUserIdArea, 252);
  EXPECT_EQ(Bytes(text.begin(), text.begin() + 250), Bytes(stored.begin(), stored.begin() + 250));
  EXPECT_EQ(0, stored[250]);
  EXPECT_EQ(0xFF, stored[251]) << "251 bytes written";
  char back[300] = {};
  ASSERT_EQ(GC_ERR_SUCCESS, ctx()->handlers.GetDeviceUserID(ctx(), back, sizeof(back)));
  EXPECT_EQ(text.substr(0, 250), std::string(back));
  // A short buffer gets what fits, unterminated as the caller asked.
  char few[4] = {'x', 'x', 'x', 'x'};
  ASSERT_EQ(GC_ERR_SUCCESS, ctx()->handlers.GetDeviceUserID(ctx(), few, sizeof(few)));
  // Compared by length because the four bytes carry no terminator; a string comparison would read
  // past the buffer.
  EXPECT_EQ(0, std::memcmp(few, "abcd", 4));
}

TEST_F(MipiCx3, UserIdReadBackFromErasedAndBlankAreas) {
  Descriptor(kUserIdArea, 512);
  char back[32] = "stale";
  ASSERT_EQ(GC_ERR_SUCCESS, ctx()->handlers.GetDeviceUserID(ctx(), back, sizeof(back)));
  EXPECT_STREQ("", back) << "erased flash is an empty text";
  // A size of 0 or an address of 0 marks the area as not present, and either one alone is enough
  // to refuse the write. The refusal has to come before the erase, as the count at the end shows.
  Descriptor(kUserIdArea, 0);
  EXPECT_EQ(KVGC_ERR_NOT_SUPPORTED, ctx()->handlers.GetDeviceUserID(ctx(), back, sizeof(back)));
  EXPECT_EQ(KVGC_ERR_NOT_SUPPORTED, ctx()->handlers.SetDeviceUserID(ctx(), "id", 2));
  Descriptor(0, 512);
  EXPECT_EQ(KVGC_ERR_NOT_SUPPORTED, ctx()->handlers.SetDeviceUserID(ctx(), "id", 2));
  EXPECT_EQ(0u, flash_.erases()) << "a blank descriptor erases nothing";
}

TEST_F(MipiCx3, AUserIdWriteThatFailsBringsBackTheOldIdAndItsNeighbours) {
  // The area lies 1024 bytes into its sector, so erasing that sector for a new id also wipes the
  // 64 neighbouring bytes placed just before the area. They survive only if the handler saves and
  // rewrites them.
  const uint32_t area = kUserIdArea + 1024;
  Descriptor(area, 100);
  const Bytes before(64, 0x11);
  flash_.Put(area - 64, before.data(), before.size());
  ASSERT_EQ(GC_ERR_SUCCESS, ctx()->handlers.SetDeviceUserID(ctx(), "first camera", 12));
  char back[32] = {};
  // Just one program is refused, so the restore that follows can succeed. The caller still gets an
  // I/O error, because the old id is back and the new one was not stored.
  flash_.RefuseNextPrograms(1);  // the first program after the erase
  {
    KvLogQuietScope quiet;
    EXPECT_EQ(GC_ERR_IO, ctx()->handlers.SetDeviceUserID(ctx(), "second", 6));
  }
  ASSERT_EQ(GC_ERR_SUCCESS, ctx()->handlers.GetDeviceUserID(ctx(), back, sizeof(back)));
  EXPECT_STREQ("first camera", back);
  EXPECT_EQ(before, flash_.Bytes(area - 64, 64));

  // The same write is repeated to show that the sector was left in a state from which a later
  // attempt works.
  ASSERT_EQ(GC_ERR_SUCCESS, ctx()->handlers.SetDeviceUserID(ctx(), "second", 6));
  ASSERT_EQ(GC_ERR_SUCCESS, ctx()->handlers.GetDeviceUserID(ctx(), back, sizeof(back)));
  EXPECT_STREQ("second", back);
  EXPECT_EQ(before, flash_.Bytes(area - 64, 64));
}

TEST_F(MipiCx3, UserIdRewriteErasesEverySectorItTouchesAndKeepsItsNeighbours) {
  // An area smaller than a sector, not at its start, with other data in the
  // same sector before and after it. Whole-sector counting would erase
  // nothing and program over the old text (the chip reports that).
  const uint32_t area = kUserIdArea + 1024;
  Descriptor(area, 100);
  const Bytes before(64, 0x11);
  const Bytes after(64, 0x22);
  flash_.Put(area - 64, before.data(), before.size());
  flash_.Put(area + 200, after.data(), after.size());
  uint32_t violations = 0;
  // Programming NOR flash can only turn 1 bits into 0. The first id goes into erased bytes, so it
  // is the second write, over the old text, that would trip this counter without an erase.
  flash_.SetViolationHandler([&](const std::string&) { ++violations; });
  ASSERT_EQ(GC_ERR_SUCCESS, ctx()->handlers.SetDeviceUserID(ctx(), "first camera", 12));
  ASSERT_EQ(GC_ERR_SUCCESS, ctx()->handlers.SetDeviceUserID(ctx(), "second", 6));
  EXPECT_EQ(0u, violations) << "never programmed over unerased flash";
  char back[32] = {};
  ASSERT_EQ(GC_ERR_SUCCESS, ctx()->handlers.GetDeviceUserID(ctx(), back, sizeof(back)));
  EXPECT_STREQ("second", back);
  EXPECT_EQ(before, flash_.Bytes(area - 64, 64));
  EXPECT_EQ(after, flash_.Bytes(area + 200, 64));
  // "second" and its zero fill offsets 0 to 6. Offset 7 held the second letter of "camera" from
  // the longer old id, so 0xFF here means no remnant was copied back.
  EXPECT_EQ(0xFF, flash_.At(area + 7)) << "the rest of the area is erased";

  // A text longer than the area reaches into the next sector: that one is
  // erased too.
  Descriptor(kUserIdArea + kSector - 16, 16);
  // The next sector is filled with zeros, over which no letter can be programmed, so the text
  // arrives only if that sector was erased.
  const Bytes next(32, 0x00);
  flash_.Put(kUserIdArea + kSector, next.data(), next.size());
  const std::string text(40, 'z');
  ASSERT_EQ(GC_ERR_SUCCESS, ctx()->handlers.SetDeviceUserID(ctx(), text.c_str(), text.size()));
  EXPECT_EQ(0u, violations);
  // 16 of the 40 letters fit before the sector boundary and 24 go beyond it, which puts the last
  // one at offset 23 of the next sector. The area size in the descriptor does not cut the text.
  EXPECT_EQ('z', static_cast<char>(flash_.At(kUserIdArea + kSector + 23)));
}

}  // namespace
