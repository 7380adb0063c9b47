// A parameter model over the fake feature port, with a processing chain of
// its own that tests fill with stages, and the device-level get and set in
// the caller's types. Failure messages are caught with the trace level at 0.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "API/kvFAPI/camera_model/kvfapi_get_table.h"
#include "API/kvFAPI/camera_model/kvfapi_set_table.h"
#include "API/kvFAPI/interfaces/02_mid/kvfapi_GenTL.h"
#include "API/kvProc/processing/ImageProcessorsChain.h"
#include "Include/kvFAPI/kvApiCodes.h"
#include "Include/kvFAPI/kvApiTypes.h"
#include "fake_feature_port.h"
#include "platform/kv_log.h"
#include "tests/support/log_capture.h"

namespace modeltest {

inline constexpr uint32_t kConnectionStatus = 0x271520;
inline constexpr uint32_t kPixelFormatSettableCheck = 0x20023E;

// Buffer and data-stream information commands the model asks the producer.
inline constexpr uint32_t kBufferInfoTimestamp = 3;
inline constexpr uint32_t kStreamInfoAlignment = 13;
inline constexpr uint32_t kStreamInfoAnnounceLimit = 1001;
inline constexpr uint32_t kStreamInfoQueueMax = 1003;

// A message as the log prints it.
inline std::string Msg(const std::string& text) { return "kvAPI: " + text; }
inline bool Has(const std::string& log, const std::string& text) {
  return log.find(text) != std::string::npos;
}
// The bit pattern of a float, as a feature register holds it.
inline uint32_t Bits(float value) {
  uint32_t bits = 0;
  std::memcpy(&bits, &value, sizeof(bits));
  return bits;
}
// The camera API code of a GenTL code.
inline int32_t KvCode(GC_ERROR code) { return GenTLCodeToKvApi(code); }

// "kvAPI error: Expected KV_OK in:" followed by the model's source path, an
// operation and its line, as the model's handlers print it.
inline std::string ModelLine(const std::string& where) {
  return "kvAPI error: Expected KV_OK in:../API/kvFAPI/camera_model/"
         "KvApiToGentlParamModel " + where + "\n";
}
// The same for the accessors of the model's generated header.
inline std::string HeaderLine(const std::string& where) {
  return "kvAPI error: Expected KV_OK in:../Include/kvFAPI/camera_model/"
         "KvApiToGentlParamModel-gen " + where + "\n";
}

// Adds a stage of the type to the chain (the chain owns it); null when the
// type or the chain refuses it.
inline ImageProcessor* AddStage(ImageProcessorsChain* chain, uint32_t type) {
  auto* stage = new ImageProcessor();
  if (stage->SetProcessorType(type) != KVPR_OK || chain->AddProcessor(stage) != KVPR_OK) {
    delete stage;
    return nullptr;
  }
  return stage;
}

// Records every text a stage's text parameter receives ("BadPixelsCorrection"
// and the other text parameters), in order, before the stage acts on it.
// One recorder at a time; the stage keeps working as before.
class StageTextRecorder {
 public:
  StageTextRecorder(ImageProcessor* stage, const char* parameter)
      : stage_(stage), parameter_(parameter), original_(stage->slots.OnParameterChange) {
    current_ = this;
    stage_->slots.OnParameterChange = &StageTextRecorder::Changed;
  }
  ~StageTextRecorder() {
    stage_->slots.OnParameterChange = original_;
    current_ = nullptr;
  }
  StageTextRecorder(const StageTextRecorder&) = delete;
  StageTextRecorder& operator=(const StageTextRecorder&) = delete;

  const std::vector<std::string>& texts() const { return texts_; }
  void Clear() { texts_.clear(); }

 private:
  static int32_t Changed(ImageProcessor* stage, const char* name) {
    StageTextRecorder* recorder = current_;
    if (recorder != nullptr && name != nullptr && recorder->parameter_ == name) {
      void* text = nullptr;
      if (stage->GetParamPointer(name, &text) == KVPR_OK && text != nullptr) {
        recorder->texts_.emplace_back(static_cast<const char*>(text));
      }
    }
    return recorder != nullptr && recorder->original_ != nullptr
               ? recorder->original_(stage, name)
               : KVPR_OK;
  }

