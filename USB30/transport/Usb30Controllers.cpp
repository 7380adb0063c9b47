// FX3 boot images and the second microcontroller of legacy USB 3.0 cameras
// (see the header).
#include "USB30/transport/Usb30Controllers.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "USB30/UsbBackend.h"
#include "USB30/transport/Usb30DeviceLock.h"
#include "USB30/transport/Usb30Mcu.h"
#include "USB30/transport/Usb30Transport.h"
#include "legacy/ztResources.h"
#include "platform/kv_log.h"

namespace {

// Loads boot images into the FX3's RAM and programs a camera's second microcontroller over USB
// vendor requests. An FX3 image is parsed and its checksum compared before the first byte is
// written, and the start request goes out last. The C2 and STM32F4xx operations share one sequence
// under the device lock: an optional interface start, a serial header, then the erase or the data
// in pieces. The C8051 operations wrap a boot loader payload in a command packet, send it with
// retries and read the answer back until a short piece arrives. Apart from the device record's
// request counter, no state is kept between calls.
ZTUSBDEVICE* Record(ZTDEVICEHANDLE* handle) {
  if (handle == nullptr || handle == kZtInvalidHandle) return nullptr;
  ZTUSBDEVICE* record = handle->device;
  return record == kUsb30OpenFailed ? nullptr : record;
}

// A handle without a usable record reads as not USB 2.0, so the C8051 channel then picks its USB
// 3.0 part size.
[[nodiscard]] bool Usb2Link(ZTDEVICEHANDLE* handle) {
  ZTUSBDEVICE* record = Record(handle);
  return record != nullptr && record->usb2_link != 0;
}

// A handle without a usable record reads as false, which makes Stm32Piece fall back to the
// control-transfer piece.
[[nodiscard]] bool BulkProtocol(ZTDEVICEHANDLE* handle) {
  ZTUSBDEVICE* record = Record(handle);
  return record != nullptr && record->bulk_protocol != 0;
}

// The piece of an STM32 flash write or read.
[[nodiscard]] uint32_t Stm32Piece(ZTDEVICEHANDLE* handle) {
  return BulkProtocol(handle) ? kStm32BulkPiece : kStm32ControlPiece;
}

// Assembles the bytes one by one, so the address needs no alignment and the host's byte order does
// not matter: 78 56 34 12 gives 0x12345678.
[[nodiscard]] uint32_t Le32(const uint8_t* at) {
  return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
         static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
}
[[nodiscard]] uint16_t Le16(const uint8_t* at) { return static_cast<uint16_t>(at[0] | at[1] << 8); }
void Put16(uint8_t* at, uint16_t v) {
  at[0] = static_cast<uint8_t>(v);
  at[1] = static_cast<uint8_t>(v >> 8);
}
void Put32(uint8_t* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}

// ---- FX3 boot images ----

struct Fx3Record {
  // Target address in the FX3's memory; WriteRecords adds the byte offset of each piece to it.
  uint32_t address;
  // Length in 32-bit words, not bytes.
  uint32_t words;
  // Points into the parsed image and owns nothing, so the image buffer must outlive the record.
  const uint8_t* data;
};

// The first problem ParseImage meets. Only kGood permits writing the records.
enum class ImageCheck { kGood, kSignature, kTruncated, kChecksum };

struct Fx3Image {
  std::vector<Fx3Record> records;
  uint32_t entry = 0;
  // Sum of the data words of the records, modulo 2^32; the record headers, the entry address and
  // the signature are not in it.
  uint32_t sum = 0;
  uint32_t checksum = 0;
  uint16_t signature = 0;
};

// Walks the whole image without reading past its length.
[[nodiscard]] ImageCheck ParseImage(const uint8_t* image, uint32_t length, Fx3Image* out) {
  // Expects a fresh Fx3Image: sum and records are added to, not reset.
  if (image == nullptr || length < kFx3ImageFirstRecord) return ImageCheck::kTruncated;
  // Stored before the comparison so that the caller can log the signature it found.
  out->signature = Le16(image);
  if (out->signature != kFx3ImageSignature) return ImageCheck::kSignature;
  // Offsets are 64-bit, so a huge word count from the image cannot wrap the bounds checks below.
  uint64_t at = kFx3ImageFirstRecord;
  for (;;) {
    if (at + 8 > length) return ImageCheck::kTruncated;
    const uint32_t words = Le32(image + at);
    const uint32_t address = Le32(image + at + 4);
    // A word count of zero marks the end: its address field is the entry point and the four bytes
    // after it are the expected checksum. The walk needs this marker; an image that simply stops
    // is kTruncated.
    if (words == 0) {
      if (at + 12 > length) return ImageCheck::kTruncated;
      out->entry = address;
      out->checksum = Le32(image + at + 8);
      return out->sum == out->checksum ? ImageCheck::kGood : ImageCheck::kChecksum;
    }
    const uint64_t data_at = at + 8;
    const uint64_t bytes = static_cast<uint64_t>(words) * 4;
    if (data_at + bytes > length) return ImageCheck::kTruncated;
    for (uint64_t w = 0; w < words; ++w) out->sum += Le32(image + data_at + 4 * w);
    out->records.push_back({address, words, image + data_at});
    // A record takes 8 bytes of header plus its data: with 2 words at offset 100, the data starts
    // at 108 and the next record at 116.
    at = data_at + bytes;
  }
}

// One request 0xA0 to the boot loader (a control transfer; no data starts
// the FX3 at the address), with the lock flag.
[[nodiscard]] DWORD RamRequest(ZTDEVICEHANDLE* handle, uint32_t address, const uint8_t* data,
                 uint32_t length) {
  ZTUSBDEVICE* record = Record(handle);
  if (record == nullptr || record->usb_handle == kZtUsbNoHandle ||
      record->usb_handle == nullptr) {
    KV_LOG(KV_DL_FATAL, "VrReq: no opened device!\r\n");
    return 1;
  }
  if (LockResourceAccess(handle) == 0) {
    KV_LOG(KV_DL_ERROR, "hRWMutex failed\r\n");
    return 1;
  }
  // The local copy gives the transfer a writable buffer while the caller's data stays const. The
  // length must not exceed kFx3RamPiece.
  uint8_t piece[kFx3RamPiece] = {};
  if (length > 0) std::memcpy(piece, data, length);
  // The 32-bit address travels split over the setup packet: 0x40013000 gives value 0x3000 and
  // index 0x4001. Request type 0x40 is a vendor request from host to device.
  const int r = GetUsbBackend()->control_transfer(
      record->usb_handle, 0x40, kVrRamWrite, static_cast<uint16_t>(address),
      static_cast<uint16_t>(address >> 16), piece, static_cast<uint16_t>(length),
      kU3TransferTimeoutMs);
  // Releasing the lock this thread took: the unlock always answers 1.
  (void)unLockResourceAccess(handle);
  return r < 0 ? 1 : 0;
}

// Writes the records in 64-byte pieces; false when a piece failed.
[[nodiscard]] bool WriteRecords(ZTDEVICEHANDLE* handle, const Fx3Image& image) {
  for (const Fx3Record& r : image.records) {
    // Cannot overflow, because ParseImage has shown that the record's bytes fit inside an image
    // with a 32-bit length.
    const uint32_t bytes = r.words * 4;
    for (uint32_t offset = 0; offset < bytes; offset += kFx3RamPiece) {
      // A record of 150 bytes goes out as 64, 64 and 22 bytes.
      const uint32_t n = std::min(kFx3RamPiece, bytes - offset);
      if (RamRequest(handle, r.address + offset, r.data + offset, n) != 0) return false;
    }
  }
  return true;
}

// ---- the programming interface ----

[[nodiscard]] DWORD Request(ZTDEVICEHANDLE* handle, uint8_t request, void* data, uint32_t length, bool out,
              bool lock) {
  // Value and index are zero in these requests, so an operation's address has to travel in the
  // serial header instead.
  return VrReqUSB30(handle, request, 0, 0, data, length, out ? 1 : 0, lock ? 1 : 0);
}

// Eight bytes, both words little-endian: address 0x1234 is sent as 34 12 00 00. It does not take
// the lock, so the caller must hold it.
[[nodiscard]] DWORD SerialHeader(ZTDEVICEHANDLE* handle, uint32_t address, uint32_t word) {
  uint8_t header[8];
  Put32(header, address);
  Put32(header + 4, word);
  return Request(handle, kVrSerialHeader, header, sizeof header, true, false);
}

// The requests carry no offset, so the pieces must be asked for in order and without a gap. The
// first failure is returned as it is, and pieces already read stay in the buffer. A piece of zero
// would never end the loop.
[[nodiscard]] DWORD ReadPieces(ZTDEVICEHANDLE* handle, uint8_t* data, uint32_t length, uint32_t piece) {
  for (uint32_t offset = 0; offset < length; offset += piece) {
    const uint32_t n = std::min(piece, length - offset);
    const DWORD r = Request(handle, kVrProgramRead, data + offset, n, false, false);
    if (r != 0) return r;
  }
  return 0;
}

[[nodiscard]] DWORD WritePieces(ZTDEVICEHANDLE* handle, const uint8_t* data, uint32_t length,
                  uint32_t piece) {
  // One scratch buffer serves all pieces; Request takes a non-const pointer, so the caller's const
  // data is copied into it first.
  std::vector<uint8_t> copy(piece);
  for (uint32_t offset = 0; offset < length; offset += piece) {
    const uint32_t n = std::min(piece, length - offset);
    std::memcpy(copy.data(), data + offset, n);
    const DWORD r = Request(handle, kVrProgramWrite, copy.data(), n, true, false);
    if (r != 0) return r;
  }
  return 0;
}

// How an operation starts the programming interface: the C2 operations with
// a request in that takes the lock, the STM32 writes and reads with a request
// out that does not.
enum class InterfaceStart { kInTakingTheLock, kOutInsideTheLock };

// A programming operation under the device lock for its whole run: the
// interface started when asked, the serial header with the address and the
// bit count, then the transfer; the first request that fails ends it.
template <typename Transfer>
[[nodiscard]] DWORD ProgramOperation(ZTDEVICEHANDLE* handle, int32_t start_interface, InterfaceStart start,
                       uint32_t address, uint32_t bits, Transfer transfer) {
  // Held until return, so another thread using the same lock cannot put its requests between the
  // header and its pieces.
  Usb30DeviceLock lock(handle);
  if (!lock.held()) return 1;
  if (start_interface != 0) {
    const bool out = start == InterfaceStart::kOutInsideTheLock;
    // Direction and locking are opposites here: the request in asks for the lock flag, the request
    // out leaves it clear.
    const DWORD r = Request(handle, VR_STM32F4XX_FLASH_PROG_INIT, nullptr, 0, out, !out);
    if (r != 0) return r;
  }
  DWORD r = SerialHeader(handle, address, bits);
  // Runs only after the header was accepted, since the header is what tells the device where the
  // transfer applies.
  if (r == 0) r = transfer();
  return r;
}

// ---- the C8051 boot loader's payloads ----

std::vector<uint8_t> C51Header(uint8_t op, bool keyed, uint8_t key3, uint16_t length,
                               uint16_t address) {
  // Starts zeroed, so an unkeyed header carries zeros in bytes 1 to 3. Length and address follow
  // little-endian at 4 and 6: a length of 0x0200 is stored as 00 02. Callers append any data
  // behind the header.
  std::vector<uint8_t> p(kC51HeaderSize, 0);
  p[0] = op;
  if (keyed) {
    p[1] = 0xA5;
    p[2] = 0xF1;
    p[3] = key3;
  }
  Put16(&p[4], length);
  Put16(&p[6], address);
  return p;
}

// Declared here because the C8051 functions below use it before its definition at the end.
[[nodiscard]] DWORD ZvAttempts(uint32_t attempts, const std::function<DWORD()>& send);

}  // namespace

