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

#include "API/kvFAPI/camera_model/GenTlDigitalLinesModel.h"
#include "API/kvFAPI/camera_model/KvApiToGentlParamModel_members.gen.h"
#include "API/kvFAPI/interfaces/02_mid/kvfapi_GenTL.h"

// The next multiple of the alignment above a payload that is not one
// already (alignment 0: none). Worked out in 64 bits: a large payload with a
// large alignment passes 32 bits, and the callers refuse it rather than
// take a wrapped size.
[[nodiscard]] inline uint64_t KvAlignPayload(uint64_t payload, uint64_t alignment) {
  if (alignment == 0 || payload % alignment == 0) return payload;
  return (payload + alignment) / alignment * alignment;
}

struct kvFAPI_TopContext;
class ImageProcessor;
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
  // Bytes the buffer holds for a file: the camera's 32-bit file size plus
  // one, which needs more than 32 bits for a size word of all ones.
  uint64_t allocated_length;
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
  // The camera's inputs, outputs and LEDs by kvAPI number.
  GenTlDigitalLinesModel digital_lines;
  // Value stored by the extended feature's selector 4 (1.0 at start) and the
  // flag that the same set raises.
  float ext_feature_values;
  uint8_t ext_feature_value_set;
  KvSensorDefectFile sensor_defect_files[kKvSensorDefectFileCount];
  uint8_t is_u3v_device;
  uint32_t frame_context_index_;
  FrameContext frame_context_[kKvFrameContextCount];
  FrameContext current_frame_context_;
  // Guards the ring, its index and current_frame_context_: parameter sets,
  // acquisition start and image retrieval update and look up from
  // different threads. A spin flag, taken through std::atomic_ref.
  uint8_t frame_context_lock_;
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
  [[nodiscard]] int32_t SelectVersionText(uint32_t index);
  // The open-time initialisation: the camera's ranges, the digital-line
  // table with its sampling offsets, the per-model settings, the output
  // format with its chain, the bandwidth limit and the sensor-defect lists.
  // 0, or the code of the failing step.
  [[nodiscard]] int32_t InitializeParameters();
  // True when the whole of device_name_text matches pattern as an ECMAScript
  // regular expression.
  [[nodiscard]] bool MatchModelName(const char* pattern) const;
  // Frees the cached sensor-defect file buffers; safe to call again.
  void FreeResources();

  // isexist: the cached value, replaced while online by the camera's
  // connection status.
  [[nodiscard]] int32_t GetExist_Handler(int32_t* output);

  // The model's check before a set (pass 1 before the numeric table, 0
  // before the text parameters): it accepts every set and changes nothing.
  [[nodiscard]] int32_t CheckSetParam(const char* name, int32_t pass, bool direct_update);
  // Exposure (µs) and gain: written to the camera while online, then a
  // frame context is recorded; offline nothing happens (the caller caches).
  [[nodiscard]] int32_t SetExposureTime_Handler(float value);
  [[nodiscard]] int32_t SetGain_Handler(float value);
  // Reads exposure, gain and mode id from the camera into the next entry of
  // the frame-context ring (and into current_frame_context_ when
  // make_current); nothing offline.
  [[nodiscard]] int32_t UpdateFrameContext(bool make_current);
  // The first ring entry, in index order, whose mode id is mode_id into
  // *output (and into current_frame_context_): 0; 20 and *output unchanged
  // when none matches. Atomic with respect to updates.
  [[nodiscard]] int32_t GetFrameContext(uint32_t mode_id, FrameContext* output);
  // Stores the black level of the image just delivered (image_black_level).
  void SetImageBlackLevelCache(int32_t value);

  // The processor of that type in the processing chain; null without a
  // chain or without such a processor. Used only while a KvChainHold on
  // this model lives.
  ImageProcessor* FindProcessor(uint32_t type) const;

  // debug_level: the process-wide trace level. A null output answers 11;
  // the setter stores the level and caches it, and never fails.
  [[nodiscard]] int32_t GetDebugLevel_Handler(int32_t* output);
  [[nodiscard]] int32_t SetDebugLevel_Handler(int32_t value);

  // GenTL low-level streaming: the producer handle's streaming flag, set
  // and cleared by gentl_stream_en (refused while acquiring, 60 without a
  // producer handle); the stream context hands the producer handle out as
  // an 8-byte pointer (size in/out).
  [[nodiscard]] int32_t SetGenTLStreamEn_Handler(int32_t value);
  [[nodiscard]] int32_t GetGenTLStreamEn(int32_t* output);
  [[nodiscard]] int32_t GetGenTLStreamContext(void* output, uint64_t* size);
  // The producer handle's streaming flag; 0 without a producer handle.
  [[nodiscard]] uint8_t IsGenTLLowLevelStreamingEnabled() const;

  // imgdataformat as cached; its limits are 0 to 7 in steps of 1.
  [[nodiscard]] int32_t GetImageDataFormat(int32_t* output);
  [[nodiscard]] int32_t GetImageDataFormat_Max(int32_t* output);
  [[nodiscard]] int32_t GetImageDataFormat_Min(int32_t* output);
  [[nodiscard]] int32_t GetImageDataFormat_Inc(int32_t* output);
  // image_data_sign of the pixel format the caller receives: the transport
  // format for transport data, else the processing chain's output format
  // (204 before the chain is built). 0 unsigned, 1 two's complement, 2
  // floating point.
  [[nodiscard]] int32_t GetImageDataSign_Handler(int32_t* output);
  // The demosaicing stage's alpha value; 60 without that stage.
  [[nodiscard]] int32_t SetImageDataFormatRGB32Alpha_Handler(int32_t value);

  // Camera accessors of the pixel format and sensor bit depth, read
  // whether or not the model is online.
  [[nodiscard]] int32_t GetTransportPixelFormat(uint32_t* output);
  // 1 when the camera's pixel format has a colour filter, else 0.
  [[nodiscard]] int32_t GetSensorColor_Handler(int32_t* output);
  [[nodiscard]] int32_t GetSensorDataBitDepth_Max(uint32_t* output);
  [[nodiscard]] int32_t GetSensorDataBitDepth_Min(uint32_t* output);
  // Float binning factors of the camera: 12 when the camera cannot bin by
  // a float factor or the host bins; online the camera's factor (0 read as
  // 1.0) replaces the value, which is cached either way.
  [[nodiscard]] int32_t GetBinningHorizontalFloat(float* value);
  [[nodiscard]] int32_t GetBinningVerticalFloat(float* value);

  // Multi-slope: hdr switches the mode (and rescans the pixel formats);
  // the knee-point count; the exposure limits (hdr_t1, hdr_t2) and the
  // saturation thresholds (hdr_kneepoint1, hdr_kneepoint2) of knee points
  // 1 and 2 in percent, which the camera keeps times 10000. The limits
  // not named here and every increment are the cached ones.
  [[nodiscard]] int32_t SetHDR(int32_t value);
  [[nodiscard]] int32_t GetHDR(int32_t* output);
  [[nodiscard]] int32_t SetHDR_KNEEPOINT_COUNT(int32_t value);
  [[nodiscard]] int32_t GetHDR_KNEEPOINT_COUNT(int32_t* output);
  [[nodiscard]] int32_t GetHDR_KNEEPOINT_COUNT_Max(int32_t* output);
  [[nodiscard]] int32_t GetHDR_KNEEPOINT_COUNT_Min(int32_t* output);
  [[nodiscard]] int32_t SetHDRTimeSlope1(int32_t value);
  [[nodiscard]] int32_t SetHDRTimeSlope2(int32_t value);
  [[nodiscard]] int32_t SetHDRKnee1Percent(int32_t value);
  [[nodiscard]] int32_t SetHDRKnee2Percent(int32_t value);
  [[nodiscard]] int32_t GetHDRTimeSlope1(int32_t* output);
  [[nodiscard]] int32_t GetHDRTimeSlope1_Max(int32_t* output);
  [[nodiscard]] int32_t GetHDRTimeSlope1_Min(int32_t* output);
  [[nodiscard]] int32_t GetHDRTimeSlope2(int32_t* output);
  [[nodiscard]] int32_t GetHDRTimeSlope2_Max(int32_t* output);
  [[nodiscard]] int32_t GetHDRTimeSlope2_Min(int32_t* output);
  [[nodiscard]] int32_t GetHDRKnee1Percent(int32_t* output);
  [[nodiscard]] int32_t GetHDRKnee1Percent_Max(int32_t* output);
  [[nodiscard]] int32_t GetHDRKnee1Percent_Min(int32_t* output);
  [[nodiscard]] int32_t GetHDRKnee2Percent(int32_t* output);
  [[nodiscard]] int32_t GetHDRKnee2Percent_Max(int32_t* output);
  [[nodiscard]] int32_t GetHDRKnee2Percent_Min(int32_t* output);

  // The camera's payload size in bytes, kept in payload_size_cache and
  // answered from it while acquiring; 101 for a payload of 0.
  [[nodiscard]] int32_t GetPayloadSize(uint32_t* output);
  // imgpayloadsize limits: the cached ones with an increment of 1.
  [[nodiscard]] int32_t GetImagePayloadSize_Max(uint32_t* output);
  [[nodiscard]] int32_t GetImagePayloadSize_Min(uint32_t* output);
  [[nodiscard]] int32_t GetImagePayloadSize_Inc(uint32_t* output);

  // Image size as the caller sees it, after host-side resizing: the cached
  // value, replaced while online by the camera's register, divided by the
  // host resize factor. The increments are the camera's, not divided. The
  // minimum of an image the chain demosaics is bounded by the demosaicing
  // stage's minimum.
  [[nodiscard]] int32_t GetWidth(int32_t* output);
  [[nodiscard]] int32_t GetWidth_Max(int32_t* output);
  [[nodiscard]] int32_t GetWidth_Min(int32_t* output);
  [[nodiscard]] int32_t GetWidth_Inc(int32_t* output);
  [[nodiscard]] int32_t GetHeight(int32_t* output);
  [[nodiscard]] int32_t GetHeight_Max(int32_t* output);
  [[nodiscard]] int32_t GetHeight_Min(int32_t* output);
  [[nodiscard]] int32_t GetHeight_Inc(int32_t* output);
  // Size setters: the size times the host resize factor goes to the camera
  // (online) and to the cache; a demosaiced image below the demosaicing
  // stage's minimum is refused with 101.
  [[nodiscard]] int32_t SetWidth(int32_t value);
  [[nodiscard]] int32_t SetHeight(int32_t value);
  // The size an image pushed into a processing-only device has: value,
  // minimum and maximum.
  void SetWidthCache(int32_t size);
  void SetHeightCache(int32_t size);
  // Offsets as the caller sees them; a horizontal factor of 0 answers 11,
  // a vertical one 0.
  [[nodiscard]] int32_t GetOffsetX(int32_t* output);
  [[nodiscard]] int32_t GetOffsetX_Max(int32_t* output);
  [[nodiscard]] int32_t GetOffsetX_Min(int32_t* output);
  [[nodiscard]] int32_t GetOffsetX_Inc(int32_t* output);
  [[nodiscard]] int32_t GetOffsetY(int32_t* output);
  [[nodiscard]] int32_t GetOffsetY_Max(int32_t* output);
  [[nodiscard]] int32_t GetOffsetY_Min(int32_t* output);
  [[nodiscard]] int32_t GetOffsetY_Inc(int32_t* output);
  // Offset setters: the offset times the factor goes to the camera (online),
  // then to the bad-pixel stage, which rebuilds its current defect lists;
  // without that stage 60 (the camera keeps the new offset).
  [[nodiscard]] int32_t SetOffsetX(int32_t value);
  [[nodiscard]] int32_t SetOffsetY(int32_t value);
  // Host resize factors: the resizer's binning times its decimation, 1
  // without a resizer.
  [[nodiscard]] int32_t GetHorizontalResizeFactor(uint32_t* factor);
  [[nodiscard]] int32_t GetVerticalResizeFactor(uint32_t* factor);

  // counter_value by counter_selector: the data stream's counters, or the
  // frames the image worker dropped; 0 offline, 12 for another selector.
  [[nodiscard]] int32_t GetCounterValue_Handler(uint32_t* output);
  // ext_feature by ext_feature_selector (integer and float reads) and the
  // float settable query; unsupported selectors answer 12 (114 for the
  // query).
  [[nodiscard]] int32_t GetExtendedFeature_Handler(uint32_t* output);
  [[nodiscard]] int32_t GetExtendedFeatureFloat(float* output);
  [[nodiscard]] int32_t IsSettable_ExtendedFeature(float value);

  // Probes every format of the pixel-format table with the camera's pixel
  // format settable check and derives the output_bit_depth range and the
  // packing capabilities from those accepted; 12 when the camera accepts
  // none. Does nothing while rescan_pixel_formats is 0.
  [[nodiscard]] int32_t UpdateKvApiParamByPixelFormatSettable();

  // ---- pixel and transport format ----

  // The transport format for the output settings: the first candidate of
  // the case's list (kvfapi_format_candidates.csv) that the camera's pixel
  // format settable check accepts goes to output. 0 with the output
  // untouched where no list applies (unpacked with other taps), 203 when
  // the camera accepts no candidate, 12 for a depth without a case. Changes
  // no camera state.
  [[nodiscard]] int32_t GetFormatFromKvApiParams(uint32_t* output, int32_t taps, int32_t depth,
                                   int32_t packed, int32_t packing_type,
                                   int32_t shutter_type, bool raw32);
  // Sets output_bit_depth, sensor_taps, output_bit_packing and, for a
  // packed format, output_bit_packing_type from a transport format; the
  // table's code (1013) for an unknown format, nothing changed.
  [[nodiscard]] int32_t UpdateKvApiParamByPixelFormat(uint32_t format);
  // The camera's transport format (written while online), the settings
  // derived from it and the cache; 41 while acquiring.
  [[nodiscard]] int32_t SetTransportPixelFormat_Handler(uint32_t format);
  // The handler, then the chain's input format and the cache.
  [[nodiscard]] int32_t SetTransportPixelFormat(uint32_t format);

  // imgdataformat: the output format the caller receives. Chooses the
  // output depth and packing for it, the transport format, the image data
  // depth range, and rebuilds the chain. force repeats the choice for an
  // unchanged format.
  [[nodiscard]] int32_t SetImageDataFormat(int32_t value);
  [[nodiscard]] int32_t SetImageDataFormatF(int32_t value, bool force);
  // The image_data_bit_depth record for an output format; always 0.
  [[nodiscard]] int32_t UpdateImageDataBitDepthRange(int32_t output_format);
  // image_data_bit_depth: the rules of the current output format (114),
  // then the supported-parameter table while online.
  [[nodiscard]] int32_t IsSettable_ImageDataBitDepth(int32_t depth);
  [[nodiscard]] int32_t SetImageDataBitDepth(int32_t depth);
  [[nodiscard]] int32_t GetImageDataBitDepth(int32_t* output);

  // output_bit_depth: the transport format for the depth, tried with the
  // current packing, unpacked, grouped and PFNC-packed; the packing records
  // follow unless keep_packing. output receives the format chosen.
  [[nodiscard]] int32_t IsSettable_DeviceOutputDataBitDepth_Helper(int32_t depth, uint32_t* output,
                                                     bool keep_packing);
  [[nodiscard]] int32_t SetDeviceOutputDataBitDepth(int32_t depth);
  // The helper with the packing kept, then the transport format restored;
  // 114 when the depth cannot be set.
  [[nodiscard]] int32_t IsSettable_DeviceOutputDataBitDepth(int32_t depth);
  // Data bits of the transport format; 0 for an unknown format.
  [[nodiscard]] int32_t GetDeviceOutputDataBitDepth(int32_t* output);
  // output_bit_packing and output_bit_packing_type: range checked, then the
  // transport format for them (not on a processing-only device), cached.
  [[nodiscard]] int32_t SetDeviceOutputDataPacking_Handler(int32_t packed);
  [[nodiscard]] int32_t SetDeviceOutputDataPackingType_Handler(int32_t type);

  // sensor_bit_depth and shutter_type: written to the camera, which may
  // change its transport format; that format is taken back and the output
  // settings and their ranges follow it.
  [[nodiscard]] int32_t SetSensorDataBitDepth(int32_t depth);
  [[nodiscard]] int32_t GetSensorDataBitDepth(int32_t* output);
  [[nodiscard]] int32_t SetShutterType_Handler(int32_t type);
  // sensor_taps: the transport format for the new tap count (online).
  [[nodiscard]] int32_t SetSensorTaps_Handler(int32_t taps);

  // iscolor: online whether the camera's format has a colour filter, else 0.
  [[nodiscard]] int32_t GetSensorColor(int32_t* output);
  // cfa: the colour-filter type of the transport format, the ToF types 16
  // to 20 answered as 9 to 13.
  [[nodiscard]] int32_t GetSensorColorFilterArray_Handler(int32_t* output);

  // ---- acquisition buffers, queue and transport settings ----

  // Derives the queue limits from the payload (rounded up to the data
  // stream's buffer alignment) and the byte budget acq_buffer_size x
  // acq_buffer_size_unit: the acq_buffer_size minimum holds the queue
  // minimum's payloads, the queue maximum is one less than the whole
  // payloads in the budget, and the queue size is clamped to the maximum,
  // then raised to the minimum. 101 for a payload or budget of 0.
  [[nodiscard]] int32_t UpdateQueueSize();
  // buffers_queue_size: 41 while acquiring; range checked against the
  // limits UpdateQueueSize derives (11). The value and :max getters run
  // UpdateQueueSize first.
  [[nodiscard]] int32_t SetAcquisitionQueueImagesCount(int32_t count);
  [[nodiscard]] int32_t GetAcquisitionQueueImagesCount(int32_t* output);
  [[nodiscard]] int32_t GetAcquisitionQueueImagesCount_Max(int32_t* output);
  [[nodiscard]] int32_t GetAcquisitionQueueImagesCount_Min(int32_t* output);
  [[nodiscard]] int32_t GetAcquisitionQueueImagesCount_Inc(int32_t* output);
  // Stores a queue size without any check (acquisition start clamps it to
  // the buffers it allocated).
  void StoreAcquisitionQueueImagesCount(int32_t count);
  // acq_buffer_size in units: 41 while acquiring; range checked (11)
  // against the limits UpdateQueueSize derives; the :min getter runs
  // UpdateQueueSize first.
  [[nodiscard]] int32_t SetAcquisitionBufferSizeBytes(int32_t size);
  [[nodiscard]] int32_t GetAcquisitionBufferSizeBytes(int32_t* output);
  [[nodiscard]] int32_t GetAcquisitionBufferSizeBytes_Max(int32_t* output);
  [[nodiscard]] int32_t GetAcquisitionBufferSizeBytes_Min(int32_t* output);
  [[nodiscard]] int32_t GetAcquisitionBufferSizeBytes_Inc(int32_t* output);
  // acq_buffer_size_unit: a new unit keeps the byte total (acq_buffer_size
  // becomes total / unit, 0 for a unit of 0); 41 while acquiring. Its
  // maximum never exceeds the byte total.
  [[nodiscard]] int32_t SetAcquisitionBufferSizeBytesUnit_Handler(int32_t unit);
  [[nodiscard]] int32_t GetAcquisitionBufferSizeBytesUnit(int32_t* output);
  [[nodiscard]] int32_t GetAcquisitionBufferSizeBytesUnit_Max(int32_t* output);
  [[nodiscard]] int32_t GetAcquisitionBufferSizeBytesUnit_Min(int32_t* output);
  [[nodiscard]] int32_t GetAcquisitionBufferSizeBytesUnit_Inc(int32_t* output);
  // The transport settings of the device-access layer: 41 while acquiring;
  // online the feature is written, then the value stored (no range check).
  // Their getters answer the stored value, read online from the feature
  // (:max and :min from its limits) without updating the store.
  [[nodiscard]] int32_t SetAcquisitionTransportBufferCommit(int32_t value);
  [[nodiscard]] int32_t SetAcquisitionTransportDataCommitTotalSize(int32_t value);
  [[nodiscard]] int32_t SetAcquisitionTransportBufferSizeBytes(int32_t value);
  // Alignment of acquisition buffers in bytes; 0 = none.
  [[nodiscard]] uint32_t GetBufferSizeAlignment() const;

  // ---- digital lines, triggers and debounce ----

  // The GenTL trigger selector of a kvAPI one (4 and unknown: 4, logged).
  [[nodiscard]] static int32_t GetGenTlTriggerSelectorFromKvApi(int32_t selector);
  // Writes trigger selector, source, activation, exposure mode and trigger
  // mode for a kvAPI trigger source and selector; caches trigger_source.
  // A source outside 0 to 5 is refused with 11 before the camera is
  // touched; a line trigger without an input in trigger mode answers 60.
  [[nodiscard]] int32_t SetTriggerSourceAndGPIMode(int32_t source, int32_t selector);
  [[nodiscard]] int32_t SetTriggerSource(int32_t value);
  [[nodiscard]] int32_t GetTriggerSource(int32_t* output);
  [[nodiscard]] int32_t GetTriggerSource_Max(int32_t* output);
  [[nodiscard]] int32_t GetTriggerSource_Min(int32_t* output);
  [[nodiscard]] int32_t GetTriggerSource_Inc(int32_t* output);
  [[nodiscard]] int32_t SetTriggerSelector_Handler(int32_t value);
  [[nodiscard]] int32_t GetTriggerSelector_Handler(int32_t* output);
  [[nodiscard]] int32_t SetTriggerSoftware(int32_t value);
  [[nodiscard]] int32_t GetTriggerSoftware(int32_t* output);
  [[nodiscard]] int32_t GetTriggerSoftware_Max(int32_t* output);
  [[nodiscard]] int32_t GetTriggerSoftware_Min(int32_t* output);
  [[nodiscard]] int32_t GetTriggerSoftware_Inc(int32_t* output);
  // Inputs: selection, mode (1 makes the input the trigger input), level
  // now and at the sampling points of the last delivered image.
  [[nodiscard]] int32_t SetGPISelector_Handler(int32_t value);
  [[nodiscard]] int32_t SetGPIMode_Handler(int32_t mode);
  [[nodiscard]] int32_t GetGPIMode_Handler(int32_t* output);
  [[nodiscard]] int32_t SetGPILevel_Handler(int32_t value);
  [[nodiscard]] int32_t GetGPILevel_Handler(int32_t* output);
  [[nodiscard]] int32_t GetGPILevelFromHeader(int32_t point, int32_t* level);
  [[nodiscard]] int32_t GetGPILevelAtImageExpStart(int32_t* output);
  [[nodiscard]] int32_t GetGPILevelAtImageExpEnd(int32_t* output);
  [[nodiscard]] int32_t GetGPILevelAtImageReadoutEnd(int32_t* output);
  // Outputs and LEDs.
  [[nodiscard]] int32_t SetGPOMode_Handler(int32_t mode);
  [[nodiscard]] int32_t GetGPOMode_Handler(int32_t* output);
  [[nodiscard]] int32_t SetLEDSelector(int32_t value);
  [[nodiscard]] int32_t GetLEDSelector(int32_t* output);
  [[nodiscard]] int32_t GetLEDSelector_Max(int32_t* output);
  [[nodiscard]] int32_t GetLEDSelector_Min(int32_t* output);
  [[nodiscard]] int32_t GetLEDSelector_Inc(int32_t* output);
  [[nodiscard]] int32_t SetLEDMode(int32_t mode);
  [[nodiscard]] int32_t GetLEDMode(int32_t* output);
  [[nodiscard]] int32_t GetLEDMode_Max(int32_t* output);
  [[nodiscard]] int32_t GetLEDMode_Min(int32_t* output);
  [[nodiscard]] int32_t GetLEDMode_Inc(int32_t* output);
  // Debounce times in kvAPI units (the features keep tenths). The getters
  // read the line selected last.
  [[nodiscard]] int32_t SetGPIDebounceFallingEdge(int32_t value);
  [[nodiscard]] int32_t GetGPIDebounceFallingEdge(int32_t* output);
  [[nodiscard]] int32_t GetGPIDebounceFallingEdge_Max(int32_t* output);
  [[nodiscard]] int32_t GetGPIDebounceFallingEdge_Min(int32_t* output);
  [[nodiscard]] int32_t GetGPIDebounceFallingEdge_Inc(int32_t* output);
  [[nodiscard]] int32_t SetGPIDebounceRisingEdge(int32_t value);
  [[nodiscard]] int32_t GetGPIDebounceRisingEdge(int32_t* output);
  [[nodiscard]] int32_t GetGPIDebounceRisingEdge_Max(int32_t* output);
  [[nodiscard]] int32_t GetGPIDebounceRisingEdge_Min(int32_t* output);
  [[nodiscard]] int32_t GetGPIDebounceRisingEdge_Inc(int32_t* output);

  // ---- auto exposure and white-balance regions, white balance ----

  // Auto exposure region, handed to the auto exposure stage and cached.
  // The offsets are checked against their own maxima; width and height
  // against their maxima less the current offset, after which the offset's
  // maximum is the room left beside the region. 11 out of range (nothing
  // changed), 60 without the auto exposure stage.
  [[nodiscard]] int32_t SetAutoExposureAutoGainROIoffsetX(int32_t value);
  [[nodiscard]] int32_t SetAutoExposureAutoGainROIoffsetY(int32_t value);
  [[nodiscard]] int32_t SetAutoExposureAutoGainROIWidth(int32_t value);
  [[nodiscard]] int32_t SetAutoExposureAutoGainROIHeight(int32_t value);
  // The cached auto exposure region.
  [[nodiscard]] int32_t GetAEAGROIOffsetX(int32_t* output);
  [[nodiscard]] int32_t GetAEAGROIOffsetY(int32_t* output);
  [[nodiscard]] int32_t GetAEAGROIWidth(int32_t* output);
  [[nodiscard]] int32_t GetAEAGROIHeight(int32_t* output);
  // White-balance region: a value within the record's limits goes to every
  // stage of the chain and is cached; 11 otherwise.
  [[nodiscard]] int32_t SetWhiteBalanceROIoffsetX(int32_t value);
  [[nodiscard]] int32_t SetWhiteBalanceROIoffsetY(int32_t value);
  [[nodiscard]] int32_t SetWhiteBalanceROIWidth(int32_t value);
  [[nodiscard]] int32_t SetWhiteBalanceROIHeight(int32_t value);
  // The white-balance stage's region value, cached and answered; 60
  // without the stage, 202 when it refuses the read.
  [[nodiscard]] int32_t GetWhiteBalanceROIoffsetX(uint32_t* output);
  [[nodiscard]] int32_t GetWhiteBalanceROIoffsetY(uint32_t* output);
  [[nodiscard]] int32_t GetWhiteBalanceROIWidth(uint32_t* output);
  [[nodiscard]] int32_t GetWhiteBalanceROIHeight(uint32_t* output);
  // The region's maxima: the image size less the other value of the same
  // direction (unsigned), stored as the record's maximum.
  [[nodiscard]] int32_t GetWhiteBalanceROIoffsetX_Max(uint32_t* output);
  [[nodiscard]] int32_t GetWhiteBalanceROIoffsetY_Max(uint32_t* output);
  [[nodiscard]] int32_t GetWhiteBalanceROIWidth_Max(uint32_t* output);
  [[nodiscard]] int32_t GetWhiteBalanceROIHeight_Max(uint32_t* output);
  // auto_wb: switches the white-balance stage on a colour camera (11 and
  // the stage off on a monochrome one; offline the camera counts as
  // monochrome); 60 without the stage.
  [[nodiscard]] int32_t SetWhiteBalanceAuto_Handler(int32_t value);
  // manual_wb: a one-shot balance of the white-balance stage; the cached
  // value is left 0, so it always reads 0. 11 out of range, 60 without the
  // stage.
  [[nodiscard]] int32_t SetWhiteBalanceManualNow(int32_t value);
  [[nodiscard]] int32_t GetManualWhiteBalance(int32_t* output);
  // Images the auto exposure stage still lets pass after a change it made
  // (its callbacks count it down on the thread that processes images).
  uint32_t aeag_skip_counter = 0;

  // The processing hooks of the set and get tables, also safe without a
  // chain: a value handed to every stage of the chain (result not used);
  // the chain's stage of a type switched on or off (false without such a
  // stage); a parameter of the chain's stage of a type (0 when read, 60
  // without the stage, 202 when the stage refuses the read).
  static void PushToProcessors(KvApiToGentlParamModel* model, const char* parameter,
                               double value);
  [[nodiscard]] static bool SwitchProcessor(KvApiToGentlParamModel* model, uint32_t type, bool enabled);
  [[nodiscard]] static int32_t GetProcessorParameter(KvApiToGentlParamModel* model, uint32_t type,
                                       const char* parameter, double* value);

  // ---- binning, decimation, downsampling and flip ----

  // Binning and decimation factors. Host CPU (the group's selector 2): the
  // value is the bad-pixel stage's, the maximum the resizer's bound, the
  // minimum 1; otherwise the camera's feature while online (a factor of 0
  // reads as 1), the cache offline. Values read are cached. A missing
  // stage answers 60.
  [[nodiscard]] int32_t GetBinningVertical(int32_t* output);
  [[nodiscard]] int32_t GetBinningVertical_Max(int32_t* output);
  [[nodiscard]] int32_t GetBinningVertical_Min(int32_t* output);
  [[nodiscard]] int32_t GetBinningHorizontal(int32_t* output);
  [[nodiscard]] int32_t GetBinningHorizontal_Max(int32_t* output);
  [[nodiscard]] int32_t GetBinningHorizontal_Min(int32_t* output);
  [[nodiscard]] int32_t GetDecimationVertical(int32_t* output);
  [[nodiscard]] int32_t GetDecimationVertical_Max(int32_t* output);
  [[nodiscard]] int32_t GetDecimationVertical_Min(int32_t* output);
  [[nodiscard]] int32_t GetDecimationHorizontal(int32_t* output);
  [[nodiscard]] int32_t GetDecimationHorizontal_Max(int32_t* output);
  [[nodiscard]] int32_t GetDecimationHorizontal_Min(int32_t* output);
  // Host CPU: the chain takes the factor and is rebuilt (a factor above 1
  // with the resizer disabled is taken back and answers 26); camera: the
  // feature, and the pixel-format settings follow a changed transport
  // format. Then the geometry goes to the resizer and the bad-pixel stage.
  [[nodiscard]] int32_t SetBinningVertical(int32_t value);
  [[nodiscard]] int32_t SetBinningHorizontal(int32_t value);
  [[nodiscard]] int32_t SetDecimationVertical(int32_t value);
  [[nodiscard]] int32_t SetDecimationHorizontal(int32_t value);
  // Host CPU: 0 for 1, 2, 4, 8 and 16, else 114; camera: the model's
  // supported-parameter table.
  [[nodiscard]] int32_t IsSettable_BinningVertical(int32_t value);
  [[nodiscard]] int32_t IsSettable_BinningHorizontal(int32_t value);
  [[nodiscard]] int32_t IsSettable_DecimationVertical(int32_t value);
  [[nodiscard]] int32_t IsSettable_DecimationHorizontal(int32_t value);

  // Patterns (1 mono, 2 Bayer): value as the factors; :max and :min probe
  // the settable check with both patterns and keep what they find.
  [[nodiscard]] int32_t GetBinningVerticalPattern(int32_t* output);
  [[nodiscard]] int32_t GetBinningVerticalPattern_Max(int32_t* output);
  [[nodiscard]] int32_t GetBinningVerticalPattern_Min(int32_t* output);
  [[nodiscard]] int32_t GetBinningHorizontalPattern(int32_t* output);
  [[nodiscard]] int32_t GetBinningHorizontalPattern_Max(int32_t* output);
  [[nodiscard]] int32_t GetBinningHorizontalPattern_Min(int32_t* output);
  [[nodiscard]] int32_t GetDecimationVerticalPattern(int32_t* output);
  [[nodiscard]] int32_t GetDecimationVerticalPattern_Max(int32_t* output);
  [[nodiscard]] int32_t GetDecimationVerticalPattern_Min(int32_t* output);
  [[nodiscard]] int32_t GetDecimationHorizontalPattern(int32_t* output);
  [[nodiscard]] int32_t GetDecimationHorizontalPattern_Max(int32_t* output);
  [[nodiscard]] int32_t GetDecimationHorizontalPattern_Min(int32_t* output);
  [[nodiscard]] int32_t SetBinningVerticalPattern(int32_t value);
  [[nodiscard]] int32_t SetBinningHorizontalPattern(int32_t value);
  [[nodiscard]] int32_t SetDecimationVerticalPattern(int32_t value);
  [[nodiscard]] int32_t SetDecimationHorizontalPattern(int32_t value);
  [[nodiscard]] int32_t IsSettable_BinningVerticalPattern(int32_t value);
  [[nodiscard]] int32_t IsSettable_BinningHorizontalPattern(int32_t value);
  [[nodiscard]] int32_t IsSettable_DecimationVerticalPattern(int32_t value);
  [[nodiscard]] int32_t IsSettable_DecimationHorizontalPattern(int32_t value);

  // Binning modes (0 sum, 1 average).
  [[nodiscard]] int32_t GetBinningVerticalMode(int32_t* output);
  [[nodiscard]] int32_t GetBinningHorizontalMode(int32_t* output);
  [[nodiscard]] int32_t SetBinningVerticalMode(int32_t value);
  [[nodiscard]] int32_t SetBinningHorizontalMode(int32_t value);
  [[nodiscard]] int32_t IsSettable_BinningVerticalMode(int32_t value);
  [[nodiscard]] int32_t IsSettable_BinningHorizontalMode(int32_t value);

  // Float binning factors: the camera only (12 with host CPU binning).
  [[nodiscard]] int32_t SetBinningVerticalFloat(float value);
  [[nodiscard]] int32_t SetBinningHorizontalFloat(float value);
  [[nodiscard]] int32_t GetBinningVerticalFloat_Max(float* output);
  [[nodiscard]] int32_t GetBinningVerticalFloat_Min(float* output);
  [[nodiscard]] int32_t GetBinningHorizontalFloat_Max(float* output);
  [[nodiscard]] int32_t GetBinningHorizontalFloat_Min(float* output);

  // binning_selector and decimation_selector: the camera's selector (not
  // for the host CPU), then the cache is refreshed under the old selector
  // and the geometry pushed; the dispatch stores the new selector.
  [[nodiscard]] int32_t SetBinningSelector_Handler(int32_t value);
  [[nodiscard]] int32_t SetDecimationSelector_Handler(int32_t value);
  [[nodiscard]] int32_t IsSettable_BinningSelector(int32_t value);
  [[nodiscard]] int32_t IsSettable_DecimationSelector(int32_t value);

  // downsampling (d x d by binning or skipping, as downsampling_type says)
  // and downsampling_type; a refused factor resets everything to 1 x 1 and
  // answers 12.
  [[nodiscard]] int32_t SetDownsampling(int32_t value);
  [[nodiscard]] int32_t SetDownsamplingType_Handler(int32_t value);

  // Flips: the camera's reverse feature while online (the cache otherwise);
  // a flip the camera refuses goes to the image flip stage. The bad-pixel
  // stage's mirror flag follows.
  [[nodiscard]] int32_t GetHorizontalFlip(int32_t* output);
  [[nodiscard]] int32_t GetVerticalFlip(int32_t* output);
  [[nodiscard]] int32_t SetHorizontalFlip(int32_t value);
  [[nodiscard]] int32_t SetVerticalFlip(int32_t value);

  // Refreshes the cache of every binning and decimation value from its
  // getter (failures ignored); always 0.
  [[nodiscard]] int32_t UpdateBinningDecimationValues();

  // ---- processing chain update and extended features ----

  // Rebuilds the processing chain for the current output settings (the
  // transport format chosen again); without force only a changed request
  // rebuilds.
  [[nodiscard]] int32_t UpdateProcessorsChain(bool force);
  // Pushes the cached binning, decimation and subsampling geometry into the
  // chain's processor of that type: 60 without it, 202 when it refuses a
  // value (the values before stay set).
  [[nodiscard]] int32_t SetBPCprocessor(uint32_t type);
  // Makes the bad-pixel stage rebuild its current defect lists when they
  // are stale (60 without it, 202 when it refuses).
  [[nodiscard]] int32_t UpdateBPCprocessor();
  // A named parameter of the chain's processor of that type; 60 without it.
  [[nodiscard]] int32_t GetIPValue(uint32_t type, const char* name, double* output);
  // Subsampling orders: the bad-pixel stage's with host CPU binning, else
  // the camera's (online); kept in the subsampling members.
  [[nodiscard]] int32_t GetSubsamplingVerticalOrder(uint32_t* output);
  [[nodiscard]] int32_t GetSubsamplingHorizontalOrder(uint32_t* output);

  // ext_feature set by ext_feature_selector: the value is cached first,
  // whatever the selector does with it (12 for one it does not know).
  [[nodiscard]] int32_t SetExtendedFeature(uint32_t value);
  // The float set: selector 18 writes the temperature-control target
  // minimum; any other selector takes the value truncated.
  [[nodiscard]] int32_t SetExtendedFeatureFloat(float value);
  // ext_feature:max, :min and :inc by selector; the float forms answer
  // selector 18's own range.
  [[nodiscard]] int32_t GetExtendedFeature_Max(uint32_t* output);
  [[nodiscard]] int32_t GetExtendedFeature_Min(uint32_t* output);
  [[nodiscard]] int32_t GetExtendedFeature_Inc(uint32_t* output);
  [[nodiscard]] int32_t GetExtendedFeatureFloat_Max(float* output);
  [[nodiscard]] int32_t GetExtendedFeatureFloat_Min(float* output);

  // ---- device units, user sets, versions, identity, sensor features,
  //      corrections and temperatures ----

  // Device units: device_unit_selector names a unit of the camera; unit 10
  // is the host unit, served here (registers 0 timing switch, 1 clear of
  // the statistics, 2 last, 3 total duration in µs, 4 timed buffers, 5 the
  // image worker's random delay in ms) and never sent to the camera. For
  // camera units the register selector lives in the camera; the name,
  // description, type and enumeration queries answer 114 for unit 10 and
  // on a failed camera access.
  [[nodiscard]] int32_t SetDeviceUnitSelector(int32_t value);
  [[nodiscard]] int32_t GetDeviceUnitSelector(int32_t* output);
  [[nodiscard]] int32_t SetDeviceUnitRegisterSelector(int32_t value);
  [[nodiscard]] int32_t GetDeviceUnitRegisterSelector(int32_t* output);
  [[nodiscard]] int32_t GetDeviceUnitRegisterSelector_Max(int32_t* output);
  [[nodiscard]] int32_t GetDeviceUnitRegisterSelector_Min(int32_t* output);
  [[nodiscard]] int32_t GetDeviceUnitRegisterSelector_Inc(int32_t* output);
  [[nodiscard]] int32_t SetDeviceUnitRegisterSelectorName(const void* text, uint32_t size);
  [[nodiscard]] int32_t GetDeviceUnitRegisterSelectorName(void* buffer, uint64_t* size);
  [[nodiscard]] int32_t GetDeviceUnitRegisterSelectorDesc(void* buffer, uint64_t* size);
  [[nodiscard]] int32_t SetDeviceUnitRegisterType(int32_t value);
  [[nodiscard]] int32_t GetDeviceUnitRegisterType(int32_t* output);
  [[nodiscard]] int32_t SetDeviceUnitRegister(int32_t value);
  [[nodiscard]] int32_t GetDeviceUnitRegister(int32_t* output);
  [[nodiscard]] int32_t SetDeviceUnitRegisterEnumValueIndex(int32_t value);
  [[nodiscard]] int32_t GetDeviceUnitRegisterEnumValueIndex(int32_t* output);
  [[nodiscard]] int32_t GetDeviceUnitRegisterEnumValueCount(int32_t* output);
  [[nodiscard]] int32_t GetDeviceUnitRegisterEnumValue(int32_t* output);

  // User sets: a load takes the camera's transport format back and
  // re-derives the format parameters and the gain limits; the settable
  // checks of the selector and the default ask the camera (online).
  [[nodiscard]] int32_t SetUserSetLoad_Handler(int32_t value);
  [[nodiscard]] int32_t SetUserSetDefault_Handler(int32_t value);
  [[nodiscard]] int32_t GetUserSetDefault_Handler(int32_t* output);
  [[nodiscard]] int32_t IsSettable_UserSetSelector(int32_t value);
  [[nodiscard]] int32_t IsSettable_UserSetDefault(int32_t value);

  // version_selector: copies the selected version text into version_text.
  [[nodiscard]] int32_t SetVersionSelector(int32_t value);
  // gpo_mode:settable: the supported-parameter table, except that high
  // impedance is refused (114) where the selected output and its
  // same-numbered input are different lines.
  [[nodiscard]] int32_t IsSettable_GPOMode(int32_t value);
  // ts_rst_source: the timestamp reset source and its inversion; GPO
  // sources answer the GenTL invalid-parameter code. The get is the cache.
  [[nodiscard]] int32_t SetTimestampResetSource_Handler(int32_t value);
  [[nodiscard]] int32_t GetTimestampResetSource(int32_t* output);
  // tof_readout_mode: A minus B forces KV_RAW16 first; the chain follows.
  [[nodiscard]] int32_t SetTofReadoutMode_Handler(int32_t mode);
  // Total image size as the caller sees it (the size without the total
  // feature), divided by the host resize factor.
  [[nodiscard]] int32_t GetWidthTotal(int32_t* output);
  [[nodiscard]] int32_t GetHeightTotal(int32_t* output);
  // Bytes of one delivered image of the current image data format, cached
  // as imgpayloadsize.
  [[nodiscard]] int32_t GetImagePayloadSize(uint32_t* output);
  // ffc: switches the flat-field stage, which needs both reference images
  // to be switched on.
  [[nodiscard]] int32_t SetFlatFieldCorrection_Handler(int32_t value);
  // dp_param_value: the format parameters and gain limits follow a
  // transport format the write changed.
  [[nodiscard]] int32_t SetDataPipeParamValue_Handler(float value);

  // Identity texts. The user id's longest length depends on the camera
  // family (the first two characters of the device name).
  [[nodiscard]] int32_t SetUserId(const void* text, uint32_t size);
  [[nodiscard]] int32_t GetUserId(void* buffer, uint64_t* size);
  [[nodiscard]] int32_t GetUserId_Size(uint64_t* size);
  [[nodiscard]] int32_t GetDeviceId(void* buffer, uint64_t* size);
  [[nodiscard]] int32_t GetDeviceSensSN(void* buffer, uint64_t* size);
  // The camera model's manifest document with an XML declaration in front.
  [[nodiscard]] int32_t GetDeviceManifest(void* buffer, uint64_t* size);
  [[nodiscard]] int32_t GetDeviceManifest_Size(uint64_t* size);
  // The smaller of the horizontal and vertical binning (or, for skipping,
  // decimation) maxima of the place the selector names (the resizer's bound
  // on the host, the camera's maximum otherwise), kept as downsampling's
  // maximum.
  [[nodiscard]] int32_t GetDownsampling_Max(int32_t* output);

  // Sensor features: the selector sets the value's range and chooses the
  // feature the value goes to and comes from.
  [[nodiscard]] int32_t SetSensorFeatureSelector_Handler(int32_t selector);
  [[nodiscard]] int32_t SetSensorFeatureValue_Handler(int32_t value);
  [[nodiscard]] int32_t GetSensorFeatureValue_Handler(int32_t* output);
  [[nodiscard]] int32_t SetSensorLinePeriod(float value);
  [[nodiscard]] int32_t GetSensorLinePeriod(float* output);
  [[nodiscard]] int32_t GetSensorLinePeriod_Max(float* output);
  [[nodiscard]] int32_t GetSensorLinePeriod_Min(float* output);

  // The four sensor corrections, each an entry of the camera's
  // image-correction interface; the camera's correction selector is put
  // back afterwards.
  [[nodiscard]] int32_t SetColumnFpnCorrection_Handler(int32_t enable);
  [[nodiscard]] int32_t SetRowFpnCorrection_Handler(int32_t enable);
  [[nodiscard]] int32_t SetColumnBlackOffsetCorrection_Handler(int32_t enable);
  [[nodiscard]] int32_t SetRowBlackOffsetCorrection_Handler(int32_t enable);
  [[nodiscard]] int32_t GetColumnFpnCorrection_Handler(int32_t* output);
  [[nodiscard]] int32_t GetRowFpnCorrection_Handler(int32_t* output);
  [[nodiscard]] int32_t GetColumnBlackOffsetCorrection_Handler(int32_t* output);
  [[nodiscard]] int32_t GetRowBlackOffsetCorrection_Handler(int32_t* output);

  // Temperatures: the kvAPI temperature selector maps to the camera's; each
  // reading selects its probe first and leaves it selected.
  [[nodiscard]] int32_t SetTemperatureSelector(int32_t value);
  [[nodiscard]] int32_t GetTemperatureSelector(int32_t* output);
  [[nodiscard]] int32_t GetTemperatureSensor(float* output);
  [[nodiscard]] int32_t GetTemperatureHousing(float* output);
  [[nodiscard]] int32_t GetTemperatureHousingBackSide(float* output);
  [[nodiscard]] int32_t GetTemperatureSensorBoard(float* output);
  [[nodiscard]] int32_t SetTargetTemperature(float value);
  [[nodiscard]] int32_t GetTargetTemperature(float* output);
  [[nodiscard]] int32_t GetTargetTemperature_Max(float* output);
  [[nodiscard]] int32_t GetTargetTemperature_Min(float* output);

  // ---- camera flash files and the bandwidth measurement ----

  // A flash file the model knows: its name (NUL-terminated, at most 31
  // characters) and the GenTL file-selector value of the camera's file
  // access. The table (KvApiToGentlParamModel_flash_files.def) is searched
  // in row order with exact, case-sensitive names.
  struct FFSFileSelectorRow {
    char name[32];
    uint32_t selector;
  };
  static constexpr uint32_t kFFSFileCount = 38;
  static const FFSFileSelectorRow FFSFileSelectorTable[kFFSFileCount];

  // The files the camera has: per table row the kvAPI file id of the row's
  // file (its position among the present files, in table order), 0xFF when
  // absent; the count of present files (0: not built yet, or none).
  static constexpr uint32_t kFFSPresentIdsSize = 255;
  uint8_t ffs_present_ids[kFFSPresentIdsSize] = {};
  uint8_t ffs_present_count = 0;

  // The selector of the first row with exactly that name; 11 (logged) for a
  // name the table lacks.
  [[nodiscard]] static int32_t GetFGentlFileSelectorFromKvFFSFileName(const char* name,
                                                        uint32_t* selector);
  // The selector of the present file with that kvAPI id; 11 (logged) for
  // an id the present list lacks.
  [[nodiscard]] int32_t GetFGentlFileSelectorFromKvFFSFileId(uint32_t id, uint32_t* selector);
  // Rebuilds the present-file list by probing every table row with the
  // camera's file selector (the probing thread's log silenced meanwhile);
  // a present file has a non-zero size. The camera's selector is written
  // back on every path once it was read. An id no longer present resets
  // ffs_file_id to 0.
  [[nodiscard]] int32_t UpdateFilesListId();
  // The selected file's size from the camera.
  [[nodiscard]] int32_t GetFFSFileSize(uint32_t* output);
  // ffs_file_name: online the named file is selected in the camera first;
  // the name is read up to its terminator or size bytes, whichever ends
  // first. Offline any name is stored.
  [[nodiscard]] int32_t SetFFSFileName(const char* name, uint32_t size);
  // The stored name, NUL-padded into *length bytes; *length becomes the
  // name's length.
  [[nodiscard]] int32_t GetFFSFileName(char* buffer, uint64_t* length);
  // ffs_file_id: builds the present list when it is empty; ids outside it
  // answer 11 (nothing changed). Online the file is selected and its name
  // stored.
  [[nodiscard]] int32_t SetFFSFileId(uint32_t id);
  [[nodiscard]] int32_t GetFFSFileId(uint32_t* output);
  // Rebuilds the present list; the count less one (0xFFFFFFFF for none).
  [[nodiscard]] int32_t GetFFSFileId_Max(uint32_t* output);
  [[nodiscard]] int32_t GetFFSFileId_Min(uint32_t* output);
  [[nodiscard]] int32_t GetFFSFileId_Inc(uint32_t* output);
  // ffs_file_size: read-only online (109); offline stored. The getters
  // answer the cache, online the selected file's size, and as maximum its
  // partition's size when that fits 32 bits.
  [[nodiscard]] int32_t SetFFSFileSize(int32_t value);
  [[nodiscard]] int32_t GetFFSFileSizeParam(uint32_t* output);
  [[nodiscard]] int32_t GetFFSFileSize_Max(uint32_t* output);
  [[nodiscard]] int32_t GetFFSFileSize_Min(uint32_t* output);
  [[nodiscard]] int32_t GetFFSFileSize_Inc(uint32_t* output);
  // read_file_ffs: the selected file into buffer, at most *length bytes;
  // *length becomes the bytes read. The size form answers the file's size.
  [[nodiscard]] int32_t GetReadFileFFS(void* buffer, uint64_t* length);
  [[nodiscard]] int32_t GetReadFileFFS_Size(uint64_t* length);
  // write_file_ffs: replaces the selected file's content, then rebuilds the
  // present list. Reading it answers 12.
  [[nodiscard]] int32_t SetWriteFileFFS(const void* buffer, uint32_t length);
  [[nodiscard]] int32_t GetWriteFileFFS(void* buffer);
  // free_ffs_size and used_ffs_size of the selected file's partition: the
  // cache, online the camera's value.
  [[nodiscard]] int32_t GetFreeFFSSize_Handler(int64_t* output);
  [[nodiscard]] int32_t GetUsedFFSSize_Handler(int64_t* output);

  // The state of a bandwidth measurement. The duration (seconds after the
  // warm-up) is ext_feature_values, set through extended feature 4, which
  // also raises ext_feature_value_set: the measurement then reports the
  // frame rate once a second.
  struct BandwidthMeasurement {
    void** buffers;                  // page allocations of buffer_size bytes
    int32_t buffers_count;
    uint32_t buffer_size;            // the aligned payload size
    BUFFER_HANDLE* dal_buff_handles; // one per buffer, as announced
    uint64_t* frame_timestamps;      // ring of the timestamps after the warm-up
    uint8_t height_increased;        // the height was raised above the normal maximum
    uint8_t frame_buffer_disabled;   // never cleared once set
    uint32_t saved_limit_mode;
    uint32_t saved_test_pattern_generator_selector;
    uint32_t saved_trigger_selector;
    uint32_t saved_trigger_mode;
    uint32_t saved_timing_mode;
    // The camera settings this measurement saved before changing them
    // (bits of the bandwidth module); they are written back on every end.
    uint32_t changed;
  };
  BandwidthMeasurement bandwidth_measurement = {};

  // available_bandwidth: measures how fast the camera delivers test-pattern
  // frames to this host (Mbit/s) and restores the camera; 41 while
  // acquiring or when the camera has no test-pattern generator to use, 10
  // when no rate could be computed. :max is the last rate measured.
  [[nodiscard]] int32_t GetBandwidthAvailable(uint32_t* output);
  [[nodiscard]] int32_t GetBandwidthAvailable_Max(uint32_t* output);
  [[nodiscard]] int32_t GetBandwidthAvailable_Min(uint32_t* output);
  [[nodiscard]] int32_t GetBandwidthAvailable_Inc(uint32_t* output);
  // Releases the measurement's buffers and writes the saved settings back;
  // safe to run again (it then only repeats the writes).
  [[nodiscard]] int32_t BandwidthMeasurementDealocateBuffers();
  // limit_bandwidth in Mbit/s over the camera's throughput limit in bytes
  // per second (64-bit). The value reads the limit while the limit mode is
  // on, else the limit's maximum; reads are multiples of 8. Offline the
  // cached record answers.
  [[nodiscard]] int32_t SetBandwidthLimit(int32_t value);
  [[nodiscard]] int32_t GetBandwidthLimit(uint32_t* output);
  [[nodiscard]] int32_t GetBandwidthLimit_Max(uint32_t* output);
  [[nodiscard]] int32_t GetBandwidthLimit_Min(uint32_t* output);
  [[nodiscard]] int32_t GetBandwidthLimit_Inc(uint32_t* output);

  // ---- colour management, black level, lens, trigger delay, processing
  //      engine and the parameter-context list ----

  // apply_cms: bit 0 of the value switches the colour-management stage of
  // a colour camera (asked while online); on any other camera the stage is
  // switched off and the set answers 11. 60 without the stage.
  [[nodiscard]] int32_t SetColorManagementApply_Handler(int32_t value);
  // image_black_level: the set caches the value (a processing-only device
  // also describes its next image with it); the get answers 11 without a
  // producer handle or CAL context, 12 when the camera does not report its
  // black level, else the value last set or delivered.
  [[nodiscard]] int32_t SetImageBlackLevel(int32_t value);
  [[nodiscard]] int32_t GetImageBlackLevel(int32_t* output);
  // Lens-layer texts, moved with the caller's buffer and size: 11 for a
  // missing buffer or size; nothing is cached.
  [[nodiscard]] int32_t SetLensCommData(const void* buffer, uint32_t size);
  [[nodiscard]] int32_t GetLensCommData(void* buffer, uint64_t* size);
  [[nodiscard]] int32_t GetLensModelName(void* buffer, uint64_t* size);
  [[nodiscard]] int32_t GetLensSerialNumber(void* buffer, uint64_t* size);
  // trigger_delay in µs: written to the camera as a float while online,
  // then cached. Online reads take the camera's value (and its limits,
  // not cached) truncated to whole µs; offline the record answers.
  [[nodiscard]] int32_t SetTriggerDelay(uint32_t value);
  [[nodiscard]] int32_t GetTriggerDelay(uint32_t* output);
  [[nodiscard]] int32_t GetTriggerDelay_Max(uint32_t* output);
  [[nodiscard]] int32_t GetTriggerDelay_Min(uint32_t* output);
  // kvapi_context_list: the parameter-context text of the device (its
  // parameters read through the camera API handle, and its image context)
  // into buffer, *size bytes; *size becomes the text's length plus 100.
  // The size form answers the size to ask with.
  [[nodiscard]] int32_t GetApiContextList(void* buffer, uint64_t* size);
  [[nodiscard]] int32_t GetApiContextList_Size(uint64_t* size);

  // ---- sensor-defect lists, flat-field files and colour profiles ----

  // bpc_list_selector: 0 factory, 1 user list 0, 2 in-camera list; points
  // the bad-pixel stage at the list (0, 4 or 8), which defect_list_id
  // follows. bpc switches the correction of the current list (the camera's
  // copy too for the in-camera list).
  [[nodiscard]] int32_t SetSensorDefectsCorrectionListSelector(int32_t value);
  [[nodiscard]] int32_t SetSensorDefectsCorrection(uint32_t value);
  [[nodiscard]] int32_t GetSensorDefectsCorrectionListSelector(int32_t* output);
  [[nodiscard]] int32_t GetSensorDefectsCorrectionListSelector_Max(int32_t* output);
  [[nodiscard]] int32_t GetSensorDefectsCorrectionListSelector_Min(int32_t* output);
  [[nodiscard]] int32_t GetSensorDefectsCorrectionListSelector_Inc(int32_t* output);
  [[nodiscard]] int32_t GetSensorDefectsCorrection(uint32_t* output);
  [[nodiscard]] int32_t GetSensorDefectsCorrection_Max(uint32_t* output);
  [[nodiscard]] int32_t GetSensorDefectsCorrection_Min(uint32_t* output);
  [[nodiscard]] int32_t GetSensorDefectsCorrection_Inc(uint32_t* output);
  // image_correction_selector: the camera's selector follows (12 for 13,
  // else 0) when the camera says it can be set; values above 17 are kept
  // by the model only. The get asks the stage for the lists it keeps.
  [[nodiscard]] int32_t SetImageCorrectionSelector(uint32_t value);
  [[nodiscard]] int32_t GetImageCorrectionSelector(uint32_t* output);
  [[nodiscard]] int32_t GetImageCorrectionSelector_Max(uint32_t* output);
  [[nodiscard]] int32_t GetImageCorrectionSelector_Min(uint32_t* output);
  [[nodiscard]] int32_t GetImageCorrectionSelector_Inc(uint32_t* output);
  // image_correction_value by the selector: 0 chooses the list, 5 and 6 a
  // defect's coordinate in the delivered image (converted to the sensor's
  // frame and back), 12 saves the current list into its camera file, 13
  // and 64 to 66 switch the correction. Lists the stage keeps need the
  // last image's geometry (11 without it).
  [[nodiscard]] int32_t SetImageCorrectionValue(float value);
  [[nodiscard]] int32_t GetImageCorrectionValue(float* output);
  [[nodiscard]] int32_t GetImageCorrectionValue_Max(float* output);
  [[nodiscard]] int32_t GetImageCorrectionValue_Min(float* output);
  [[nodiscard]] int32_t GetImageCorrectionValue_Inc(float* output);
  // sens_defects_corr_list_content: the set hands a list text to the stage
  // between its setup save and load; the get exports the current list
  // (205 with the size needed when the buffer is too small). The size form
  // answers the exported length plus 32.
  [[nodiscard]] int32_t SetSensDefectsCorrListContent(const char* text);
  [[nodiscard]] int32_t GetSensDefectsCorrListContent(void* buffer, uint64_t* size);
  [[nodiscard]] int32_t GetSensDefectsCorrListContent_Size(uint64_t* size);
  // Reference images of the flat-field stage and the colour-management
  // profiles (handed to the stage while online): a path the stage refuses
  // answers 101 and keeps the stored name.
  [[nodiscard]] int32_t SetFFCFlatFieldFileName(const char* path);
  [[nodiscard]] int32_t SetFFCDarkFieldFileName(const char* path);
  [[nodiscard]] int32_t SetColorManagementInputProfile(const char* path);
  [[nodiscard]] int32_t SetColorManagementOutputProfile(const char* path);
  [[nodiscard]] int32_t GetFFCFlatFieldFileName(void* buffer, uint64_t* size);
  [[nodiscard]] int32_t GetFFCDarkFieldFileName(void* buffer, uint64_t* size);
  [[nodiscard]] int32_t GetColorManagementInputProfile(void* buffer, uint64_t* size);
  [[nodiscard]] int32_t GetColorManagementOutputProfile(void* buffer, uint64_t* size);
  // Reads a camera defect file (2002 factory, 2005 user list 0, 302
  // in-camera) into its slot of sensor_defect_files and hands it to the
  // bad-pixel stage; 113 when the camera lacks it or it is empty.
  [[nodiscard]] int32_t LoadSensorDefectFile(uint32_t slot, uint32_t file_id, bool load_setup_after,
                               bool save_setup_before, bool update_current);
};

// The processing chain's lock for one scope; nothing without a chain.
// Image processing holds it while the stages run, so a setter or getter
// that finds a stage with FindProcessor and uses it inside one never
// changes or reads that stage under its own workers. The lock is recursive
// and comes after the device mutex and the acquisition lock: a chain
// rebuild (UpdateProcessorsChain, CreateProcessorsChainForSetter), which
// takes the acquisition lock, never runs inside one, nor does a setter
// that may rebuild.
class KvChainHold {
 public:
  explicit KvChainHold(const KvApiToGentlParamModel* model);
  ~KvChainHold();
  KvChainHold(const KvChainHold&) = delete;
  KvChainHold& operator=(const KvChainHold&) = delete;

 private:
  ImageProcessorsChain* chain_;
};

// Stores text into a model text, cut to 4095 characters.
void KvModelSetText(char* destination, const char* text);
