// What the sequence tests and the fuzz target over the steps share: the
// cameras the sequences run on, and the tables beside them (the violations
// not mended yet, param_sequences_open.csv, and the kept cases).
#pragma once

#include <cstddef>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/matrix/camera_matrix.h"
#include "tests/matrix/param_sequences.h"

namespace seq {

// Six PCIe sensor families of different kinds beside every USB family.
inline const std::set<std::string>& SamplePcie() {
  static const std::set<std::string> rows = {"PCIe:149", "PCIe:153",  "PCIe:200",
                                             "PCIe:706", "PCIe:1848", "PCIe:2005"};
  return rows;
}

// The cameras of the sequences: the generic simulated camera, the first
// streaming camera of every handler family of the matrix's expectations
// (`expected`, expected.csv), of the PCIe families only the sample's unless
// `every_pcie`, and the USB3 Vision cameras that open (past the open by
// serial number: a row may stop later, at the check of its model's rows).
inline std::vector<matrix::Row> SequenceRows(const std::string& expected, bool every_pcie) {
  std::vector<matrix::Row> rows = {{"generic", "simulated", "generic simulator"}};
  const std::map<std::string, matrix::Expectation> expectations = matrix::ReadExpectations(expected);
  for (const matrix::Row& row : matrix::AgreementRows(expectations)) {
    if (every_pcie || row.interface != "PCIe" || SamplePcie().count(matrix::RowKey(row)) != 0) {
      rows.push_back(row);
    }
  }
  for (const matrix::Row& row : matrix::AllRows()) {
    if (row.interface != "U3V") continue;
    const auto found = expectations.find(matrix::RowKey(row));
    if (found != expectations.end() && found->second.step > matrix::Step::kOpenBySerial) {
      rows.push_back(row);
    }
  }
  return rows;
}

// The rows of a table file with at least `cells` cells; its first line
// (the column names), blank lines and '#' lines are passed over.
inline std::vector<std::vector<std::string>> TableRows(const std::string& path, size_t cells) {
  std::vector<std::vector<std::string>> rows;
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> row = matrix::SplitCsv(line);
    if (row.size() >= cells) rows.push_back(std::move(row));
  }
  return rows;
}

// The key of a violation on a camera in the table of open ones.
inline std::string OpenKey(const matrix::Row& row, const Violation& v) {
  return matrix::RowKey(row) + "|" + v.invariant + "|" + v.name;
}

// The violations not mended yet: "<camera>|<invariant>|<name>" -> reason.
inline std::map<std::string, std::string> ReadOpen(const std::string& path) {
  std::map<std::string, std::string> open;
  for (const auto& row : TableRows(path, 4)) open[row[0] + "|" + row[1] + "|" + row[2]] = row[3];
  return open;
}

}  // namespace seq
