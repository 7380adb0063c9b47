// Processing object over the camera API's processing interface: it exists
// only with an open processing device, and a refused open is thrown with the
// code the interface answers.
#include <gtest/gtest.h>

#include "API/wrapper/kvAPIplus_Processing.h"
#include "Include/kvFAPI/kvProcApi.h"
#include "tests/API/wrapper/wrapper_test_support.h"

namespace {

using wrappertest::CatchFrom;
using wrappertest::Thrown;

TEST(Processing, ConstructionThrowsTheCodeOfARefusedOpen) {
  KVHANDLE handle = nullptr;
  const int32_t answer = kvProcOpen(&handle);
  if (answer == KV_OK) kvProcClose(handle);

  const Thrown thrown = CatchFrom([] { kvAPIplus_Processing processing; });
  if (answer == KV_OK) {
    EXPECT_FALSE(thrown.thrown) << thrown.description;
    return;
  }
  ASSERT_TRUE(thrown.thrown);
  EXPECT_EQ(answer, thrown.code);
  if (answer == KV_NOT_IMPLEMENTED) {
    EXPECT_EQ("Not implemented (kvAPIplus_Camera::kvProcOpen)", thrown.description);
  }
}

TEST(Processing, InterfaceRefusesNullArguments) {
  KV_IMG record{};
  record.size = sizeof(record);
  int32_t value = 1;
  EXPECT_EQ(KV_INVALID_ARG, kvProcOpen(nullptr));
  EXPECT_EQ(KV_INVALID_ARG, kvProcClose(nullptr));
  EXPECT_EQ(KV_INVALID_ARG,
            kvProcSetParam(nullptr, "imgdataformat", &value, sizeof(value), kvTypeInteger));
  EXPECT_EQ(KV_INVALID_ARG, kvProcPushImage(nullptr, &value));
  EXPECT_EQ(KV_INVALID_ARG, kvProcPullImage(nullptr, 0, &record));
}

}  // namespace
