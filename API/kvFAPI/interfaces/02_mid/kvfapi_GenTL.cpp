// GenTL access object and the GenTL to camera API code map.
#include "API/kvFAPI/interfaces/02_mid/kvfapi_GenTL.h"

#include <atomic>

#include "Include/kvFAPI/kvApiCodes.h"
#include "Include/kvFGenTL/kvgentl_client.h"

// Each row of the .def file expands to one initialiser, in the file's order. That order is part of
// the behaviour: both lookups below stop at the first match, so when a code occurs in several
// rows, moving a row can change the answer.
const kvGenTLErrorPair kvGenTLErrorMap[kGenTLErrorMapRows] = {
#define KV_GENTL_ERROR_PAIR(kvapi, gentl) {kvapi, gentl},
#include "API/kvFAPI/interfaces/02_mid/kvGenTLErrorMap.def"
#undef KV_GENTL_ERROR_PAIR
};

namespace {

// Counts the rows by expanding the same file a second time, each row adding +1 to the leading 0.
constexpr size_t kDefinedPairs = 0
#define KV_GENTL_ERROR_PAIR(kvapi, gentl) +1
#include "API/kvFAPI/interfaces/02_mid/kvGenTLErrorMap.def"
#undef KV_GENTL_ERROR_PAIR
    ;
// Excess rows already fail to compile as excess initialisers, but missing rows would be filled
// with zeros and act as a pair mapping 0 to 0. This check turns that case into a compile error as
// well.
static_assert(kDefinedPairs == kGenTLErrorMapRows,
              "the code map holds 41 pairs");

// The built-in client calls: the GenTL-style client itself.
const kvFAPI_GenTLClient kBuiltInClient = {
    FGTL_WritePort,         FGTL_ReadPort,       FGTL_DSStartAcquisition,
    FGTL_DSStopAcquisition, FGTL_AnnounceBuffer, FGTL_AllocAndAnnounceBuffer,
    FGTL_FlushQueue,        FGTL_QueueBuffer,    FGTL_RevokeBuffer,
    FGTL_GetBufferInfo,     FGTL_DSGetInfo,      FGTL_RegisterEvent,
    FGTL_UnregisterEvent,   FGTL_EventGetInfo,   FGTL_EventFlush,
    FGTL_EventKill,         FGTL_EventGetData,   FGTL_EventGetDataInfo,
};

// One table for the whole process, shared by every access object. Only the pointer is atomic and
// the table is not copied, so an installed table must stay alive and unchanged for as long as
// calls can go through it.
std::atomic<const kvFAPI_GenTLClient*> g_client{&kBuiltInClient};

// The pointer is loaded anew for each client call, so a newly installed table takes effect at the
// next call, even in the middle of a sequence such as announce and queue.
const kvFAPI_GenTLClient& Client() { return *g_client.load(); }

}  // namespace

// Success has no shortcut: it goes through the table like any other code.
int32_t GenTLCodeToKvApi(int32_t gentl_code) {
  for (const kvGenTLErrorPair& pair : kvGenTLErrorMap) {
    if (pair.gentl_code == gentl_code) return pair.kvapi_code;
  }
  return KV_NOT_SUPPORTED;
}

// Not a strict inverse of the function above. If two rows share a camera API code, the first one's
// GenTL code is returned, so a round trip may end at a different GenTL code than it began with.
int32_t KvApiCodeToGenTL(int32_t kvapi_code) {
  for (const kvGenTLErrorPair& pair : kvGenTLErrorMap) {
    if (pair.kvapi_code == kvapi_code) return pair.gentl_code;
  }
  return GC_ERR_ERROR;
}

const kvFAPI_GenTLClient* kvFAPI_SetGenTLClient(
    const kvFAPI_GenTLClient* client) {
  // Null is replaced before the exchange, so the stored pointer is never null and Client() can
  // dereference it unchecked. Passing the returned table back in restores the earlier state.
  return g_client.exchange(client != nullptr ? client : &kBuiltInClient);
}

