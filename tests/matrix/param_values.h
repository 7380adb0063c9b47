// A camera's numeric parameters as the matrix programs drive them through
// the public C interface: the names a model's supported-parameter rows list,
// and a value of any numeric type read and set by name.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "Include/kvFAPI/kvApi.h"
#include "Include/kvFAPI/kvApiCodes.h"
#include "tests/matrix/camera_matrix.h"

namespace matrix {

// A name of the model, with its type and listed values (enumerations).
struct Param {
  std::string name;
  uint32_t kind = kvTypeInteger;
  std::vector<int32_t> listed;
};

inline bool IsNumeric(uint32_t kind) {
  return kind == kvTypeInteger || kind == kvTypeFloat || kind == kvTypeEnum ||
         kind == kvTypeBoolean || kind == kvTypeInteger64;
}

inline std::vector<Param> ParamsOf(uint32_t model_id) {
  std::vector<Param> params;
  std::map<std::string, size_t> at;
  for (const SupportedRow& row : SupportedRows()) {
    if (row.model_id != model_id || !IsNumeric(row.kind)) continue;
    const auto [it, added] = at.emplace(row.name, params.size());
    if (added) params.push_back(Param{row.name, row.kind, {}});
    if (row.kind == kvTypeEnum) params[it->second].listed.push_back(row.value);
  }
  return params;
}

// A parameter value of any numeric type, compared bit for bit.
struct Value {
  bool is_float = false;
  int64_t i = 0;
  float f = 0;
  bool operator==(const Value& o) const {
    return is_float == o.is_float && (is_float ? std::memcmp(&f, &o.f, sizeof(f)) == 0 : i == o.i);
  }
  bool operator!=(const Value& o) const { return !(*this == o); }
  std::string Text() const {
    std::ostringstream out;
    if (is_float) {
      out << f;
    } else {
      out << i;
    }
    return out.str();
  }
  uint64_t Bits() const {
    if (!is_float) return static_cast<uint64_t>(i);
    uint32_t bits = 0;
    std::memcpy(&bits, &f, sizeof(bits));
    return bits;
  }
};

// The bytes a getter writes into, filled with a pattern no getter answers,
// so that a getter that wrote anything shows.
constexpr uint8_t kUntouched = 0xA5;

inline int32_t GetValue(KVHANDLE h, const std::string& name, uint32_t kind, Value* value,
                 bool* untouched = nullptr) {
  uint8_t bytes[8];
  std::memset(bytes, kUntouched, sizeof(bytes));
  // Enumerations and booleans travel as integers.
  uint32_t type = kind == kvTypeFloat || kind == kvTypeInteger64 ? kind : kvTypeInteger;
  uint32_t size = 4;
  if (kind == kvTypeInteger64) size = 8;
  const int32_t r = kvGetParam(h, name.c_str(), bytes, &size, &type);
  if (untouched != nullptr) {
    *untouched = std::all_of(std::begin(bytes), std::end(bytes),
                             [](uint8_t b) { return b == kUntouched; });
  }
  if (r != KV_OK) return r;
  *value = Value{};
  if (kind == kvTypeFloat) {
    value->is_float = true;
    std::memcpy(&value->f, bytes, sizeof(value->f));
  } else if (kind == kvTypeInteger64) {
    std::memcpy(&value->i, bytes, sizeof(value->i));
  } else {
    int32_t v = 0;
    std::memcpy(&v, bytes, sizeof(v));
    value->i = v;
  }
  return r;
}

inline int32_t SetValue(KVHANDLE h, const std::string& name, uint32_t kind, const Value& value) {
  if (kind == kvTypeFloat) return kvSetParam(h, name.c_str(), &value.f, sizeof(value.f), kind);
  if (kind == kvTypeInteger64) {
    return kvSetParam(h, name.c_str(), &value.i, sizeof(value.i), kind);
  }
  const auto v = static_cast<int32_t>(value.i);
  return kvSetParam(h, name.c_str(), &v, sizeof(v), kvTypeInteger);
}

}  // namespace matrix
