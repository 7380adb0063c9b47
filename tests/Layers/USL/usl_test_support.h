// A camera for the user-set tests: the kit's NOR chip with a formatted
// flash-file-system partition behind a universal file context, and a CAL
// context whose bridge reaches a few recording sensor handlers. The user-set
// context is linked to both as the CAL link does.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "Layers/CAL/CAL_Context.h"
#include "Layers/USL/USL_Context.h"
#include "platform/kv_log.h"
#include "tests/Layers/FAL/fal_ffs_support.h"

namespace usltest {

// Every feature write that reached a sensor handler, as "Name=value".
inline std::vector<std::string>& Writes() {
  static std::vector<std::string> writes;
  return writes;
}

inline std::string Number(double value) {
  char text[64];
  std::snprintf(text, sizeof(text), "%g", value);
  return text;
}

inline int32_t RecExposure(SAL_Context*, float v) {
  Writes().push_back("ExposureTime=" + Number(v));
  return GC_ERR_SUCCESS;
}
inline int32_t RecGain(SAL_Context*, float v) {
  Writes().push_back("Gain=" + Number(v));
  return GC_ERR_SUCCESS;
}
inline int32_t RecWidth(SAL_Context*, uint32_t v) {
  Writes().push_back("Width=" + Number(v));
  return GC_ERR_SUCCESS;
}
// Height refuses 13 as a camera refuses a value it cannot take.
inline int32_t RecHeight(SAL_Context*, uint32_t v) {
  if (v == 13) return GC_ERR_INVALID_VALUE;
  Writes().push_back("Height=" + Number(v));
  return GC_ERR_SUCCESS;
}
inline int32_t RecUserId(SAL_Context*, const char* text, size_t length) {
  Writes().push_back("DeviceUserID=" + std::string(text, strnlen(text, length)) + "/" +
                     Number(static_cast<double>(length)));
  return GC_ERR_SUCCESS;
}
inline int32_t CountMode(SAL_Context*) { return GC_ERR_SUCCESS; }

inline std::vector<uint8_t> Text(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

class UslCamera : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_level_ = TraceLevel;
    TraceLevel = KV_DL_DISABLED;
    Writes().clear();
    camera_ = std::make_unique<kvtest::FfsCamera>();
    camera_->OpenFormatted();
    cal_ = std::make_unique<CAL_Context>();
    SAL_Handlers& sal = cal_->SAL_ctx.handlers;
    sal.SetExposureTime = RecExposure;
    sal.SetGain = RecGain;
    sal.SetWidth = RecWidth;
    sal.SetHeight = RecHeight;
    sal.SetDeviceUserID = RecUserId;
    sal.IncrementDeviceModeID = CountMode;
    Link();
  }
  void TearDown() override {
    USL_Deinitialize(usl());
    camera_.reset();
    TraceLevel = saved_level_;
  }

  // A fresh user-set context over the camera, as an open builds it.
  void Link() {
    USL_Deinitialize(usl());
    cal_->USL_ctx = USL_Context{};
    usl()->fal_ctx = &camera_->universal;
    usl()->cal_ctx = cal_.get();
    ASSERT_EQ(USL_Fill_Handlers(usl()), GC_ERR_SUCCESS);
  }
  USL_Context* usl() { return &cal_->USL_ctx; }

  // Stores a set file as the factory does (the level-2 key), then drops the
  // key again.
  void Store(uint32_t id, const std::string& text) {
    ASSERT_EQ(camera_->Key(FAL_ACCESS_LEVEL_31), GC_ERR_SUCCESS);
    ASSERT_EQ(camera_->SelectAndWrite(id, Text(text)), GC_ERR_SUCCESS);
    camera_->ffs.access_level = 0;
  }
  std::string ReadBack(uint32_t id) {
    std::vector<uint8_t> data;
    EXPECT_EQ(camera_->ReadFile(id, &data), GC_ERR_SUCCESS);
    return std::string(data.begin(), data.end());
  }

  std::unique_ptr<kvtest::FfsCamera> camera_;
  std::unique_ptr<CAL_Context> cal_;
  uint8_t saved_level_ = 0;
};

}  // namespace usltest
