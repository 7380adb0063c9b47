// Processed images from an opened simulated camera through the public entry
// points: 12-bit packed transport data delivered as 16-bit words, the
// counter the simulator draws into every frame against the record's frame
// number, a safe-policy block one byte short, chain rebuilds requested
// from the parameter side while another thread takes images, and stage
// parameters set while another thread's images run through those stages.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "API/kvFAPI/interfaces/02_mid/kvfapi_Device.h"
#include "Include/kvFAPI/kvApi.h"
#include "platform/kv_log.h"
#include "platform/os_layer.h"
#include "tests/API/kvFAPI/pixel_format_codes.h"
#include "tests/API/kvFAPI/simulated_device_fixture.h"
#include "tests/API/kvProc/flat_field_test_support.h"
#include "tests/Layers/DAL/simulator/simulated_camera.h"
#include "tests/support/temp_dir.h"

namespace processors_chain_simulator_test {
namespace {

using simdevice::kDrawnValue12;
using simdevice::kShortExposureUs;
using simdevice::kWaitMs;

constexpr int32_t kWidth = 256;
constexpr int32_t kHeight = 64;
constexpr uint32_t kImageBytes = kWidth * kHeight * 2;
constexpr uint8_t kGuard = 0xA5;
// A frame period (100 ms) that the reader below keeps pace with even when a
// sanitizer slows it down several times over: the camera drops a frame that
// finds no free ring slot, so a reader slower than the camera loses frames
// before the processing chain ever sees them.
constexpr float kPacedExposureUs = 100000.0f;

// The counter of a delivered 16-bit image: its 12-bit values packed again
// the way the camera sent them, then read like a transported frame.
std::string CounterOf(const KV_IMG& image) {
  const auto* words = static_cast<const uint16_t*>(image.image_data);
  const size_t count = static_cast<size_t>(image.width) * image.height;
  std::vector<uint8_t> packed((count * 12 + 7) / 8, 0);
  for (size_t i = 0; i < count; i += 2) {
    const uint32_t first = words[i] & 0xFFFu;
    const uint32_t second = i + 1 < count ? words[i + 1] & 0xFFFu : 0u;
    uint8_t* at = &packed[i / 2 * 3];
    at[0] = static_cast<uint8_t>(first);
    at[1] = static_cast<uint8_t>((first >> 8) | (second << 4));
    at[2] = static_cast<uint8_t>(second >> 4);
  }
  return simtest::ReadCounter(packed.data(), image.width, simtest::kMono12p, kDrawnValue12);
}

bool AllTwelveBit(const KV_IMG& image) {
  const auto* words = static_cast<const uint16_t*>(image.image_data);
  for (size_t i = 0; i < static_cast<size_t>(image.width) * image.height; ++i) {
    if (words[i] > 0xFFF) return false;
  }
  return true;
}

// Takes images on a thread of its own from its construction until Stop(),
// counting them, and counting as wrong an image that does not come or does
// not come whole and correct (its size and width, 12-bit samples, the
// counter of its frame number). `before_each` runs on that thread before
// each image.
class ImagesOnAnotherThread {
 public:
  explicit ImagesOnAnotherThread(KVHANDLE handle, std::function<void()> before_each = {})
      : reader_([this, handle, before_each = std::move(before_each)] {
          KV_IMG image = simdevice::Record();
          while (!stop_.load()) {
            if (before_each) before_each();
            if (kvGetImage(handle, kWaitMs, &image) != KV_OK) {
              wrong_.fetch_add(1);
              continue;
            }
            if (image.image_data_size != kImageBytes ||
                image.width != static_cast<uint32_t>(kWidth) || !AllTwelveBit(image) ||
                CounterOf(image) != simdevice::Digits(image.frame_number)) {
              wrong_.fetch_add(1);
            }
            images_.fetch_add(1);
          }
        }) {}
  ~ImagesOnAnotherThread() { Stop(); }
  ImagesOnAnotherThread(const ImagesOnAnotherThread&) = delete;
  ImagesOnAnotherThread& operator=(const ImagesOnAnotherThread&) = delete;

