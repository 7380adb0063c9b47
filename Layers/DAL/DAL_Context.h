// Device-access context of one camera: its handler table, driver handle,
// device record, stream state, attributes and the state of its back end.
#pragma once

#include <atomic>
#include <cstdint>

#include "Layers/DAL/DAL_Handlers.h"
#include "Layers/DAL/SensorRegistersValuesCache.h"

struct DAL_COMMON_Device;
class Cam_Simulator;  // the simulated camera
struct U3V_Handlers;  // the USB3 Vision consumer of the device

// Unit argument of the data and register operations (WriteData, ReadData,
// SetReg, GetReg). The PCIe back end ignores it.
enum DAL_data_unit_e : uint32_t {
  DAL_UNIT_CPU = 1,             // camera processor or bridge firmware value
  DAL_UNIT_MCU = 2,             // microcontroller word
  DAL_UNIT_MCU_2 = 3,           // microcontroller word
  DAL_UNIT_CAMERA_REG = 4,      // camera register of the camera logic
  DAL_UNIT_SENSOR_I2C = 6,      // image sensor over I2C
  DAL_UNIT_I2C_2 = 8,           // second I2C device
  DAL_UNIT_I2C_EEPROM = 12,     // I2C EEPROM
  DAL_UNIT_I2C_PREPARED = 14,   // I2C transfer prepared by the cross-layer features
};

// The leading fields of a camera-definition row.
struct DAL_CameraAttributes {
  uint32_t model_id;
  uint32_t sensor_type;         // 0 = undefined
  uint32_t digital_lines_type;  // 0 = undefined
  uint32_t interface_type;      // 0 = undefined
  uint64_t extra;               // carried with the record, read by nobody here
  uint32_t controller_type;     // transport controller kind
};

// Allocated zeroed by the interface's context builder; lives until the
// camera is closed.
struct DAL_Context {
  DAL_Handlers handlers;
  // Driver file descriptor, USB device handle, or any non-null value for a
  // simulator; set at open.
  void* os_driver_handle;
  // The common device record with the buffer lists and the new-buffer event
  // (a back end's record begins with it).
  DAL_COMMON_Device* device_ctx;
  Cam_Simulator* cam_simulator;  // the simulated camera, or null

  // Stream state, kept by the back ends' stream handlers.
  uint8_t stream_open;
  uint8_t is_grabbing;
  // Frame counters of the USB back ends.
  uint32_t frames_delivered;
  uint32_t frames_underrun;
  uint32_t frames_incomplete;

  // State of the PCIe and USB back ends; those back ends add their members
  // here.
  void* backend_state;

  DAL_CameraAttributes attributes;

  // Buffer-information context values stored by SetBufferInfoContextValue
  // under the ids 1004, 1041, 1042, 1043, 1044.
  double gain_ratio;
  double lg_black;
  double hg_black;
  double hg_range;
  double lg_range;

  int32_t actual_image_size;   // stored by SetActualImageSize
  int32_t actual_header_size;  // stored by SetActualHeaderSize

  // Further back-end state goes after this point.
  U3V_Handlers* u3v_handlers;  // set by the USB3 Vision back end
  SensorRegistersValuesCache sensor_regs_cache;  // used by the CX3 bridge back end

  // ---- PCIe back end ----
  uint32_t capabilities;            // flag word built from register 11 at stream open
  uint8_t stream_reset_disabled;    // skip the DMA reset at open and the stop at close
  uint8_t block_read_enabled;       // ReadData uses the driver's block read
  uint8_t transport_to_gpu;         // the image memory is GPU memory (no CPU syncs)
  uint8_t buffer_check_enabled;     // checksum of the pinned lists at queue and revoke
  uint8_t concatenated_images_mode;
  uint32_t concatenated_images_count;  // images per buffer while the mode is set

  // Microcontroller resource lock (a mutex HANDLE), made by the enumerator.
  void* resource_lock;

