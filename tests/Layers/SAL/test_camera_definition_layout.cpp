// The camera definition record: one block per feature in table order, the
// regions of the record and the kind of every block.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <type_traits>

#include "Layers/SAL/B/SAL_CameraDefinition.h"
#include "Layers/SAL/B/SAL_Handlers.h"

namespace {

// Size that a block of the row's kind and type must have.
size_t ExpectedBlockSize(const SAL_FeatureDescriptor& row) {
  // The kind decides first, and the value type matters just for what falls to the default. A plain
  // value or a float range is measured against the U32 range there, so this holds as long as the
  // float range has the same size as the U32 one.
  switch (row.kind) {
    case SAL_KIND_TEXT:
      return sizeof(SAL_TextFeature);
    case SAL_KIND_ENUM:
      return sizeof(SAL_FeatureEnum);
    case SAL_KIND_COMMAND:
      return sizeof(SAL_CommandFeature);
    default:
      return row.type == SAL_VALUE_U64 ? sizeof(SAL_FeatureRangeU64) : sizeof(SAL_FeatureRangeU32);
  }
}

}  // namespace

// The descriptor table and the block list are walked in lockstep. Internal rows own no block, so
// `block` moves on for the other rows alone and stays the index into all three block arrays.
TEST(CameraDefinitionLayout, BlocksFollowTheFeatureTable) {
  const size_t block_sizes[] = {
#define BLOCK_SIZE(name, type) sizeof(SAL_CameraDefinition::name),
      SAL_DEFINITION_BLOCKS(BLOCK_SIZE)
#undef BLOCK_SIZE
  };
  size_t block = 0;
  for (const SAL_FeatureDescriptor& row : SAL_FeatureDescriptors) {
    if (row.kind == SAL_KIND_INTERNAL) continue;
    // This has to stop the test rather than just record a failure: the lines below index the
    // names, sizes and offsets with `block`, and one row too many would read past their ends.
    ASSERT_LT(block, static_cast<size_t>(SAL_BLOCK_COUNT));
    EXPECT_STREQ(SAL_DefinitionBlockNames[block], row.name);
    EXPECT_EQ(block_sizes[block], ExpectedBlockSize(row)) << row.name;
    // Padding between two blocks is allowed, an overlap or a changed order is not. Block 0 has no
    // predecessor to compare with.
    if (block > 0) {
      EXPECT_GE(SAL_DefinitionBlockOffsets[block],
                SAL_DefinitionBlockOffsets[block - 1] + block_sizes[block - 1])
          << row.name;
    }
    ++block;
  }
  // Reaching the end of the table with fewer rows than blocks would pass the loop, so the total is
  // checked as well. It is the sum of the four regions of the next test: 37 + 53 + 51 + 31 = 172.
  EXPECT_EQ(block, 172u);
}

// Each region is pinned by its length, last index minus first plus one, and by its neighbour
// starting right behind it. Together these fix the starts: 0, then 37, 90 and 141, with the last
// block at 171. A feature added to a region shifts all the later ones.
TEST(CameraDefinitionLayout, RegionsOfTheRecord) {
  // Identity and device control, image format, acquisition, payload to the
  // internal members.
  EXPECT_EQ(SAL_BLOCK_DeviceModelName, 0u);
  EXPECT_EQ(SAL_BLOCK_FastTriggerMode, 36u);
  EXPECT_EQ(SAL_BLOCK_WidthTotal - SAL_BLOCK_SensorWidth + 1, 53u);
  EXPECT_EQ(SAL_BLOCK_LUTValue - SAL_BLOCK_AcquisitionMode + 1, 51u);
  EXPECT_EQ(SAL_BLOCK_UserNVMemDat - SAL_BLOCK_PayloadSize + 1, 31u);
  EXPECT_EQ(SAL_BLOCK_SensorWidth, SAL_BLOCK_FastTriggerMode + 1);
  EXPECT_EQ(SAL_BLOCK_AcquisitionMode, SAL_BLOCK_WidthTotal + 1);
  EXPECT_EQ(SAL_BLOCK_PayloadSize, SAL_BLOCK_LUTValue + 1);
  EXPECT_EQ(SAL_BLOCK_UserNVMemDat + 1, static_cast<uint32_t>(SAL_BLOCK_COUNT));
  // The five internal commands follow OutputMode, before TestImage.
  EXPECT_EQ(SAL_BLOCK_Initialize, SAL_BLOCK_OutputMode + 1);
  EXPECT_EQ(SAL_BLOCK_ResetSensor, SAL_BLOCK_OutputMode + 5);
  EXPECT_EQ(SAL_BLOCK_TestImage, SAL_BLOCK_ResetSensor + 1);
}

