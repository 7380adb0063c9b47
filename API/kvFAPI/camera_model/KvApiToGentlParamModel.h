// The parameter model of one camera: the cached record of every kvAPI
// parameter, the texts, the links to the camera and the device, and the
// flags that say whether the model talks to a camera.
//
// The parameter members and their defaults are generated from
// kvfapi_param_model.csv. Getters and setters of the handler modules read
// and write them; the get dispatch is kvfapi_get_table.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "API/kvFAPI/camera_model/KvApiToGentlParamModel_members.gen.h"
#include "API/kvFAPI/interfaces/02_mid/kvfapi_GenTL.h"

struct kvFAPI_TopContext;
class ImageProcessorsChain;

// One cached parameter: the value and what ":min", ":max" and ":inc" answer.
template <typename T>
struct KvParamRecord {
  T value;
  T minimum;
  T maximum;
  T increment;
};

constexpr size_t kKvParamTextSize = 4096;
// Version texts that version_selector chooses from (api_version_text first).
constexpr uint32_t kKvVersionTextCount = 9;
constexpr const char* kKvApiVersionText = "V4.33.28.00";

// Exposure, gain and sensor mode of one frame.
struct FrameContext {
  uint32_t mode_id;
  float exposure;
  float gain;
};
constexpr uint32_t kKvFrameContextCount = 256;

// One cached sensor-defect file: its buffer is allocated with malloc.
struct KvSensorDefectFile {
  uint8_t loaded;
  uint8_t* buffer;
  uint32_t allocated_length;
  uint32_t loaded_length;
};
constexpr uint32_t kKvSensorDefectFileCount = 3;
constexpr uint32_t kKvGpiInputCount = 20;

struct KvApiToGentlParamModel {
  // Every member at its default, links null, flags 0.
  KvApiToGentlParamModel();
  KvApiToGentlParamModel(const KvApiToGentlParamModel&) = delete;
  KvApiToGentlParamModel& operator=(const KvApiToGentlParamModel&) = delete;

#define KV_MODEL_RECORD(type, name, value, minimum, maximum, increment) \
  KvParamRecord<type> name;
#define KV_MODEL_TEXT(name) char name[kKvParamTextSize];
#define KV_MODEL_SLOT(name) uint8_t name[kKvParamTextSize];
  KV_PARAM_MODEL_MEMBERS(KV_MODEL_RECORD, KV_MODEL_TEXT, KV_MODEL_SLOT)
#undef KV_MODEL_RECORD
#undef KV_MODEL_TEXT
#undef KV_MODEL_SLOT

  ImageProcessorsChain* processors_chain;
  kvFAPI_TopContext* top_context;
  // The camera's GenTL access object; its producer handle belongs to the
  // root enumerator's close.
  kvFAPI_GenTL gentl_;

  uint8_t online;
  uint8_t processing_only;
  uint8_t acquisition_running;
  // Alignment of acquisition buffers in bytes; 0 = none.
  uint32_t buffer_size_alignment;
  // gpi_mode last set per input line (1 marks a trigger input).
  int32_t gpi_mode_by_input[kKvGpiInputCount];
  // Value stored by the extended feature's selector 4 (1.0 at start) and the
  // flag that the same set raises.
  float ext_feature_values;
  uint8_t ext_feature_value_set;
  KvSensorDefectFile sensor_defect_files[kKvSensorDefectFileCount];
  uint8_t is_u3v_device;
  uint32_t frame_context_index_;
  FrameContext frame_context_[kKvFrameContextCount];
  FrameContext current_frame_context_;
  uint32_t defect_list_id;
  uint32_t subsampling_vertical_order;
  uint32_t subsampling_horizontal_order;
  uint32_t payload_size_cache;
  uint8_t rescan_pixel_formats;
  // Image worker timing: last processing time (µs), their sum, the count.
  uint32_t last_processing_time_us;
  uint32_t processing_time_sum_us;
  uint32_t processed_image_count;

  // Sets every parameter member to its default and every link, flag, table
  // and counter to zero (ext_feature_values to 1.0).
  void SetDefaults();
  // Copies version text `index` (0 to 8) into version_text; 11 beyond 8.
  int32_t SelectVersionText(uint32_t index);
  // Reads every parameter range from the camera. Until the open-time
  // initialisation exists this stand-in reads nothing and answers 0.
  int32_t InitializeParameters();
  // Frees the cached sensor-defect file buffers; safe to call again.
  void FreeResources();

  // isexist: the cached value, replaced while online by the camera's
  // connection status.
  int32_t GetExist_Handler(int32_t* output);

  // The model's check before a set (pass 1 before the numeric table, 0
  // before the text parameters): it accepts every set and changes nothing.
  int32_t CheckSetParam(const char* name, int32_t pass, bool direct_update);
  // Exposure (µs) and gain: written to the camera while online, then a
  // frame context is recorded; offline nothing happens (the caller caches).
  int32_t SetExposureTime_Handler(float value);
  int32_t SetGain_Handler(float value);
  // Reads exposure, gain and mode id from the camera into the next entry of
  // the frame-context ring (and into current_frame_context_ when
  // make_current); nothing offline.
  int32_t UpdateFrameContext(bool make_current);

  // Image size as the caller sees it, after host-side resizing: the cached
  // value, replaced while online by the camera's register, divided by the
  // host resize factor. The increments are the camera's, not divided.
  int32_t GetWidth(int32_t* output);
  int32_t GetWidth_Max(int32_t* output);
  int32_t GetWidth_Min(int32_t* output);
  int32_t GetWidth_Inc(int32_t* output);
  int32_t GetHeight(int32_t* output);
  int32_t GetHeight_Max(int32_t* output);
  int32_t GetHeight_Min(int32_t* output);
  int32_t GetHeight_Inc(int32_t* output);
  // Host resize factors: the resizer's binning times its decimation, 1
  // without a resizer. The processing chain does not exist yet, so there
  // is never a resizer and both answer 1.
  int32_t GetHorizontalResizeFactor(uint32_t* factor);
  int32_t GetVerticalResizeFactor(uint32_t* factor);
};

// Stores text into a model text, cut to 4095 characters.
void KvModelSetText(char* destination, const char* text);
