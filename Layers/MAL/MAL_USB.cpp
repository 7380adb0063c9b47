// SPI flash of USB cameras over relay requests; the bulk-command back end and
// the partition descriptor.
#include "Layers/MAL/MAL_USB.h"

#include <cstring>

#include "Layers/DAL/DAL_Context.h"
#include "Layers/DAL/DAL_USB.h"
#include "Layers/FAL/FAL_Context.h"
#include "platform/kv_log.h"
#include "platform/os_layer.h"
#include "platform/timeout_timer.h"

namespace {

// Source line quoted in the failure lines of this file.
constexpr int kLine = 0;
// What the three address bytes of the SPI commands reach.
constexpr uint64_t kAddressLimit = 0x1000000;

void LogFatal(const char* what, const char* function) {
  MAL_Common_LogFatal("MAL_USB", what, function, kLine);
}

[[nodiscard]] int32_t CheckCamera(MAL_Context* ctx, const char* function) {
  return MAL_Common_CheckCamera(ctx, "MAL_USB", function, kLine);
}

// Stores the address high byte first, as the SPI commands expect: 0x123456 becomes 0x12, 0x34,
// 0x56. Bits above the lowest 24 are dropped, which is why the partition descriptor's areas are
// checked against kAddressLimit.
void PutAddress(uint8_t* out, uint64_t address) {
  out[0] = static_cast<uint8_t>(address >> 16);
  out[1] = static_cast<uint8_t>(address >> 8);
  out[2] = static_cast<uint8_t>(address);
}

// A request without data (select, deselect) or with one command byte.
[[nodiscard]] bool Plain(MAL_Context* ctx, MAL_USB_Request_fn req, uint16_t request) {
  return req(ctx, request, nullptr, 0, true) == 0;
}

// The cast is needed because one request type serves both directions and takes a writable buffer.
// With out set the bytes are only the source of the transfer.
[[nodiscard]] bool SendBytes(MAL_Context* ctx, MAL_USB_Request_fn req, const uint8_t* bytes, uint32_t count) {
  return req(ctx, MAL_USB_REQ_SEND, const_cast<uint8_t*>(bytes), count, true) == 0;
}

// select; send one command byte; deselect. Every request runs; the results
// are combined.
[[nodiscard]] bool OneByteCommand(MAL_Context* ctx, MAL_USB_Request_fn req, uint8_t command) {
  bool ok = Plain(ctx, req, MAL_USB_REQ_SELECT);
  // The request stands to the left of && so that it runs even when an earlier one failed. Swapping
  // the operands would skip the deselect after a failed send and leave the flash selected.
  ok = SendBytes(ctx, req, &command, 1) && ok;
  ok = Plain(ctx, req, MAL_USB_REQ_DESELECT) && ok;
  return ok;
}

// The status is preset to 0xFF, which has the busy bit set, so an answer byte that was never
// filled in reads as busy and not as finished. The receive must come between select and deselect,
// since the flash answers within the same selection as the command.
[[nodiscard]] bool ReadStatus(MAL_Context* ctx, MAL_USB_Request_fn req, uint8_t* status) {
  const uint8_t command = MAL_SPI_READ_STATUS;
  *status = 0xFF;
  bool ok = Plain(ctx, req, MAL_USB_REQ_SELECT);
  ok = SendBytes(ctx, req, &command, 1) && ok;
  ok = (req(ctx, MAL_USB_REQ_RECEIVE, status, 1, false) == 0) && ok;
  ok = Plain(ctx, req, MAL_USB_REQ_DESELECT) && ok;
  return ok;
}

// Reads the status until the busy bit clears: false on a failed request or
// after `reads` busy answers.
[[nodiscard]] bool WaitNotBusy(MAL_Context* ctx, MAL_USB_Request_fn req, uint32_t reads) {
  // This wait is bounded by the number of reads and not by time, so its length depends on how fast
  // the requests complete.
  for (uint32_t i = 0; i < reads; ++i) {
    uint8_t status = 0;
    if (!ReadStatus(ctx, req, &status)) return false;
    if ((status & MAL_SPI_STATUS_BUSY) == 0) return true;
  }
  return false;
}

// The erase's status wait, bounded in time.
[[nodiscard]] bool WaitEraseDone(MAL_Context* ctx, MAL_USB_Request_fn req) {
  TimeoutTimer timer;
  // The start tick is kept in the timer itself.
  (void)TimeoutTimer_Start(&timer, MAL_USB_ERASE_WAIT_MS);
  for (uint32_t read = 0;; ++read) {
    // Reads 0 to 99 run without a pause and without a look at the timer. From read 100 on, the
    // expiry is tested before each 10 ms sleep, so a slow link cannot fail the erase before the
    // first hundred reads are done.
    if (read >= MAL_USB_ERASE_FAST_READS) {
      if (TimeoutTimer_IsExpired(&timer)) return false;
      Sleep(MAL_USB_ERASE_POLL_MS);
    }
    uint8_t status = 0;
    if (!ReadStatus(ctx, req, &status)) return false;
    if ((status & MAL_SPI_STATUS_BUSY) == 0) return true;
  }
}

// ---- the bulk-command back end ----

[[nodiscard]] int32_t UsbRequest(MAL_Context* ctx, uint16_t request, uint8_t* data, uint32_t length, bool out) {
  DAL_Context* dal = ctx->DAL_context;
  // Both directions reduce the result to 0 or 1, as the sequences only test for zero. When
  // sending, the buffer goes in as the request's data and no answer is asked for.
  if (out) {
    return USB_SendRequest(dal, request, data, length, nullptr, 0, nullptr) == GC_ERR_SUCCESS ? 0
                                                                                              : 1;
  }
  uint32_t received = 0;
  // When receiving, the data pointer is null but the length is still passed in the request, and
  // the caller's buffer goes in as the place for the answer.
  return USB_SendRequest(dal, request, nullptr, length, data, length, &received) == GC_ERR_SUCCESS
             ? 0
             : 1;
}

// Copying the four bytes avoids an unaligned access, since the descriptor is a plain byte array.
// The value is taken in the host's byte order. The caller must keep offset + 4 within the 96
// bytes; the highest offset used is 60.
[[nodiscard]] uint32_t Field(const uint8_t* descriptor, uint32_t offset) {
  uint32_t v = 0;
  std::memcpy(&v, descriptor + offset, 4);
  return v;
}

void SetRecord(KVPAF_PartitionRecord* r, uint32_t id, uint64_t base, uint64_t saved,
               uint64_t maximum, const char* name) {
  // Clearing first gives every field not set below a zero. It also supplies the end of the name,
  // because strncpy adds no terminator when the text fills its limit.
  std::memset(r, 0, sizeof(*r));
  r->id = id;
  r->base_offset = base;
  r->saved_data_size = saved;
  r->maximum_size = maximum;
  std::strncpy(r->name, name, KVPAF_PARTITION_TEXT_SIZE - 1);
}

}  // namespace

