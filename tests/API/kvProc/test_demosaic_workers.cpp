// The demosaic stage gives the same bytes whatever the number of workers,
// in all fifteen outputs, at the smallest size, an odd stride and a large
// image; and it reuses its workers and buffers from image to image.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "tests/API/kvProc/demosaic_reference.h"
#include "tests/API/kvProc/demosaic_run.h"

namespace demosaic_workers_test {

namespace {

using namespace demosaic_test;

struct Size {
  int w, h;
};

class DemosaicWorkers : public ::testing::TestWithParam<Size> {};

TEST_P(DemosaicWorkers, OutputIsIdenticalForEveryWorkerCount) {
  const Size size = GetParam();
  const bool large = size.w > 100;
  for (uint32_t input : {kBayerGR8, kBayerBG12}) {
    if (large && input != kBayerBG12) continue;
    const Raw raw = SceneRaw(size.w, size.h, input == kBayerGR8 ? 8 : 12, Cfa(input), 11);
    for (uint32_t output : FifteenOutputs()) {
      std::vector<uint8_t> first;
      for (uint32_t workers : {0u, 1u, 2u, 3u, 8u}) {
        StageSettings s;
        s.workers = workers;
        s.gamma = 0.47;
        s.sharpening = 3.0;
        s.alpha = 200;
        DemosaicStage ds(s);
        // Twice on one stage: buffers and workers are reused.
        StageResult r = RunOwn(ds, raw, input, output);
        ASSERT_EQ(r.code, KVPR_OK);
        if (!large) r = RunOwn(ds, raw, input, output);
        ASSERT_EQ(r.code, KVPR_OK);
        if (workers == 0) {
          first = r.bytes;
        } else {
          ASSERT_EQ(r.bytes.size(), first.size());
          // Padding bytes are never written; compare whole images where the
          // stride equals the width, image pixels otherwise.
          pixel_format_info_t info{};
          ImageBuffer::GetPixelInfoFromFormat(output, &info);
          const bool planar = output == kRGB8Planar || output == kRGB16Planar;
          const size_t sample = planar ? info.bytes_per_pixel / 3 : info.bytes_per_pixel;
          const size_t line = r.stride * sample;
          for (size_t i = 0; i < first.size(); ++i) {
            if (i % line >= size_t(size.w) * sample) continue;
            ASSERT_EQ(r.bytes[i], first[i]) << "output " << std::hex << output << std::dec
                                            << " workers " << workers << " byte " << i;
          }
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, DemosaicWorkers,
                         ::testing::Values(Size{64, 8}, Size{66, 10}, Size{514, 260}),
                         [](const ::testing::TestParamInfo<Size>& info) {
                           return std::to_string(info.param.w) + "x" + std::to_string(info.param.h);
                         });

}  // namespace

}  // namespace demosaic_workers_test
