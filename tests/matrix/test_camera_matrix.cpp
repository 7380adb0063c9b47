// The camera matrix as tests: one test per row, each comparing the row's
// outcome with its line of expected.csv in both directions (a row that stops
// elsewhere fails, and so does a row that gets further than expected). Run
// alone, the program prints every row it ran and the summary line.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Include/kvFAPI/kvApi.h"
#include "tests/matrix/camera_matrix.h"
#include "tests/support/temp_dir.h"

namespace {

struct Result {
  matrix::Row row;
  matrix::Outcome outcome;
};

std::vector<Result>& Results() {
  static std::vector<Result> results;
  return results;
}
size_t& LightRows() {
  static size_t light = 0;
  return light;
}

const std::map<std::string, matrix::Expectation>& Expected() {
  static const std::map<std::string, matrix::Expectation> expected =
      matrix::ReadExpectations(KV_MATRIX_EXPECTED);
  return expected;
}

// A working folder of the run's own: the product reads and writes files of
// the current folder (product data such as "dev-alt.xml").
class MatrixEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::make_unique<kvtest::TempDir>("kv_matrix");
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_->path());
  }
  void TearDown() override {
    std::filesystem::current_path(previous_);
    dir_.reset();
    const std::vector<Result>& results = Results();
    if (results.empty()) return;
    std::printf("\n%-10s %-24s %-10s %-17s %s\n", "model", "name", "interface", "reached", "code");
    size_t streaming = 0;
    for (const Result& r : results) {
      std::printf("%-10s %-24s %-10s %-17s %d%s%s\n", r.row.model.c_str(), r.row.name.c_str(),
                  r.row.interface.c_str(), matrix::StepName(r.outcome.step), r.outcome.code,
                  r.outcome.detail.empty() ? "" : "  ", r.outcome.detail.c_str());
      if (r.outcome.step == matrix::Step::kDone) ++streaming;
    }
    std::printf("camera matrix: %zu of %zu models open and stream\n", streaming, results.size());
    if (LightRows() != 0) {
      std::printf("camera matrix: %zu large-frame rows took their images as transport data, "
                  "enough to wrap the ring (KV_MATRIX_LARGE_FRAMES=1 takes 20 in their own format)\n",
                  LightRows());
    }
  }

 private:
  std::unique_ptr<kvtest::TempDir> dir_;
  std::filesystem::path previous_;
};

const ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new MatrixEnvironment);

class CameraMatrix : public ::testing::TestWithParam<matrix::Row> {};

TEST_P(CameraMatrix, RowEndsWhereExpected) {
  const matrix::Row& row = GetParam();
  const std::string key = matrix::RowKey(row);
  const matrix::Outcome outcome = matrix::RunRow(row);
  if (outcome.light) ++LightRows();
  Results().push_back({row, outcome});
  const auto found = Expected().find(key);
  ASSERT_NE(Expected().end(), found) << key << " has no line in expected.csv";
  const matrix::Expectation& e = found->second;
  EXPECT_EQ(matrix::StepName(e.step), std::string(matrix::StepName(outcome.step)))
      << key << " (" << row.name << ") code " << outcome.code << ": " << outcome.detail
      << "; expected owner: " << e.owner;
  EXPECT_EQ(e.code, outcome.code) << key << " at " << matrix::StepName(outcome.step) << ": "
                                  << outcome.detail;
}

std::string RowName(const ::testing::TestParamInfo<matrix::Row>& info) {
  std::string name = info.param.interface + "_" + info.param.model;
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Models, CameraMatrix, ::testing::ValuesIn(matrix::AllRows()), RowName);

// The supported-parameter table against the cameras, both ways: one row of
// every handler family, opened with a table that lets everything through.
class SupportedTableAgreement : public ::testing::TestWithParam<matrix::Row> {};

TEST_P(SupportedTableAgreement, ListedValuesAreWhatTheCameraTakes) {
  const matrix::Row& row = GetParam();
  const std::string key = matrix::RowKey(row);
  const matrix::Agreement agreement = matrix::CheckAgreement(row);
  ASSERT_TRUE(agreement.failure.empty()) << key << ": " << agreement.failure;
  // Every disagreement names the model, the name and the value.
  for (const std::string& disagreement : agreement.disagreements) {
    ADD_FAILURE() << key << " (" << row.name << ") " << disagreement;
  }
  if (!agreement.images_skipped.empty()) {
    std::printf("%s: no image taken, %s\n", matrix::RowKey(row).c_str(),
                agreement.images_skipped.c_str());
  }
}

