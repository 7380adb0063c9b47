// Text features of an enumerated device.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "Include/kvFAPI/kvApiCodes.h"
#include "Layers/EAL/EAL_Device.h"

namespace {

// Checks the text features an EAL_Device holds, written and read by numeric id through SetFeature
// and GetFeature. Text is cut twice on its way through: to the capacity of the field when stored,
// and to the caller's buffer when read, with room kept for the terminator both times. The
// simulator checks read the type feature, and CopyEnumerationFeatures carries a fixed subset of
// ids from one device to another. Each test builds its own devices, so no state passes between
// them.
TEST(EalDevice, NewDeviceHasEveryFeatureEmpty) {
  EAL_Device device;
  for (uint32_t id = 0; id <= kEalDeviceFeatureMaxId; ++id) {
    char text[8] = "x";
    ASSERT_EQ(KV_OK, device.GetFeature(id, text, sizeof(text))) << id;
    EXPECT_STREQ("", text) << id;
  }
}

TEST(EalDevice, FieldsAreCutToTheirCapacityLessOne) {
  struct Case {
    uint32_t id;
    size_t capacity;
  } cases[] = {{0, 4096}, {1, 4096}, {2, 2048}, {3, 2048}, {4, 10},
               {5, 10},   {6, 100},  {7, 100},  {8, 10},   {9, 10},
               {10, 100}, {11, 100}, {12, 100}, {13, 100}, {14, 100},
               {15, 100}, {16, 100}, {17, 100}};
  for (const Case& c : cases) {
    EAL_Device device;
    // Each text is 20 characters longer than its field. For id 4, with capacity 10, 30 characters
    // go in and 9 come back.
    const std::string long_text(c.capacity + 20, 'a' + (c.id % 26));
    ASSERT_EQ(KV_OK, device.SetFeature(c.id, long_text.c_str()));
    // The read buffer is larger than the largest field (4096), so the cut measured here is that of
    // the field, not that of the buffer.
    std::string read(8192, '\0');
    ASSERT_EQ(KV_OK, device.GetFeature(c.id, read.data(), read.size()));
    EXPECT_EQ(c.capacity - 1, std::strlen(read.c_str())) << c.id;
    // Neighbouring fields stay untouched.
    for (uint32_t other = 0; other <= kEalDeviceFeatureMaxId; ++other) {
      if (other == c.id) continue;
      // Starts as "x" so that a read that writes nothing fails the comparison.
      char text[8] = "x";
      device.GetFeature(other, text, sizeof(text));
      EXPECT_STREQ("", text) << c.id << " touched " << other;
    }
  }
}

TEST(EalDevice, InterfaceNameOfThirteenCharactersKeepsNine) {
  EAL_Device device;
  ASSERT_EQ(KV_OK, device.SetFeature(EAL_FEATURE_INTERFACE, "ABCDEFGHIJKLM"));
  char text[100] = {};
  ASSERT_EQ(KV_OK, device.GetFeature(EAL_FEATURE_INTERFACE, text, sizeof(text)));
  EXPECT_STREQ("ABCDEFGHI", text);
}

TEST(EalDevice, GetFeatureCutsToTheCallersBuffer) {
  EAL_Device device;
  device.SetFeature(EAL_FEATURE_SERIAL_NUMBER, "ABCDEFGH");
  // Filled without a terminator: reading "ABCD" back shows that GetFeature ends the text itself,
  // inside the 5 bytes it was given.
  char text[5] = {'x', 'x', 'x', 'x', 'x'};
  ASSERT_EQ(KV_OK, device.GetFeature(EAL_FEATURE_SERIAL_NUMBER, text, 5));
  EXPECT_STREQ("ABCD", text);
}

TEST(EalDevice, RefusalsAnswer11) {
  EAL_Device device;
  char text[16] = {};
  EXPECT_EQ(KV_INVALID_ARG, device.GetFeature(0, nullptr, sizeof(text)));
  EXPECT_EQ(KV_INVALID_ARG, device.GetFeature(0, text, 0));
  // A buffer of 1 could hold the terminator alone, and is refused like a size of 0.
  EXPECT_EQ(KV_INVALID_ARG, device.GetFeature(0, text, 1));
  EXPECT_EQ(KV_INVALID_ARG, device.GetFeature(18, text, sizeof(text)));
  EXPECT_EQ(KV_INVALID_ARG, device.SetFeature(0, nullptr));
  EXPECT_EQ(KV_INVALID_ARG, device.SetFeature(18, "x"));
}

TEST(EalDevice, SimulatorTypesAreRecognised) {
  EAL_Device device;
  EXPECT_FALSE(device.IsPCIeSimulator());
  EXPECT_FALSE(device.IsUSB3Simulator());
  device.SetFeature(EAL_FEATURE_TYPE, "PCIeSim");
  EXPECT_TRUE(device.IsPCIeSimulator());
  EXPECT_FALSE(device.IsUSB3Simulator());
  device.SetFeature(EAL_FEATURE_TYPE, "USB3Sim");
  EXPECT_TRUE(device.IsUSB3Simulator());
  // The whole type text has to match; a longer text that merely begins with "USB3Sim" is not the
  // simulator.
  device.SetFeature(EAL_FEATURE_TYPE, "USB3Sim2");
  EXPECT_FALSE(device.IsUSB3Simulator());
}

TEST(EalDevice, CopyEnumerationFeaturesCopiesOnlyTheListedIds) {
  EAL_Device source;
  for (uint32_t id = 0; id <= kEalDeviceFeatureMaxId; ++id) {
    // Every id gets a different text, "v0" to "v17", so a copy into the wrong field would show.
    source.SetFeature(id, ("v" + std::to_string(id)).c_str());
  }
  EAL_Device target;
  target.SetFeature(EAL_FEATURE_MODEL_ID, "keep");
  ASSERT_EQ(KV_OK, source.CopyEnumerationFeatures(&target));
  // Indexed by feature id. Ids 8, 9, 12, 13, 14, 16 and 17 stay behind, and the target keeps what
  // it held there, as "keep" in the model id shows.
  const bool copied[18] = {true, true,  true,  true,  true,  true,
                           true, true,  false, false, true,  true,
                           false, false, false, true, false, false};
  for (uint32_t id = 0; id <= kEalDeviceFeatureMaxId; ++id) {
    char text[100] = {};
    target.GetFeature(id, text, sizeof(text));
    if (copied[id]) {
      EXPECT_EQ("v" + std::to_string(id), text) << id;
    } else if (id == EAL_FEATURE_MODEL_ID) {
      EXPECT_STREQ("keep", text);
    } else {
      EXPECT_STREQ("", text) << id;
    }
  }
}

}  // namespace