  // ---- values written through the cross-layer device-unit registers ----
  // Unit 2 (the sensor-layer selectors).
  uint8_t frame_hook;               // 4114: extra per-frame step of the CX3 bridge back end
  uint32_t buffer_info_value_b;     // 4118: buffer information 1059 of sensor type 71
  uint32_t service_word;            // 4119
  uint32_t buffer_info_value_a;     // 4120: buffer information 1057 while 4118 is above 1
  uint32_t buffer_info_value_c;     // the third frame-grouping value (set by the HYDRA3D enable)
  // Unit 3 (the device-access selectors): USB streaming layout.
  uint8_t open_flag;                // 4096: set by the enumerators at open
  uint8_t custom_leader_size;       // 4097
  uint8_t custom_payload_size;      // 4098: payload-size override enabled
  uint8_t custom_trailer_size;      // 4099
  uint8_t keep_camera_transfer_size;  // 4100
  uint8_t ignore_marker_magic;      // 4101
  uint32_t configured_transfer_size;  // 4102, bytes
  uint32_t payload_size;            // 4103, bytes
  uint32_t usb_image_size;          // 4103: the payload-size override value
  uint32_t leader_size;             // 4104
  uint32_t maximum_leader_size;     // 4105
  uint32_t payload_ftransfer1_size;  // 4106
  uint32_t payload_ftransfer2_size;  // 4107
  uint64_t required_payload_size;   // 4108 (low) and 4109 (high) or'ed in
  uint32_t payload_transfer_size;   // 4110
  uint32_t payload_transfer_count;  // 4111
  uint32_t trailer_size;            // 4112
  uint32_t maximum_trailer_size;    // 4113

  // ---- USB back ends ----
  // The camera's communication mutex (a HANDLE made at device open), held
  // for the whole of one command exchange.
  void* comm_mutex;
  uint8_t link_not_superspeed;      // 1 when the device does not run at SuperSpeed
  uint8_t sensor_init_disabled;     // family back ends skip camera writes
  uint8_t stream_open_2;            // second stream flag, cleared at close
  uint8_t usb_streaming_endpoint;   // streaming-in endpoint recorded at Initialize
  // Set by the USB completion loop when the blocks a camera sent stopped
  // matching the frame layout (a block lost on the way); the family's wait
  // then restarts the stream at a frame boundary. Under the queue lock.
  uint8_t stream_out_of_step;
  // Commit state of the streaming transfers.
  uint32_t committed_bytes;         // submitted and not yet consumed
  uint32_t committed_count;
  void* resume_buffer;              // first queued buffer not fully submitted
  int32_t buffer_commit_limit;
  uint8_t buffer_commit_user;
  int32_t buffer_commit_min;
  int32_t buffer_commit_max;
  int32_t data_commit_limit;        // bytes
  uint8_t data_commit_user;
  int32_t data_commit_min;
  int32_t data_commit_max;
  uint32_t announced_snapshot;      // announced buffers at the last limit update
  // Frame-geometry fallbacks of the buffer information (kept by the bridge
  // back end) and the 32-bit frame values 1005, 1050, 1051, 1052, 1055.
  uint32_t fallback_width;
  uint32_t fallback_height;
  uint32_t fallback_pixel_format;
  uint32_t frame_value_1005;
  uint32_t frame_value_1050;
  uint32_t frame_value_1051;
  uint32_t frame_value_1052;
  uint32_t frame_value_1055;

  // ---- microcontroller mailbox ----
  uint32_t config_page;             // current configuration page (first header byte)

  // ---- family ZV USB back end ----
  uint8_t zv_leader_template[128];  // the microcontroller's frame-leader template
  uint32_t zv_offsets[4];           // values of the four offset slots
  uint32_t mcu_bandwidth;           // the last bandwidth the microcontroller accepted
  // The black offset (microcontroller word 0x41, or the calibration page's
  // "T_OFFS"), kept by the sensor handlers; the stream's black level reads it.
  uint32_t mcu_word_41;
  uint8_t black_offset_invalid;     // 1 while mcu_word_41 holds no refreshed black offset
  uint32_t sensor_width;            // kept by the family's sensor handlers
  uint32_t sensor_height;
  uint32_t device_mode_id;          // published by the sensor layer

