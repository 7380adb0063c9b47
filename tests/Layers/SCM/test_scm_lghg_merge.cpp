// The low/high-gain merge corrector over a recording sensor layer: the six
// values of the current mode, converted to the pixel bits, handed to the
// device access layer in order and the target level to the image header;
// nothing is sent when a value is missing.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "Layers/SCM/SCM_Context.h"
#include "Layers/SCM/correctors/SCMC_LGHG_merge.h"
#include "tests/Layers/SCM/scm_recording_sensor.h"
#include "tests/Layers/SCM/scm_test_support.h"
#include "tests/support/log_capture.h"

namespace {

using scmtest::Cond;
using scmtest::Const;
using scmtest::Doc;
using scmtest::Mode;

// The order here is the order in which callers of Values list their numbers. It differs from the
// sending order: hg_range is the fifth name, but its id 1043 follows lg_range's 1044 in the
// expected journals.
const char* const kNames[] = {"gain_ratio", "lg_black", "hg_black", "lg_range", "hg_range", "target_bl"};

// Pairs numbers with kNames by index, so a caller may pass at most six. A left-out name still uses
// up its number, which keeps the later pairs aligned.
std::string Values(const std::vector<std::string>& numbers, const char* left_out = "") {
  std::string values;
  for (size_t i = 0; i < numbers.size(); ++i) {
    if (std::string(kNames[i]) != left_out) values += Const(kNames[i], numbers[i]);
  }
  return values;
}

class LghgMerge : public ::testing::Test {
 protected:
  // The corrector works on the recording layer's context, so the tests steer it through
  // layer_.definition() and read what it sent from the journal.
  LghgMerge() : layer_(4) { corrector_.sal_ = layer_.sal(); }

  void Parse(const std::string& document) {
    ASSERT_EQ(corrector_.ParseConfigurationData(document.data(), static_cast<uint32_t>(document.size())),
              GC_ERR_SUCCESS);
    // Update returns success without sending on a disabled corrector, so each parsed document is
    // followed by enabling.
    corrector_.SetValue(SCM_VALUE_ENABLE, 1.0);
  }
  int32_t Update(std::string* log = nullptr) {
    int32_t result = 0;
    const std::string text = kvtest::LoggedAt(0, [&] { result = corrector_.Update(SCM_FID_PixelFormat); });
    if (log != nullptr) *log = text;
    return result;
  }

