// GenCP register access of the USB3 Vision consumer.
//
// The engine turns one register read or write into one GenCP command packet,
// sends it through the context's send function, waits through the receive
// function for the acknowledge that carries the command's request id, honours
// pending acknowledges and hands the data back. It knows nothing of USB: the
// device object installs the two functions (its control-endpoint transfers),
// tests install a device model.
//
// Every packet starts with a 12-byte little-endian header: prefix u32, flags
// (command) or status (acknowledge) u16, command id u16, length of the
// command-specific data u16, request id u16.
#pragma once

#include <cstdint>

#include "platform/os_layer.h"

typedef uint8_t u3v_data8;
typedef uint16_t u3v_data16;
typedef uint32_t u3v_data32;
typedef uint64_t u3v_data64;

// ---- wire format ----

inline constexpr uint32_t U3V_GENCP_PREFIX_CONTROL = 0x43563355u;  // "U3VC"
inline constexpr uint32_t U3V_GENCP_PREFIX_EVENT = 0x45563355u;    // "U3VE"
inline constexpr uint16_t U3V_GENCP_FLAG_REQUEST_ACK = 0x4000u;
inline constexpr uint32_t U3V_GENCP_HEADER_SIZE = 12;

inline constexpr uint16_t U3V_GENCP_CMD_READMEM_CMD = 0x0800;
inline constexpr uint16_t U3V_GENCP_CMD_READMEM_ACK = 0x0801;
inline constexpr uint16_t U3V_GENCP_CMD_WRITEMEM_CMD = 0x0802;
inline constexpr uint16_t U3V_GENCP_CMD_WRITEMEM_ACK = 0x0803;
inline constexpr uint16_t U3V_GENCP_CMD_PENDING_ACK = 0x0805;
inline constexpr uint16_t U3V_GENCP_CMD_EVENT_CMD = 0x0C00;
inline constexpr uint16_t U3V_GENCP_CMD_EVENT_ACK = 0x0C01;

// A command packet (header and command-specific data) is at most this long,
// so one write carries at most 1003 data bytes.
inline constexpr uint32_t U3V_GENCP_MAX_COMMAND_PACKET = 1023;
inline constexpr uint32_t U3V_GENCP_MAX_WRITE_DATA =
    U3V_GENCP_MAX_COMMAND_PACKET - U3V_GENCP_HEADER_SIZE - 8;
inline constexpr uint32_t U3V_GENCP_BUFFER_SIZE = 1024;
// The largest read whose acknowledge fits one 1024-byte receive transfer.
inline constexpr uint32_t U3V_GENCP_MAX_SINGLE_READ = U3V_GENCP_BUFFER_SIZE - U3V_GENCP_HEADER_SIZE;

// ---- statuses ----

inline constexpr uint32_t U3V_GENCP_STAT_SUCCESS = 0;
inline constexpr uint32_t U3V_GENCP_STAT_NOT_IMPLEMENTED = 0x8001;
inline constexpr uint32_t U3V_GENCP_STAT_INVALID_PARAMETER = 0x8002;
inline constexpr uint32_t U3V_GENCP_STAT_INVALID_ADDRESS = 0x8003;
inline constexpr uint32_t U3V_GENCP_STAT_BAD_ALIGNMENT = 0x8005;
inline constexpr uint32_t U3V_GENCP_STAT_BUSY = 0x8007;
inline constexpr uint32_t U3V_GENCP_STAT_MSG_TIMEOUT = 0x800B;
inline constexpr uint32_t U3V_GENCP_STAT_INVALID_HEADER = 0x800E;
inline constexpr uint32_t U3V_GENCP_STAT_GENERIC_ERROR = 0x8FFF;
// Internal marker: the last received packet was a pending acknowledge.
inline constexpr uint32_t U3V_GENCP_STAT_PENDING = 0x8FF0;
// The consumer's own statuses.
inline constexpr uint32_t U3V_STAT_REGISTER_ERROR = 0x4001;
inline constexpr uint32_t U3V_STAT_DEVICE_ERROR = 0x4005;
inline constexpr uint32_t U3V_STAT_MUTEX_TIMEOUT = 0x4007;

// ---- timing ----

inline constexpr uint32_t U3V_GENCP_MUTEX_TIMEOUT_MS = 5000;
// Used when the context's acknowledge time-out is 0.
inline constexpr uint32_t U3V_GENCP_DEFAULT_ACK_TIMEOUT_MS = 2000;
inline constexpr uint32_t U3V_GENCP_MAX_TRANSFER_SIZE = 1024;

// ---- context ----

struct u3v_gencp_ctx;

// Sends count bytes; answers the count sent.
typedef uint32_t (*U3V_GenCP_SendFn)(u3v_gencp_ctx* ctx, const u3v_data8* bytes, uint32_t count) __attribute__((warn_unused_result));
// Receives one transfer of at most capacity bytes, waiting up to timeout_ms;
// answers the count received, 0 for nothing.
typedef uint32_t (*U3V_GenCP_ReceiveFn)(u3v_gencp_ctx* ctx, u3v_data8* buffer, uint32_t capacity,
                                        uint32_t timeout_ms) __attribute__((warn_unused_result));

// Device-role handlers (a consumer installs none of them).
typedef uint32_t (*U3V_GenCP_ReadCmdFn)(u3v_gencp_ctx* ctx, uint32_t address_high,
                                        uint32_t address_low, uint16_t bytes_to_read) __attribute__((warn_unused_result));
