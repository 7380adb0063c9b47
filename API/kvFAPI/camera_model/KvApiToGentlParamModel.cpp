// The parameter model's state: defaults, version texts, resources.
#include "API/kvFAPI/camera_model/KvApiToGentlParamModel.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "API/kvFAPI/camera_model/KvApiToGentlParamModel_log.h"
#include "API/kvProc/processing/ImageProcessorsChain.h"
#include "Include/kvFAPI/kvApiCodes.h"
#include "platform/kv_log.h"

namespace {

template <typename T>
void SetRecord(KvParamRecord<T>& record, T value, T minimum, T maximum,
               T increment) {
  record = {value, minimum, maximum, increment};
}

}  // namespace

// Logs the failing operation and its line, then hands the code back unchanged, so a caller can log
// and return in one statement. The two functions below differ from it just in the source path they
// print.
int32_t KvModelFail(int32_t code, const char* operation, int line) {
  KV_LOG(KV_DL_ERROR,
         "kvAPI error: Expected KV_OK in:../API/kvFAPI/camera_model/"
         "KvApiToGentlParamModel %s/Line:%d\n",
         operation, line);
  return code;
}

int32_t KvModelHeaderFail(int32_t code, const char* operation, int line) {
  KV_LOG(KV_DL_ERROR,
         "kvAPI error: Expected KV_OK in:../Include/kvFAPI/camera_model/"
         "KvApiToGentlParamModel-gen %s/Line:%d\n",
         operation, line);
  return code;
}

int32_t KvModelInitFail(int32_t code, const char* operation, int line) {
  KV_LOG(KV_DL_ERROR,
         "kvAPI error: Expected KV_OK in:../API/kvFAPI/camera_model/"
         "KvApiToGentlParamInitaialize %s/Line:%d\n",
         operation, line);
  return code;
}

// The destination must have room for kKvParamTextSize bytes, since that bound is assumed and not
// passed in. A null text gives an empty string, and the result is NUL-terminated even when cut.
void KvModelSetText(char* destination, const char* text) {
  std::snprintf(destination, kKvParamTextSize, "%s", text != nullptr ? text : "");
}

KvApiToGentlParamModel::KvApiToGentlParamModel() { SetDefaults(); }

// Expands the same member list that declares the parameters in the class, so a generated parameter
// is declared and reset from one row. The members after the expansion are written out by hand, and
// a new one needs its own line here or an initialiser in the class.
void KvApiToGentlParamModel::SetDefaults() {
#define KV_MODEL_RECORD(type, name, value, minimum, maximum, increment) \
  SetRecord<type>(name, value, minimum, maximum, increment);
// sizeof gives the full 4096 bytes because these members are arrays, not pointers.
#define KV_MODEL_TEXT(name) std::memset(name, 0, sizeof(name));
#define KV_MODEL_SLOT(name) std::memset(name, 0, sizeof(name));
  KV_PARAM_MODEL_MEMBERS(KV_MODEL_RECORD, KV_MODEL_TEXT, KV_MODEL_SLOT)
#undef KV_MODEL_RECORD
#undef KV_MODEL_TEXT
#undef KV_MODEL_SLOT

  processors_chain = nullptr;
  top_context = nullptr;
  gentl_ = kvFAPI_GenTL{};
  online = 0;
  processing_only = 0;
  acquisition_running = 0;
  buffer_size_alignment = 0;
  std::memset(gpi_mode_by_input, 0, sizeof(gpi_mode_by_input));
  std::memset(&digital_lines, 0, sizeof(digital_lines));
  ext_feature_values = 1.0f;
  ext_feature_value_set = 0;
  // Drops the buffer pointers without freeing them: during construction they hold no valid value
  // yet. On a model that has loaded files, FreeResources has to run first or the buffers leak.
  for (KvSensorDefectFile& file : sensor_defect_files) file = {0, nullptr, 0, 0};
  is_u3v_device = 0;
  frame_context_index_ = 0;
  for (FrameContext& context : frame_context_) context = {0, 0.0f, 0.0f};
  current_frame_context_ = {0, 0.0f, 0.0f};
  frame_context_lock_ = 0;
  defect_list_id = 0;
  subsampling_vertical_order = 0;
  subsampling_horizontal_order = 0;
  payload_size_cache = 0;
  rescan_pixel_formats = 0;
  last_processing_time_us = 0;
  processing_time_sum_us = 0;
  processed_image_count = 0;
}

int32_t KvApiToGentlParamModel::SelectVersionText(uint32_t index) {
  // The position in this array is the selector value, so the order matters: 0 picks
  // api_version_text, 8 factory_set_version_text.
  char* const texts[kKvVersionTextCount] = {
      api_version_text,  drv_version_text,   version_mcu1_text,
      version_mcu2_text, version_mcu3_text,  version_fpga1_text,
      version_xmlman_text, hw_revision_text, factory_set_version_text};
  // Index 9 returns here, before the selector or version_text changes.
  if (index >= kKvVersionTextCount) return KV_INVALID_ARG;
  version_selector.value = static_cast<int32_t>(index);
  KvModelSetText(version_text, texts[index]);
  return KV_OK;
}

ImageProcessor* KvApiToGentlParamModel::FindProcessor(uint32_t type) const {
  if (processors_chain == nullptr) return nullptr;
  return processors_chain->GetProcessorByType(type);
}

// Keeps its own copy of the chain pointer, so the destructor unlocks the chain that was locked
// even if the model's pointer changes meanwhile. That chain must outlive the hold.
KvChainHold::KvChainHold(const KvApiToGentlParamModel* model)
    : chain_(model != nullptr ? model->processors_chain : nullptr) {
  if (chain_ != nullptr) chain_->Lock();
}

KvChainHold::~KvChainHold() {
  if (chain_ != nullptr) chain_->Unlock();
}

void KvApiToGentlParamModel::FreeResources() {
  for (KvSensorDefectFile& file : sensor_defect_files) {
    std::free(file.buffer);
    // Clearing the pointer makes a repeated call harmless, as free accepts null.
    file.buffer = nullptr;
    file.allocated_length = 0;
  }
}