// The seven counters of a region add up to its length where all kinds are checked: 20 + 11 + 5 +
// 10 + 5 = 51 for acquisition and 2 + 9 + 1 + 14 + 5 = 31 for the internal one. For identity just
// three kinds are pinned.
TEST(CameraDefinitionLayout, KindsPerRegion) {
  struct Count {
    int enums = 0, u32 = 0, f32 = 0, value = 0, command = 0, text = 0, u64 = 0;
  };
  // Both bounds are inclusive block indices. The index is rebuilt from the table with the same
  // skip of internal rows as above, which is what makes it comparable with the SAL_BLOCK_
  // constants.
  auto count = [](uint32_t first, uint32_t last) {
    Count c;
    uint32_t block = 0;
    for (const SAL_FeatureDescriptor& row : SAL_FeatureDescriptors) {
      if (row.kind == SAL_KIND_INTERNAL) continue;
      if (block >= first && block <= last) {
        switch (row.kind) {
          case SAL_KIND_ENUM: ++c.enums; break;
          case SAL_KIND_VALUE: ++c.value; break;
          case SAL_KIND_COMMAND: ++c.command; break;
          case SAL_KIND_TEXT: ++c.text; break;
          // Range rows are split by value type, and a type that is neither F32 nor U64 counts as
          // u32.
          default:
            if (row.type == SAL_VALUE_F32) ++c.f32;
            else if (row.type == SAL_VALUE_U64) ++c.u64;
            else ++c.u32;
        }
      }
      // Blocks outside the region must advance the index too, or `first` would never be reached
      // for a region that starts after block 0.
      ++block;
    }
    return c;
  };
  const Count acquisition = count(SAL_BLOCK_AcquisitionMode, SAL_BLOCK_LUTValue);
  EXPECT_EQ(acquisition.enums, 20);
  EXPECT_EQ(acquisition.u32, 11);
  EXPECT_EQ(acquisition.f32, 5);
  EXPECT_EQ(acquisition.value, 10);
  EXPECT_EQ(acquisition.command, 5);
  const Count internal = count(SAL_BLOCK_PayloadSize, SAL_BLOCK_UserNVMemDat);
  EXPECT_EQ(internal.enums, 2);
  EXPECT_EQ(internal.u32, 9);
  EXPECT_EQ(internal.f32, 1);
  EXPECT_EQ(internal.value, 14);
  EXPECT_EQ(internal.command, 5);
  const Count identity = count(SAL_BLOCK_DeviceModelName, SAL_BLOCK_FastTriggerMode);
  EXPECT_EQ(identity.text, 8);
  EXPECT_EQ(identity.u64, 1);
  EXPECT_EQ(identity.command, 1);
}

TEST(CameraDefinitionLayout, BlockKindsOfNamedFeatures) {
  // The braces zero the whole record, which the check of Width.available at the end relies on. The
  // type checks run at compile time, so a wrong block type stops the build and not the test.
  SAL_CameraDefinition def{};
  static_assert(std::is_same_v<decltype(def.TimeStamp), SAL_FeatureRangeU64>);
  static_assert(std::is_same_v<decltype(def.DeviceClockFrequency), SAL_FeatureRangeF32>);
  static_assert(std::is_same_v<decltype(def.ProbeValue), SAL_FeatureRangeF32>);
  static_assert(std::is_same_v<decltype(def.LinesPerFrame), SAL_FeatureRangeU32>);
  static_assert(std::is_same_v<decltype(def.DeviceStatus), SAL_FeatureEnum>);
  static_assert(std::is_same_v<decltype(def.DeviceReset), SAL_CommandFeature>);
  static_assert(std::is_same_v<decltype(def.DeviceUserID), SAL_TextFeature>);
  // A float range keeps an integer fourth word.
  def.ExposureTime.inc = 1;
  EXPECT_EQ(def.ExposureTime.inc, 1u);
  EXPECT_EQ(def.Width.available, 0);
}

TEST(CameraDefinitionLayout, FeaturesWhoseDefaultIncrementWritesNothing) {
  const std::set<std::string> expected = {
      "TimeStamp", "ParallelADC", "HighConversionGain", "TofPhasesCount", "TofPhaseSelector",
      "TofMultiplePhasesInBuffer", "TofVCSELVoltageMV", "FastTriggerMode", "BinningHorizontal",
      "BinningVertical", "DecimationHorizontal", "DecimationVertical", "ImageUserData",
      "AcquisitionBurstFrameCount", "AcquisitionFrameCount", "MultiSlopeKneePointCount",
      "MultiSlopeKneePointSelector", "MultiSlopeExposureLimit", "MultiSlopeSaturationThreshold",
      "LineDebounceTimeRisingEdge", "LineDebounceTimeFallingEdge", "LUTIndex", "LUTValue",
      "PayloadSize"};
  // Comparing whole sets fails in both directions, for a feature that lost the flag and for one
  // that gained it.
  std::set<std::string> flagged;
  for (const SAL_FeatureDescriptor& row : SAL_FeatureDescriptors) {
    if (row.flags & SAL_FLAG_INC_NOT_WRITTEN) flagged.insert(row.name);
  }
  EXPECT_EQ(flagged, expected);
}

TEST(CameraDefinitionLayout, FeaturesTheDefaultFillMakesAvailable) {
  std::set<std::string> flagged;
  for (const SAL_FeatureDescriptor& row : SAL_FeatureDescriptors) {
    if (row.flags & SAL_FLAG_DEFAULT_AVAILABLE) flagged.insert(row.name);
  }
  // The total catches a flag gained or lost anywhere in the table, and the two lists below pin
  // features by name on either side: 13 that carry the flag and 4 that must not.
  EXPECT_EQ(flagged.size(), 27u);
  for (const char* name : {"AcquisitionFrameRateLimitBandwidthBased", "FOT", "PreciseFOT",
                           "TransportValuesPerPixel", "OutputMode", "Initialize",
                           "DeviceInitToDefaults", "EnableSensor", "DisableSensor",
                           "ResetSensor", "TestImage", "UserHeaderAddr", "UserNVMemDat"}) {
    EXPECT_EQ(flagged.count(name), 1u) << name;
  }
  for (const char* name : {"PayloadSize", "ProbeSelector", "ProbeValue", "ImageArea"}) {
    EXPECT_EQ(flagged.count(name), 0u) << name;
  }
}
