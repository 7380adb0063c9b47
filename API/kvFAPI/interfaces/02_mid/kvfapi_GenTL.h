// The GenTL access object of a camera: typed feature-register reads and
// writes, data-stream, buffer and event calls on the camera's producer
// handle, each answering a camera API code; and the map between GenTL codes
// and camera API codes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "API/kvGenTL/common/GenTL_types.h"
#include "Include/kvFGenTL/GenTL_codes.h"

struct fgentl_context_t;

// One row of the code map.
struct kvGenTLErrorPair {
  int32_t kvapi_code;
  int32_t gentl_code;
};

constexpr size_t kGenTLErrorMapRows = 41;
extern const kvGenTLErrorPair kvGenTLErrorMap[kGenTLErrorMapRows];

// First row with that GenTL code; 12 when none.
[[nodiscard]] int32_t GenTLCodeToKvApi(int32_t gentl_code);
// First row with that camera API code; -1001 when none.
[[nodiscard]] int32_t KvApiCodeToGenTL(int32_t kvapi_code);

// The GenTL client calls the access object makes, one entry per call.
struct kvFAPI_GenTLClient {
  GC_ERROR (*WritePort)(fgentl_context_t* port, uint64_t address,
                        const void* buffer, size_t* size);
  GC_ERROR (*ReadPort)(fgentl_context_t* port, uint64_t address, void* buffer,
                       size_t* size);
  GC_ERROR (*DSStartAcquisition)(fgentl_context_t* stream, uint32_t flags,
                                 uint64_t count);
  GC_ERROR (*DSStopAcquisition)(fgentl_context_t* stream, uint32_t flags);
  GC_ERROR (*AnnounceBuffer)(fgentl_context_t* stream, void* buffer,
                             size_t size, void* user, BUFFER_HANDLE* handle);
  GC_ERROR (*AllocAndAnnounceBuffer)(fgentl_context_t* stream, size_t size,
                                     void* user, BUFFER_HANDLE* handle);
  GC_ERROR (*FlushQueue)(fgentl_context_t* stream, uint32_t operation);
  GC_ERROR (*QueueBuffer)(fgentl_context_t* stream, BUFFER_HANDLE buffer);
  GC_ERROR (*RevokeBuffer)(fgentl_context_t* stream, BUFFER_HANDLE buffer,
                           void** memory, void** user);
  GC_ERROR (*GetBufferInfo)(fgentl_context_t* stream, BUFFER_HANDLE buffer,
                            uint32_t command, int32_t* type, void* value,
                            size_t* size);
  GC_ERROR (*DSGetInfo)(fgentl_context_t* stream, uint32_t command,
                        int32_t* type, void* value, size_t* size);
  GC_ERROR (*RegisterEvent)(fgentl_context_t* source, uint32_t event_id,
                            EVENT_HANDLE* event);
  GC_ERROR (*UnregisterEvent)(fgentl_context_t* source, uint32_t event_id);
  GC_ERROR (*EventGetInfo)(EVENT_HANDLE event, int32_t command, int32_t* type,
                           void* value, size_t* size);
  GC_ERROR (*EventFlush)(EVENT_HANDLE event);
  GC_ERROR (*EventKill)(EVENT_HANDLE event);
  GC_ERROR (*EventGetData)(EVENT_HANDLE event, void* buffer, size_t* size,
                           uint64_t timeout_ms);
  GC_ERROR (*EventGetDataInfo)(EVENT_HANDLE event, void* data,
                               size_t data_size, int32_t command,
                               int32_t* type, void* value, size_t* size);
};

// Installs the client calls (null restores the built-in ones, the
// GenTL-style client's FGTL_ calls) and answers the previous table.
const kvFAPI_GenTLClient* kvFAPI_SetGenTLClient(
    const kvFAPI_GenTLClient* client);

// Count of GENTL_INFINITE: acquire without limit.
constexpr uint64_t kGenTLInfinite = UINT64_MAX;