// Programs the range in pieces of at most 64 bytes, each a complete cycle of write enable,
// program, status wait and write disable. Nothing is erased here: NOR programming can only turn 1
// bits into 0, so the caller must have erased the range first. A failure returns at once and
// leaves earlier pieces programmed.
int32_t MAL_USB_SPI_Write(MAL_Context* ctx, MAL_USB_Request_fn req, uint64_t address,
                          const uint8_t* data, uint64_t count) {
  // A count of 150 gives pieces of 64, 64 and 22 bytes. A count of 0 sends nothing and answers
  // success.
  while (count > 0) {
    const uint32_t piece =
        static_cast<uint32_t>(count < MAL_USB_WRITE_PIECE ? count : MAL_USB_WRITE_PIECE);
    // Write enable, then the page program of the piece.
    bool ok = OneByteCommand(ctx, req, MAL_SPI_WRITE_ENABLE);
    if (ok) {
      uint8_t head[4] = {MAL_SPI_PAGE_PROGRAM, 0, 0, 0};
      PutAddress(head + 1, address);
      // Here ok stands on the left, so the first failure stops the chain and no data follow a
      // command that did not get through. Command and data are two send requests within one
      // selection, which the flash sees as a single page program.
      ok = Plain(ctx, req, MAL_USB_REQ_SELECT);
      ok = ok && SendBytes(ctx, req, head, sizeof(head));
      ok = ok && SendBytes(ctx, req, data, piece);
      ok = ok && Plain(ctx, req, MAL_USB_REQ_DESELECT);
    }
    if (!ok) {
      // Leave the flash deselected; no write disable after a failed program.
      (void)Plain(ctx, req, MAL_USB_REQ_DESELECT);  // clean-up after a failure answered below
      return GC_ERR_ERROR;
    }
    // The program runs inside the flash after the deselect, so the next command has to wait until
    // the busy bit clears.
    bool done = WaitNotBusy(ctx, req, MAL_USB_PROGRAM_STATUS_READS);
    // The write disable is sent even when the wait failed, and its own failure also fails the
    // piece.
    done = OneByteCommand(ctx, req, MAL_SPI_WRITE_DISABLE) && done;
    if (!done) return GC_ERR_ERROR;
    address += piece;
    data += piece;
    count -= piece;
  }
  return GC_ERR_SUCCESS;
}

