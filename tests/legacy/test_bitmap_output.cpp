// The bitmap output of a legacy colour camera end to end: a synthetic 12-bit
// RGGB frame of grey, red, green and blue patches on an opened za camera goes
// through the zt API (filter, bitmap format, ProcessFrame, RetrieveBitmapAdv)
// and is written as a 24-bit bitmap file, which the system's `file` tool and
// a python3 reader check from outside the library. Also: two cameras' bitmap
// contexts converting at the same time keep their own colours.
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Include/kvFAPI/kvApiCodes.h"
#include "legacy/comFrames.h"
#include "legacy/zaEntrySet.h"
#include "legacy/zfEntrySet.h"
#include "legacy/ztAcquisition.h"
#include "legacy/ztBitmap.h"
#include "legacy/ztCameraFtbl.h"
#include "legacy/ztHardwareInit.h"
#include "tests/support/bitmap_file.h"
#include "tests/support/legacy_camera_harness.h"
#include "tests/support/legacy_frame_buffer.h"

namespace bitmap_output_test {
namespace {

constexpr uint32_t kZaModel = 0x5A413032;  // "ZA02"
constexpr uint32_t kPatch = 16;            // columns per patch

// The patches from left to right: three greys, then red, green and blue.
struct Patch {
  const char* name;
  uint16_t red, green, blue;  // 12-bit values at the mosaic's sites
};
constexpr std::array<Patch, 6> kPatches = {{
    {"grey-dark", 600, 600, 600},
    {"grey-mid", 1800, 1800, 1800},
    {"grey-bright", 3000, 3000, 3000},
    {"red", 3000, 400, 400},
    {"green", 400, 3000, 400},
    {"blue", 400, 400, 3000},
}};

// RGGB: red at even line and column, blue at odd line and column.
uint16_t PatchSample(uint32_t x, uint32_t y) {
  const Patch& patch = kPatches[(x / kPatch) % kPatches.size()];
  if (y % 2 == 0 && x % 2 == 0) return patch.red;
  if (y % 2 == 1 && x % 2 == 1) return patch.blue;
  return patch.green;
}

// Reads the file with python3's struct module only: the header, then the mean
// of each patch's inner area per byte (blue, green, red), and checks the
// patches: greys with three equal bytes (within 1) and rising from patch to
// patch, each colour strongest in its own byte. Prints "ok" or what failed.
constexpr const char* kChecker = R"PY(
import struct, sys
data = open(sys.argv[1], 'rb').read()
magic, size, _, offset = struct.unpack_from('<2sIII', data, 0)
hsize, width, height, planes, bpp = struct.unpack_from('<IiiHH', data, 14)
assert magic == b'BM' and size == len(data) and bpp == 24 and planes == 1, 'header'
row = (width * 3 + 3) // 4 * 4
patch = int(sys.argv[2])
means = []
for p in range(width // patch):
    sums = [0, 0, 0]; n = 0
    for y in range(2, height - 2):
        base = offset + (height - 1 - y) * row
        for x in range(p * patch + 2, (p + 1) * patch - 2):
            b, g, r = struct.unpack_from('<BBB', data, base + 3 * x)
            sums[0] += b; sums[1] += g; sums[2] += r; n += 1
    means.append([s / n for s in sums])
failures = []
greys = means[:3]
for i, (b, g, r) in enumerate(greys):
    if max(b, g, r) - min(b, g, r) > 1: failures.append('grey %d not grey: %s' % (i, (b, g, r)))
for i in range(2):
    if not greys[i + 1][1] > greys[i][1] + 10: failures.append('grey %d not brighter' % (i + 1))
for name, (b, g, r), own in (('red', means[3], 2), ('green', means[4], 1), ('blue', means[5], 0)):
    values = [b, g, r]
    others = [v for i, v in enumerate(values) if i != own]
    if not values[own] > max(others) + 20: failures.append('%s not strongest in its byte: %s' % (name, values))
print('ok' if not failures else '; '.join(failures))
for m in means: print(' '.join('%.1f' % v for v in m))
)PY";

class BitmapOutputOnZaCamera : public ::testing::Test {
 protected:
  void SetUp() override {
    harness_ = std::make_unique<kvtest::LegacyCameraHarness>(kZaModel);
    harness_->UseZaFrameFamily(kZaModel);
    // The za camera inherits the zf family's means of a rectangle.
    harness_->UseLibraryEntrySet(kEntrySetZf);
    handle_ = harness_->Open();
    ASSERT_NE(nullptr, handle_);
    ASSERT_EQ(KV_OK, ztInitializeHardware(handle_));
    state_ = ztAcquisitionStateOf(handle_->camera);
    char directory[] = "/tmp/kvtest_bitmap_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(directory));
    directory_ = directory;
  }

