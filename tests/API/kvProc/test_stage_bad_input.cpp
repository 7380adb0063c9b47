// Every processor type of the bad-input harness, over every bad shape and
// format: a KVPR_ code each time, no access outside the buffers.
//
// Runs of one worker count share one started stage. The stage's own output
// is asked for through a parameter, and a stage may take any parameter as a
// new setting (the demosaic stage then reads all of its settings afresh), so
// the runs into the caller's output have a stage of their own that never got
// one, as a fresh stage would be.
#include <gtest/gtest.h>

#include "tests/API/kvProc/bad_input_harness.h"
#include "tests/support/log_capture.h"

namespace stage_bad_input_test {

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
  for (uint32_t workers : worker_counts) {
    for (bool own : {false, true}) {
      kvtest::LoggedAt(100, [&] {
        kvtest::BadInputStage stage(row.type, workers);
        for (const auto& shape : kvtest::BadInputShapes()) {
          const kvtest::BadInputOutcome outcome =
              stage.Run(shape, row.input_format, row.output_format, own);
          EXPECT_TRUE(kvtest::IsKvprResult(outcome.result))
              << outcome.what << ": " << outcome.result;
          if (outcome.result == KVPR_OK) ++ok;
          // A stage reused across frames of every shape answers each one as
          // a fresh stage does (checked without workers, where a fresh stage
          // costs little).
          if (workers == 0) {
            const kvtest::BadInputOutcome fresh =
                kvtest::RunBadInput(row, shape, row.input_format, row.output_format, 0, own);
            EXPECT_EQ(outcome.result, fresh.result) << outcome.what;
          }
        }
      });
    }
  }
  // The accepted pair does get processed for the ordinary odd shapes.
  EXPECT_GT(ok, 0);
}

TEST_P(StageBadInput, EveryFormatPairGivesACode) {
  const BadInputType& row = GetParam();
  const kvtest::BadInputShape shapes[] = {{"1x1", 1, 1, 0, 0}, {"5x3Padded", 5, 3, 2, 0}};
  for (bool own : {false, true}) {
    // One started stage of the row's most workers runs every shape and pair.
    kvtest::LoggedAt(100, [&] {
      kvtest::BadInputStage stage(row.type, row.max_workers);
      for (const auto& shape : shapes) {
        for (uint32_t in : kvtest::BadInputFormats()) {
          for (uint32_t out : kvtest::BadInputFormats()) {
            const kvtest::BadInputOutcome outcome = stage.Run(shape, in, out, own);
            EXPECT_TRUE(kvtest::IsKvprResult(outcome.result))
                << outcome.what << ": " << outcome.result;
          }
        }
      }
    });
  }
}

INSTANTIATE_TEST_SUITE_P(Types, StageBadInput, ::testing::ValuesIn(kvtest::BadInputTypes()),
                         [](const ::testing::TestParamInfo<BadInputType>& info) {
                           return "Type" + std::to_string(info.param.type);
                         });

}  // namespace

}  // namespace stage_bad_input_test
