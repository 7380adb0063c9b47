// Processing object over the camera API's processing interface: it exists
// only with an open processing device, a refused call is thrown with the
// code the interface answers, and an image pushed in comes back out.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "API/wrapper/kvAPIplus_Processing.h"
#include "Include/kvFAPI/kvProcApi.h"
#include "tests/API/wrapper/wrapper_test_support.h"

namespace {

using wrappertest::CatchFrom;
using wrappertest::Thrown;

// Together they give 32 pixels of one byte each; the description, the pushed buffer and the final
// comparison all take their size from these two constants.
constexpr uint32_t kWidth = 8;
constexpr uint32_t kHeight = 4;
// Mono8.
constexpr uint32_t kMono8Format = 0x01080001;

// The description of a kWidth x kHeight Mono8 image delivered as KV_MONO8.
std::string Mono8Description() {
  // One key=value pair per line. The format goes in as decimal text: 0x01080001 is written as
  // 17301505.
  return "kvApiImg:ActiveAreaWidth=" + std::to_string(kWidth) +
         "\nkvApiImg:ActiveAreaHeight=" + std::to_string(kHeight) +
         "\nkvApiImg:format=" + std::to_string(kMono8Format) + "\nkvApiImg:frm=0\n";
}

TEST(Processing, ConstructionOpensAProcessingDevice) {
  // The object is also destroyed inside the lambda, so opening and closing both happen before the
  // result is looked at.
  const Thrown thrown = CatchFrom([] { kvAPIplus_Processing processing; });
  EXPECT_FALSE(thrown.thrown) << thrown.description;
}

TEST(Processing, ARefusedSetIsThrownWithItsCodeAndContext) {
  kvAPIplus_Processing processing;
  const int32_t value = 1;
  const Thrown thrown = CatchFrom([&] {
    // The value and its size are well formed, which leaves the unknown name as the reason for the
    // refusal.
    processing.SetParam("no_such_parameter", &value, sizeof(value), kvTypeInteger);
  });
  ASSERT_TRUE(thrown.thrown);
  EXPECT_EQ(KV_NOT_SUPPORTED_PARAM, thrown.code);
  EXPECT_NE(std::string::npos, thrown.description.find("kvProcSetParam")) << thrown.description;
}

TEST(Processing, PushedImageIsPulledAndCopiedUnchanged) {
  kvAPIplus_Processing processing;
  const std::string description = Mono8Description();
  // Must come before the push: PushImage takes a bare pointer, without length or geometry, so the
  // description has to supply them.
  processing.SetParam("kvapi_context_list", description.c_str(),
                      static_cast<uint32_t>(description.size()), kvTypeString);
  std::vector<uint8_t> pixels(kWidth * kHeight);
  // 13 is odd, so the 32 values are all different modulo 256 (i = 19 gives 252, i = 20 wraps to
  // 9), and a shifted or swapped row fails the comparison.
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i * 13 + 5);
  processing.PushImage(pixels.data());
  processing.PullImage();

  kvAPIplus_Image copy;
  processing.CopyImageTo(&copy);
  const KV_IMG* record = copy.GetKvImg();
  EXPECT_EQ(kWidth, record->width);
  EXPECT_EQ(kHeight, record->height);
  EXPECT_EQ(static_cast<uint32_t>(KV_MONO8), record->frm);
  // Stops the test here on null, since memcmp below would read through the pointer.
  ASSERT_NE(nullptr, record->image_data);
  EXPECT_EQ(0, std::memcmp(pixels.data(), record->image_data, pixels.size()));
  EXPECT_TRUE(copy.IsBufferOwned());
}

TEST(Processing, PullingWithoutAnImageIsThrown) {
  kvAPIplus_Processing processing;
  const Thrown thrown = CatchFrom([&] { processing.PullImage(); });
  ASSERT_TRUE(thrown.thrown);
  // The exact code is left open; only the failure and the name of the refused call are fixed.
  EXPECT_NE(KV_OK, thrown.code);
  EXPECT_NE(std::string::npos, thrown.description.find("kvPullImage")) << thrown.description;
}

TEST(Processing, InterfaceRefusesNullArguments) {
  KV_IMG record{};
  record.size = sizeof(record);
  int32_t value = 1;
  EXPECT_EQ(KV_INVALID_ARG, kvProcOpen(nullptr));
  EXPECT_EQ(KV_INVALID_ARG, kvProcClose(nullptr));
  EXPECT_EQ(KV_INVALID_ARG,
            kvProcSetParam(nullptr, "imgdataformat", &value, sizeof(value), kvTypeInteger));
  EXPECT_EQ(KV_INVALID_ARG,
            kvProcGetParam(nullptr, "imgdataformat", &value, sizeof(value), kvTypeInteger));
  // The address of value is merely a non-null image pointer. It covers 4 bytes, so the null handle
  // has to be refused before any pixels are read.
  EXPECT_EQ(KV_INVALID_ARG, kvProcPushImage(nullptr, &value));
  EXPECT_EQ(KV_INVALID_ARG, kvProcPushKvImg(nullptr, &record));
  EXPECT_EQ(KV_INVALID_ARG, kvProcPullImage(nullptr, 0, &record));
}

}  // namespace
