// A frame that loses part of itself on the way from a kit USB camera (it
// stops half-way, or a payload transfer or its trailer never leaves the
// camera) is never handed out by kvGetImage and the transport's
// skipped-frames counter counts it once; every image handed out, before the
// cut and after it, is a frame the camera sent whole, byte for byte as the
// camera made it, at the camera's size: the cameras opened by their serial
// number through the public C interface. The program reaches the product
// through libkvapi.so.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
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
// Whole frames taken before the cut; frames the camera sends from the cut
// on (the cut one among them).
constexpr int kWholeBefore = 2;
constexpr int kFramesFromTheCut = 5;

// How an image names the frame the camera sent: by the frame id (the
// block id of the frame's trailer); where the transport numbers the frames
// itself (its count of delivered frames), by the time stamp of the frame's
// leader (ZV), or, where the frame carries nothing the host reads as its
// name (CX3), by its image: the first frame after the one taken before
// whose first bytes it holds.
enum class Named { kByFrameId, kByTimestamp, kByImage };

// Bytes of an image's start that tell the frames of a CX3 camera apart.
constexpr uint64_t kNamingBytes = 64;

struct Case {
  const char* family;
  uint32_t model;
  UsbFrameCut cut;
  Named named;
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
  // The image queue held to the least buffer memory the camera takes (one
  // image), times six (the default holds hundreds of MiB); every image the
  // transport hands on waits in it until taken or pushed out by a newer.
  int32_t SmallQueue() {
    int32_t least = 0;
    int32_t r = GetInt("acq_buffer_size:min", &least);
    if (r == KV_OK && least > 0) r = SetInt("acq_buffer_size", least * 6);
    if (r == KV_OK) r = SetInt("buffers_queue_size", 6);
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

// The time stamp of an image in nanoseconds.
uint64_t TimestampNs(const KV_IMG& image) {
  return (uint64_t{image.timestamp_sec} * 1000000u + image.timestamp_usec) * 1000u;
}

// The frame the camera sent that the image names (Named), which left the
// camera whole; *id is the camera's block id of it. A frame named by its
// image is one after the block id `after`.
::testing::AssertionResult NameTheFrame(const fakehw::UsbKitCamera& kit, Named named,
                                        const KV_IMG& image, uint64_t after, uint64_t* id) {
  const std::vector<fakehw::UsbKitCamera::SentFrame> sent = kit.sent_frames();
  const auto names = [&](const fakehw::UsbKitCamera::SentFrame& f) {
    switch (named) {
      case Named::kByFrameId: return f.id == image.frame_number;
      case Named::kByTimestamp: return f.timestamp_ns == TimestampNs(image);
      case Named::kByImage: {
        if (f.id <= after || image.image_data_size < kNamingBytes) return false;
        const std::vector<uint8_t> head = kit.SentImage(f.id, kNamingBytes);
        return head.size() == kNamingBytes &&
               std::memcmp(head.data(), image.image_data, kNamingBytes) == 0;
      }
    }
    return false;
  };
  const auto found = std::find_if(sent.begin(), sent.end(), names);
  if (found == sent.end()) {
    return ::testing::AssertionFailure()
           << "frame " << image.frame_number << " of time stamp " << TimestampNs(image)
           << " ns: the camera sent no such frame";
  }
  *id = found->id;
  if (found->cut) {
    return ::testing::AssertionFailure() << "frame " << *id << " left the camera cut";
  }
  return ::testing::AssertionSuccess();
}

// The image holds the bytes the camera made for the frame of that block
// id, line by line (the lines may end in padding_x bytes).
::testing::AssertionResult HoldsTheFrame(const fakehw::UsbKitCamera& kit, const KV_IMG& image,
                                         uint64_t id) {
  const std::vector<uint8_t> made = kit.SentImage(id);
  const uint64_t padding = uint64_t{image.padding_x} * image.height;
  if (image.height == 0 || image.image_data_size < padding ||
      image.image_data_size - padding != made.size() || made.size() % image.height != 0) {
    return ::testing::AssertionFailure()
           << "frame " << id << ": " << image.image_data_size << " bytes with "
           << image.padding_x << " bytes of padding a line; the camera made "
           << made.size() << " bytes of " << image.height << " lines";
  }
  const size_t line = made.size() / image.height;
  const auto* data = static_cast<const uint8_t*>(image.image_data);
  for (size_t y = 0; y < image.height; ++y) {
    const uint8_t* got = data + y * (line + image.padding_x);
    const uint8_t* want = made.data() + y * line;
    if (std::memcmp(got, want, line) != 0) {
      size_t x = 0;
      while (got[x] == want[x]) ++x;
      return ::testing::AssertionFailure()
             << "frame " << id << ", line " << y << ", byte " << x << ": "
             << static_cast<int>(got[x]) << ", the camera made " << static_cast<int>(want[x]);
    }
  }
  return ::testing::AssertionSuccess();
}

// Takes images by kvGetImage into memory of its own, each naming a frame
// the camera sent whole, in the order the camera sent them; Check compares
// the images kept with what the camera made. Taking does not wait for the
// comparison, so that the images come as fast as the camera sends them.
class ImageTaker {
 public:
  ImageTaker(KVHANDLE h, const fakehw::UsbKitCamera& kit, Named named)
      : h_(h), kit_(kit), named_(named) {}

  // One image, kept; its shape and the camera's block id of its frame, or
  // the failure.
  ::testing::AssertionResult Take(Shape* shape, uint64_t* id) {
    Kept kept;
    kept.image.size = sizeof(KV_IMG);
    if (capacity_ != 0) {
      kept.data.reset(new uint8_t[capacity_]);
      kept.image.image_data = kept.data.get();
      kept.image.image_data_size = capacity_;
    }
    const int32_t r = kvGetImage(h_, kImageWaitMs, &kept.image);
    if (r != KV_OK) return ::testing::AssertionFailure() << "kvGetImage answered " << r;
    if (kept.image.image_data == nullptr) {
      return ::testing::AssertionFailure() << "an image without data";
    }
    if (capacity_ == 0) {
      // The first image in a block of the system's: the later ones in
      // memory of that size.
      capacity_ = kept.image.image_data_size;
      const auto* data = static_cast<const uint8_t*>(kept.image.image_data);
      kept.data.reset(new uint8_t[capacity_]);
      std::memcpy(kept.data.get(), data, capacity_);
      kept.image.image_data = kept.data.get();
    }
    *shape = {kept.image.width, kept.image.height, kept.image.image_data_size};
    const ::testing::AssertionResult named = NameTheFrame(kit_, named_, kept.image, last_, id);
    if (!named) return named;
    if (taken_ > 0 && *id <= last_) {
      return ::testing::AssertionFailure() << "frame " << *id << " after frame " << last_;
    }
    last_ = *id;
    ++taken_;
    kept.id = *id;
    kept_.push_back(std::move(kept));
    return named;
  }
  // The images kept hold what the camera made for their frames; they are
  // let go.
  ::testing::AssertionResult Check() {
    std::vector<Kept> kept;
    kept.swap(kept_);
    for (const Kept& k : kept) {
      const ::testing::AssertionResult held = HoldsTheFrame(kit_, k.image, k.id);
      if (!held) return held;
    }
    return ::testing::AssertionSuccess();
  }
  uint64_t taken() const { return taken_; }

 private:
  struct Kept {
    KV_IMG image{};
    std::unique_ptr<uint8_t[]> data;
    uint64_t id = 0;
  };
  KVHANDLE h_;
  const fakehw::UsbKitCamera& kit_;
  const Named named_;
  uint32_t capacity_ = 0;
  uint64_t taken_ = 0;
  uint64_t last_ = 0;
  std::vector<Kept> kept_;
};

class UsbCutFrames : public ::testing::TestWithParam<Case> {};

// Every image taken, before the cut and after it, is the frame the camera
// sent under its frame id, byte for byte, in the camera's own format (the
// transport data: nothing converted on the host); the cut frame is never
// handed out, counts once as lost on the way and never as delivered.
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

  ASSERT_EQ(camera.SetInt("imgdataformat", KV_FRM_TRANSPORT_DATA), KV_OK);
  // Each image a copy of its own, which later frames do not overwrite.
  ASSERT_EQ(camera.SetInt("buffer_policy", KV_BP_SAFE), KV_OK);
  ASSERT_EQ(camera.SmallQueue(), KV_OK);
  int32_t queue = 0;
  ASSERT_EQ(camera.GetInt("buffers_queue_size", &queue), KV_OK);
  ASSERT_GE(queue, kFramesFromTheCut);
  // The camera sends the frames the test takes and no more (a frame is a
  // good part of a second's work for the kit and the host on the largest
  // sensors): the whole frames before the cut, then the cut frame and the
  // frames after it, no more than the image queue holds, so that every
  // image the transport hands on waits there until taken.
  camera.kit()->LimitFrames(kWholeBefore);
  ASSERT_EQ(kvStartAcquisition(h), KV_OK);
  ImageTaker taker(h, *camera.kit(), c.named);
  // The whole frames before the cut: the camera's image at the size the
  // camera reports.
  Shape whole;
  uint64_t id = 0;
  ASSERT_TRUE(taker.Take(&whole, &id));
  EXPECT_EQ(whole.width, static_cast<uint32_t>(width));
  EXPECT_EQ(whole.height, static_cast<uint32_t>(height));
  for (int i = 1; i < kWholeBefore; ++i) {
    Shape s;
    ASSERT_TRUE(taker.Take(&s, &id));
    EXPECT_EQ(s, whole) << Text(s) << " after " << Text(whole);
  }
  ASSERT_TRUE(taker.Check());

  ASSERT_EQ(camera.kit()->sent_frames().size(), static_cast<size_t>(kWholeBefore));
  ASSERT_TRUE(camera.kit()->CutNextFrame(c.cut));
  camera.kit()->LimitFrames(kFramesFromTheCut);
  // What the product logs about the cut frame, for a failure's message.
  uint64_t cut_id = 0;
  std::vector<uint64_t> taken_after_cut;
  const std::string cut_log = kvtest::LoggedAt(KV_DL_ERROR, [&] {
    // Images are taken until the camera has sent its last frame and that
    // frame's image has been taken.
    for (;;) {
      if (camera.kit()->frames_left() == 0 && camera.kit()->sent_frames().back().id == id) break;
      Shape s;
      ASSERT_TRUE(taker.Take(&s, &id)) << taken_after_cut.size() << " images after the cut";
      EXPECT_EQ(s, whole) << "frame " << id << ": " << Text(s);
      taken_after_cut.push_back(id);
    }
  });
  ASSERT_FALSE(HasFatalFailure()) << cut_log;
  ASSERT_EQ(camera.kit()->cut_frames_sent(), 1u) << "the camera sent no cut frame";
  for (const auto& f : camera.kit()->sent_frames()) {
    if (f.cut) cut_id = f.id;
  }
  ASSERT_NE(cut_id, 0u);
  // A frame stopped half-way keeps the stream's framing: every whole frame
  // the camera sent after it has been taken. A lost transfer or trailer
  // breaks it: a leader comes where the trailer belonged, and the frames
  // right after the cut one may go with it until the stream finds a leader
  // again (the camera's last frame was taken above).
  if (c.cut == UsbFrameCut::kShortFrame) {
    std::vector<uint64_t> missed;
    for (const auto& f : camera.kit()->sent_frames()) {
      if (f.id > cut_id && std::find(taken_after_cut.begin(), taken_after_cut.end(), f.id) ==
                               taken_after_cut.end()) {
        missed.push_back(f.id);
      }
    }
    EXPECT_TRUE(missed.empty()) << missed.size() << " whole frames after the cut frame "
                                << cut_id << " not handed out, the first "
                                << (missed.empty() ? 0 : missed.front()) << "\n" << cut_log;
  }

  ASSERT_EQ(kvStopAcquisition(h), KV_OK);
  EXPECT_TRUE(taker.Check());

  // The counters once the camera has stopped: the cut frame lost once on
  // the way; every frame taken delivered, and none more often than the
  // camera sent one (the transport's delivered frames count a frame it
  // hands on incomplete).
  const int32_t skipped = camera.Counter(kCounterTransportSkippedFrames);
  const int32_t delivered = camera.Counter(kCounterTransportFrames);
  EXPECT_EQ(skipped, 1) << "the cut frame counts once as lost on the way\n" << cut_log;
  EXPECT_GE(delivered, static_cast<int32_t>(taker.taken()));
  EXPECT_LE(static_cast<uint64_t>(delivered), camera.kit()->sent_frames().size());
}

INSTANTIATE_TEST_SUITE_P(
    Families, UsbCutFrames,
    ::testing::Values(Case{"ZV", 500, UsbFrameCut::kShortFrame, Named::kByTimestamp},
                      Case{"ZV", 500, UsbFrameCut::kLostTransfer, Named::kByTimestamp},
                      Case{"ZV", 500, UsbFrameCut::kLostTrailer, Named::kByTimestamp},
                      Case{"AR1820HS", 257, UsbFrameCut::kShortFrame, Named::kByFrameId},
                      Case{"AR1820HS", 257, UsbFrameCut::kLostTransfer, Named::kByFrameId},
                      Case{"AR1820HS", 257, UsbFrameCut::kLostTrailer, Named::kByFrameId},
                      Case{"CX3", 1579, UsbFrameCut::kLostTransfer, Named::kByImage},
                      Case{"CX3", 1579, UsbFrameCut::kShortFrame, Named::kByImage},
                      Case{"ZW", 1982, UsbFrameCut::kLostTransfer, Named::kByFrameId},
                      Case{"ZW", 1982, UsbFrameCut::kLostTrailer, Named::kByFrameId}),
    [](const ::testing::TestParamInfo<Case>& info) {
      const char* cut = info.param.cut == UsbFrameCut::kLostTransfer  ? "LostTransfer"
                        : info.param.cut == UsbFrameCut::kLostTrailer ? "LostTrailer"
                                                                      : "ShortFrame";
      return std::string(info.param.family) + cut;
    });

}  // namespace
}  // namespace test_usb_cut_frames_test