typedef uint32_t (*U3V_GenCP_WriteCmdFn)(u3v_gencp_ctx* ctx, uint32_t address_high,
                                         uint32_t address_low, const u3v_data8* data,
                                         uint32_t length) __attribute__((warn_unused_result));
typedef void (*U3V_GenCP_PendingFn)(u3v_gencp_ctx* ctx, uint32_t timeout_ms);
// The data of an accepted read acknowledge.
typedef void (*U3V_GenCP_ReadAckDataFn)(u3v_gencp_ctx* ctx, const u3v_data8* data,
                                        uint32_t count);
// Bytes of an acknowledge longer than one transfer, after its first transfer.
typedef void (*U3V_GenCP_ContinuationFn)(u3v_gencp_ctx* ctx, uint32_t offset,
                                         const u3v_data8* data, uint32_t count,
                                         uint32_t remaining);
typedef void (*U3V_GenCP_SpareFn)(u3v_gencp_ctx* ctx);
typedef void (*U3V_GenCP_EventFn)(u3v_gencp_ctx* ctx, const u3v_data8* data, uint32_t length);
// Fills up to capacity bytes of a long write from the running offset; answers
// the count produced (0 ends the write with 0x8003).
typedef uint32_t (*U3V_GenCP_WriteSourceFn)(u3v_gencp_ctx* ctx, u3v_data8* buffer,
                                            uint32_t capacity, uint32_t offset) __attribute__((warn_unused_result));

struct u3v_gencp_ctx {
  uint16_t request_id;           // id of the next command
  uint16_t incoming_request_id;  // device role: id of the last command received
  uint8_t awaiting_ack;
  uint32_t pending_timeout;      // ms announced by the last pending acknowledge
  uint32_t announced_length;     // data length in the header of the last accepted acknowledge
  uint32_t received_length;      // data bytes that arrived with it
  uint32_t last_result;          // result of processing the last received packet
  uint32_t ack_status;           // status of the last accepted acknowledge
  uint8_t allow_overlapping;     // device role only

  U3V_GenCP_ReadCmdFn read_cmd_handler;
  U3V_GenCP_WriteCmdFn write_cmd_handler;
  U3V_GenCP_PendingFn pending_handler;
  U3V_GenCP_ReadAckDataFn read_ack_data_handler;
  U3V_GenCP_ContinuationFn continuation_handler;
  U3V_GenCP_SpareFn spare_handler;
  U3V_GenCP_EventFn event_handler;
  U3V_GenCP_WriteSourceFn write_data_source;

  uint32_t write_source_offset;
  uint8_t command_in_progress;   // device role only
  U3V_GenCP_SendFn send;
  U3V_GenCP_ReceiveFn receive;
  uint16_t max_transfer_size;
  uint16_t lower_transfer_limit;  // 0 = none
  uint32_t continuation_remaining;
  uint32_t continuation_offset;
  u3v_data8 transmit_buffer[U3V_GENCP_BUFFER_SIZE];
  u3v_data8 receive_data_buffer[U3V_GENCP_BUFFER_SIZE];
  uint8_t device_answering;
  uint32_t received_data_length;
  uint32_t ack_timeout_ms;       // 0 = 2000
  void* owner;                   // the U3V_Handlers that owns the context
  HANDLE request_mutex;
};

// Clears the context and sets it up as a consumer's: the two functions, the
// read-acknowledge data handler that stores the data, spare and event
// handlers that do nothing, transfer size 1024, the answering flag, the owner
// and a new request mutex. Answers false when the mutex cannot be made.
[[nodiscard]] bool GenCP_InitConsumerContext(u3v_gencp_ctx* ctx, U3V_GenCP_SendFn send,
                               U3V_GenCP_ReceiveFn receive, void* owner);
// Closes the request mutex.
void GenCP_DestroyContext(u3v_gencp_ctx* ctx);

// The consumer's read-acknowledge data handler: clears the receive data
// buffer, copies at most 1024 bytes into it and sets the received data length.
void GenCP_StoreReadAckData(u3v_gencp_ctx* ctx, const u3v_data8* data, uint32_t count);

// Reads length bytes from the register address (address_high:address).
[[nodiscard]] uint32_t GenCP_Read_Mem_Wait(u3v_gencp_ctx* ctx, uint32_t address_high, uint32_t address,
                             u3v_data8* destination, int32_t length, uint64_t* result_size);
// Writes length bytes; a null data pointer takes them from the write-data source.
[[nodiscard]] uint32_t GenCP_Write_Mem_Wait(u3v_gencp_ctx* ctx, uint32_t address_high, uint32_t address,
                              const void* data, uint32_t length);
[[nodiscard]] uint32_t GetCP_Register_Value32(u3v_gencp_ctx* ctx, uint32_t address, uint32_t* value);
[[nodiscard]] uint32_t GenCP_Write_Value32(u3v_gencp_ctx* ctx, uint32_t address, uint32_t value);

void GenCP_SetLowerTransferLimit(u3v_gencp_ctx* ctx, uint16_t size);

// Processes one received transfer (continuation data, acknowledges, pending
// acknowledges, and in the device role commands); leaves its result in
// last_result and answers it.
[[nodiscard]] uint32_t GenCP_ProcessReceived(u3v_gencp_ctx* ctx, const u3v_data8* bytes, uint32_t count);
