// A frame that loses part of itself on the way from a kit USB camera (it
// stops half-way, or a payload transfer never leaves the camera) is not
// handed out by kvGetImage, the transport's skipped-frames counter counts it
// once, and the frames after it come whole and at the camera's size: the
// cameras opened by their serial number through the public C interface. The
// program reaches the product through libkvapi.so.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Include/kvFAPI/kvApi.h"
#include "Include/kvFAPI/kvApiCodes.h"
#include "tests/camera_models/cmv_open_support.h"
#include "tests/support/fake_hw/kit_usb_camera.h"
#include "tests/support/fake_hw/virtual_clock.h"
#include "tests/support/kvapi_params.h"
#include "tests/support/log_capture.h"

namespace test_usb_cut_frames_test {
namespace {

using fakehw::UsbFrameCut;

// The transport's skipped frames (lost on the way), as the counter
// selector names them.
constexpr int32_t kCounterTransportSkippedFrames = 0;
// The frames the transport delivered (whole or not).
constexpr int32_t kCounterTransportFrames = 2;
constexpr uint32_t kImageWaitMs = 3000;
// Whole frames taken before the cut and after it.
constexpr int kWholeBefore = 2;
constexpr int kWholeAfter = 3;

struct Case {
  const char* family;
  uint32_t model;
  UsbFrameCut cut;
};

class CutFrameCamera {
 public:
  explicit CutFrameCamera(uint32_t model) : kit_(fakehw::PresentUsbKitCamera(model)) {
    rows_.CopyBuiltInModel(cmv_open_test::kSimulatedModel, model);
    if (kit_ != nullptr) folder_ = std::make_unique<kvtest::WorkingFolder>(kit_->working_files());
  }
  ~CutFrameCamera() {
    if (h_ != nullptr) {
      kvStopAcquisition(h_);
      EXPECT_EQ(kvCloseDevice(h_), KV_OK);
    }
  }
  CutFrameCamera(const CutFrameCamera&) = delete;
  CutFrameCamera& operator=(const CutFrameCamera&) = delete;

  fakehw::UsbKitCamera* kit() { return kit_.get(); }
  KVHANDLE handle() const { return h_; }

  // The open sleeps through the camera's start-up on this thread: on a
  // virtual clock, where a virtual millisecond lets 50 real microseconds
  // pass for the product's own threads.
  int32_t Open(std::string* log) {
    fakehw::VirtualClock clock(0, 50);
    uint32_t count = 0;
    if (kvGetNumberDevices(&count) != KV_OK) return -1;
    int32_t r = 0;
    *log = kvtest::LoggedAt(KV_DL_ERROR,
                            [&] { r = kvOpenDeviceBy(KV_OPEN_BY_SN, kit_->serial().c_str(), &h_); });
    if (r != KV_OK) h_ = nullptr;
    return r;
  }

  int32_t SetInt(const char* name, int32_t value) { return kvtest::SetInt(h_, name, value); }
  int32_t GetInt(const char* name, int32_t* value) { return kvtest::GetInt(h_, name, value); }
  // A transport counter by its selector; -1 when it cannot be read.
  int32_t Counter(int32_t selector) {
    int32_t value = -1;
    if (SetInt("counter_selector", selector) != KV_OK) return -1;
    if (GetInt("counter_value", &value) != KV_OK) return -1;
    return value;
  }
  // The image queue held to the least buffer memory the camera takes, times
  // three (the default holds hundreds of MiB), and only the newest image
  // kept, so that an image taken is one that came after the images before.
  int32_t SmallQueue() {
    int32_t least = 0;
    int32_t r = GetInt("acq_buffer_size:min", &least);
    if (r == KV_OK && least > 0) r = SetInt("acq_buffer_size", least * 3);
    if (r == KV_OK) r = SetInt("recent_frame", 1);
    return r;
  }

