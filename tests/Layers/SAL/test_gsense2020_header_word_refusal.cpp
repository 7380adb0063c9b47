// Results the GSENSE2020 handlers used to drop, now answered: the frame
// header words that follow a width or horizontal offset change. A refused
// header word was answered as success, with frames that carry the old size.
#include <gtest/gtest.h>

#include <cstdint>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_GSENSE2020_Handlers.h"
#include "tests/Layers/SAL/gsense_test_support.h"
#include "tests/Layers/SAL/sal_common_test_support.h"
#include "tests/support/fake_hw/board.h"
#include "tests/support/log_capture.h"

namespace test_gsense2020_header_word_refusal_test {
namespace {

using Camera = gsense_test::ReadyCamera;

TEST(DroppedGsense2020Results, ARefusedHeaderWordIsAnswered) {
  struct Case {
    const char* what;
    bool width;  // SetWidth, else SetOffsetX
    uint32_t value;
  };
  const Case cases[] = {{"width", true, 800}, {"offset x", false, 104}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Camera camera;
    ASSERT_EQ(camera.Open(), GC_ERR_SUCCESS);
    if (!c.width) ASSERT_EQ(camera.slots().SetWidth(camera.ctx(), 800), GC_ERR_SUCCESS);
    // The first header word's address is refused.
    camera.cam().board().FailNext(sal_common_test::kUnit, SAL_REG_HEADER_ADDRESS,
                                  fakehw::Board::Access::kWrite);
    int32_t r = GC_ERR_SUCCESS;
    kvtest::LoggedAt(KV_DL_FATAL, [&] {
      r = c.width ? camera.slots().SetWidth(camera.ctx(), c.value)
                  : camera.slots().SetOffsetX(camera.ctx(), c.value);
    });
    EXPECT_NE(GC_ERR_SUCCESS, r);
    // The camera takes the header once the board answers again.
    r = c.width ? camera.slots().SetWidth(camera.ctx(), c.value)
                : camera.slots().SetOffsetX(camera.ctx(), c.value);
    EXPECT_EQ(GC_ERR_SUCCESS, r);
  }
}

}  // namespace
}  // namespace test_gsense2020_header_word_refusal_test
