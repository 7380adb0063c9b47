// Helpers of the camera model tests: zero-allocated contexts as the open
// path allocates them, the build of a model's sensor-layer context through
// its device table row, and a member-by-member comparison of two definition
// records that compares option lists by their codes.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Layers/DAL/DAL_Context.h"
#include "Layers/SAL/B/SAL_Context.h"
#include "Layers/SAL/B/SAL_Default_Handlers.h"
#include "camera_models/CameraDeviceDefinitionTable.h"
#include "camera_models/SAL_ModelDefinitions.h"
#include "platform/kv_log.h"

namespace camera_models_test {

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Zeroed = std::unique_ptr<T, FreeDeleter>;

template <typename T>
Zeroed<T> MakeZeroed() {
  return Zeroed<T>(static_cast<T*>(std::calloc(1, sizeof(T))));
}

// Keeps the logger quiet while it lives.
class Quiet {
 public:
  Quiet() : saved_(TraceLevel) { TraceLevel = KV_DL_DISABLED; }
  ~Quiet() { TraceLevel = saved_; }

 private:
  uint8_t saved_;
};

// The sensor-layer context that the row of a model id builds.
inline Zeroed<SAL_Context> BuildByModel(uint32_t model_id) {
  auto ctx = MakeZeroed<SAL_Context>();
  const CameraDeviceDefinition* row = FindCameraDeviceDefinition(model_id);
  EXPECT_NE(row, nullptr) << "no row for model " << model_id;
  if (row != nullptr) row->FillSalHandlers(ctx.get());
  return ctx;
}

// The definition record as the default fill and one definition leave it.
inline Zeroed<SAL_Context> BuildDefinition(const SAL_ModelDefinition& definition) {
  auto ctx = MakeZeroed<SAL_Context>();
  SAL_Default_Fill_Handlers(ctx.get());
  SAL_ApplyModelDefinition(ctx.get(), definition);
  return ctx;
}

inline bool SameBlock(const SAL_TextFeature& a, const SAL_TextFeature& b) {
  return a.available == b.available && std::memcmp(a.text, b.text, sizeof(a.text)) == 0;
}
template <typename T>
bool SameBlock(const SAL_FeatureRange<T>& a, const SAL_FeatureRange<T>& b) {
  return a.available == b.available && a.value == b.value && a.min == b.min && a.max == b.max &&
         a.inc == b.inc;
}
inline bool SameBlock(const SAL_FeatureEnum& a, const SAL_FeatureEnum& b) {
  if (a.available != b.available || a.value != b.value || a.count != b.count) return false;
  if (a.count == 0) return true;
  return a.list != nullptr && b.list != nullptr &&
         std::memcmp(a.list, b.list, a.count * sizeof(uint32_t)) == 0;
}
inline bool SameBlock(const SAL_CommandFeature& a, const SAL_CommandFeature& b) {
  return a.available == b.available;
}

// Names of the members in which two records differ.
inline std::set<std::string> DifferingMembers(const SAL_CameraDefinition& a,
                                              const SAL_CameraDefinition& b) {
  std::set<std::string> out;
#define CAMERA_MODELS_TEST_COMPARE(name, type) \
  if (!SameBlock(a.name, b.name)) out.insert(#name);
  SAL_DEFINITION_BLOCKS(CAMERA_MODELS_TEST_COMPARE)
#undef CAMERA_MODELS_TEST_COMPARE
  return out;
}

// The codes of an enumeration member, in stored order.
inline std::vector<uint32_t> Codes(const SAL_FeatureEnum& f) {
  return f.list == nullptr ? std::vector<uint32_t>{}
                           : std::vector<uint32_t>(f.list, f.list + f.count);
}

}  // namespace camera_models_test