class kvFAPI_GenTL {
 public:
  // Register reads: with the caller's size, into 8 bytes, into 4 bytes, or
  // with a size value (a size the client writes back is not returned).
  [[nodiscard]] int32_t GetReg(uint32_t address, void* buffer, uint64_t* size);
  [[nodiscard]] int32_t GetReg(uint32_t address, uint64_t* value);
  [[nodiscard]] int32_t GetReg(uint32_t address, int32_t* value);
  [[nodiscard]] int32_t GetReg(uint32_t address, uint32_t* value);
  [[nodiscard]] int32_t GetReg(uint32_t address, void* buffer, uint64_t size);

  // Register writes: with the caller's size, as 4 bytes (integers and
  // floats), as 8 bytes, or with a size value.
  [[nodiscard]] int32_t SetReg(uint32_t address, const void* buffer, uint64_t* size);
  [[nodiscard]] int32_t SetReg(uint32_t address, int32_t value);
  // As SetReg, answering the GenTL code itself (a caller that tells a
  // camera without the feature from a failed access needs it unmapped).
  [[nodiscard]] int32_t SetRegGenTLCode(uint32_t address, int32_t value);
  [[nodiscard]] int32_t SetReg(uint32_t address, uint32_t value);
  [[nodiscard]] int32_t SetReg(uint32_t address, uint64_t value);
  [[nodiscard]] int32_t SetReg(uint32_t address, float value);
  [[nodiscard]] int32_t SetReg(uint32_t address, double value);
  [[nodiscard]] int32_t SetReg(uint32_t address, const void* buffer, uint64_t size);

  [[nodiscard]] int32_t DataStreamStartAcquisition(uint32_t flags, uint64_t count);
  [[nodiscard]] int32_t DataStreamStopAcquisition(uint32_t flags);
  [[nodiscard]] int32_t AnnounceBuffer(void* buffer, int32_t size, void* user,
                         BUFFER_HANDLE* handle);
  [[nodiscard]] int32_t AllocAndAnnounceBuffer(int32_t size, void* user,
                                 BUFFER_HANDLE* handle);
  [[nodiscard]] int32_t QueueBuffer(BUFFER_HANDLE buffer);
  [[nodiscard]] int32_t FlushQueue(uint32_t operation);
  [[nodiscard]] int32_t RevokeBuffer(BUFFER_HANDLE buffer, void** memory, void** user);
  [[nodiscard]] int32_t GetBufferInfo(BUFFER_HANDLE buffer, uint32_t command, int32_t* type,
                        void* value, size_t* size);
  [[nodiscard]] int32_t DataStreamGetInfo(uint32_t command, int32_t* type, void* value,
                            size_t* size);

  [[nodiscard]] int32_t RegisterEvent(uint32_t event_id, EVENT_HANDLE* event);
  [[nodiscard]] int32_t UnregisterEvent(uint32_t event_id);
  [[nodiscard]] int32_t EventGetInfo(EVENT_HANDLE event, int32_t command, int32_t* type,
                       void* value, size_t* size);
  [[nodiscard]] int32_t EventFlush(EVENT_HANDLE event);
  [[nodiscard]] int32_t EventKill(EVENT_HANDLE event);
  [[nodiscard]] int32_t EventGetData(EVENT_HANDLE event, void* buffer, size_t* size,
                       uint64_t timeout_ms);
  [[nodiscard]] int32_t EventGetDataInfo(EVENT_HANDLE event, void* data, size_t data_size,
                           int32_t command, int32_t* type, void* value,
                           size_t* size);

  // The producer handle of the opened camera; null in a processing-only
  // device. The object neither opens nor closes it.
  fgentl_context_t* ctx_ = nullptr;
  // Filled buffers the image worker dropped since acquisition start. The
  // worker writes it from its own thread: access it through
  // std::atomic_ref.
  uint32_t skipped_frames = 0;
};