 private:
  cmv_open_test::OpenGlobals globals_{false};
  kvtest::SupportedParamRows rows_;
  std::unique_ptr<fakehw::UsbKitCamera> kit_;
  std::unique_ptr<kvtest::WorkingFolder> folder_;
  KVHANDLE h_ = nullptr;
};

struct Shape {
  uint32_t width = 0;
  uint32_t height = 0;
  uint64_t bytes = 0;
  bool operator==(const Shape& o) const {
    return width == o.width && height == o.height && bytes == o.bytes;
  }
};
std::string Text(const Shape& s) {
  return std::to_string(s.width) + " x " + std::to_string(s.height) + ", " +
         std::to_string(s.bytes) + " bytes";
}

// One image by kvGetImage; its shape, or the failure.
::testing::AssertionResult Take(KVHANDLE h, Shape* shape) {
  KV_IMG image{};
  image.size = sizeof(KV_IMG);
  const int32_t r = kvGetImage(h, kImageWaitMs, &image);
  if (r != KV_OK) return ::testing::AssertionFailure() << "kvGetImage answered " << r;
  if (image.image_data == nullptr) return ::testing::AssertionFailure() << "an image without data";
  *shape = {image.width, image.height, image.image_data_size};
  return ::testing::AssertionSuccess();
}

class UsbCutFrames : public ::testing::TestWithParam<Case> {};

TEST_P(UsbCutFrames, ACutFrameIsCountedNotDeliveredAndTheNextComesWhole) {
  const Case c = GetParam();
  CutFrameCamera camera(c.model);
  ASSERT_NE(camera.kit(), nullptr);
  std::string log;
  ASSERT_EQ(camera.Open(&log), KV_OK) << log;
  KVHANDLE h = camera.handle();
  int32_t width = 0, height = 0;
  ASSERT_EQ(camera.GetInt("width", &width), KV_OK);
  ASSERT_EQ(camera.GetInt("height", &height), KV_OK);

  ASSERT_EQ(camera.SmallQueue(), KV_OK);
  ASSERT_EQ(kvStartAcquisition(h), KV_OK);
  // The whole frames before the cut: the camera's image at the size the
  // camera reports.
  Shape whole;
  ASSERT_TRUE(Take(h, &whole));
  EXPECT_EQ(whole.width, static_cast<uint32_t>(width));
  EXPECT_EQ(whole.height, static_cast<uint32_t>(height));
  for (int i = 1; i < kWholeBefore; ++i) {
    Shape s;
    ASSERT_TRUE(Take(h, &s));
    EXPECT_EQ(s, whole) << Text(s) << " after " << Text(whole);
  }

  ASSERT_TRUE(camera.kit()->CutNextFrame(c.cut));
  // What the product logs about the cut frame, for a failure's message.
  const std::string cut_log = kvtest::LoggedAt(KV_DL_ERROR, [&] {
    // Images go on being taken (the host's transfers queued again) until the
    // cut frame has left the camera and the frames after it have come.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kImageWaitMs);
    while (camera.kit()->cut_frames_sent() == 0 && std::chrono::steady_clock::now() < deadline) {
      Shape s;
      ASSERT_TRUE(Take(h, &s));
      EXPECT_EQ(s, whole) << Text(s);
    }
    ASSERT_EQ(camera.kit()->cut_frames_sent(), 1u) << "the camera sent no cut frame";
    // Frames the transport delivers after the cut, taken as they come.
    const int32_t delivered = camera.Counter(kCounterTransportFrames);
    ASSERT_GE(delivered, 0);
    int taken = 0;
    while (taken < kWholeAfter || camera.Counter(kCounterTransportFrames) < delivered + kWholeAfter) {
      Shape s;
      ASSERT_TRUE(Take(h, &s)) << "frame " << taken << " after the cut";
      EXPECT_EQ(s, whole) << "frame " << taken << " after the cut: " << Text(s);
      ++taken;
    }
  });
  ASSERT_FALSE(HasFatalFailure()) << cut_log;

  ASSERT_EQ(kvStopAcquisition(h), KV_OK);

  EXPECT_EQ(camera.Counter(kCounterTransportSkippedFrames), 1) << "the cut frame counts once as lost on the way\n" << cut_log;
}

INSTANTIATE_TEST_SUITE_P(
    Families, UsbCutFrames,
    ::testing::Values(Case{"ZV", 500, UsbFrameCut::kShortFrame},
                      Case{"ZV", 500, UsbFrameCut::kLostTransfer},
                      Case{"ZV", 500, UsbFrameCut::kLostTrailer},
                      Case{"AR1820HS", 257, UsbFrameCut::kShortFrame},
                      Case{"AR1820HS", 257, UsbFrameCut::kLostTransfer},
                      Case{"AR1820HS", 257, UsbFrameCut::kLostTrailer},
                      Case{"CX3", 1579, UsbFrameCut::kLostTransfer},
                      Case{"CX3", 1579, UsbFrameCut::kShortFrame},
                      Case{"ZW", 1982, UsbFrameCut::kLostTransfer},
                      Case{"ZW", 1982, UsbFrameCut::kLostTrailer}),
    [](const ::testing::TestParamInfo<Case>& info) {
      const char* cut = info.param.cut == UsbFrameCut::kLostTransfer  ? "LostTransfer"
                        : info.param.cut == UsbFrameCut::kLostTrailer ? "LostTrailer"
                                                                      : "ShortFrame";
      return std::string(info.param.family) + cut;
    });

}  // namespace
}  // namespace test_usb_cut_frames_test
