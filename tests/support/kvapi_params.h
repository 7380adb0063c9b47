// Typed parameter access through the public camera interface, for test
// programs that reach the product only through libkvapi.so.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "Include/kvFAPI/kvApi.h"

namespace kvtest {

inline int32_t GetInt(KVHANDLE h, const char* name, int32_t* value) {
  uint32_t size = sizeof(*value);
  uint32_t type = kvTypeInteger;
  return kvGetParam(h, name, value, &size, &type);
}

inline int32_t SetInt(KVHANDLE h, const char* name, int32_t value) {
  return kvSetParam(h, name, &value, sizeof(value), kvTypeInteger);
}

inline int32_t GetFloat(KVHANDLE h, const char* name, float* value) {
  uint32_t size = sizeof(*value);
  uint32_t type = kvTypeFloat;
  return kvGetParam(h, name, value, &size, &type);
}

inline int32_t SetFloat(KVHANDLE h, const char* name, float value) {
  return kvSetParam(h, name, &value, sizeof(value), kvTypeFloat);
}

// Global settings of the camera API for the life of the object, set back to
// their defaults at its end (the global settings can be set, not read back).
class ScopedGlobals {
 public:
  ScopedGlobals() = default;
  ScopedGlobals(const ScopedGlobals&) = delete;
  ScopedGlobals& operator=(const ScopedGlobals&) = delete;
  ~ScopedGlobals() {
    for (auto it = defaults_.rbegin(); it != defaults_.rend(); ++it) {
      kvSetParam(nullptr, it->first.c_str(), &it->second, sizeof(it->second), kvTypeInteger);
    }
  }
  void Set(const char* name, int32_t value, int32_t default_value) {
    defaults_.emplace_back(name, default_value);
    kvSetParam(nullptr, name, &value, sizeof(value), kvTypeInteger);
  }

 private:
  std::vector<std::pair<std::string, int32_t>> defaults_;
};

// Files an installation keeps where the program runs (name -> content),
// written into the working folder for the life of the object.
class ScopedWorkingFiles {
 public:
  explicit ScopedWorkingFiles(const std::map<std::string, std::string>& files) {
    for (const auto& [name, content] : files) {
      std::ofstream out(name, std::ios::binary | std::ios::trunc);
      out << content;
      names_.push_back(name);
    }
  }
  ScopedWorkingFiles(const ScopedWorkingFiles&) = delete;
  ScopedWorkingFiles& operator=(const ScopedWorkingFiles&) = delete;
  ~ScopedWorkingFiles() {
    for (const std::string& name : names_) std::remove(name.c_str());
  }

 private:
  std::vector<std::string> names_;
};

}  // namespace kvtest
