// Pieces of the programs that open PCIe cameras of the kit through the
// public camera API (libkvapi.so only): global parameters, the working
// folder with the camera's product data, and the camera's index in the
// device list.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Include/kvFAPI/kvApi.h"
#include "Include/kvFAPI/kvApiCodes.h"
#include "kvApi/kv3SupportedParams.h"

namespace kvtest {

inline int32_t SetGlobal(const char* name, int32_t value) {
  return kvSetParam(nullptr, name, &value, sizeof(value), kvTypeInteger);
}

// A fresh working folder for the life of the object, holding the files the
// product reads there at run time (the camera's entry of "dev-alt.xml").
class WorkingFolder {
 public:
  explicit WorkingFolder(const std::map<std::string, std::string>& files)
      : previous_(std::filesystem::current_path()) {
    char pattern[] = "/tmp/kv_pcie_open_XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
      ADD_FAILURE() << "no working folder";
      return;
    }
    folder_ = pattern;
    std::filesystem::current_path(folder_);
    for (const auto& [name, content] : files) {
      std::ofstream(name, std::ios::binary | std::ios::trunc) << content;
    }
  }
  ~WorkingFolder() {
    std::filesystem::current_path(previous_);
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
  }

 private:
  std::filesystem::path previous_;
  std::filesystem::path folder_;
};

// The index under which the device list shows the serial number; the
// device count when it does not show it.
inline uint32_t DeviceIndexOfSerial(const std::string& serial) {
  uint32_t count = 0;
  if (kvGetNumberDevices(&count) != KV_OK) return 0;
  for (uint32_t i = 0; i < count; ++i) {
    char listed[256] = {};
    if (kvGetDeviceInfoString(i, "device_sn", listed, sizeof(listed)) == KV_OK &&
        serial == listed) {
      return i;
    }
  }
  return count;
}

// The supported-parameter table of the camera API for the life of the
// object: the built-in rows plus the rows a test adds (the product data an
// installation supplies for its models); the table in use before comes
// back afterwards. It is put in force at the first change; until then the
// built-in table is.
class SupportedParamRows {
 public:
  SupportedParamRows() {
    const Kv3SupportedParamTable* built_in = kv3API_SupportedParamTable();
    rows_.assign(built_in->rows, built_in->rows + built_in->count);
  }
  ~SupportedParamRows() {
    if (installed_) kv3API_SetSupportedParamTable(previous_);
  }
  SupportedParamRows(const SupportedParamRows&) = delete;
  SupportedParamRows& operator=(const SupportedParamRows&) = delete;

  // Gives model `to` every built-in row of model `from`.
  void CopyBuiltInModel(uint32_t from, uint32_t to) {
    const Kv3SupportedParamTable* built_in = kv3API_SupportedParamTable();
    for (size_t i = 0; i < built_in->count; ++i) {
      Kv3SupportedParamRow row = built_in->rows[i];
      if (row.model_id != from) continue;
      row.model_id = to;
      rows_.push_back(row);
    }
    Install();
  }
  // Takes every row of the model away.
  void RemoveModel(uint32_t model_id) {
    rows_.erase(std::remove_if(rows_.begin(), rows_.end(),
                               [model_id](const Kv3SupportedParamRow& row) {
                                 return row.model_id == model_id;
                               }),
                rows_.end());
    Install();
  }
  // One row (kind as the value types: 0 integer ... 6 64-bit integer; an
  // enumeration, kind 3, takes one row per allowed value).
  void Add(uint32_t model_id, const std::string& name, uint32_t kind, int32_t value = 0) {
    names_.push_back(std::make_unique<std::string>(name));
    rows_.push_back(Kv3SupportedParamRow{model_id, names_.back()->c_str(), kind, value});
    Install();
  }

 private:
  void Install() {
    table_ = Kv3SupportedParamTable{rows_.data(), rows_.size()};
    const Kv3SupportedParamTable* previous = kv3API_SetSupportedParamTable(&table_);
    if (!installed_) previous_ = previous;
    installed_ = true;
  }

  std::vector<Kv3SupportedParamRow> rows_;
  std::vector<std::unique_ptr<std::string>> names_;
  Kv3SupportedParamTable table_{};
  const Kv3SupportedParamTable* previous_ = nullptr;
  bool installed_ = false;
};

}  // namespace kvtest