// The caller's size pointer goes straight to the client, so whatever the client writes there is
// visible to the caller.
int32_t kvFAPI_GenTL::GetReg(uint32_t address, void* buffer, uint64_t* size) {
  return GenTLCodeToKvApi(Client().ReadPort(ctx_, address, buffer, size));
}

// The pointer type selects the overload and with it the byte count: a uint64_t target asks for 8
// bytes, an int32_t or uint32_t target for 4. The size is a local, so a shorter read is not
// reported.
int32_t kvFAPI_GenTL::GetReg(uint32_t address, uint64_t* value) {
  size_t size = sizeof(*value);
  return GenTLCodeToKvApi(Client().ReadPort(ctx_, address, value, &size));
}

int32_t kvFAPI_GenTL::GetReg(uint32_t address, int32_t* value) {
  size_t size = sizeof(*value);
  return GenTLCodeToKvApi(Client().ReadPort(ctx_, address, value, &size));
}

int32_t kvFAPI_GenTL::GetReg(uint32_t address, uint32_t* value) {
  size_t size = sizeof(*value);
  return GenTLCodeToKvApi(Client().ReadPort(ctx_, address, value, &size));
}

int32_t kvFAPI_GenTL::GetReg(uint32_t address, void* buffer, uint64_t size) {
  // The client needs a pointer to a size, so it gets a copy.
  size_t local = size;
  return GenTLCodeToKvApi(Client().ReadPort(ctx_, address, buffer, &local));
}

int32_t kvFAPI_GenTL::SetReg(uint32_t address, const void* buffer,
                             uint64_t* size) {
  return GenTLCodeToKvApi(Client().WritePort(ctx_, address, buffer, size));
}

// Writes the 4 bytes of the value as they lie in memory; no byte order conversion takes place at
// this level.
int32_t kvFAPI_GenTL::SetReg(uint32_t address, int32_t value) {
  size_t size = sizeof(value);
  return GenTLCodeToKvApi(Client().WritePort(ctx_, address, &value, &size));
}

// The result is a GenTL code and must not be compared with KV_ codes; callers can map it later
// with GenTLCodeToKvApi.
int32_t kvFAPI_GenTL::SetRegGenTLCode(uint32_t address, int32_t value) {
  size_t size = sizeof(value);
  return Client().WritePort(ctx_, address, &value, &size);
}

int32_t kvFAPI_GenTL::SetReg(uint32_t address, uint32_t value) {
  size_t size = sizeof(value);
  return GenTLCodeToKvApi(Client().WritePort(ctx_, address, &value, &size));
}

// The argument's type decides the width on the wire: a uint64_t writes 8 bytes where the 32-bit
// overloads write 4, so a cast at the call site changes the access.
int32_t kvFAPI_GenTL::SetReg(uint32_t address, uint64_t value) {
  size_t size = sizeof(value);
  return GenTLCodeToKvApi(Client().WritePort(ctx_, address, &value, &size));
}

int32_t kvFAPI_GenTL::SetReg(uint32_t address, float value) {
  size_t size = sizeof(value);
  return GenTLCodeToKvApi(Client().WritePort(ctx_, address, &value, &size));
}

// Narrowed to float first, so the register receives 4 bytes, not 8, and digits beyond float
// precision are lost.
int32_t kvFAPI_GenTL::SetReg(uint32_t address, double value) {
  return SetReg(address, static_cast<float>(value));
}

int32_t kvFAPI_GenTL::SetReg(uint32_t address, const void* buffer,
                             uint64_t size) {
  size_t local = size;
  return GenTLCodeToKvApi(Client().WritePort(ctx_, address, buffer, &local));
}

int32_t kvFAPI_GenTL::DataStreamStartAcquisition(uint32_t flags,
                                                 uint64_t count) {
  return GenTLCodeToKvApi(Client().DSStartAcquisition(ctx_, flags, count));
}

int32_t kvFAPI_GenTL::DataStreamStopAcquisition(uint32_t flags) {
  return GenTLCodeToKvApi(Client().DSStopAcquisition(ctx_, flags));
}