extern "C" {

// Parses the whole image first, so a damaged one leaves the FX3's memory untouched. The answer is
// 0 or kLoadFwFailed.
DWORD LoadFW_From_Buffer(ZTDEVICEHANDLE* handle, const uint8_t* image, uint32_t image_length) {
  Fx3Image parsed;
  switch (ParseImage(image, image_length, &parsed)) {
    case ImageCheck::kSignature:
      KV_LOG(KV_DL_FATAL, "LoadFW_From_Buffer: invalid signature x%x\n", parsed.signature);
      return kLoadFwFailed;
    case ImageCheck::kTruncated:
      KV_LOG(KV_DL_FATAL, "LoadFW_From_Buffer: image of %u bytes ends inside a record\n",
             image_length);
      return kLoadFwFailed;
    case ImageCheck::kChecksum:
      // Nothing of an image that fails its checksum is written or run.
      KV_LOG(KV_DL_FATAL, "LoadFW_From_Buffer: invalid checksum x%x expected x%x\n", parsed.sum,
             parsed.checksum);
      return kLoadFwFailed;
    case ImageCheck::kGood:
      break;
  }
  // A failure here can leave some pieces already in memory, but the entry point is then never
  // requested.
  if (!WriteRecords(handle, parsed)) {
    KV_LOG(KV_DL_FATAL, "LoadFW_From_Buffer: write memory error\n");
    return kLoadFwFailed;
  }
  // Must stay last: a request without data makes the boot loader jump to the entry address, and
  // the code there has to be complete by then.
  if (RamRequest(handle, parsed.entry, nullptr, 0) != 0) return kLoadFwFailed;
  return 0;
}

// Does the same as LoadFW_From_Buffer for the built-in resource, but answers a plain 1 for any
// failure.
DWORD LoadFX3ResetImage(ZTDEVICEHANDLE* handle) {
  const DWORD size = SizeofResource(nullptr, kResourceFx3ResetImage);
  const void* resource = LoadResource(nullptr, kResourceFx3ResetImage);
  // The extra byte keeps the allocation nonzero when the resource is empty; the parser then sees a
  // length of 0 and answers kTruncated.
  auto* buffer = static_cast<uint8_t*>(calloc(static_cast<size_t>(size) + 1, 1));
  if (buffer == nullptr) {
    KV_LOG(KV_DL_ERROR, "ERROR: Couldn't allocate memory\r\n");
    return 1;
  }
  if (resource != nullptr && size > 0) std::memcpy(buffer, resource, size);
  Fx3Image parsed;
  const ImageCheck check = ParseImage(buffer, size, &parsed);
  // Stays 1 for a wrong signature or a truncated image, neither of which is logged here.
  DWORD result = 1;
  if (check == ImageCheck::kChecksum) {
    KV_LOG(KV_DL_ERROR, "ERROR: Wrong checksum\r\n");
  } else if (check == ImageCheck::kGood) {
    if (!WriteRecords(handle, parsed)) {
      KV_LOG(KV_DL_ERROR, "ERROR: Couldn't write data\r\n");
    } else {
      result = RamRequest(handle, parsed.entry, nullptr, 0) == 0 ? 0 : 1;
    }
  }
  // Only now, because the parsed records point into this buffer while they are written.
  free(buffer);
  return result;
}

// ---- C2 ----

DWORD C2iReadUSB30(ZTDEVICEHANDLE* handle, uint32_t address, uint8_t* data, uint32_t length,
                   int32_t start_interface) {
  KV_LOG(KV_DL_ERROR, "KAV 5 enter\r\n");
  // Null data is accepted with a zero length; the interface start and the serial header are still
  // sent then.
  if (length != 0 && data == nullptr) return 1;
  return ProgramOperation(handle, start_interface, InterfaceStart::kInTakingTheLock, address,
                          kProgramReadBits,
                          [&] { return ReadPieces(handle, data, length, kC2Piece); });
}

DWORD C2iWriteUSB30(ZTDEVICEHANDLE* handle, uint32_t address, const uint8_t* data,
                    uint32_t length, int32_t start_interface) {
  if (length != 0 && data == nullptr) return 1;
  // Writes put 0 in the header's second word, where reads put kProgramReadBits.
  return ProgramOperation(handle, start_interface, InterfaceStart::kInTakingTheLock, address, 0,
                          [&] { return WritePieces(handle, data, length, kC2Piece); });
}

DWORD C2iPageEraseUSB30(ZTDEVICEHANDLE* handle, uint32_t page) {
  // The page number becomes a byte address for the header, and the interface is started every
  // time. The lambda sends the erase itself, which carries no data because the header already
  // named the page.
  return ProgramOperation(handle, 1, InterfaceStart::kInTakingTheLock, page * kC2PageSize, 0, [&] {
    return Request(handle, kVrProgramErase, nullptr, 0, true, false);
  });
}

// ---- STM32F4xx ----

DWORD PageEraseSTM32F4XX(ZTDEVICEHANDLE* handle, uint32_t sector, int32_t start_interface) {
  // Spelled out rather than run through ProgramOperation: it logs a failed start, and it starts
  // with the request in that takes the lock, unlike the STM32 write and read.
  Usb30DeviceLock lock(handle);
  if (!lock.held()) return 1;
  if (start_interface != 0) {
    const DWORD r = Request(handle, VR_STM32F4XX_FLASH_PROG_INIT, nullptr, 0, false, true);
    if (r != 0) {
      KV_LOG(KV_DL_ERROR, "PageEraseSTM32F4XX VR_STM32F4XX_FLASH_PROG_INIT failed\r\n");
      return r;
    }
  }
  // The sector number itself goes in the address place; it is not multiplied by a sector size as a
  // C2 page is.
  DWORD r = SerialHeader(handle, sector, 0);
  if (r == 0) r = Request(handle, kVrProgramErase, nullptr, 0, true, false);
  return r;
}

DWORD WriteSTM32F4XX(ZTDEVICEHANDLE* handle, uint32_t address, const uint8_t* data,
                     uint32_t length, int32_t start_interface) {
  if (length != 0 && data == nullptr) return 1;
  // The piece size depends on whether the device record uses the bulk protocol.
  return ProgramOperation(handle, start_interface, InterfaceStart::kOutInsideTheLock, address, 0,
                          [&] { return WritePieces(handle, data, length, Stm32Piece(handle)); });
}

DWORD ReadSTM32F4XX(ZTDEVICEHANDLE* handle, uint32_t address, uint8_t* data, uint32_t length,
                    int32_t start_interface) {
  if (length != 0 && data == nullptr) return 1;
  return ProgramOperation(handle, start_interface, InterfaceStart::kOutInsideTheLock, address,
                          kProgramReadBits,
                          [&] { return ReadPieces(handle, data, length, Stm32Piece(handle)); });
}

DWORD SetToResetSTM32F4XX(ZTDEVICEHANDLE* handle, uint8_t level) {
  Usb30DeviceLock lock(handle);
  if (!lock.held()) return 1;
  // The level is sent as one byte of data, not in the request's value field.
  return Request(handle, kVrStm32Reset, &level, 1, true, false);
}

// Sends one command packet and checks the answer that comes back. The caller's packet must start
// with room for the header, which is overwritten here; any payload must already stand behind it.
// The answer stays in the caller's buffer.
DWORD SendCommandToStmMcuUSB30(ZTDEVICEHANDLE* handle, uint16_t command, void* answer_data,
                               uint32_t answer_capacity, void* packet_data,
                               uint32_t packet_length) {
  ZTUSBDEVICE* record = Record(handle);
  auto* packet = static_cast<uint8_t*>(packet_data);
  auto* answer = static_cast<uint8_t*>(answer_data);
  if (record == nullptr || packet == nullptr || packet_length < kFx3McuHeaderSize ||
      answer == nullptr) {
    return 1;
  }
  // Taken before sending, so a failed command still uses up its id and a retry gets a new one.
  const uint16_t id = record->stm32_request_id++;
  Put16(packet, FX3_MCU_PREFIX);
  Put16(packet + 2, static_cast<uint16_t>(packet_length));
  Put16(packet + 4, 0);
  Put16(packet + 6, command);
  // The id sits at offset 8 in the command but is echoed at offset 6 in the answer.
  Put16(packet + 8, id);
  uint32_t received = 0;
  if (u3VrReqBulkBid(handle, kVrFx3Packet, 0, 0, packet, packet_length, answer, answer_capacity,
                     &received, 1) != 0) {
    KV_LOG(KV_DL_ERROR, "SendCommandToStmMcu error on u3VrReqBulkBid\n");
    return 1;
  }
  // Eight bytes is the least that holds the prefix at 0, the acknowledgement at 4 and the id at 6,
  // the fields read below.
  if (received < 8 || Le16(answer) != FX3_MCU_PREFIX) {
    KV_LOG(KV_DL_ERROR, "SendCommandToStmMcu wrong FX3_MCU_PREFIX\n");
    return 1;
  }
  if (Le16(answer + 4) != FX3_MCU_ACK_OK) {
    KV_LOG(KV_DL_ERROR, "SendCommandToStmMcu ack is not FX3_MCU_ACK_OK\n");
    return 1;
  }
  // An answer with another id belongs to a different command, so its data must not be taken for
  // this one's.
  if (Le16(answer + 6) != id) {
    KV_LOG(KV_DL_ERROR, "CameraFW::SendCommandToStmMcu ack-req_id is not cmd-req_id\n");
    return 1;
  }
  return 0;
}

DWORD GetSID_From_STM32F4XX(ZTDEVICEHANDLE* handle, uint8_t* output, uint32_t capacity) {
  if (capacity < kStm32UniqueIdSize || output == nullptr) {
    KV_LOG(KV_DL_ERROR, "GetSID_From_STM32F4XX small buffer for SID\n");
    return 1;
  }
  uint8_t packet[kFx3McuHeaderSize] = {};
  std::vector<uint8_t> answer(kStmAnswerSize, 0);
  if (SendCommandToStmMcuUSB30(handle, kStm32UniqueIdCommand, answer.data(), kStmAnswerSize,
                               packet, sizeof packet) != 0) {
    return 1;
  }
  // The id follows the 8-byte answer header as 16-bit units whose bytes are swapped on the way
  // out: 34 12 becomes 12 34.
  for (uint32_t i = 0; i < kStm32UniqueIdSize / 2; ++i) {
    output[2 * i] = answer[8 + 2 * i + 1];
    output[2 * i + 1] = answer[8 + 2 * i];
  }
  return 0;
}

// ---- the C8051 channel ----

DWORD USB_ZV_SendCommandUSB30(ZTDEVICEHANDLE* handle, uint16_t command, const uint8_t* data,
                              uint32_t data_length, uint8_t* answer, uint32_t answer_capacity,
                              uint32_t* received) {
  KV_LOG(KV_DL_TRACE, "USB_ZV_SendCommand cmd:x%x\n", command);
  if (data_length > kZvDataLimit) return 1;
  if (data_length != 0 && data == nullptr) return 1;
  if (data_length == 0 && answer_capacity != 0 && answer == nullptr) return 1;
  // Cleared before the first request, so a split read that fails in its second phase reports 0 and
  // not the bytes of the first.
  if (received != nullptr) *received = 0;
  // The largest amount one phase may carry depends on the link speed.
  const uint32_t part = Usb2Link(handle) ? kZvPartUsb2 : kZvPartUsb3;
  std::vector<uint8_t> packet(kZvHeaderSize + part);
  // Builds the three little-endian header words and sends the packet. The length is separate from
  // the carried size because a read carries nothing yet still announces how many bytes it expects.
  auto send = [&](uint16_t phase, uint16_t length, const uint8_t* carried, uint32_t carried_size,
                  uint8_t* into, uint32_t capacity, uint32_t* got) {
    Put16(&packet[0], command);
    Put16(&packet[2], phase);
    Put16(&packet[4], length);
    if (carried_size > 0) std::memcpy(&packet[kZvHeaderSize], carried, carried_size);
    uint32_t n = 0;
    const DWORD r = u3VrReqBulkBid(handle, kVrC8051Packet, 0, 0, packet.data(),
                                   kZvHeaderSize + carried_size, into, capacity, &n, 0);
    // A failed request counts as no bytes, whatever the transfer reported.
    if (got != nullptr) *got = r == 0 ? n : 0;
    return r;
  };
  const bool with_data = data_length > 0;
  if (data_length <= part && answer_capacity <= part) {
    if (with_data) {
      return send(kZvPhaseSingle, static_cast<uint16_t>(data_length), data, data_length, nullptr,
                  0, nullptr);
    }
    return send(kZvPhaseSingle, static_cast<uint16_t>(answer_capacity), nullptr, 0, answer,
                answer_capacity, received);
  }
  if (with_data) {
    const uint32_t first = std::min(part, data_length);
    const DWORD r = send(kZvPhaseFirst, static_cast<uint16_t>(part), data, first, nullptr, 0,
                         nullptr);
    if (r != 0) return r;
    return send(kZvPhaseSecond, static_cast<uint16_t>(data_length - first), data + first,
                data_length - first, nullptr, 0, nullptr);
  }
  uint32_t first = 0;
  DWORD r = send(kZvPhaseFirst, static_cast<uint16_t>(part), nullptr, 0, answer, part, &first);
  if (r != 0) return r;
  // At least 1 here: without data, an answer that fits one part has already returned above.
  const uint32_t rest = answer_capacity - part;
  uint32_t second = 0;
  // Written right behind what the first phase delivered, so a short first answer leaves no gap in
  // the buffer.
  r = send(kZvPhaseSecond, static_cast<uint16_t>(rest), nullptr, 0, answer + first, rest,
           &second);
  if (r == 0 && received != nullptr) *received = first + second;
  return r;
}

// Each retry sends the whole payload again, and the transport's error code is reduced to 1.
DWORD McuSendOnlyZV(ZTDEVICEHANDLE* handle, const uint8_t* payload, uint32_t payload_length,
                    uint32_t attempts) {
  return ZvAttempts(attempts, [&] {
    return USB_ZV_SendCommandUSB30(handle, kZvSend, payload, payload_length, nullptr, 0, nullptr);
  });
}

// Sends the payload, then collects the answer in pieces of up to 768 bytes. For a 2000-byte buffer
// the reads ask for at most 768, 768 and 464 bytes. The caller is not told how many bytes arrived.
DWORD McuTransactionZV(ZTDEVICEHANDLE* handle, const uint8_t* payload, uint8_t* answer,
                       uint32_t payload_length, uint32_t answer_capacity, uint32_t attempts) {
  if (McuSendOnlyZV(handle, payload, payload_length, attempts) != 0) return 1;
  uint32_t filled = 0;
  for (;;) {
    // Never past the caller's buffer: a read that cannot be 768 bytes long
    // is the last.
    const uint32_t capacity = std::min(answer_capacity - filled, kZvReadPiece);
    // The buffer is full, which counts as success; with a capacity of 0 this makes the call
    // send-only.
    if (capacity == 0) return 0;
    uint32_t got = 0;
    // Only the read is repeated; the payload is not sent again once it has been accepted.
    if (ZvAttempts(attempts, [&] {
          return USB_ZV_SendCommandUSB30(handle, kZvRead, nullptr, 0, answer + filled, capacity,
                                         &got);
        }) != 0) {
      return 1;
    }
    filled += std::min(got, capacity);
    // A full piece means more may follow, and a shorter one ends the answer.
    if (got != kZvReadPiece) return 0;
  }
}

// Only whether the exchange completes is judged; the content of the answer is not looked at.
DWORD ProbeBootloaderZV(ZTDEVICEHANDLE* handle) {
  const std::vector<uint8_t> probe = C51Header(kC51Probe, false, 0, kC51ProbeLength, 0);
  std::vector<uint8_t> answer(4096, 0);
  return McuTransactionZV(handle, probe.data(), answer.data(), static_cast<uint32_t>(probe.size()),
                          static_cast<uint32_t>(answer.size()), 100);
}

// ---- C8051 flash and EEPROM ----

DWORD GlobalEraseFlashC51_ZV(ZTDEVICEHANDLE* handle, uint32_t count, int32_t direct) {
  Usb30DeviceLock lock(handle);
  if (!lock.held()) return 1;
  if (direct != 0) {
    std::vector<uint8_t> payload = C51Header(kC51Erase, true, 0x03, 3, 0);
    payload.push_back(0x02);
    // High byte first, unlike the little-endian header: a count of 0x0123 is sent as 01 23. Only
    // the low 16 bits are used.
    payload.push_back(static_cast<uint8_t>(count >> 8));
    payload.push_back(static_cast<uint8_t>(count));
    std::vector<uint8_t> answer(512, 0);
    return McuTransactionZV(handle, payload.data(), answer.data(),
                            static_cast<uint32_t>(payload.size()), 512, 2000);
  }
  // The newer boot loader erases each page as it writes it.
  if (ProbeBootloaderZV(handle) == 0) return 0;
  KV_LOG(KV_DL_ERROR,
         "GlobalEraseFlashC51_ZV: camera MCU can't be updated due to old bootloader\r\n");
  return 1;
}

// Writes the flash in pieces, closes with an empty write and, when direct, waits for the answered
// bytes. Without direct, the boot loader must pass the probe before anything is written.
DWORD WriteC51Falsh_ZV(ZTDEVICEHANDLE* handle, uint32_t address, const uint8_t* data,
                       uint32_t length, int32_t direct) {
  if (length != 0 && data == nullptr) return 1;
  Usb30DeviceLock lock(handle);
  if (!lock.held()) return 1;
  if (direct == 0 && ProbeBootloaderZV(handle) != 0) {
    KV_LOG(KV_DL_ERROR,
           "WriteC51Falsh_ZV: camera MCU can't be updated due to old bootloader\r\n");
    return 1;
  }
  // One buffer takes the answers of the pieces and of the final wait; their contents are not
  // examined.
  constexpr uint32_t kAnswerSize = 65536;
  auto* answer = static_cast<uint8_t*>(malloc(kAnswerSize));
  if (answer == nullptr) {
    KV_LOG(KV_DL_ERROR, "hRWMutex memory allocation\r\n");
    return 1;
  }
  bool piece_failed = false;
  for (uint32_t offset = 0; offset < length; offset += kC51Piece) {
    const uint32_t n = std::min(kC51Piece, length - offset);
    // The header counts only the data bytes, and its address field holds the low 16 bits of the
    // target.
    std::vector<uint8_t> payload = C51Header(kC51FlashWrite, true, 0x01, static_cast<uint16_t>(n),
                                             static_cast<uint16_t>(address + offset));
    payload.insert(payload.end(), data + offset, data + offset + n);
    if (McuTransactionZV(handle, payload.data(), answer, static_cast<uint32_t>(payload.size()),
                         kAnswerSize, 500) != 0) {
      KV_LOG(KV_DL_ERROR, "WriteC51Falsh_ZV: couldn't write fw\r\n");
      piece_failed = true;
      break;
    }
  }
  // A write of length 0 at address 0 ends the sequence. It is sent even after a failed piece, so
  // success here must not hide that failure; the next step sets the result back to 1.
  const std::vector<uint8_t> end = C51Header(kC51FlashWrite, true, 0x01, 0, 0);
  DWORD result = McuSendOnlyZV(handle, end.data(), static_cast<uint32_t>(end.size()), 1000);
  if (piece_failed) result = 1;
  if (direct != 0 && result == 0) {
    // The camera answers as many bytes as were written; one that stops
    // answering ends the wait after the drain limit on the clock seam.
    uint32_t total = 0;
    // Taken once, so the limit covers the whole wait and not each read.
    const DWORD start = GetTickCount();
    while (total < length) {
      uint32_t got = 0;
      if (USB_ZV_SendCommandUSB30(handle, kZvRead, nullptr, 0, answer, kZvReadPiece, &got) != 0) {
        // A failed read is treated like an empty one: the wait goes on until the limit.
        got = 0;
      }
      total += got;
      if (total >= length) break;
      // The unsigned difference stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10
      // is 32 ms.
      if (GetTickCount() - start >= kC51DrainLimitMs) {
        KV_LOG(KV_DL_ERROR, "WriteC51Falsh_ZV: %u of %u bytes answered\r\n", total, length);
        result = 1;
        break;
      }
      // Pauses only when nothing came, so waiting does not spin while arriving data is drained at
      // full speed.
      if (got == 0) Sleep(1);
    }
  }
  free(answer);
  return result;
}

// Each piece is a full transaction: an unkeyed header naming length and address, then the answer.
// The lock is held over all pieces, and a failure leaves the earlier ones in the buffer.
DWORD ReadC51Flash_ZV(ZTDEVICEHANDLE* handle, uint32_t address, uint8_t* data, uint32_t length) {
  if (length != 0 && data == nullptr) return 1;
  Usb30DeviceLock lock(handle);
  if (!lock.held()) return 1;
  for (uint32_t offset = 0; offset < length; offset += kC51Piece) {
    const uint32_t n = std::min(kC51Piece, length - offset);
    const std::vector<uint8_t> payload = C51Header(
        kC51FlashRead, false, 0, static_cast<uint16_t>(n), static_cast<uint16_t>(address + offset));
    // The answer lands at data + offset, inside what is left of the buffer.
    const DWORD r = McuTransactionZV(handle, payload.data(), data + offset,
                                     static_cast<uint32_t>(payload.size()),
                                     std::min(length - offset, kZvReadPiece), 500);
    if (r != 0) return r;
  }
  return 0;
}

DWORD WriteEepromC51_ZV(ZTDEVICEHANDLE* handle, uint32_t address, const uint8_t* data,
                        uint32_t length) {
  if (length != 0 && data == nullptr) return 1;
  Usb30DeviceLock lock(handle);
  if (!lock.held()) return 1;
  std::vector<uint8_t> answer(kZvReadPiece, 0);
  for (uint32_t offset = 0; offset < length; offset += kC51Piece) {
    const uint32_t n = std::min(kC51Piece, length - offset);
    std::vector<uint8_t> payload = C51Header(kC51EepromWrite, false, 0, static_cast<uint16_t>(n),
                                             static_cast<uint16_t>(address + offset));
    payload.insert(payload.end(), data + offset, data + offset + n);
    // The high attempt count allows about ten seconds of 1 ms pauses for the send, and as much
    // again for each read of the answer.
    const DWORD r = McuTransactionZV(handle, payload.data(), answer.data(),
                                     static_cast<uint32_t>(payload.size()), kC51Piece, 10000);
    if (r != 0) return r;
  }
  return 0;
}

// Works like ReadC51Flash_ZV with the EEPROM operation code and twice the attempts per request.
DWORD ReadEepromC51_ZV(ZTDEVICEHANDLE* handle, uint32_t address, uint8_t* data,
                       uint32_t length) {
  if (length != 0 && data == nullptr) return 1;
  Usb30DeviceLock lock(handle);
  if (!lock.held()) return 1;
  for (uint32_t offset = 0; offset < length; offset += kC51Piece) {
    const uint32_t n = std::min(kC51Piece, length - offset);
    const std::vector<uint8_t> payload =
        C51Header(kC51EepromRead, false, 0, static_cast<uint16_t>(n),
                  static_cast<uint16_t>(address + offset));
    const DWORD r = McuTransactionZV(handle, payload.data(), data + offset,
                                     static_cast<uint32_t>(payload.size()),
                                     std::min(length - offset, kZvReadPiece), 1000);
    if (r != 0) return r;
  }
  return 0;
}

}  // extern "C"

namespace {

// Runs send until it succeeds, at most attempts + 1 times, 1 ms apart.
DWORD ZvAttempts(uint32_t attempts, const std::function<DWORD()>& send) {
  // The 64-bit counter lets the loop end even for attempts of 0xFFFFFFFF, where a 32-bit one would
  // wrap and never exceed it.
  for (uint64_t i = 0; i <= attempts; ++i) {
    if (send() == 0) return 0;
    // No pause after the last try: attempts of 100 means at most 101 sends and 100 pauses.
    if (i < attempts) Sleep(1);
  }
  return 1;
}

}  // namespace