// Reads in pieces of at most 256 bytes, each a set-up request followed by a data request: 600
// bytes take 256, 256 and 88. No select, deselect or status wait is sent here. Bytes of earlier
// pieces stay in data when a later one fails.
int32_t MAL_USB_SPI_Read(MAL_Context* ctx, MAL_USB_Request_fn req, uint64_t address, uint8_t* data,
                         uint64_t count) {
  while (count > 0) {
    const uint32_t piece =
        static_cast<uint32_t>(count < MAL_USB_READ_PIECE ? count : MAL_USB_READ_PIECE);
    // The set-up holds the read command, three address bytes and the 4-byte word. For address
    // 0x40000 the first four bytes are 0x03, 0x04, 0x00, 0x00.
    uint8_t setup[8] = {MAL_SPI_READ, 0, 0, 0, 0, 0, 0, 0};
    PutAddress(setup + 1, address);
    const uint32_t word = MAL_USB_READ_SETUP_WORD;
    std::memcpy(setup + 4, &word, 4);
    // Each piece needs its own set-up, because that is what carries its address; the data request
    // names only a length.
    if (req(ctx, MAL_USB_REQ_READ_SETUP, setup, sizeof(setup), true) != 0) return GC_ERR_ERROR;
    if (req(ctx, MAL_USB_REQ_READ_DATA, data, piece, false) != 0) return GC_ERR_ERROR;
    address += piece;
    data += piece;
    count -= piece;
  }
  return GC_ERR_SUCCESS;
}

// Uses the sector size in the context, so the geometry must be set before the first erase.
int32_t MAL_USB_SPI_Erase(MAL_Context* ctx, MAL_USB_Request_fn req, uint64_t address) {
  const uint64_t sector_size = ctx->memory_info.sector_size_bytes;
  const uint64_t sector = sector_size == 0 ? 0 : address / sector_size;
  // Rounds down to the start of the sector: with 0x10000-byte sectors, 0x4ABCD is in sector 4 and
  // gives 0x40000. A zero sector size skips the division and gives address 0.
  const uint64_t erase_address = sector * sector_size;
  // The flash ignores an erase unless write enable came first in a selection of its own.
  if (!OneByteCommand(ctx, req, MAL_SPI_WRITE_ENABLE)) return GC_ERR_ERROR;
  uint8_t command[4] = {MAL_SPI_SECTOR_ERASE, 0, 0, 0};
  PutAddress(command + 1, erase_address);
  bool ok = Plain(ctx, req, MAL_USB_REQ_SELECT);
  // The deselect runs even after a failed send, so the flash is not left selected on the error
  // return.
  ok = SendBytes(ctx, req, command, sizeof(command)) && ok;
  ok = Plain(ctx, req, MAL_USB_REQ_DESELECT) && ok;
  if (!ok) return GC_ERR_ERROR;
  // An erase takes far longer than a page program, hence the wait bounded by time in place of the
  // fixed number of reads.
  if (!WaitEraseDone(ctx, req)) {
    KV_LOG(KV_DL_ERROR, "MAL_USB sector erase: status stays busy at address 0x%08X\n",
           static_cast<unsigned>(erase_address));
    return GC_ERR_ERROR;
  }
  if (!OneByteCommand(ctx, req, MAL_SPI_WRITE_DISABLE)) return GC_ERR_ERROR;
  return GC_ERR_SUCCESS;
}

void MAL_USB_Fill_Handlers(MAL_Context* ctx) {
  if (ctx == nullptr) return;
  ctx->handlers.Initialize = nullptr;
  ctx->handlers.Flash_Write = MAL_USB_Flash_Write;
  ctx->handlers.Flash_Read = MAL_USB_Flash_Read;
  ctx->handlers.Flash_Sector_Erase = MAL_USB_Flash_Sector_Erase;
  ctx->handlers.GetFlashInfo = MAL_USB_GetFlashInfo;
}

int32_t MAL_USB_Flash_Write(MAL_Context* ctx, uint64_t address, const uint8_t* data,
                            uint64_t count) {
  const int32_t r = CheckCamera(ctx, "MAL_USB_Flash_Write");
  if (r != GC_ERR_SUCCESS) return r;
  // UsbRequest is the only difference from the USB3 Vision back end; the SPI sequence is the same.
  // It uses DAL_context without a test of its own, so the check above must stay ahead of it.
  return MAL_USB_SPI_Write(ctx, UsbRequest, address, data, count);
}

int32_t MAL_USB_Flash_Read(MAL_Context* ctx, uint64_t address, uint8_t* data, uint64_t count) {
  const int32_t r = CheckCamera(ctx, "MAL_USB_Flash_Read");
  if (r != GC_ERR_SUCCESS) return r;
  return MAL_USB_SPI_Read(ctx, UsbRequest, address, data, count);
}

