// Refusals of the file access layer's set-up that were once answered as
// success: the simulated flash bound to no context.
#include <gtest/gtest.h>

#include <cstdint>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/FAL/FAL_Common.h"
#include "Layers/FAL/fal_high_level_functions.h"
#include "tests/Layers/FAL/simulated_flash_fixture.h"

namespace test_file_access_setup_refusals_test {
namespace {

class DroppedResultsSimulatedFlash : public kvtest::SimulatedFlashFileTest {
 protected:
  DroppedResultsSimulatedFlash() : SimulatedFlashFileTest("file_access_setup_refusals") {}
};

// Runs the binding once without and once with a context. Each case gets a fresh zeroed context, so
// the fields checked after a success cannot come from the case before.
TEST_F(DroppedResultsSimulatedFlash, BindingAnswersTheRefusalOfTheContext) {
  const struct {
    const char* name;
    bool with_context;
    int32_t expected;
  } kCases[] = {
      {"no context: refused", false, GC_ERR_INVALID_PARAMETER},
      {"a context: bound to the simulated flash", true, GC_ERR_SUCCESS},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FAL_Context ctx{};
    EXPECT_EQ(FAL_SetSimulatedMalContext(c.with_context ? &ctx : nullptr), c.expected);
    if (c.with_context) {
      // A bound context points at the one simulated flash context and carries its read handler
      // too, so reads through either reach the same function.
      EXPECT_EQ(ctx._low.low_context, FAL_GetSimulatedMalContext());
      EXPECT_EQ(ctx._low.Flash_Read, FAL_GetSimulatedMalContext()->handlers.Flash_Read);
    }
  }
}

}  // namespace
}  // namespace test_file_access_setup_refusals_test