INSTANTIATE_TEST_SUITE_P(Families, SupportedTableAgreement,
                         ::testing::ValuesIn(matrix::AgreementRows(Expected())), RowName);

// Every handler family of the matrix has a row the agreement check covers,
// unless no row of the family streams.
TEST(SupportedTableAgreementRows, CoverEveryFamilyThatStreams) {
  std::map<std::string, bool> streams;
  for (const matrix::Row& row : matrix::AllRows()) {
    const std::string family = matrix::FamilyOf(row);
    if (family.empty()) continue;
    const auto found = Expected().find(matrix::RowKey(row));
    streams[family] = streams[family] ||
                      (found != Expected().end() && found->second.step == matrix::Step::kDone);
  }
  std::map<std::string, int> covered;
  for (const matrix::Row& row : matrix::AgreementRows(Expected())) ++covered[matrix::FamilyOf(row)];
  for (const auto& [family, streaming] : streams) {
    EXPECT_EQ(streaming ? 1 : 0, covered[family]) << family;
  }
}

// Every line of expected.csv names a row of the matrix, so a model that
// leaves the product's tables leaves the expectations too.
// A row whose camera refused requests fails with them at the step it
// reached, whether it streams or stops (a row that stops where expected is
// checked for the steps it ran); the detail names them and the code the
// row stopped with.
TEST(CameraMatrixVerdict, KitFaultsFailARowWhereverItEnds) {
  struct Case {
    const char* name;
    matrix::Outcome outcome;
    std::vector<std::string> faults;
    matrix::Step step;
    int32_t code;
  };
  const Case cases[] = {
      {"streams, no faults", {matrix::Step::kDone, 0, {}, {}}, {}, matrix::Step::kDone, 0},
      {"streams with a refused request",
       {matrix::Step::kDone, 0, {}, {}},
       {"DMA: chain without image pieces"},
       matrix::Step::kDone,
       matrix::kKitFaults},
      {"stops, with a fault",
       {matrix::Step::kImages, 10, "image 0", {}},
       {"unlock of pages never locked"},
       matrix::Step::kImages,
       matrix::kKitFaults},
      {"stops, no faults",
       {matrix::Step::kOpenByIndex, 114, "kvOpenDevice", {}},
       {},
       matrix::Step::kOpenByIndex,
       114},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const matrix::Outcome o = matrix::WithKitFaults(c.outcome, c.faults);
    EXPECT_EQ(c.step, o.step);
    EXPECT_EQ(c.code, o.code);
    for (const std::string& fault : c.faults) {
      EXPECT_NE(o.detail.find("kit: " + fault), std::string::npos) << o.detail;
    }
    if (!c.faults.empty() && c.outcome.code != 0) {
      EXPECT_NE(o.detail.find("code " + std::to_string(c.outcome.code)), std::string::npos)
          << o.detail;
    }
  }
}

