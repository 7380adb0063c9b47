// The SLVS-EC receiver control of the Sony sensors: packet lengths from the
// line the sensor sends, lane and format codes in the link control word and
// the transceiver reset pulse, on a kit board with the kit's SLVS-EC link.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Layers/SAL/B/SAL_IMX_SLVS_EC_Handlers.h"
#include "tests/Layers/SAL/sal_common_test_support.h"
#include "tests/support/fake_hw/slvs_ec_link.h"
#include "tests/support/fake_hw/virtual_clock.h"
#include "tests/support/log_capture.h"

namespace test_imx_slvs_ec_test {
namespace {

using sal_common_test::BoardCamera;
using sal_common_test::kUnit;

// Runs the SLVS-EC handlers against a kit board and judges them by the register writes they leave
// behind. Each test builds a fresh camera, puts line length, bit depth and lane count into its
// context, calls a handler and then reads the board's write log and the link's own record. The
// lane and format setters rewrite the control word first and then update both packet lengths, so
// the line values must be in place before a setter is called. The reset touches the control word
// alone. Error paths are reached by making a chosen register access fail.
constexpr uint32_t kStartBit = 1;  // the IMX4xx boards' training start bit of register 64

// A camera whose receiver is the kit's link; its start bit locks at once, so
// that bit 6 of register 80 reads 1 (transceivers ready).
class SlvsCamera : public BoardCamera {
 public:
  SlvsCamera() {
    fakehw::SlvsEcLink::Options options;
    options.start_bit = kStartBit;
    link_ = fakehw::InstallSlvsEcLink(board(), kUnit, options);
  }
  fakehw::SlvsEcLink& link() { return *link_; }
  // The constant is a bit number, so this writes 1u << 1 = 2. A failing ASSERT returns from this
  // method only; the calling test carries on.
  void LockLink() { ASSERT_TRUE(board().WriteReg(kUnit, fakehw::kRegSensorInterface, 1u << kStartBit)); }
  // With pixels at 0 the handler derives the line from SensorWidth, binning and decimation, which
  // the test then has to set itself.
  void Line(uint32_t pixels, uint32_t depth, uint32_t lanes) {
    ctx()->slvs_ec_line_length = pixels;
    def().SensorBitDepth.value = depth;
    def().SensorOutputChannelCount.value = lanes;
  }

