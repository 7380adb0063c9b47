// The failure sweep as tests: one camera of each handler family the
// supported-table agreement covers, every setting it lists, each device
// access of the setting failing in turn (failure_sweep.h).
//
// By default a deterministic sample runs: the rows of kSampleRows, every
// name, the first fifteen accesses of each call and its last. KV_FAILURE_SWEEP=full
// runs every row of the agreement check with every access of each call
// (long: an hour and more under the sanitizers); KV_FAILURE_SWEEP_LEARN=1
// prints the pieces of state that differ between two clean runs, for the
// review of device_state_not_state.csv.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/matrix/camera_matrix.h"
#include "tests/matrix/failure_sweep.h"
#include "tests/support/temp_dir.h"

namespace {

// Eight handler families of different kinds: the sample CI runs.
const std::set<std::string> kSampleRows = {"PCIe:149",  "PCIe:153", "PCIe:200", "PCIe:706",
                                           "PCIe:1848", "PCIe:2005", "USB:1566", "USB:1982"};

bool FullSweep() {
  const char* v = std::getenv("KV_FAILURE_SWEEP");
  return v != nullptr && std::string(v) == "full";
}

// The violations not mended yet (failure_sweep_open.csv): "<row key>|<check>|<name>"
// -> what is known of it.
const std::map<std::string, std::string>& OpenViolations() {
  static const std::map<std::string, std::string> open = [] {
    std::map<std::string, std::string> rows;
    std::ifstream in(KV_SWEEP_OPEN);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      const std::vector<std::string> cells = matrix::SplitCsv(line);
      if (cells.size() >= 4) rows[cells[0] + "|" + cells[1] + "|" + cells[2]] = cells[3];
    }
    return rows;
  }();
  return open;
}

// The faults found and mended (failure_sweep_cases.csv): row key -> the
// sweep's cases (failure_sweep.h Options::cases).
const std::map<std::string, std::map<std::string, std::set<uint64_t>>>& KeptCases() {
  static const auto cases = [] {
    std::map<std::string, std::map<std::string, std::set<uint64_t>>> rows;
    std::ifstream in(KV_SWEEP_CASES);
    std::string line;
    std::getline(in, line);  // header: row,check,name,access,what
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      const std::vector<std::string> cells = matrix::SplitCsv(line);
      if (cells.size() < 5) continue;
      const std::string key = cells[1] == "P4" ? "get:" + cells[2] : cells[2];
      rows[cells[0]][key].insert(std::stoull(cells[3]));
    }
    return rows;
  }();
  return cases;
}

bool Learning() {
  const char* v = std::getenv("KV_FAILURE_SWEEP_LEARN");
  return v != nullptr && std::string(v) == "1";
}

// The rows with kept cases the sweep does not run whole.
std::vector<matrix::Row> RowsWithCasesOnly();

std::vector<matrix::Row> SweptRows() {
  const std::vector<matrix::Row> all =
      matrix::AgreementRows(matrix::ReadExpectations(KV_MATRIX_EXPECTED));
  if (FullSweep()) return all;
  std::vector<matrix::Row> rows;
  for (const matrix::Row& row : all) {
    if (kSampleRows.count(matrix::RowKey(row)) != 0) rows.push_back(row);
  }
  return rows;
}

// A working folder of the run's own.
const ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new sweep_steps::WorkingFolder("kv_sweep"));

// The violations a report holds, each failed unless it is listed as open;
// returns the open keys it found.
std::set<std::string> CheckViolations(const matrix::Row& row, const std::string& key,
                                      const sweep::Report& report) {
  std::set<std::string> found;
  for (const sweep::Violation& v : report.violations) {
    const std::string open_key = matrix::RowKey(row) + "|" + v.check + "|" + v.name;
    // "*" lists a fault of the row that shows whatever the name.
    const std::string any_name = matrix::RowKey(row) + "|" + v.check + "|*";
    found.insert(open_key);
    found.insert(any_name);
    if (OpenViolations().count(open_key) != 0 || OpenViolations().count(any_name) != 0) {
      std::printf("  open %s\n", sweep::Describe(v).c_str());
    } else {
      ADD_FAILURE() << key << " " << sweep::Describe(v);
    }
  }
  return found;
}

std::map<std::string, std::set<uint64_t>> CasesOf(const matrix::Row& row) {
  const auto found = KeptCases().find(matrix::RowKey(row));
  return found == KeptCases().end() ? std::map<std::string, std::set<uint64_t>>{} : found->second;
}