// The exposure rule against cameras that realise a grid and against faulty
// setters: each camera answers a target with the value it reads back.
TEST(CameraMatrixExposureRule, PassesARealisedGridAndFailsAFaultySetter) {
  struct Case {
    const char* name;
    float value, low, high, step;
    std::function<float(float target, float present)> camera;
    bool passes;
  };
  const auto truncated = [](float t) { return 68.5f + std::floor((t - 68.5f) / 17.2f) * 17.2f; };
  const auto rounded = [](float t) { return std::round(t / 64.1f) * 64.1f; };
  const Case cases[] = {
      {"sets what it is asked", 1000, 10, 1e6f, 0, [](float t, float) { return t; }, true},
      {"a grid truncated to whole counts", 591.2f, 68.5f, 1e6f, 17.2f,
       [&](float t, float) { return truncated(t); }, true},
      {"a grid rounded to the nearest count", 568.4f, 376.1f, 1e6f, 64.1f,
       [&](float t, float) { return rounded(t); }, true},
      {"within 1 % without a grid", 1000, 10, 1e6f, 0,
       [](float t, float) { return t * 1.009f; }, true},
      {"keeps the exposure it had", 1000, 10, 1e6f, 0, [](float, float p) { return p; }, false},
      {"keeps it, the increment half the exposure", 10, 1, 1000, 6,
       [](float, float p) { return p; }, false},
      {"always realises the minimum", 1000, 10, 1e6f, 0, [](float, float) { return 10.0f; },
       false},
      {"reads back in another scale", 1000, 10, 1e6f, 0,
       [](float t, float) { return t * 2.0f; }, false},
      {"a grid coarser than it states", 591.2f, 68.5f, 1e6f, 1,
       [&](float t, float) { return truncated(t); }, false},
      {"moves against the target within one step", 10, 8, 13, 4,
       [](float t, float) { return t < 11 ? t + 3.5f : t - 3.5f; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    float present = c.value;
    std::vector<float> targets;
    const matrix::ExposureCheck check =
        matrix::CheckExposure(c.value, c.low, c.high, c.step, [&](float target, float* back) {
          targets.push_back(target);
          present = c.camera(target, present);
          *back = present;
          return true;
        });
    EXPECT_FALSE(check.stopped);
    EXPECT_EQ(c.passes, check.failure.empty()) << check.failure;
    ASSERT_FALSE(targets.empty());
    for (const float target : targets) {
      EXPECT_GE(target, c.low);
      EXPECT_LE(target, c.high);
    }
    // The first target differs from the present value; a camera that
    // passes is asked for the present value again.
    EXPECT_NE(c.value, targets.front());
    if (c.passes) {
      EXPECT_EQ((std::vector<float>{targets.front(), c.value}), targets);
    }
  }
}

// A set that fails stops the check without a verdict of its own: the
// caller reports the failed call.
TEST(CameraMatrixExposureRule, AFailedSetStopsTheCheck) {
  int calls = 0;
  const matrix::ExposureCheck check =
      matrix::CheckExposure(1000, 10, 1e6f, 0, [&](float, float*) { return ++calls > 1; });
  EXPECT_TRUE(check.stopped);
  EXPECT_TRUE(check.failure.empty());
  EXPECT_EQ(1, calls);
}

TEST(CameraMatrixExpectations, NameOnlyRowsOfTheMatrix) {
  std::map<std::string, bool> keys;
  for (const matrix::Row& row : matrix::AllRows()) keys[matrix::RowKey(row)] = true;
  for (const auto& [key, expectation] : Expected()) {
    EXPECT_TRUE(keys.count(key)) << key << " is no row of the matrix";
  }
  EXPECT_EQ(keys.size(), matrix::AllRows().size()) << "a row is listed twice";
}

// The README's text as the gaps quote it: backticks dropped, runs of white
// space (line breaks and the indent of list items too) as one space, lower
// case.
std::string Normalized(const std::string& text) {
  std::string out;
  bool space = false;
  for (char c : text) {
    if (c == '`') continue;
    if (std::isspace(static_cast<unsigned char>(c))) {
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

// A row that does not stream is owned by a line of the README: its owner is
// "README: " and a quote of that line, which the README holds.
TEST(CameraMatrixExpectations, EveryGapQuotesAReadmeLine) {
  std::ifstream file(KV_MATRIX_README);
  ASSERT_TRUE(file) << KV_MATRIX_README;
  std::stringstream text;
  text << file.rdbuf();
  const std::string readme = Normalized(text.str());
  const std::string prefix = "README: ";
  for (const auto& [key, expectation] : Expected()) {
    if (expectation.step == matrix::Step::kDone) {
      EXPECT_EQ(0, expectation.code) << key;
      continue;
    }
    ASSERT_EQ(0u, expectation.owner.rfind(prefix, 0)) << key << ": " << expectation.owner;
    const std::string quote = Normalized(expectation.owner.substr(prefix.size()));
    EXPECT_GE(quote.size(), 24u) << key << ": quote a whole line, not a word";
    EXPECT_NE(std::string::npos, readme.find(quote))
        << key << ": the README has no line \"" << expectation.owner.substr(prefix.size()) << "\"";
  }
}

}  // namespace