 private:
  std::shared_ptr<fakehw::SlvsEcLink> link_;
};

// ---- packet lengths ----

TEST(ImxSlvsEcPacketLength, LinesAreSplitOverTheLanesInSixteenByteUnits) {
  // Bytes are pixels * depth / 8, rounded up to a multiple of 16. Register 82 holds bytes / lanes
  // rounded down; register 81 holds the same quotient rounded up, plus 24 / lanes rounded down.
  // For 1001 pixels of 8 bits on 5 lanes: 1008 bytes, 1008 / 5 = 201.6, so 82 gets 201 and 81 gets
  // 202 + 4 = 206.
  struct Case {
    uint32_t line_length;  // slvs_ec_line_length; 0: from SensorWidth
    uint32_t sensor_width, binning, decimation;
    uint32_t depth, lanes;
    uint32_t reg81, reg82;
  } cases[] = {
      {4096, 0, 1, 1, 12, 8, 771, 768},    // 6144 bytes
      {1000, 0, 1, 1, 10, 2, 644, 632},    // 1250 bytes -> 1264
      {4096, 0, 1, 1, 11, 8, 771, 768},    // 11 bits travel as 12
      {0, 5000, 2, 1, 8, 1, 2536, 2512},   // 2500 pixels -> 2512 bytes
      {0, 4096, 1, 2, 12, 8, 387, 384},    // decimation halves the line too
      {0, 6000, 2, 2, 16, 4, 758, 752},    // 1500 pixels: 3000 bytes -> 3008
      {1001, 0, 1, 1, 8, 5, 206, 201},     // 1008 bytes: 201.6 -> 202 + 4
      {1000, 0, 1, 1, 14, 4, 446, 440},    // 1750 bytes -> 1760
      {7, 0, 1, 1, 8, 3, 14, 5},           // 7 bytes -> 16: 6 + 8 and 5
      {4096, 0, 1, 1, 12, 0, 0, 0},        // no lanes: both 0
  };
  for (const Case& c : cases) {
    // A new camera per row keeps the write log and the link's record down to this row's two
    // writes.
    SlvsCamera cam;
    cam.Line(c.line_length, c.depth, c.lanes);
    cam.def().SensorWidth.value = c.sensor_width;
    cam.def().BinningHorizontal.value = c.binning;
    cam.def().DecimationHorizontal.value = c.decimation;
    ASSERT_EQ(SAL_IMX_SLVS_EC_UpdatePacketLength(cam.ctx()), GC_ERR_SUCCESS)
        << c.line_length << "/" << c.sensor_width << "/" << c.depth;
    EXPECT_EQ(cam.link().packet_lengths_81(), std::vector<uint32_t>{c.reg81})
        << c.line_length << "/" << c.sensor_width << "/" << c.depth << "/" << c.lanes;
    EXPECT_EQ(cam.link().packet_lengths_82(), std::vector<uint32_t>{c.reg82})
        << c.line_length << "/" << c.sensor_width << "/" << c.depth << "/" << c.lanes;
    // 81 before 82.
    ASSERT_EQ(cam.board().write_log().size(), 2u);
    EXPECT_EQ(cam.board().write_log()[0].address, fakehw::kRegSlvsEcPacketLength1);
  }
}

// 1000 pixels of 10 bits on 2 lanes give 644 and 632. Had the width of 5000 been used, 6250 bytes
// would round up to 6256 and register 82 would read 3128.
TEST(ImxSlvsEcPacketLength, TheLineLengthWinsOverTheSensorWidth) {
  SlvsCamera cam;
  cam.Line(1000, 10, 2);
  cam.def().SensorWidth.value = 5000;
  cam.def().BinningHorizontal.value = 1;
  cam.def().DecimationHorizontal.value = 1;
  ASSERT_EQ(SAL_IMX_SLVS_EC_UpdatePacketLength(cam.ctx()), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.Reg(fakehw::kRegSlvsEcPacketLength1), 644u);
  EXPECT_EQ(cam.Reg(fakehw::kRegSlvsEcPacketLength2), 632u);
}

TEST(ImxSlvsEcPacketLength, OtherBitDepthsAreRefusedWithoutAWrite) {
  // These values surround the accepted depths 8, 10, 11, 12, 14 and 16. The depth is checked
  // before the first write, so a refusal leaves both length registers as they were.
  for (uint32_t depth : {0u, 7u, 9u, 13u, 15u, 17u, 32u}) {
    SlvsCamera cam;
    cam.Line(4096, depth, 8);
    int32_t result = 0;
    const std::string log = kvtest::LoggedAt(4, [&] {
      result = SAL_IMX_SLVS_EC_UpdatePacketLength(cam.ctx());
    });
    EXPECT_EQ(result, GC_ERR_INVALID_VALUE) << depth;
    EXPECT_EQ(cam.WriteCount(), 0u) << depth;
    EXPECT_EQ(log, "kvAPI: SAL_IMX_SLVS_EC_UpdatePacketLength ERROR - Unsupported SensorBitDepth " +
                       std::to_string(depth) + "\n");
  }
}

TEST(ImxSlvsEcPacketLength, AFailedWriteEndsTheUpdateWithItsCode) {
  SlvsCamera cam;
  cam.Line(4096, 12, 8);
  // Register 81 is written first, so failing it shows that register 82 is not attempted
  // afterwards.
  cam.board().FailNext(kUnit, fakehw::kRegSlvsEcPacketLength1, fakehw::Board::Access::kWrite);
  int32_t result = 0;
  const std::string log = kvtest::LoggedAt(4, [&] {
    result = SAL_IMX_SLVS_EC_UpdatePacketLength(cam.ctx());
  });
  EXPECT_EQ(result, GC_ERR_IO);
  EXPECT_TRUE(cam.WritesTo(fakehw::kRegSlvsEcPacketLength2).empty());
  // The expected text stops at "/Line:" so that the check does not depend on the handler's source
  // line number.
  EXPECT_NE(log.find("kvFGenTL Fatal error: Expected GC_ERR_SUCCESS in:../Layers/SAL/B/"
                     "SAL_IMX_SLVS_EC_Handlers SAL_IMX_SLVS_EC_UpdatePacketLength/Line:"),
            std::string::npos)
      << log;
}

// ---- lane and format codes ----

TEST(ImxSlvsEcControl, LanesAndFormatKeepTheOtherFieldAndClearTheRest) {
  using Setter = int32_t (*)(SAL_Context*, uint32_t);
  // Bits 0 to 2 hold the lane code, bits 3 to 5 the format code and bit 6 the transceiver reset.
  // 0xFFFFFF95 carries lanes 5 and format 2; setting lanes 3 gives (2 << 3) | 3 = 0x13. Values are
  // cut to 3 bits: 11 becomes 3, 10 becomes 2.
  struct Case {
    const char* name;
    Setter setter;
    uint32_t stored;  // register 80 before; the locked link adds bit 6
    uint32_t value;
    uint32_t written;
  } cases[] = {
      {"lanes 3 over format 2", SAL_IMX_SLVS_EC_SetNumLanes, 0xFFFFFF95, 3, 0x13},
      {"lanes 11 keep 3 bits", SAL_IMX_SLVS_EC_SetNumLanes, 0x00000028, 11, 0x2B},
      {"lanes 0", SAL_IMX_SLVS_EC_SetNumLanes, 0x0000003F, 0, 0x38},
      {"format 2 over lanes 5", SAL_IMX_SLVS_EC_SetFormat, 0xFFFFFF3D, 2, 0x15},
      {"format 10 loses its upper bits", SAL_IMX_SLVS_EC_SetFormat, 0x00000001, 10, 0x11},
      {"format 0", SAL_IMX_SLVS_EC_SetFormat, 0x0000003F, 0, 0x07},
  };
  for (const Case& c : cases) {
    SlvsCamera cam;
    // The packet length follows the definition's 8 lanes, not the code passed to the setter, so
    // every row expects 771 and 768.
    cam.Line(4096, 12, 8);
    cam.LockLink();
    cam.SetReg(fakehw::kRegSlvsEcControl, c.stored);
    uint32_t seen = 0;
    ASSERT_TRUE(cam.board().Read(kUnit, fakehw::kRegSlvsEcControl, &seen));
    // Bit 6 reads 1 when ready but means reset when written. A setter that wrote the word back
    // unmasked would reset the transceivers, which the gtp_resets() check below would catch.
    ASSERT_NE(seen & SAL_SLVS_EC_GTP_RESET, 0u) << c.name;  // ready reads 1
    cam.board().ClearLog();
    ASSERT_EQ(c.setter(cam.ctx(), c.value), GC_ERR_SUCCESS) << c.name;
    EXPECT_EQ(cam.WritesTo(fakehw::kRegSlvsEcControl), std::vector<uint32_t>{c.written}) << c.name;
    // Then the packet length follows.
    EXPECT_EQ(cam.link().packet_lengths_81(), std::vector<uint32_t>{771u}) << c.name;
    EXPECT_EQ(cam.link().packet_lengths_82(), std::vector<uint32_t>{768u}) << c.name;
    EXPECT_EQ(cam.link().gtp_resets(), 0) << c.name;
  }
}

// Depth 9 is refused only after the control word has gone out, and the setter does not roll it
// back: the caller gets an error while the new lane code 3 stays in the register.
TEST(ImxSlvsEcControl, TheControlWordStaysWhenThePacketLengthFails) {
  SlvsCamera cam;
  cam.Line(4096, 9, 8);
  KvLogQuietScope quiet;
  EXPECT_EQ(SAL_IMX_SLVS_EC_SetNumLanes(cam.ctx(), 3), GC_ERR_INVALID_VALUE);
  EXPECT_EQ(cam.WritesTo(fakehw::kRegSlvsEcControl), std::vector<uint32_t>{3u});
  EXPECT_TRUE(cam.link().packet_lengths_81().empty());
}

// Without the old word the setter cannot preserve the other field, so it stops before writing
// either the control word or a packet length.
TEST(ImxSlvsEcControl, AFailedReadWritesNothing) {
  for (auto setter : {SAL_IMX_SLVS_EC_SetNumLanes, SAL_IMX_SLVS_EC_SetFormat}) {
    SlvsCamera cam;
    cam.Line(4096, 12, 8);
    cam.board().FailNext(kUnit, fakehw::kRegSlvsEcControl, fakehw::Board::Access::kRead);
    int32_t result = 0;
    const std::string log = kvtest::LoggedAt(4, [&] { result = setter(cam.ctx(), 1); });
    EXPECT_EQ(result, GC_ERR_IO);
    EXPECT_EQ(cam.WriteCount(), 0u);
    EXPECT_NE(log.find("Expected GC_ERR_SUCCESS in:../Layers/SAL/B/SAL_IMX_SLVS_EC_Handlers"),
              std::string::npos)
        << log;
  }
}

// ---- transceiver reset ----

TEST(ImxSlvsEcReset, PulsesBitSixThenWaitsMoreThanAMillisecond) {
  fakehw::VirtualClock clock(100);
  SlvsCamera cam;
  cam.LockLink();
  // 0x9A holds lanes 2 and format 3, that is 0x1A once bit 6 and above are dropped. The pulse is
  // therefore 0x5A, then 0x1A.
  cam.SetReg(fakehw::kRegSlvsEcControl, 0xFFFFFF9A);  // lanes 2, format 3
  std::vector<std::pair<uint32_t, uint32_t>> writes;  // value, time
  // Returning true lets the write through; the hook only notes its value and virtual time.
  cam.board().OnWriteCheck(kUnit, fakehw::kRegSlvsEcControl, [&](fakehw::Board&, uint32_t v) {
    writes.emplace_back(v, clock.Now());
    return true;
  });
  cam.board().ClearLog();
  const uint32_t start = clock.Now();
  ASSERT_EQ(SAL_IMX_SLVS_EC_GTP_Reset(cam.ctx()), GC_ERR_SUCCESS);
  const uint32_t end = clock.Now();

  EXPECT_EQ(cam.WritesTo(fakehw::kRegSlvsEcControl), (std::vector<uint32_t>{0x5A, 0x1A}));
  EXPECT_EQ(cam.link().gtp_resets(), 1);
  EXPECT_FALSE(cam.link().reset_held());
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_GT(writes[1].second, writes[0].second);  // a yield between the two
  // The difference must be at least 2 ticks, since a single tick of a millisecond counter can pass
  // in less than a full millisecond.
  EXPECT_GT(end - writes[1].second, 1u);          // then more than 1 ms
  EXPECT_LT(end - start, 10u);                    // and not much more
  EXPECT_EQ(cam.WriteCount(), 2u);                // no other register is touched
}

TEST(ImxSlvsEcReset, AFailedReleaseLeavesTheTransceiversInReset) {
  fakehw::VirtualClock clock;
  SlvsCamera cam;
  // Accepts the write that sets bit 6 and refuses the one that clears it, so the pulse starts but
  // cannot end. The link counts no reset here, as the release did not reach it.
  cam.board().OnWriteCheck(kUnit, fakehw::kRegSlvsEcControl,
                           [](fakehw::Board&, uint32_t v) { return (v & 0x40u) != 0; });
  int32_t result = 0;
  const std::string log =
      kvtest::LoggedAt(4, [&] { result = SAL_IMX_SLVS_EC_GTP_Reset(cam.ctx()); });
  EXPECT_EQ(result, GC_ERR_IO);
  EXPECT_TRUE(cam.link().reset_held());
  EXPECT_EQ(cam.link().gtp_resets(), 0);
  EXPECT_NE(log.find("kvFGenTL Fatal error: Expected GC_ERR_SUCCESS in:../Layers/SAL/B/"
                     "SAL_IMX_SLVS_EC_Handlers SAL_IMX_SLVS_EC_GTP_Reset/Line:"),
            std::string::npos)
      << log;
}

// ---- missing context ----

TEST(ImxSlvsEcContext, ANullContextIsRefusedWithTheCtxForm) {
  // Lambdas without captures convert to plain function pointers, which lets handlers with
  // different parameters share one table.
  struct Case {
    const char* name;
    int32_t (*call)();
  } cases[] = {
      {"SAL_IMX_SLVS_EC_UpdatePacketLength",
       [] { return SAL_IMX_SLVS_EC_UpdatePacketLength(nullptr); }},
      {"SAL_IMX_SLVS_EC_SetNumLanes", [] { return SAL_IMX_SLVS_EC_SetNumLanes(nullptr, 1); }},
      {"SAL_IMX_SLVS_EC_SetFormat", [] { return SAL_IMX_SLVS_EC_SetFormat(nullptr, 1); }},
      {"SAL_IMX_SLVS_EC_GTP_Reset", [] { return SAL_IMX_SLVS_EC_GTP_Reset(nullptr); }},
  };
  for (const Case& c : cases) {
    int32_t result = 0;
    const std::string log = kvtest::LoggedAt(4, [&] { result = c.call(); });
    EXPECT_EQ(result, GC_ERR_INVALID_PARAMETER) << c.name;
    const std::string head = std::string("kvAPI: kvFGenTL Fatal error: ctx is zero in:../Layers/SAL/B/"
                                         "SAL_IMX_SLVS_EC_Handlers ") + c.name + "/Line:";
    // rfind with position 0 can match only at the start, so the message has to begin with this
    // text.
    EXPECT_EQ(log.rfind(head, 0), 0u) << log;
  }
}

}  // namespace
}  // namespace test_imx_slvs_ec_test