  // ---- CX3 MIPI bridge back end and its common sensor handlers ----
  // Set by the sensor handlers while the image worker reads them for every
  // frame: atomic, so a set during acquisition is never a torn read.
  std::atomic<uint8_t> cx3_test_pattern_on;  // start and stop use requests 210 and 211
  std::atomic<uint8_t> metadata_in_image;    // the sensor's metadata block lies in the image
  uint32_t metadata_offset;         // of the block in the image, bytes
  uint32_t metadata_length;         // bytes
  uint32_t metadata_replacement_offset;  // image bytes that cover the block afterwards
  uint32_t skipped_header_bytes;    // header bytes dropped from the current frame
  // Sensor I2C set-up.
  uint8_t cx3_sensor_byte_swap;
  uint32_t cx3_sensor_device_address;
  uint32_t cx3_sensor_format;
  uint32_t cx3_sensor_data_width;   // bytes
  // I2C transfer prepared by the cross-layer features (unit 14).
  uint32_t cx3_i2c_device_address;
  uint32_t cx3_i2c_format;
  uint32_t cx3_i2c_register;
  uint32_t cx3_i2c_length;          // at most 256
  uint8_t cx3_i2c_data[256];
  uint8_t cx3_usb_speed;            // request 241 at Initialize (2: 512-byte packets)
  uint32_t cx3_last_frame_counter;
  uint32_t cx3_frames_to_drop;      // still to drop after a start
  uint32_t cx3_drop_count;          // dropped after every start
  // The device's open time in microseconds of the monotonic clock, owned
  // by the device open; 64 bits, so frame timestamps never wrap.
  uint64_t* cx3_open_time_us;
  uint32_t cx3_frame_counter_offset;  // AR2020CS: in the first embedded line
  uint32_t cx3_imx556_value_1006;
  uint32_t cx3_imx675_line_adjustment;
  // Published by the bridge's common sensor handlers at every mode change.
  float cx3_exposure_time_us;
  float cx3_gain;
  // Bridge state kept by the common sensor handlers.
  uint32_t cx3_feature_flags;       // bridge address 85 (bit 0 also from the version)
  uint32_t cx3_stream_dmabuff_size;  // bytes
  uint32_t cx3_width_max;           // published WidthMax and HeightMax
  uint32_t cx3_height_max;
};

// ---- attributes ----

// 1 when the record was copied, 0 when refused (null context, or interface,
// digital-lines or sensor type 0).
[[nodiscard]] int32_t DAL_SetAttributes(DAL_Context* ctx,
                          const DAL_CameraAttributes* attributes);
[[nodiscard]] uint32_t DAL_GetAttrSensorType(const DAL_Context* ctx);
[[nodiscard]] uint32_t DAL_GetAttrDigitalLinesType(const DAL_Context* ctx);
[[nodiscard]] uint32_t DAL_GetAttrInterfaceType(const DAL_Context* ctx);
[[nodiscard]] uint32_t DAL_GetAttrControllerType(const DAL_Context* ctx);

// ---- model groups: 1 when the context's model id is in the group ----

[[nodiscard]] uint32_t DAL_IsGMAX4651Model(const DAL_Context* ctx);
[[nodiscard]] uint32_t DAL_IsScientificPCIeModel(const DAL_Context* ctx);
[[nodiscard]] uint32_t DAL_IsUsbSensorType39Model(const DAL_Context* ctx);
[[nodiscard]] uint32_t DAL_IsUsbSensorType33or34Model(const DAL_Context* ctx);
[[nodiscard]] uint32_t DAL_IsUsbSensorType34Model(const DAL_Context* ctx);
[[nodiscard]] uint32_t DAL_IsUsbSensorType33Model(const DAL_Context* ctx);
[[nodiscard]] uint32_t DAL_IsUsbSensorType26Model(const DAL_Context* ctx);
[[nodiscard]] uint32_t DAL_IsUsbZvFamilyModel(const DAL_Context* ctx);