class FailureSweep : public ::testing::TestWithParam<matrix::Row> {};

TEST_P(FailureSweep, EverySettingSurvivesEachFailedAccess) {
  const matrix::Row& row = GetParam();
  sweep::Options options;
  options.cases = CasesOf(row);
  options.every_access = FullSweep() || Learning();
  // The sample tries the first fifteen accesses of each call and its last.
  options.first_accesses = 15;
  // KV_FAILURE_SWEEP_NAMES=a,b sweeps only those names (to look at one).
  if (const char* names = std::getenv("KV_FAILURE_SWEEP_NAMES")) {
    std::string list = names;
    for (size_t at = 0; at <= list.size();) {
      const size_t comma = std::min(list.find(',', at), list.size());
      if (comma > at) options.names.push_back(list.substr(at, comma - at));
      at = comma + 1;
    }
  }
  const sweep::Report report = sweep::SweepRow(row, options);
  const std::string key = matrix::RowKey(row) + " (" + row.name + ")";
  ASSERT_TRUE(report.failure.empty()) << key << ": " << report.failure;
  std::printf("%s: %zu names swept, %zu getters, %llu accesses failed, %zu violations\n",
              key.c_str(), report.names_swept.size(), static_cast<size_t>(report.getters_swept),
              static_cast<unsigned long long>(report.accesses_failed), report.violations.size());
  for (const std::string& skipped : report.skipped) std::printf("  skipped %s\n", skipped.c_str());
  for (const std::string& d : report.unsteady) std::printf("  unsteady %s\n", d.c_str());
  // A camera whose settings reach no device would sweep nothing.
  EXPECT_FALSE(report.names_swept.empty()) << key;
  EXPECT_GT(report.accesses_failed, 0u) << key;
  // A violation listed as open is reported, not failed; any other fails.
  // The full sweep also fails a listed one it no longer finds: its mend
  // takes the line out of the list.
  const std::set<std::string> found = CheckViolations(row, key, report);
  if (FullSweep() && options.names.empty()) {
    const std::string prefix = matrix::RowKey(row) + "|";
    for (const auto& [open_key, what] : OpenViolations()) {
      if (open_key.rfind(prefix, 0) == 0 && found.count(open_key) == 0) {
        ADD_FAILURE() << open_key << " is listed as open but no longer found: take its line out";
      }
    }
  }
}

std::string RowName(const ::testing::TestParamInfo<matrix::Row>& info) {
  std::string name = info.param.interface + "_" + info.param.model;
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Families, FailureSweep, ::testing::ValuesIn(SweptRows()), RowName);

// The kept cases of the rows the sweep above does not run: only their
// names, only their accesses.
class FailureSweepCases : public ::testing::TestWithParam<matrix::Row> {};

TEST_P(FailureSweepCases, EachMendedFaultStaysMended) {
  const matrix::Row& row = GetParam();
  sweep::Options options;
  options.cases = CasesOf(row);
  options.cases_only = true;
  for (const auto& [name, accesses] : options.cases) {
    const std::string bare = name.rfind("get:", 0) == 0 ? name.substr(4) : name;
    if (std::find(options.names.begin(), options.names.end(), bare) == options.names.end()) {
      options.names.push_back(bare);
    }
  }
  const sweep::Report report = sweep::SweepRow(row, options);
  const std::string key = matrix::RowKey(row) + " (" + row.name + ")";
  ASSERT_TRUE(report.failure.empty()) << key << ": " << report.failure;
  std::printf("%s: %zu cases' names, %llu accesses failed, %zu violations\n", key.c_str(),
              report.names_swept.size(), static_cast<unsigned long long>(report.accesses_failed),
              report.violations.size());
  EXPECT_GT(report.accesses_failed, 0u) << key << ": no case reached its access";
  CheckViolations(row, key, report);
}

// The full sweep and a list of no kept cases leave it empty.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(FailureSweepCases);
INSTANTIATE_TEST_SUITE_P(Kept, FailureSweepCases, ::testing::ValuesIn(RowsWithCasesOnly()), RowName);

std::vector<matrix::Row> RowsWithCasesOnly() {
  std::vector<matrix::Row> rows;
  if (FullSweep()) return rows;  // the full sweep tries every access of every row
  for (const matrix::Row& row : matrix::AgreementRows(matrix::ReadExpectations(KV_MATRIX_EXPECTED))) {
    const std::string key = matrix::RowKey(row);
    if (kSampleRows.count(key) == 0 && KeptCases().count(key) != 0) rows.push_back(row);
  }
  return rows;
}

}  // namespace
