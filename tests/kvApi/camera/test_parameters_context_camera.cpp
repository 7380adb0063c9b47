// The parameter-context export on the generic simulated camera, which it
// reads only through the camera API's public parameter calls.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Include/kvFAPI/kvApi.h"
#include "Include/kvFAPI/kvTypedParams.h"
#include "kvApi/kvapihelpers.h"
#include "platform/kv_log.h"

namespace {

// Compares values by their four raw bytes, so one check serves floats and integers and no rounding
// tolerance creeps in: 0.0f and -0.0f differ here. The caller must pass at least four readable
// bytes.
uint32_t Bits(const void* value) {
  uint32_t bits = 0;
  std::memcpy(&bits, value, sizeof(bits));
  return bits;
}

// The simulator count and TraceLevel outlive a test, so the fixture puts the count back to 0 and
// restores the level it found.
class ParametersContextCamera : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_level_ = TraceLevel;
    TraceLevel = KV_DL_DISABLED;
    int32_t count = 1;
    ASSERT_EQ(KV_OK, kvSetParam(nullptr, "cam_simulators_count", &count, sizeof(count),
                                kvTypeInteger));
    // A list left by an earlier test of the program holds other cameras.
    uint32_t devices = 0;
    ASSERT_EQ(KV_OK, kvGetNumberDevices(&devices));
    ASSERT_EQ(KV_OK, kvOpenDevice(0, &handle_));
    ASSERT_NE(nullptr, handle_);
  }
  void TearDown() override {
    // gtest runs TearDown even after a failed assertion in SetUp, so the handle may still be null.
    if (handle_ != nullptr) kvCloseDevice(handle_);
    int32_t count = 0;
    kvSetParam(nullptr, "cam_simulators_count", &count, sizeof(count), kvTypeInteger);
    TraceLevel = saved_level_;
  }

  // Moves a selector to the highest position the camera lets it take.
  void SelectHighest(const char* selector) {
    // Tries 2, then 1. If both are refused the selector stays where it was. A position above 0
    // makes an export that leaves the selector at 0 visible.
    for (int32_t position = 2; position > 0; --position) {
      if (kvSetParamInt(handle_, selector, position) == KV_OK) return;
    }
  }

  // The code of the first camera-parameter row the camera cannot read with
  // the row's size and type, 0 when it reads them all.
  int32_t FirstUnreadableRow() {
    kvApiParametersContextRow row{};
    for (int32_t i = 0; kvApiParametersContext_GetRow(nullptr, i, &row); ++i) {
      if (row.domain != kvApiPar || row.skip_export) continue;
      uint8_t value[4] = {};
      // Size and type go in by address, so they are set afresh for each row and one answer cannot
      // affect the next request.
      uint32_t size = sizeof(value);
      uint32_t type = static_cast<uint32_t>(row.type);
      const int32_t result = kvGetParam(handle_, row.name, value, &size, &type);
      if (result != KV_OK) return result;
    }
    return KV_OK;
  }

  KVHANDLE handle_ = nullptr;
  uint8_t saved_level_ = 2;
};

// Passes in two ways: either the export succeeds and its text is checked, or it answers the same
// code as the first unreadable row.
TEST_F(ParametersContextCamera, ExportsOrAnswersTheFirstUnreadableRowAndKeepsSelectors) {
  SelectHighest("binning_selector");
  SelectHighest("decimation_selector");
  int32_t binning_before = -1;
  int32_t decimation_before = -1;
  const int32_t binning_read = kvGetParamInt(handle_, "binning_selector", &binning_before);
  const int32_t decimation_read =
      kvGetParamInt(handle_, "decimation_selector", &decimation_before);

  KV_IMG img{};
  img.size = sizeof(KV_IMG);
  img.frm = KV_MONO8;
  img.ActiveAreaWidth = 1024;
  img.ActiveAreaHeight = 512;
  // 3.25 is exact in binary, so its decimal text can read back to identical bits.
  img.gain_ratio = 3.25f;

  // Taken after the selectors move, so this walk and the export start from the same positions.
  const int32_t expected = FirstUnreadableRow();
  uint32_t size = 0;
  // The call without a buffer yields the size to allocate.
  const int32_t result = kvParametersContextListExport(handle_, nullptr, &size, &img);
  EXPECT_EQ(expected, result);

  if (result == KV_OK) {
    std::vector<char> text(size);
    ASSERT_EQ(KV_OK, kvParametersContextListExport(handle_, text.data(), &size, &img));
    // The reported size is the text length plus 100, so 900 characters give 1000.
    EXPECT_EQ(std::strlen(text.data()) + 100, size);

    // Every line parses back to its row and the camera's value.
    kvApiParametersContext ctx;
    kvApiParametersContext_Clear(&ctx);
    kvApiParametersContext_Attach(&ctx, text.data(), static_cast<int32_t>(text.size()));
    int lines = 0;
    // 0 ends the loop; a result other than 0 or 1 fails the assertion inside.
    for (int32_t parsed; (parsed = ParseNextParamFromBuffer(&ctx)) != 0; ++lines) {
      ASSERT_EQ(1, parsed) << lines;
      ASSERT_EQ(1, ctx.value_present) << lines;
      kvApiParametersContextRow row{};
      ASSERT_TRUE(kvApiParametersContext_GetRow(&ctx, ctx.row_index, &row));
      const void* value = row.type == kvTypeFloat ? static_cast<const void*>(&ctx.float_value)
                                                  : static_cast<const void*>(&ctx.int_value);
      if (row.domain == kvApiImg) {
        EXPECT_EQ(Bits(reinterpret_cast<const uint8_t*>(&img) + row.offset), Bits(value))
            << row.name;
      } else if (!row.skip_export) {
        float camera = 0;
        ASSERT_EQ(KV_OK, kvGetParamFloat(handle_, row.name, &camera)) << row.name;
        EXPECT_EQ(Bits(&camera), Bits(value)) << row.name;
      }
    }
    EXPECT_GE(lines, 22 + 38);
  }

  int32_t binning_after = -1;
  int32_t decimation_after = -1;
  // Checked after a failed export too. The values are compared only if the first read succeeded.
  EXPECT_EQ(binning_read, kvGetParamInt(handle_, "binning_selector", &binning_after));
  EXPECT_EQ(decimation_read, kvGetParamInt(handle_, "decimation_selector", &decimation_after));
  if (binning_read == KV_OK) {
    EXPECT_EQ(binning_before, binning_after);
  }
  if (decimation_read == KV_OK) {
    EXPECT_EQ(decimation_before, decimation_after);
  }
}

}  // namespace
