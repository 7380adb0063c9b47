// Every processor type of the bad-input harness, over every bad shape and
// format: a KVPR_ code each time, no access outside the buffers.
#include <gtest/gtest.h>

#include "tests/API/kvProc/bad_input_harness.h"
#include "tests/support/log_capture.h"

namespace {

using kvtest::BadInputType;

class StageBadInput : public ::testing::TestWithParam<BadInputType> {};

TEST_P(StageBadInput, OddShapesOfAnAcceptedPairGiveACode) {
  const BadInputType& row = GetParam();
  std::vector<uint32_t> worker_counts = {0};
  if (row.max_workers >= 1) worker_counts.push_back(1);
  if (row.max_workers >= 3) worker_counts.push_back(3);
  if (row.max_workers > 3) worker_counts.push_back(row.max_workers);
  int ok = 0;
  for (const auto& shape : kvtest::BadInputShapes()) {
    for (uint32_t workers : worker_counts) {
      for (bool own : {true, false}) {
        kvtest::BadInputOutcome outcome;
        kvtest::LoggedAt(100, [&] {
          outcome = kvtest::RunBadInput(row, shape, row.input_format, row.output_format, workers,
                                        own);
        });
        EXPECT_TRUE(kvtest::IsKvprResult(outcome.result)) << outcome.what << ": " << outcome.result;
        if (outcome.result == KVPR_OK) ++ok;
      }
    }
  }
  // The accepted pair does get processed for the ordinary odd shapes.
  EXPECT_GT(ok, 0);
}

TEST_P(StageBadInput, EveryFormatPairGivesACode) {
  const BadInputType& row = GetParam();
  const kvtest::BadInputShape shapes[] = {{"1x1", 1, 1, 0, 0}, {"5x3Padded", 5, 3, 2, 0}};
  for (const auto& shape : shapes) {
    for (uint32_t in : kvtest::BadInputFormats()) {
      for (uint32_t out : kvtest::BadInputFormats()) {
        for (bool own : {true, false}) {
          kvtest::BadInputOutcome outcome;
          kvtest::LoggedAt(100, [&] {
            outcome = kvtest::RunBadInput(row, shape, in, out, row.max_workers, own);
          });
          EXPECT_TRUE(kvtest::IsKvprResult(outcome.result))
              << outcome.what << ": " << outcome.result;
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Types, StageBadInput, ::testing::ValuesIn(kvtest::BadInputTypes()),
                         [](const ::testing::TestParamInfo<BadInputType>& info) {
                           return "Type" + std::to_string(info.param.type);
                         });

}  // namespace