  static inline StageTextRecorder* current_ = nullptr;
  ImageProcessor* stage_;
  std::string parameter_;
  int32_t (*original_)(ImageProcessor*, const char*);
  std::vector<std::string> texts_;
};

class ModelFixture : public ::testing::Test {
 protected:
  ModelFixture() : model_(std::make_unique<KvApiToGentlParamModel>()) {
    model_->processors_chain = &chain_;
    saved_level_ = TraceLevel;
    TraceLevel = KV_DL_DISABLED;
  }
  ~ModelFixture() override { TraceLevel = saved_level_; }

  void GoOnline() {
    model_->online = 1;
    port_.Set<int32_t>(kConnectionStatus, 1);
  }
  ImageProcessor* AddProcessor(uint32_t type) { return AddStage(&chain_, type); }

  template <typename T>
  int32_t Get(const char* name, T* value, uint32_t type) {
    uint64_t size = sizeof(*value);
    return KvParamModel_GetParam(model_.get(), &invalid_handle_, name, value, &size, type);
  }
  int32_t GetInt(const char* name, int32_t* value) { return Get(name, value, kvTypeInteger); }
  int32_t GetFloat(const char* name, float* value) { return Get(name, value, kvTypeFloat); }
  int32_t SetInt(const char* name, int32_t value) {
    const uint32_t size = sizeof(value);
    return KvParamModel_SetParam(model_.get(), &invalid_handle_, name, &value, &size,
                                 kvTypeInteger);
  }
  int32_t SetFloat(const char* name, float value) {
    const uint32_t size = sizeof(value);
    return KvParamModel_SetParam(model_.get(), &invalid_handle_, name, &value, &size,
                                 kvTypeFloat);
  }
  // Runs the call with every message shown and answers what was logged.
  template <typename Call>
  std::string Logged(Call&& call) {
    return kvtest::LoggedAt(0, call);
  }
  // The 4-byte values written to an address, in order.
  std::vector<uint32_t> WritesTo(uint32_t address) const {
    std::vector<uint32_t> values;
    for (const auto& [where, bytes] : port_.writes()) {
      if (where != address || bytes.size() != sizeof(uint32_t)) continue;
      uint32_t value = 0;
      std::memcpy(&value, bytes.data(), sizeof(value));
      values.push_back(value);
    }
    return values;
  }
  // Every 4-byte write in order: address and value.
  std::vector<std::pair<uint32_t, uint32_t>> WriteSequence() const {
    std::vector<std::pair<uint32_t, uint32_t>> sequence;
    for (const auto& [where, bytes] : port_.writes()) {
      if (bytes.size() != sizeof(uint32_t)) continue;
      uint32_t value = 0;
      std::memcpy(&value, bytes.data(), sizeof(value));
      sequence.emplace_back(static_cast<uint32_t>(where), value);
    }
    return sequence;
  }
  // The camera's pixel format settable check accepts these formats and
  // refuses every other one (114).
  void AcceptPixelFormats(std::set<uint32_t> formats) {
    port_.AnswerWrites(kPixelFormatSettableCheck, [formats = std::move(formats)](uint32_t format) {
      return formats.count(format) != 0 ? GC_ERR_SUCCESS : KVGC_ERR_PARAM_NOT_SETTABLE;
    });
  }
  // The formats the settable check was asked about, in order.
  std::vector<uint32_t> ProbedPixelFormats() const { return WritesTo(kPixelFormatSettableCheck); }
  bool ReadFrom(uint32_t address) const {
    for (const auto& read : port_.reads()) {
      if (read.first == address) return true;
    }
    return false;
  }

  FakeFeaturePort port_;
  ImageProcessorsChain chain_;
  std::unique_ptr<KvApiToGentlParamModel> model_;
  uint8_t invalid_handle_ = 0;
  uint8_t saved_level_ = 0;
};

}  // namespace modeltest
