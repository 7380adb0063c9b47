// Sensor-defect lists through the public parameters of a generic simulated
// camera: the list choice and the defect coordinates reach the bad-pixel
// stage of the device's processing chain, and a list handed in as text
// comes back as the list content.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "simulated_device_fixture.h"

namespace {

// Drives the defect settings through the public get and set calls, then looks inside the device at
// the bad-pixel stage and the model to see what each write did. The helpers here wrap text and
// float values, while the rest comes from the shared fixture header. Every test selects list 1
// before it touches a coordinate or the list content.
class DefectFilesSimulator : public simdevice::SimulatedDevice {
 protected:
  // The processing chain, with its bad-pixel stage, is built by the first
  // output format chosen.
  void SetUp() override {
    SimulatedDevice::SetUp();
    Mono8Output();
  }
  int32_t SetText(const char* name, const std::string& text) {
    // The byte count includes the terminating null, so the 16 characters of the list text used
    // below are passed as 17 bytes.
    return kvSetParam(handle_, name, text.c_str(), static_cast<uint32_t>(text.size() + 1),
                      kvTypeString);
  }
  int32_t GetFloat(const char* name, float* value) {
    uint32_t size = sizeof(*value);
    uint32_t type = kvTypeFloat;
    return kvGetParam(handle_, name, value, &size, &type);
  }
};

TEST_F(DefectFilesSimulator, ListSelectorPointsTheStageAtTheList) {
  ImageProcessor* stage = Stage(KVP_PROC_TYPE_BadPixelsCorrection);
  ASSERT_NE(nullptr, stage);
  ASSERT_EQ(KV_OK, SetInt("bpc_list_selector", 1));
  EXPECT_EQ(0.0, StageValue(stage, "image_correction_selector"));
  // List choice 1 arrives in the stage as value 4 under correction selector 0, and the model keeps
  // the same 4 as its list id.
  EXPECT_EQ(4.0, StageValue(stage, "image_correction_value"));
  EXPECT_EQ(4u, model().defect_list_id);
  float value = -1.0f;
  ASSERT_EQ(KV_OK, GetFloat("image_correction_value", &value));
  EXPECT_EQ(4.0f, value);
  int32_t selector = -1;
  ASSERT_EQ(KV_OK, GetInt("bpc_list_selector", &selector));
  EXPECT_EQ(1, selector);
}

TEST_F(DefectFilesSimulator, DefectCoordinateReadsBackAsSet) {
  ImageProcessor* stage = Stage(KVP_PROC_TYPE_BadPixelsCorrection);
  ASSERT_NE(nullptr, stage);
  device().image_context_cache_.AbsoluteOffsetX = 64;
  device().image_context_cache_.downsampling_x_ratio = 2.0f;
  ASSERT_EQ(KV_OK, SetInt("bpc_list_selector", 1));
  ASSERT_EQ(KV_OK, SetInt("image_correction_selector", 5));
  ASSERT_EQ(KV_OK, SetFloat("image_correction_value", 7.0f));
  // The stage holds the coordinate scaled by the downsampling ratio and shifted by the absolute
  // offset: 7 * 2.0 + 64 = 78. The public read undoes both steps and gives 7 again.
  EXPECT_EQ(78.0, StageValue(stage, "image_correction_value"));
  float value = -1.0f;
  ASSERT_EQ(KV_OK, GetFloat("image_correction_value", &value));
  EXPECT_EQ(7.0f, value);
}

TEST_F(DefectFilesSimulator, ListContentComesBackWithItsSize) {
  ASSERT_EQ(KV_OK, SetInt("bpc_list_selector", 1));
  ASSERT_EQ(KV_OK, SetText("sens_defects_corr_list_content", "DP=3,4\nDP=10,12\n"));
  int32_t needed = 0;
  uint32_t size = sizeof(needed);
  uint32_t type = kvTypeString;
  // The size form writes an integer into the buffer, although the type passed is the string type
  // of the parameter itself.
  ASSERT_EQ(KV_OK, kvGetParam(handle_, "sens_defects_corr_list_content:req_buf_size", &needed,
                              &size, &type));
  ASSERT_GT(needed, 32);
  std::vector<char> text(static_cast<size_t>(needed), '\0');
  size = static_cast<uint32_t>(text.size());
  type = kvTypeString;
  ASSERT_EQ(KV_OK, kvGetParam(handle_, "sens_defects_corr_list_content", text.data(), &size,
                              &type));
  const std::string content(text.data());
  // The answered size is 32 bytes more than the text, which is why a size of 32 or less would mean
  // an empty list above.
  EXPECT_EQ(static_cast<size_t>(needed) - 32, content.size());
  EXPECT_NE(std::string::npos, content.find("3,4"));
  EXPECT_NE(std::string::npos, content.find("10,12"));
}

}  // namespace
