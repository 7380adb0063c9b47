// The limits of the acquisition buffer and transport names of the
// third-generation get side: "acq_buffer_size", "acq_transport_buffer_size",
// "acq_transport_packet_size" and "acq_transport_buffer_commit". Each fills
// a value, its minimum, maximum and step by the camera's family.
#pragma once

#include <cstdint>

struct ZTDEVICEHANDLE;
struct kv3API_State;

struct Kv3IntRange {
  int32_t value;
  int32_t minimum;
  int32_t maximum;
  int32_t step;
};

// The bytes that the committed transport buffers of a camera may hold.
constexpr uint64_t kKv3TransportMemoryLimit = 48234496;

// Each answers 0 with the range filled, 106 for a family without the name,
// 20 when the camera context is not available, or the code of the packet
// size read.
[[nodiscard]] int32_t kv3API_AcqBufferSizeRange(ZTDEVICEHANDLE* handle, const kv3API_State* state,
                                  Kv3IntRange* out);
[[nodiscard]] int32_t kv3API_TransportBufferSizeRange(ZTDEVICEHANDLE* handle, const kv3API_State* state,
                                        Kv3IntRange* out);
[[nodiscard]] int32_t kv3API_TransportPacketSizeRange(ZTDEVICEHANDLE* handle, const kv3API_State* state,
                                        Kv3IntRange* out);
[[nodiscard]] int32_t kv3API_TransportBufferCommitRange(ZTDEVICEHANDLE* handle, const kv3API_State* state,
                                          Kv3IntRange* out);