int32_t MAL_USB_Flash_Sector_Erase(MAL_Context* ctx, uint64_t address) {
  const int32_t r = CheckCamera(ctx, "MAL_USB_Flash_Sector_Erase");
  if (r != GC_ERR_SUCCESS) return r;
  return MAL_USB_SPI_Erase(ctx, UsbRequest, address);
}

int32_t MAL_USB_GetFlashInfo(MAL_Context* ctx, MAL_MemoryInfo* info) {
  return MAL_Common_GetFlashInfo(ctx, info, "MAL_USB", "MAL_USB_GetFlashInfo", kLine);
}

// Reads through the handler slot, so one parser serves whichever back end filled the context; the
// fill must therefore have run. The geometry need not be set yet, since the SPI read does not use
// it.
int32_t USB_GetDevice_Partitions(MAL_Context* ctx, FAL_Context* file_info,
                                 FAL_Context* fixed_partitions) {
  if (ctx == nullptr) {
    LogFatal("flash_info is null", "USB_GetDevice_Partitions");
    return GC_ERR_INVALID_PARAMETER;
  }
  if (ctx->handlers.Flash_Read == nullptr) {
    LogFatal("flash_info->handlers.Flash_Read is null", "USB_GetDevice_Partitions");
    return GC_ERR_INVALID_PARAMETER;
  }
  uint8_t d[MAL_USB_DESCRIPTOR_SIZE] = {};
  const int32_t r = ctx->handlers.Flash_Read(ctx, MAL_USB_DESCRIPTOR_ADDRESS, d, sizeof(d));
  if (r != GC_ERR_SUCCESS) return r;
  // The field at offset 4 is the descriptor's own length. Requiring 96 ensures that every offset
  // used below belongs to it.
  if (Field(d, 4) < MAL_USB_DESCRIPTOR_SIZE) return GC_ERR_INVALID_VALUE;
  // Every area must lie inside what the three address bytes of the flash
  // commands reach.
  static constexpr uint32_t kAreas[] = {16, 32, 40, 48, 56};
  for (uint32_t at : kAreas) {
    // Each listed offset holds an area's start, with its length 4 bytes later. The sum is formed
    // in 64 bits because it could wrap in 32 and pass the test. Start 0xFF0000 with length 0x10000
    // ends exactly at the limit and is accepted; one byte more is refused.
    const uint64_t end = uint64_t{Field(d, at)} + Field(d, at + 4);
    if (end > kAddressLimit) {
      KV_LOG(KV_DL_ERROR,
             "USB_GetDevice_Partitions: area at descriptor offset %u ends at 0x%llX beyond the "
             "flash\n",
             at, static_cast<unsigned long long>(end));
      return GC_ERR_INVALID_VALUE;
    }
  }
  // The context and the tables are written only from here on, after every check has passed, so a
  // refused descriptor leaves them as they were.
  ctx->memory_info.data_area_offset = Field(d, 48);
  ctx->memory_info.data_area_size = Field(d, 52);
  ctx->memory_info.flash_size_bytes = Field(d, 52);
  ctx->memory_info.sector_size_bytes = MAL_USB_SECTOR_SIZE;

  // A missing table is skipped without an error, and the geometry set above still stands.
  if (file_info != nullptr && file_info->partition_table != nullptr) {
    KVPAF_PartitionTable* t = file_info->partition_table;
    SetRecord(&t->records[0], 701, Field(d, 32), Field(d, 36), Field(d, 36), "FactoryInfo");
    t->count = 1;
    file_info->partition_table_external = 1;
  }
  if (fixed_partitions != nullptr && fixed_partitions->partition_table != nullptr) {
    // The caller's table needs room for three records, as nothing here checks its capacity.
    KVPAF_PartitionTable* t = fixed_partitions->partition_table;
    SetRecord(&t->records[0], 201, Field(d, 40), Field(d, 44), Field(d, 44), "File_FW_FPGA1");
    SetRecord(&t->records[1], 101, Field(d, 16), Field(d, 20), Field(d, 20), "File_FW_CPU1");
    const uint64_t manifest = Field(d, 60);
    // The record starts behind the 72-byte header: an area at 0x50000 with length 1000 gives base
    // 0x50048 and maximum size 928. A length of 72 or less gives maximum 0, where the unsigned
    // subtraction would otherwise wrap to a huge size.
    SetRecord(&t->records[2], 800, uint64_t{Field(d, 56)} + MAL_USB_MANIFEST_HEADER, manifest,
              manifest > MAL_USB_MANIFEST_HEADER ? manifest - MAL_USB_MANIFEST_HEADER : 0,
              "File_U3V_Manifest");
    t->count = 3;
    fixed_partitions->partition_table_external = 1;
  }
  return GC_ERR_SUCCESS;
}
