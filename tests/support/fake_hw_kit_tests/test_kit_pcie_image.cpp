// The image a kit PCIe camera answers for (width, height, pixel format): the
// model's own, which the host's header words do not move, while the image
// headers it sends carry what the host wrote.
#include <cstdint>

#include <gtest/gtest.h>

#include "tests/support/fake_hw/kit_pcie_camera.h"
#include "tests/support/fake_hw/pcie_driver_model.h"

namespace test_kit_pcie_image_test {
namespace {

namespace pcie = fakehw::pcie;

TEST(KitPcieImage, TheCameraAnswersTheModelsImageWhateverTheHostWrote) {
  // GSENSE2020, CMV20000, CMV4000 and a Sony model: each with a definition.
  for (uint32_t model_id : {200u, 133u, 194u, 149u}) {
    SCOPED_TRACE(model_id);
    fakehw::PcieModelData data;
    std::string why;
    ASSERT_TRUE(fakehw::FindPcieModelData(model_id, &data, &why)) << why;
    ASSERT_NE(0u, data.width);
    ASSERT_NE(0u, data.height);
    ASSERT_NE(0u, data.pixel_format);
    fakehw::PcieKitCamera camera(data);
    fakehw::Board& board = camera.camera().board;
    const struct {
      uint32_t word;
      uint32_t value;
    } kWritten[] = {{pcie::kHeaderWordWidth, data.width - 1},
                    {pcie::kHeaderWordHeight, data.height / 2},
                    {pcie::kHeaderWordPixelFormat, 0x01100003u}};
    for (const auto& w : kWritten) {
      ASSERT_TRUE(board.WriteReg(0, pcie::kRegHeaderAddress, w.word));
      ASSERT_TRUE(board.WriteReg(0, pcie::kRegHeaderData, w.value));
      // The images' headers carry the host's word ...
      EXPECT_EQ(w.value, camera.camera().HeaderWord(w.word, 0));
    }
    // ... the camera's image stays the model's.
    EXPECT_EQ(data.width, camera.width());
    EXPECT_EQ(data.height, camera.height());
    EXPECT_EQ(data.pixel_format, camera.pixel_format());
    EXPECT_TRUE(camera.frame_bytes().empty());  // nothing sent yet
  }
}

}  // namespace
}  // namespace test_kit_pcie_image_test
