// The stream of one USB3 Vision camera.
//
// It negotiates the stream interface registers (SIRM) with the camera: the
// stream information and the required payload size are read, one payload is
// cut into a leader, equal payload transfers, up to two final transfers and
// a trailer, and those sizes are written back; it switches streaming on the
// camera on and off.
//
// It also carries a transfer engine of its own: a ring of 64 frame slots of
// pre-cut asynchronous bulk reads, all in one allocation made at Open, and
// StreamingThread, which waits for each transfer in turn, checks the framing
// and queues each completed slot again. The USB3 Vision back end streams
// with its own transfer records and never starts this engine.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/os_layer.h"
#include "usb3vision/HA_USB_Device.h"

class U3V_ConsumerRegisterList;

// ---- statuses ----
inline constexpr uint32_t U3V_STAT_NO_DATA_YET = 0x4008;     // nothing finished yet
inline constexpr uint32_t U3V_STAT_STREAM_ERROR = 0x4010;

// ---- layout ----
inline constexpr uint32_t U3V_STREAM_SLOTS = 64;
inline constexpr uint32_t U3V_STREAM_TRANSFERS_PER_SLOT = 256;
// 252 payload transfers: the leader, two final transfers and the trailer
// complete the 256 descriptors of a slot.
inline constexpr uint32_t U3V_STREAM_MAX_PAYLOAD_TRANSFERS = 252;
inline constexpr uint32_t U3V_STREAM_LEADER_BASE_SIZE = 52;
inline constexpr uint32_t U3V_STREAM_DEFAULT_TRANSPORT_SIZE = 0x100000;
inline constexpr uint32_t U3V_STREAM_MAX_TRANSPORT_SIZE = 0x400000;
inline constexpr uint32_t U3V_STREAM_MIN_TRANSPORT_SIZE = 0x8000;
// Bytes of transfers queued at once at most, in whole frames.
inline constexpr uint32_t U3V_STREAM_BYTES_IN_FLIGHT = 0x2E00000;
inline constexpr uint32_t U3V_STREAM_MAX_TRANSFER_SIZE = 10000000;
// The ring (64 frames) must stay below 2 GiB.
inline constexpr uint64_t U3V_STREAM_MAX_RING_BYTES = 0x7FFFFFFF;
inline constexpr uint32_t U3V_STREAM_POLL_WAIT_MS = 100;
inline constexpr uint32_t U3V_STREAM_CLOSE_WAITS = 20;

inline constexpr uint32_t U3V_LEADER_MAGIC = 0x4C563355;   // "U3VL"
inline constexpr uint32_t U3V_TRAILER_MAGIC = 0x54563355;  // "U3VT"
inline constexpr uint32_t U3V_LEADER_BLOCK_ID_OFFSET = 8;
inline constexpr uint32_t U3V_TRAILER_STATUS_OFFSET = 16;

enum U3V_TransferType : uint32_t {
  U3V_TRANSFER_LEADER = 0,
  U3V_TRANSFER_PAYLOAD = 1,
  U3V_TRANSFER_TRAILER = 2,
  U3V_TRANSFER_FINAL1 = 3,
  U3V_TRANSFER_FINAL2 = 4,
};

inline constexpr uint32_t FLAG_STREAM_ENABLE = 0;

struct U3V_TransferDescriptor {
  uint8_t* buffer = nullptr;
  uint32_t length = 0;
  uint32_t type = 0;
  HA_USB_Overlap overlapped;
};

// Handed to the frame callback.
struct U3V_FrameRecord {
  uint8_t* payload;   // the first payload buffer
  uint32_t payload_bytes;
  uint8_t* leader;
  uint8_t* trailer;
  void* reserved;     // null
};

typedef void (*U3V_FrameCallback)(U3V_FrameRecord* frame, void* data);
typedef void (*U3V_ErrorCallback)(uint32_t code, void* data);

struct U3V_SIRM {
  uint32_t info = 0;
  // Written by SetFlag on the caller's thread and read through
  // IsStreamEnabled by the image worker, hence atomic.
  std::atomic<uint32_t> control{0};
  uint64_t required_payload_size = 0;
  uint64_t reserved = 0;
  uint32_t maximum_leader_size = 0;
  uint32_t payload_transfer_size = 0;
  uint32_t payload_transfer_count = 0;
  uint32_t payload_ftransfer1_size = 0;
  uint32_t payload_ftransfer2_size = 0;
  uint32_t maximum_trailer_size = 0;
};