  void TearDown() override {
    if (state_ != nullptr) state_->current_frame = nullptr;
    if (handle_ != nullptr) {
      EXPECT_EQ(KV_OK, ztUninitialize(handle_));
    }
    harness_.reset();
    if (!directory_.empty()) {
      std::remove((directory_ + "/frame.bmp").c_str());
      rmdir(directory_.c_str());
    }
  }

  std::unique_ptr<kvtest::LegacyCameraHarness> harness_;
  ZTDEVICEHANDLE* handle_ = nullptr;
  ZtAcquisitionState* state_ = nullptr;
  std::string directory_;
};

TEST_F(BitmapOutputOnZaCamera, ARggbFrameBecomesA24BitBitmapWithItsColours) {
  kvtest::LegacyFrameShape shape;
  shape.width = kPatch * kPatches.size();
  shape.lines = 32;
  shape.bits = 12;
  shape.mosaic = 1;
  kvtest::LegacyFrameBufferPtr frame = kvtest::MakeLegacyFrameBuffer(shape, PatchSample);
  ASSERT_NE(nullptr, frame);
  state_->current_frame = &frame->head;

  // Colour output (format 1), packed, 8 bits, unit white balance, identity
  // matrix, gamma 1.
  ZtFilterRecord filter{};
  filter.output_format = 1;
  filter.output_bits = 8;
  for (double& gain : filter.white_balance) gain = 1.0;
  for (int i = 0; i < 4; ++i) filter.color_matrix[5 * i] = 1.0;
  filter.gamma[0] = 1.0;
  filter.gamma[1] = 1.0;
  ASSERT_EQ(KV_OK, ztSetupFilter(handle_, &filter));
  ASSERT_EQ(KV_OK, ztSetBitmapFormat(handle_, 1));
  ASSERT_EQ(KV_OK, ztProcessFrame(handle_));

  ZTGETBITMAP bitmap{};
  ZTGETBITMAPOPT options{{1, 0, 0, 0}};  // the full frame, not raw
  ASSERT_EQ(KV_OK, ztRetrieveBitmapAdv(handle_, &bitmap, &options));
  ASSERT_NE(nullptr, bitmap.data);
  EXPECT_EQ(shape.width, bitmap.width);
  EXPECT_EQ(shape.lines, bitmap.rows);
  EXPECT_EQ(3u, bitmap.bytes_per_pixel);
  EXPECT_EQ(frame->field_counter, bitmap.sequence);

  const std::vector<uint8_t> file = kvtest::BitmapFile(static_cast<const uint8_t*>(bitmap.data),
                                               bitmap.pitch, bitmap.width, bitmap.rows);
  ASSERT_EQ(KV_OK, ztFreeBitmap(handle_, &bitmap.data));
  const std::string path = directory_ + "/frame.bmp";
  ASSERT_TRUE(kvtest::WriteFileBytes(path, file));

  const std::string kind = kvtest::RunCommand("file -b " + path);
  EXPECT_NE(std::string::npos, kind.find("PC bitmap")) << kind;
  EXPECT_NE(std::string::npos, kind.find("96 x 32 x 24")) << kind;

  const std::string script = directory_ + "/check.py";
  {
    std::ofstream out(script);
    out << kChecker;
  }
  const std::string verdict =
      kvtest::RunCommand("python3 " + script + " " + path + " " + std::to_string(kPatch));
  std::remove(script.c_str());
  EXPECT_EQ(0u, verdict.rfind("ok\n", 0)) << verdict;
}

// The means of a rectangle come from the frame through the camera's GetMeans
// entry: the four mosaic sites of the red patch. A rectangle reaching past
// the frame's lines, or a camera without a frame, answers the entry's failure
// and leaves the caller's values alone.
TEST_F(BitmapOutputOnZaCamera, TheMeansOfARectangleAreThoseOfItsMosaicSites) {
  ASSERT_EQ(&zf_GetMeans, handle_->camera->camera_ftbl.GetMeans);
  kvtest::LegacyFrameShape shape;
  shape.width = kPatch * kPatches.size();
  shape.lines = 32;
  shape.mosaic = 1;
  kvtest::LegacyFrameBufferPtr frame = kvtest::MakeLegacyFrameBuffer(shape, PatchSample);
  ASSERT_NE(nullptr, frame);
  state_->current_frame = &frame->head;

  float means[4] = {};
  ASSERT_EQ(KV_OK, ztGetMeans(handle_, 3 * kPatch, 4, kPatch, 8, means));
  const Patch& red = kPatches[3];
  EXPECT_FLOAT_EQ(red.red, means[0]);
  EXPECT_FLOAT_EQ(red.green, means[1]);
  EXPECT_FLOAT_EQ(red.green, means[2]);
  EXPECT_FLOAT_EQ(red.blue, means[3]);

  float untouched[4] = {-1, -1, -1, -1};
  EXPECT_EQ(KV_INVALID_ARG, ztGetMeans(handle_, 0, 30, kPatch, 4, untouched));
  EXPECT_EQ(KV_INVALID_ARG, ztGetMeans(handle_, shape.width - 8, 0, kPatch, 4, untouched));
  state_->current_frame = nullptr;
  EXPECT_EQ(KV_INVALID_BUFFER, ztGetMeans(handle_, 0, 0, kPatch, 4, untouched));
  for (float value : untouched) EXPECT_EQ(-1.0f, value);
}

// ---- two cameras at once ------------------------------------------------------------

// Converts the frame into its own context many times with its white balance
// and records the colour it saw each time at a grey pixel.
void ConvertRepeatedly(const ZTFRAMEBUFFER* frame, double red_gain, int rounds,
                       std::vector<std::array<uint16_t, 3>>* seen) {
  ZtProcessingOptions options{};
  options.white_balance[0] = red_gain;
  options.white_balance[1] = 1.0;
  options.white_balance[2] = 1.0;
  for (int i = 0; i < 4; ++i) options.color_matrix[5 * i] = 1.0;
  options.gamma[0] = 1.0;
  options.gamma[1] = 1.0;
  options.decimation = 1;
  options.bytes_per_pixel = 8;
  ZtBitmapContext* context = nullptr;
  for (int round = 0; round < rounds; ++round) {
    if (ztBuildColorBitmapContext(&context, frame, &options, 0) != 0) break;
    // A pixel inside the mid grey patch: channels blue, green, red.
    const uint8_t* line =
        reinterpret_cast<const uint8_t*>(context->samples) + 8 * size_t{context->pitch};
    uint16_t channels[4];
    std::memcpy(channels, line + 8 * (kPatch + 8), sizeof(channels));
    seen->push_back({channels[0], channels[1], channels[2]});
  }
  ztFreeBitmapContext(&context);
}

TEST(BitmapOutputTwoCameras, EachCamerasContextKeepsItsOwnColoursWhileBothConvert) {
  kvtest::LegacyFrameShape shape;
  shape.width = kPatch * kPatches.size();
  shape.lines = 16;
  shape.mosaic = 1;
  kvtest::LegacyFrameBufferPtr frame = kvtest::MakeLegacyFrameBuffer(shape, PatchSample);
  ASSERT_NE(nullptr, frame);
  constexpr int kRounds = 40;
  std::vector<std::array<uint16_t, 3>> neutral, reddish;
  std::thread first(ConvertRepeatedly, frame.get(), 1.0, kRounds, &neutral);
  std::thread second(ConvertRepeatedly, frame.get(), 1.25, kRounds, &reddish);
  first.join();
  second.join();
  ASSERT_EQ(size_t{kRounds}, neutral.size());
  ASSERT_EQ(size_t{kRounds}, reddish.size());
  for (int i = 0; i < kRounds; ++i) {
    // The neutral camera sees grey; the other one the same green and blue
    // with red raised by its gain, every time.
    EXPECT_LE(std::abs(neutral[i][2] - neutral[i][1]), 1) << i;
    EXPECT_LE(std::abs(neutral[i][0] - neutral[i][1]), 1) << i;
    EXPECT_GT(reddish[i][2], neutral[i][2] + 100) << i;
  }
}

}  // namespace
}  // namespace bitmap_output_test