  // Declared before corrector_ so that it is destroyed after it, and sal_ stays valid for the
  // corrector's whole life.
  scmrec::SensorLayer layer_;
  ScmCorrectorLGHGMerge corrector_;
};

TEST_F(LghgMerge, ValuesOfTheModeGoToTheDeviceInOrderThenTheHeader) {
  // Two modes by shutter type; the sensor delivers 12 bits in 16-bit pixels.
  Parse(Doc(Mode(Cond("ShutterType", "1", "1"), Values({"20.25", "100.9", "200", "3900", "3800", "64"})) +
                Mode(Cond("ShutterType", "0", "0"), Values({"6.1", "10", "20", "900", "800", "16"})),
            "lghg_merge_calibration"));
  // Levels shift by the difference between pixel bits and sensor depth, after their fraction is
  // cut: 100.9 becomes 100, then 100 * 16 = 1600 for 12 bits in 16-bit pixels. From 10 bits to 8
  // they shrink by four, so 10 gives 2. The gain ratio is never scaled.
  const struct {
    uint32_t shutter;
    uint32_t depth;
    uint32_t format;
    std::vector<std::string> journal;
  } kCases[] = {
      {1, 12, scmrec::kMono16,
       {"info 1004=20.25", "info 1041=1600", "info 1042=3200", "info 1044=62400", "info 1043=60800",
        "bl 1024"}},
      {0, 12, scmrec::kMono12,
       {"info 1004=6.1", "info 1041=10", "info 1042=20", "info 1044=900", "info 1043=800", "bl 16"}},
      {0, 10, scmrec::kMono8,
       {"info 1004=6.1", "info 1041=2", "info 1042=5", "info 1044=225", "info 1043=200", "bl 4"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.shutter);
    // The journal accumulates across updates, so each case starts from an empty one.
    layer_.rec.journal.clear();
    layer_.definition().SensorShutterMode.value = c.shutter;
    layer_.definition().SensorBitDepth.value = c.depth;
    layer_.definition().PixelFormat.value = c.format;
    std::string log;
    ASSERT_EQ(Update(&log), GC_ERR_SUCCESS) << log;
    std::vector<std::string> journal = layer_.rec.journal;
    // The gain ratio is a float: compare its text at float precision.
    EXPECT_EQ(journal, c.journal);
  }
}

TEST_F(LghgMerge, MissingValueFailsAndSendsNothing) {
  const struct {
    const char* name;
    const char* upper;
  } kCases[] = {{"gain_ratio", "GAIN_RATIO"}, {"lg_black", "LG_BLACK"}, {"hg_black", "HG_BLACK"},
                {"lg_range", "LG_RANGE"},     {"hg_range", "HG_RANGE"}, {"target_bl", "TARGET_BL"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    layer_.rec.journal.clear();
    // The same corrector is parsed again each round. In the second round lg_black must be reported
    // missing although the first document held it, so old values may not linger.
    Parse(Doc(Mode("", Values({"2", "1", "1", "1", "1", "1"}, c.name)), "lghg_merge_calibration"));
    std::string log;
    EXPECT_EQ(Update(&log), GC_ERR_ERROR);
    // The newline after the name makes the match cover the end of the value's name.
    EXPECT_NE(log.find(std::string("ScmCorrectorLGHGMerge::Update corr:ScmCorrectorLGHGMerge - Error:"
                                   "Error getting value for SCMXT_MODE_VAL_NAME_") +
                       c.upper + "\n"),
              std::string::npos)
        << log;
    // The target_bl round matters most: that value is sent last, so an empty journal shows that
    // all six are fetched before the first is sent.
    EXPECT_TRUE(layer_.rec.journal.empty());
  }
}

TEST_F(LghgMerge, UnknownPixelFormatOrNoDeviceSendsNothing) {
  Parse(Doc(Mode("", Values({"2", "1", "1", "1", "1", "1"})), "lghg_merge_calibration"));
  layer_.definition().PixelFormat.value = 0x0BADF00D;
  std::string log;
  EXPECT_EQ(Update(&log), GC_ERR_ERROR);
  EXPECT_NE(log.find("Expected GC_ERR_SUCCESS in:../Layers/SCM/correctors/SCMC_LGHG_merge Update"),
            std::string::npos);
  EXPECT_TRUE(layer_.rec.journal.empty());

  // A known format again, so the next failure can only come from the missing device context, which
  // has its own error code.
  layer_.definition().PixelFormat.value = scmrec::kMono12;
  layer_.sal()->DAL_context = nullptr;
  EXPECT_EQ(Update(&log), GC_ERR_INVALID_PARAMETER);
  EXPECT_NE(log.find("dal_ctx is zero in:../Layers/SCM/correctors/SCMC_LGHG_merge Update"), std::string::npos);
  EXPECT_TRUE(layer_.rec.journal.empty());
}

TEST_F(LghgMerge, DisabledCorrectorDoesNothing) {
  Parse(Doc(Mode("", Values({"2", "1", "1", "1", "1", "1"})), "lghg_merge_calibration"));
  corrector_.SetValue(SCM_VALUE_ENABLE, 0.0);
  // Being disabled counts as success, not as an error. The document is complete, so a missing
  // value cannot explain the empty journal.
  EXPECT_EQ(Update(), GC_ERR_SUCCESS);
  EXPECT_TRUE(layer_.rec.journal.empty());
}

}  // namespace
