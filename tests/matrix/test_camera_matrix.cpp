// The camera matrix as tests: one test per row, each comparing the row's
// outcome with its line of expected.csv in both directions (a row that stops
// elsewhere fails, and so does a row that gets further than expected). Run
// alone, the program prints every row it ran and the summary line.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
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
// A row that streams while the camera refused requests fails with them; a
// row that stops keeps its step and code and names them.
TEST(CameraMatrixVerdict, KitFaultsFailARowThatStreams) {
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
       10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const matrix::Outcome o = matrix::WithKitFaults(c.outcome, c.faults);
    EXPECT_EQ(c.step, o.step);
    EXPECT_EQ(c.code, o.code);
    for (const std::string& fault : c.faults) {
      EXPECT_NE(o.detail.find("kit: " + fault), std::string::npos) << o.detail;
    }
  }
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