int32_t kvFAPI_GenTL::AnnounceBuffer(void* buffer, int32_t size, void* user,
                                     BUFFER_HANDLE* handle) {
  // The size is widened as a signed number, as the client receives it.
  const size_t wide = static_cast<size_t>(static_cast<int64_t>(size));
  return GenTLCodeToKvApi(
      Client().AnnounceBuffer(ctx_, buffer, wide, user, handle));
}

int32_t kvFAPI_GenTL::AllocAndAnnounceBuffer(int32_t size, void* user,
                                             BUFFER_HANDLE* handle) {
  // Sign extension as in AnnounceBuffer: 4096 stays 4096, while -1 becomes the largest size_t.
  // Here no memory is passed in, since the client allocates it.
  const size_t wide = static_cast<size_t>(static_cast<int64_t>(size));
  return GenTLCodeToKvApi(
      Client().AllocAndAnnounceBuffer(ctx_, wide, user, handle));
}

int32_t kvFAPI_GenTL::QueueBuffer(BUFFER_HANDLE buffer) {
  return GenTLCodeToKvApi(Client().QueueBuffer(ctx_, buffer));
}

int32_t kvFAPI_GenTL::FlushQueue(uint32_t operation) {
  return GenTLCodeToKvApi(Client().FlushQueue(ctx_, operation));
}

// Memory and user pointer come back through the two output arguments.
int32_t kvFAPI_GenTL::RevokeBuffer(BUFFER_HANDLE buffer, void** memory,
                                   void** user) {
  return GenTLCodeToKvApi(Client().RevokeBuffer(ctx_, buffer, memory, user));
}

int32_t kvFAPI_GenTL::GetBufferInfo(BUFFER_HANDLE buffer, uint32_t command,
                                    int32_t* type, void* value,
                                    size_t* size) {
  return GenTLCodeToKvApi(
      Client().GetBufferInfo(ctx_, buffer, command, type, value, size));
}

int32_t kvFAPI_GenTL::DataStreamGetInfo(uint32_t command, int32_t* type,
                                        void* value, size_t* size) {
  return GenTLCodeToKvApi(Client().DSGetInfo(ctx_, command, type, value, size));
}

int32_t kvFAPI_GenTL::RegisterEvent(uint32_t event_id, EVENT_HANDLE* event) {
  return GenTLCodeToKvApi(Client().RegisterEvent(ctx_, event_id, event));
}

int32_t kvFAPI_GenTL::UnregisterEvent(uint32_t event_id) {
  return GenTLCodeToKvApi(Client().UnregisterEvent(ctx_, event_id));
}

// This call and the event calls after it, apart from their arguments, depend on the event handle
// alone and do not use ctx_.
int32_t kvFAPI_GenTL::EventGetInfo(EVENT_HANDLE event, int32_t command,
                                   int32_t* type, void* value, size_t* size) {
  return GenTLCodeToKvApi(
      Client().EventGetInfo(event, command, type, value, size));
}

int32_t kvFAPI_GenTL::EventFlush(EVENT_HANDLE event) {
  return GenTLCodeToKvApi(Client().EventFlush(event));
}

// In GenTL, killing an event ends a wait in progress on it, which is how a thread blocked in
// EventGetData is released.
int32_t kvFAPI_GenTL::EventKill(EVENT_HANDLE event) {
  return GenTLCodeToKvApi(Client().EventKill(event));
}

// A wait that ends without data is reported through the mapped code too, so callers must check the
// result before they use the buffer.
int32_t kvFAPI_GenTL::EventGetData(EVENT_HANDLE event, void* buffer,
                                   size_t* size, uint64_t timeout_ms) {
  return GenTLCodeToKvApi(
      Client().EventGetData(event, buffer, size, timeout_ms));
}

// Interprets the data block an earlier EventGetData delivered, so it takes that block and its size
// together with the same event handle.
int32_t kvFAPI_GenTL::EventGetDataInfo(EVENT_HANDLE event, void* data,
                                       size_t data_size, int32_t command,
                                       int32_t* type, void* value,
                                       size_t* size) {
  return GenTLCodeToKvApi(Client().EventGetDataInfo(event, data, data_size,
                                                    command, type, value,
                                                    size));
}