class U3V_Streaming {
 public:
  U3V_Streaming(HA_USB_Device* usb_device, U3V_ConsumerRegisterList* register_list);
  ~U3V_Streaming();
  U3V_Streaming(const U3V_Streaming&) = delete;
  U3V_Streaming& operator=(const U3V_Streaming&) = delete;

  // What the device object's Open does: the streaming IN endpoint, also in
  // the pipe record.
  void SetEndpoint(uint32_t endpoint_address);

  [[nodiscard]] uint32_t Get_SIRM_Info_From_Camera();
  [[nodiscard]] uint32_t Prepare_SIRM();
  [[nodiscard]] uint32_t Set_SIRM_Info_To_Camera();
  [[nodiscard]] uint32_t SetFlag(uint32_t flag, bool on);
  [[nodiscard]] bool IsStreamEnabled() const { return (sirm.control.load() & 1u) != 0; }
  [[nodiscard]] uint32_t Get_Endpoint() const { return endpoint; }

  [[nodiscard]] uint32_t Start();
  [[nodiscard]] uint32_t Stop();
  [[nodiscard]] uint32_t Open();
  [[nodiscard]] uint32_t Close();
  [[nodiscard]] uint32_t AllocAndCommitBuffers();
  [[nodiscard]] uint32_t CommitBuffer(uint8_t* buffer, uint32_t slot, uint32_t index, uint32_t type,
                        uint32_t size, bool queue);
  [[nodiscard]] uint32_t DeallocateBuffers();

  // One step of the ring: waits for the next transfer and checks it.
  [[nodiscard]] uint32_t Data_Input_Poll_Task();

  // ---- state ----
  uint32_t endpoint = 0;
  HA_USB_Device* usb_dev;
  HA_USB_Pipe pipe = {};
  uint32_t reserved_word = 0;
  uint16_t reserved_half = 0;
  uint32_t frame_payload_bytes = 0;
  uint32_t transfers_counter = 0;
  U3V_TransferDescriptor all_buffers[U3V_STREAM_SLOTS][U3V_STREAM_TRANSFERS_PER_SLOT];
  uint32_t maximum_transport_buffer_size = U3V_STREAM_MAX_TRANSPORT_SIZE;
  uint32_t minimum_transport_buffer_size = U3V_STREAM_MIN_TRANSPORT_SIZE;
  std::atomic<uint64_t> total_bytes{0};
  std::atomic<uint64_t> good_frames{0};
  std::atomic<uint64_t> lost_frames{0};
  uint64_t last_block_id = 0;
  bool last_block_id_known = false;
  std::atomic<uint8_t> stop_request{0};
  std::atomic<uint32_t> frame_number{0};
  uint32_t submit_number = 0;
  uint32_t frames_in_flight = U3V_STREAM_SLOTS;
  U3V_SIRM sirm;
  U3V_ConsumerRegisterList* genapi;
  uint8_t started = 0;
  HANDLE thread = INVALID_THREAD;
  uint32_t transport_buffer_size = U3V_STREAM_DEFAULT_TRANSPORT_SIZE;
  U3V_FrameCallback frame_callback = nullptr;
  void* frame_callback_data = nullptr;
  U3V_ErrorCallback error_callback = nullptr;
  void* error_callback_data = nullptr;
  std::atomic<uint8_t> pause{0};
  std::atomic<uint32_t> poll_delay_us{0};
  // The ring's one block and its size in bytes.
  uint8_t* ring = nullptr;
  uint64_t ring_bytes = 0;
  // Descriptors of one slot in use (leader, payload, final transfers, trailer).
  uint32_t transfers_per_frame = 0;

  static inline HANDLE const INVALID_THREAD = reinterpret_cast<HANDLE>(~uintptr_t{0});

 private:
  static void* StreamingThread(void* argument);
  [[nodiscard]] uint32_t RunStreaming();
  [[nodiscard]] uint32_t QueueSlot(uint32_t slot);
  [[nodiscard]] bool HasThread() const { return thread != nullptr && thread != INVALID_THREAD; }
  [[nodiscard]] uint32_t Alignment() const;
};
