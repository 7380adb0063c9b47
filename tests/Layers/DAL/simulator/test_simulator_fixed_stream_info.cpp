// The fixed data-stream information of the simulated PCIe and USB3 cameras,
// and the event slots' refusal of flush and kill on an unregistered event.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "API/kvGenTL/common/GenTL_types.h"
#include "Layers/DAL/simulator/DAL_Simulator_PCIe.h"
#include "Layers/DAL/simulator/DAL_Simulator_USB3.h"
#include "tests/Layers/DAL/simulator/simulated_camera.h"

namespace test_simulator_fixed_stream_info_test {
namespace {

using StreamInfoFn = GC_ERROR (*)(DAL_Context*, uint32_t, int32_t*, void*, size_t*);

// Runs one table of commands through the stream-information functions of both cameras, so the two
// must give identical answers. These functions need nothing but a DAL_Context, so their tests pass
// a bare, zeroed one and set only the grabbing flag where it matters. The last test is about event
// slots and therefore creates a full simulated camera.
struct Camera {
  const char* name;
  StreamInfoFn info;
};
const Camera kCameras[] = {
    {"PCIe", Simulator_PCIe_DataStreamGetInfo},
    {"USB3", Simulator_USB3_DataStreamGetInfo},
};

// One expected answer: the type code, the value widened to 64 bits and the number of bytes the
// call must report. The 8 bytes for INFO_DATATYPE_SIZET hold for a 64-bit build.
struct Answer {
  uint32_t cmd;
  int32_t type;
  uint64_t value;
  size_t size;
};
// The grabbing flag is set on the context, so command 8 answers 1.
const Answer kAnswers[] = {
    {1, INFO_DATATYPE_UINT64, 0, 8},        {2, INFO_DATATYPE_UINT64, 0, 8},
    {3, INFO_DATATYPE_SIZET, 100000, 8},    {8, INFO_DATATYPE_BOOL8, 1, 1},
    {9, INFO_DATATYPE_BOOL8, 0, 1},         {13, INFO_DATATYPE_SIZET, 4096, 8},
    {1001, INFO_DATATYPE_UINT32, 100000, 4}, {1002, INFO_DATATYPE_UINT32, 0, 4},
    {1003, INFO_DATATYPE_UINT32, 500, 4},   {1004, INFO_DATATYPE_UINT32, 1, 4},
    {1005, INFO_DATATYPE_UINT32, 0, 4},     {1006, INFO_DATATYPE_UINT32, 0, 4},
    {1007, INFO_DATATYPE_UINT32, 0, 4},
};

TEST(SimulatedCameraStreamInfo, BothCamerasAnswerTheFixedTable) {
  DAL_Context ctx{};
  ctx.is_grabbing = 1;
  for (const Camera& camera : kCameras) {
    for (const Answer& answer : kAnswers) {
      SCOPED_TRACE(testing::Message() << camera.name << " cmd " << answer.cmd);
      uint8_t bytes[8];
      // Filled with a pattern so that bytes the call reports but does not write spoil the value
      // compared below.
      std::memset(bytes, 0xA5, sizeof(bytes));
      int32_t type = -1;
      size_t size = sizeof(bytes);
      ASSERT_EQ(camera.info(&ctx, answer.cmd, &type, bytes, &size), GC_ERR_SUCCESS);
      EXPECT_EQ(type, answer.type);
      // Must be an ASSERT: the copy below relies on the size being the table's.
      ASSERT_EQ(size, answer.size);
      uint64_t value = 0;
      // Copying into a zeroed 64-bit value lets one comparison serve 1, 4 and 8 byte answers. It
      // relies on little-endian order: the single byte 1 of command 8 becomes the value 1.
      std::memcpy(&value, bytes, answer.size);
      EXPECT_EQ(value, answer.value);
    }
  }
}

TEST(SimulatedCameraStreamInfo, GrabbingFlagComesFromTheContext) {
  DAL_Context ctx{};
  for (const Camera& camera : kCameras) {
    // Starts non-zero, so the 0 expected below must have been written by the call. With the 1
    // expected in the table test, this shows that the flag is read from the context and not fixed.
    uint8_t flag = 0xA5;
    int32_t type = 0;
    size_t size = sizeof(flag);
    ASSERT_EQ(camera.info(&ctx, 8, &type, &flag, &size), GC_ERR_SUCCESS) << camera.name;
    EXPECT_EQ(flag, 0) << camera.name;
  }
}

TEST(SimulatedCameraStreamInfo, UnknownCommandsAndMissingArgumentsAreRefused) {
  DAL_Context ctx{};
  for (const Camera& camera : kCameras) {
    SCOPED_TRACE(camera.name);
    uint64_t value = 0;
    int32_t type = 0;
    size_t size = sizeof(value);
    // These sit at the edges of the known ranges: 0 before 1, 4 and 7 between 3 and 8, 10 after 9,
    // and 1000 and 1008 around 1001 to 1007.
    for (uint32_t cmd : {0u, 4u, 7u, 10u, 1000u, 1008u}) {
      EXPECT_EQ(camera.info(&ctx, cmd, &type, &value, &size), GC_ERR_NOT_IMPLEMENTED) << cmd;
    }
    // Command 1 is a known one and one argument is null at a time, so each refusal is due to that
    // argument alone.
    EXPECT_EQ(camera.info(nullptr, 1, &type, &value, &size), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(camera.info(&ctx, 1, nullptr, &value, &size), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(camera.info(&ctx, 1, &type, &value, nullptr), GC_ERR_INVALID_PARAMETER);
  }
}

// Flush and kill take an event only while it is registered; a refused call
// leaves the slot unlocked for the next caller.
TEST(SimulatedCameraEvents, FlushAndKillRefuseAnUnregisteredEvent) {
  simtest::SimulatedCamera cam;
  ASSERT_TRUE(cam.created());
  DAL_Context* ctx = cam.dal();
  EVENT_HANDLE event = nullptr;
  ASSERT_EQ(cam.dev().RegisterEvent(ctx, EVENT_NEW_BUFFER, &event), GC_ERR_SUCCESS);
  // Shows that the handle works while registered, so the refusals below come from the removal.
  ASSERT_EQ(cam.dev().EventFlush(ctx, event), GC_ERR_SUCCESS);
  ASSERT_EQ(cam.dev().UnRegisterEvent(ctx, EVENT_NEW_BUFFER), GC_ERR_SUCCESS);

  // The handle still points at a slot, hence GC_ERR_INVALID_PARAMETER; a pointer that is no slot
  // at all gets GC_ERR_INVALID_ID.
  EXPECT_EQ(cam.dev().EventFlush(ctx, event), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(cam.dev().EventKill(ctx, event), GC_ERR_INVALID_PARAMETER);
  int foreign = 0;
  EXPECT_EQ(cam.dev().EventFlush(ctx, &foreign), GC_ERR_INVALID_ID);
  EXPECT_EQ(cam.dev().EventKill(ctx, &foreign), GC_ERR_INVALID_ID);

  // The slot is free again: registering it anew and flushing works.
  EVENT_HANDLE again = nullptr;
  ASSERT_EQ(cam.dev().RegisterEvent(ctx, EVENT_NEW_BUFFER, &again), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.dev().EventFlush(ctx, again), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.dev().EventKill(ctx, again), GC_ERR_SUCCESS);
}

}  // namespace
}  // namespace test_simulator_fixed_stream_info_test
