// The legacy failure sweep's tables (legacy_state_not_state.csv,
// legacy_failure_sweep_cases.csv, legacy_failure_sweep_open.csv) and the
// calls chosen through the environment, read the same way by the sweep of
// the library's own calls and by the third-generation API's.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/legacy/legacy_sweep_camera.h"

namespace legacy_sweep_tables {

// The cells of a line of the project's CSV tables (a cell may be quoted).
inline std::vector<std::string> Cells(const std::string& line) {
  std::vector<std::string> cells(1);
  bool quoted = false;
  for (char c : line) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ',' && !quoted) {
      cells.emplace_back();
    } else {
      cells.back() += c;
    }
  }
  return cells;
}

// The rows of a table below its header, comments and empty lines left out.
inline std::vector<std::vector<std::string>> Rows(const char* path, size_t cells) {
  std::vector<std::vector<std::string>> rows;
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> row = Cells(line);
    if (row.size() >= cells) rows.push_back(std::move(row));
  }
  return rows;
}

// legacy_state_not_state.csv: family ("*" for all) or camera key, key
// pattern, reason; `key` is the key the camera's rows carry in this sweep.
inline std::vector<std::string> NotStateOf(const legacy_sweep::CameraSpec& spec, const std::string& key) {
  std::vector<std::string> patterns;
  for (const auto& row : Rows(KV_LEGACY_SWEEP_NOT_STATE, 3)) {
    if (row[0] == "*" || row[0] == legacy_sweep::FamilyName(spec.family) || row[0] == spec.key ||
        row[0] == key) {
      patterns.push_back(row[1]);
    }
  }
  return patterns;
}

// legacy_failure_sweep_cases.csv: camera, check, call, access, what.
inline std::map<std::string, std::set<uint64_t>> CasesOf(const std::string& key) {
  std::map<std::string, std::set<uint64_t>> cases;
  for (const auto& row : Rows(KV_LEGACY_SWEEP_CASES, 5)) {
    if (row[0] == key) cases[row[2]].insert(std::stoull(row[3]));
  }
  return cases;
}

// legacy_failure_sweep_open.csv: the violations not mended yet, "<camera>|
// <check>|<call>" -> what is known of them.
inline std::map<std::string, std::string> OpenViolations() {
  std::map<std::string, std::string> open;
  for (const auto& row : Rows(KV_LEGACY_SWEEP_OPEN, 4)) open[row[0] + "|" + row[1] + "|" + row[2]] = row[3];
  return open;
}

// KV_LEGACY_FAILURE_SWEEP_NAMES=a,b: only those calls (empty: all).
inline std::vector<std::string> NamesFromEnvironment() {
  std::vector<std::string> names;
  if (const char* list = std::getenv("KV_LEGACY_FAILURE_SWEEP_NAMES")) {
    const std::string text = list;
    for (size_t at = 0; at <= text.size();) {
      const size_t comma = std::min(text.find(',', at), text.size());
      if (comma > at) names.push_back(text.substr(at, comma - at));
      at = comma + 1;
    }
  }
  return names;
}

}  // namespace legacy_sweep_tables