  void Stop() {
    stop_.store(true);
    if (reader_.joinable()) reader_.join();
  }
  uint32_t images() const { return images_.load(); }
  uint32_t wrong() const { return wrong_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<uint32_t> images_{0};
  std::atomic<uint32_t> wrong_{0};
  std::thread reader_;  // last: it starts once the counters are there
};

class ProcessedSimulatorImages : public simdevice::SimulatedDevice {
 protected:
  void SetUp() override {
    simdevice::SimulatedDevice::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(KV_OK, SetInt("width", kWidth));
    ASSERT_EQ(KV_OK, SetInt("height", kHeight));
    ASSERT_EQ(KV_OK, SetInt("imgdataformat", KV_MONO16));
    ASSERT_EQ(KV_OK, SetInt("transport_pixel_format", static_cast<int32_t>(kMono12p)));
  }
  int32_t SetExposure(float value) { return SetFloat("exposure", value); }
  kvFAPI_TopContext* top() { return static_cast<kvFAPI_TopContext*>(handle_); }
};

class ProcessedBothPolicies : public ProcessedSimulatorImages,
                     public ::testing::WithParamInterface<int32_t> {};

TEST_P(ProcessedBothPolicies, EveryImageIsUnpackedWithItsOwnCounterAndNoneIsLost) {
  ASSERT_EQ(KV_OK, SetInt("buffer_policy", GetParam()));
  ASSERT_EQ(KV_OK, SetExposure(kPacedExposureUs));
  int32_t transport = 0;
  ASSERT_EQ(KV_OK, GetInt("transport_pixel_format", &transport));
  ASSERT_EQ(kMono12p, static_cast<uint32_t>(transport));
  ASSERT_EQ(KV_OK, kvStartAcquisition(handle_));
  constexpr uint32_t kImages = 30;
  KV_IMG image = Record();
  std::vector<uint32_t> numbers;
  for (uint32_t i = 0; i < kImages; ++i) {
    SCOPED_TRACE(i);
    // The safe policy's block is passed back every time after the first.
    ASSERT_EQ(KV_OK, kvGetImage(handle_, kWaitMs, &image));
    ASSERT_NE(nullptr, image.image_data);
    EXPECT_EQ(kImageBytes, image.image_data_size);
    EXPECT_EQ(static_cast<uint32_t>(KV_MONO16), image.frm);
    EXPECT_EQ(kMono12, image.format);
    EXPECT_EQ(kMono12p, image.transport_frm);
    EXPECT_TRUE(AllTwelveBit(image));
    EXPECT_EQ(Digits(image.frame_number), CounterOf(image));
    numbers.push_back(image.frame_number);
  }
  EXPECT_EQ(KV_OK, kvStopAcquisition(handle_));
  for (size_t i = 1; i < numbers.size(); ++i) EXPECT_EQ(numbers[i - 1] + 1, numbers[i]) << i;
  int32_t depth = 0;
  ASSERT_EQ(KV_OK, GetInt("image_data_bit_depth", &depth));
  EXPECT_EQ(12, depth);

  // The stop returned the stages to their initial state; they serve the
  // next start. (It also freed the safe policy's blocks.)
  ASSERT_EQ(KV_OK, kvStartAcquisition(handle_));
  image = Record();
  for (uint32_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(KV_OK, kvGetImage(handle_, kWaitMs, &image));
    EXPECT_EQ(kImageBytes, image.image_data_size);
    EXPECT_EQ(Digits(image.frame_number), CounterOf(image));
  }
  EXPECT_EQ(KV_OK, kvStopAcquisition(handle_));
}

INSTANTIATE_TEST_SUITE_P(Policies, ProcessedBothPolicies,
                         ::testing::Values(KV_BP_UNSAFE, KV_BP_SAFE));

TEST_F(ProcessedSimulatorImages, ASafeBlockOneByteShortIsRefusedAndTheBytesAfterItStayUntouched) {
  ASSERT_EQ(KV_OK, SetInt("buffer_policy", KV_BP_SAFE));
  ASSERT_EQ(KV_OK, kvStartAcquisition(handle_));
  constexpr uint32_t kGuardBytes = 4096;
  alignas(32) static uint8_t memory[kImageBytes + kGuardBytes];
  std::memset(memory, kGuard, sizeof(memory));
  KV_IMG image = Record();
  image.image_data = memory;
  image.image_data_size = kImageBytes - 1;
  EXPECT_EQ(KV_BUFFER_TOO_SMALL, kvGetImage(handle_, kWaitMs, &image));
  for (uint32_t i = 0; i < sizeof(memory); ++i) ASSERT_EQ(kGuard, memory[i]) << "byte " << i;

  // The whole image fits: it lands there.
  image = Record();
  image.image_data = memory;
  image.image_data_size = kImageBytes;
  ASSERT_EQ(KV_OK, kvGetImage(handle_, kWaitMs, &image));
  EXPECT_EQ(Digits(image.frame_number), CounterOf(image));
  for (uint32_t i = kImageBytes; i < sizeof(memory); ++i) ASSERT_EQ(kGuard, memory[i]) << i;
  EXPECT_EQ(KV_OK, kvStopAcquisition(handle_));
}

// A setter's rebuild (device mutex, then the acquisition lock) against a
// reader on another thread: every image stays whole and correct.
TEST_F(ProcessedSimulatorImages, SetterRebuildsWhileAnotherThreadTakesImages) {
  ASSERT_EQ(KV_OK, SetInt("buffer_policy", KV_BP_SAFE));
  ASSERT_EQ(KV_OK, kvStartAcquisition(handle_));
  ImagesOnAnotherThread reader(handle_);
  kvFAPI_Device* device = &top()->device;
  const kvFAPI_ChainKey key = {kMono12p, KV_MONO16, 12, 0, 0, 0, 0};
  uint32_t rebuilds = 0;
  while ((reader.images() < 30 || rebuilds < 30) && rebuilds < 100000) {
    WaitForSingleObject(top()->mutex_kvfapi_used, INFINITE);
    const int32_t result = CreateProcessorsChainForSetter(device, key, true);
    ReleaseMutex(top()->mutex_kvfapi_used);
    ASSERT_EQ(KV_OK, result);
    ++rebuilds;
    // Room for the reader between two setters, as between two calls.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  reader.Stop();
  EXPECT_EQ(KV_OK, kvStopAcquisition(handle_));
  EXPECT_GE(reader.images(), 30u);
  EXPECT_GE(rebuilds, 30u);
  EXPECT_EQ(0u, reader.wrong());
}

// Stage parameters set through kvSetParam while another thread takes
// images that those stages process: the parameter call waits for the
// image in progress, so no stage changes under its own workers, and every
// image comes out whole and correct. The flat-field references are
// uniform: their correction leaves each sample as it was.
struct StageSetCase {
  const char* name;
  // One parameter call; `round` counts the calls made so far.
  int32_t (*set)(KVHANDLE handle, const std::vector<std::string>& files, uint32_t round);
};

int32_t SetFlatFieldFile(KVHANDLE handle, const std::vector<std::string>& files,
                         uint32_t round) {
  // Two references in turn: each call reloads the file and rebuilds the
  // gain map the workers read.
  const std::string& file = files[1 + round % 2];
  return kvSetParam(handle, "ffc_flat_field_file_name", file.c_str(),
                    static_cast<uint32_t>(file.size() + 1), kvTypeString);
}

int32_t SetDarkFieldFile(KVHANDLE handle, const std::vector<std::string>& files, uint32_t) {
  const std::string& file = files[0];
  return kvSetParam(handle, "ffc_dark_field_file_name", file.c_str(),
                    static_cast<uint32_t>(file.size() + 1), kvTypeString);
}

int32_t SwitchFlatFieldOn(KVHANDLE handle, const std::vector<std::string>&, uint32_t) {
  int32_t on = 1;
  return kvSetParam(handle, "ffc", &on, sizeof(on), kvTypeInteger);
}

int32_t SetWhiteBalanceGain(KVHANDLE handle, const std::vector<std::string>&, uint32_t round) {
  // The gain goes to the demosaicing stage; the image record reports it.
  float gain = round % 2 == 0 ? 1.5f : 1.0f;
  return kvSetParam(handle, "wb_kr", &gain, sizeof(gain), kvTypeFloat);
}

class StageParametersWhileProcessing : public ProcessedSimulatorImages,
                                       public ::testing::WithParamInterface<StageSetCase> {
 protected:
  std::string Field(const char* name, uint32_t value) {
    const std::string path = folder_.Path(name);
    EXPECT_TRUE(kvtest::WriteFieldTiff(path, kvtest::MakeField(kWidth, kHeight, 16, value)));
    return path;
  }
  kvtest::TempDir folder_;
};

TEST_P(StageParametersWhileProcessing, EachSetWaitsForTheImageInProgress) {
  const StageSetCase& row = GetParam();
  // Dark 0, flats of one value each: gain 1 everywhere.
  const std::vector<std::string> files = {Field("dark.tif", 0), Field("flat_a.tif", 3000),
                                          Field("flat_b.tif", 1500)};
  ASSERT_EQ(KV_OK, SetInt("buffer_policy", KV_BP_SAFE));
  ASSERT_EQ(KV_OK, kvStartAcquisition(handle_));
  KV_IMG image = Record();
  // The first image builds the chain; then the flat-field stage gets its
  // references and runs on every image.
  ASSERT_EQ(KV_OK, kvGetImage(handle_, kWaitMs, &image));
  ASSERT_EQ(KV_OK, SetDarkFieldFile(handle_, files, 0));
  ASSERT_EQ(KV_OK, SetFlatFieldFile(handle_, files, 0));
  ASSERT_EQ(KV_OK, SwitchFlatFieldOn(handle_, files, 0));
  ImageProcessor* flat_field = Stage(KVP_PROC_TYPE_FlatFieldCorrection);
  ASSERT_NE(nullptr, flat_field);
  ASSERT_NE(0, flat_field->execution_enabled);
  ASSERT_EQ(KV_OK, kvGetImage(handle_, kWaitMs, &image));
  ASSERT_EQ(Digits(image.frame_number), CounterOf(image));

  ImagesOnAnotherThread reader(handle_);
  uint32_t sets = 0;
  uint32_t refused = 0;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((reader.images() < 20 || sets < 20) && std::chrono::steady_clock::now() < give_up) {
    if (row.set(handle_, files, sets) != KV_OK) ++refused;
    ++sets;
    // Room for the reader between two calls.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  reader.Stop();
  EXPECT_EQ(KV_OK, kvStopAcquisition(handle_));
  EXPECT_GE(reader.images(), 20u);
  EXPECT_GE(sets, 20u);
  EXPECT_EQ(0u, refused);
  EXPECT_EQ(0u, reader.wrong());
  EXPECT_NE(0, flat_field->execution_enabled);
}

INSTANTIATE_TEST_SUITE_P(
    Stages, StageParametersWhileProcessing,
    ::testing::Values(StageSetCase{"FlatFieldFile", SetFlatFieldFile},
                      StageSetCase{"DarkFieldFile", SetDarkFieldFile},
                      StageSetCase{"SwitchedOn", SwitchFlatFieldOn},
                      StageSetCase{"WhiteBalanceGain", SetWhiteBalanceGain}),
    [](const ::testing::TestParamInfo<StageSetCase>& info) { return info.param.name; });

// An image whose request differs from the chain built last (another
// readout or margins than the setter built for) has the chain rebuilt on
// the image's own thread before it is processed. A parameter call that
// uses a stage meanwhile waits for that rebuild as for the processing.
TEST_F(StageParametersWhileProcessing, EachSetWaitsForARebuildOnTheImageThread) {
  const std::vector<std::string> files = {Field("dark.tif", 0), Field("flat_a.tif", 3000),
                                          Field("flat_b.tif", 1500)};
  ASSERT_EQ(KV_OK, SetInt("buffer_policy", KV_BP_SAFE));
  ASSERT_EQ(KV_OK, kvStartAcquisition(handle_));
  KV_IMG image = Record();
  ASSERT_EQ(KV_OK, kvGetImage(handle_, kWaitMs, &image));
  ASSERT_EQ(KV_OK, SetDarkFieldFile(handle_, files, 0));
  ASSERT_EQ(KV_OK, SetFlatFieldFile(handle_, files, 0));
  ASSERT_EQ(KV_OK, SwitchFlatFieldOn(handle_, files, 0));

  kvFAPI_Device* device = &top()->device;
  // Each next image does not match the chain's request: it is rebuilt for
  // it on the reader's thread.
  ImagesOnAnotherThread reader(handle_, [device] {
    device->LockAcquisition();
    device->chain_format_valid_ = 0;
    device->UnlockAcquisition();
  });
  uint32_t sets = 0;
  uint32_t refused = 0;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((reader.images() < 20 || sets < 20) && std::chrono::steady_clock::now() < give_up) {
    // Switching the stage on and handing it a reference: the two calls the
    // rebuild also makes to this stage.
    if (SwitchFlatFieldOn(handle_, files, sets) != KV_OK) ++refused;
    if (SetDarkFieldFile(handle_, files, sets) != KV_OK) ++refused;
    ++sets;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  reader.Stop();
  EXPECT_EQ(KV_OK, kvStopAcquisition(handle_));
  EXPECT_GE(reader.images(), 20u);
  EXPECT_GE(sets, 20u);
  EXPECT_EQ(0u, refused);
  EXPECT_EQ(0u, reader.wrong());
}

// A reader slow to finish its image (preempted on a loaded machine, or
// held back by a setter): the camera keeps sending for longer than the
// ring has buffers, yet the buffer being read is not written into until
// its slot is given back. The reader's marking and release are done here
// as the image retrieval does them, so the wait can be as long as a slow
// reader's.
TEST_F(ProcessedSimulatorImages, TheBufferBeingReadIsNotOverwrittenWhileTheCameraGoesOn) {
  ASSERT_EQ(KV_OK, SetExposure(kShortExposureUs));
  ASSERT_EQ(KV_OK, kvStartAcquisition(handle_));
  ImageBuffersChain& ring = top()->device.buffers_chain_;
  const uint32_t total = ring.GetTotalBuffersCount();
  ASSERT_GE(total, 2u);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ring.GetFullCount() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_NE(0u, ring.GetFullCount()) << "no image arrived";

  ring.Lock();
  ImageBuffer* tail = nullptr;
  ASSERT_EQ(KVPR_OK, ring.GetTail(&tail));
  ASSERT_EQ(ImageBuffer::kStateFilled, tail->state);
  tail->SetStatus(ImageBuffer::kStateProcessing);
  ring.Unlock();
  const auto frame = static_cast<uint32_t>(tail->secondary.reserved_value);
  const uint8_t* data = tail->data + top()->device.image_data_offset_;
  EXPECT_EQ(Digits(frame), simtest::ReadCounter(data, kWidth, kMono12p, kDrawnValue12));
  // The ring fills up behind it, and the camera has frames for a few more
  // periods.
  const auto filled = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (ring.GetFullCount() + 1 < total && std::chrono::steady_clock::now() < filled) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(total - 1, ring.GetFullCount()) << "the ring never filled";
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(Digits(frame), simtest::ReadCounter(data, kWidth, kMono12p, kDrawnValue12));
  EXPECT_EQ(frame, static_cast<uint32_t>(tail->secondary.reserved_value));

  ring.Lock();
  tail->SetStatus(ImageBuffer::kStateFree);
  ImageBuffer* still = nullptr;
  ASSERT_EQ(KVPR_OK, ring.GetTail(&still));
  EXPECT_EQ(tail, still);
  ring.GoNextTail();
  ring.Unlock();
  // The camera goes on once the slot is back, and what follows is whole.
  KV_IMG image = Record();
  for (uint32_t i = 0; i < total + 2; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(KV_OK, kvGetImage(handle_, kWaitMs, &image));
    EXPECT_EQ(Digits(image.frame_number), CounterOf(image));
  }
  EXPECT_EQ(KV_OK, kvStopAcquisition(handle_));
}

// The setter's rebuild waits while an image holds the acquisition lock.
TEST(ProcessorsChainLocking, ASettersRebuildWaitsForTheImageInProgress) {
  const uint8_t saved = TraceLevel;
  TraceLevel = KV_DL_DISABLED;
  kvFAPI_TopContext* top = kvFAPI_AllocateTopContext();
  ASSERT_NE(nullptr, top);
  kvFAPI_Device* device = &top->device;
  device->model.top_context = top;
  device->model.processing_only = 1;
  device->model.image_data_bit_depth.value = 12;

  device->LockAcquisition();  // an image being processed
  std::atomic<bool> built{false};
  std::thread setter([&] {
    EXPECT_EQ(KV_OK,
              CreateProcessorsChainForSetter(device, {kMono12, KV_MONO16, 12, 0, 0, 0, 0}, true));
    built.store(true);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(built.load());
  EXPECT_EQ(0u, device->processors_chain_.GetProcessorsCount());
  device->UnlockAcquisition();
  setter.join();
  EXPECT_TRUE(built.load());
  EXPECT_EQ(13u, device->processors_chain_.GetProcessorsCount());
  kvFAPI_FreeTopContext(top);
  TraceLevel = saved;
}

}  // namespace
}  // namespace processors_chain_simulator_test
