/*
 * Fills one memory buffer with a firmware image or a short data value and, for scrambled binaries,
 * turns it into plain bytes. The flags are set first, LoadFile then picks the hex or the binary
 * reader, and VerifyChecksum runs Descramble to the end before it compares the check word. Buffer,
 * cursor and key register advance together, so bytes are descrambled once and in order. The text
 * parsers bypass LoadFile: they build their bytes locally and replace buffer_ and length_ only on
 * success, leaving flags, cursor and key as they were.
 */
#include "Libs/firmware/update/fw_update_lib/firmware_image_file.h"

#include <sys/types.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "Libs/firmware/update/fw_update_lib/fw_exception.h"
#include "platform/serial_number.h"

namespace {

constexpr const char* kEncryptedHex = "LoadFile - Encrypted hex files are not supported";
constexpr const char* kCannotOpen = "LoadFile - Can not open fw file";
constexpr const char* kCannotSeek = "LoadFile - Can not seek file end";
constexpr const char* kAllocation = "LoadFile - error allocating memory";
constexpr const char* kUnknownFormat = "Unknown file format";
constexpr const char* kWrongChecksum = "LoadFile - Wrong checksum";
constexpr const char* kTooSmall = "LoadFile - File is too small";
constexpr const char* kReadError = "LoadFile - read data error";
// Refusals of malformed or unsupported input.
constexpr const char* kTooLarge = "LoadFile - File is too large";
constexpr const char* kLineTooLong = "LoadFile - Line longer than 255 characters";
constexpr const char* kBadHexDigit = "LoadFile - Invalid hex digit in record";
constexpr const char* kRecordTooShort = "LoadFile - Record is shorter than its byte count";
constexpr const char* kRecordTooLong = "LoadFile - Record is longer than its byte count";
constexpr const char* kBeyondImage = "LoadFile - Record reaches past the 64 KB image";
constexpr const char* kAboveImage = "LoadFile - Data above 64 KB is not supported";
constexpr const char* kBadAddressRecord = "LoadFile - Wrong length of an address record";
constexpr const char* kUnknownRecordType = "LoadFile - Unknown record type";

constexpr const char* kHexNull = "ParseHexFromStringToBuffer - error input string is null";
constexpr const char* kHexAllocation = "ParseHexFromStringToBuffer - error allocating memory";
constexpr const char* kHexSmallBuffer = "ParseHexFromStringToBuffer - error small buffer";
constexpr const char* kLegacySnShort = "DecodeLegacySN small input";
constexpr const char* kSsnNull = "SSnFromNameToBuffer - error input string is null";
constexpr const char* kSsnAllocation = "SSnFromNameToBuffer - error file_buffer is null";
constexpr const char* kSnNull = "ParseSnSneFromStringToBuffer - error input string is null";
constexpr const char* kSnAllocation = "ParseSnSneFromStringToBuffer - error file_buffer is null";
constexpr const char* kSnSneParse = "ParseSnSneFromStringToBuffer Error on parsing SNE from string";
constexpr const char* kOnlySneParse =
    "ParseSnSneFromStringToBuffer Error on parsing only SNE from string";
constexpr const char* kSnUnexpectedSize =
    "ParseSnSneFromStringToBuffer - error unexpected size of sn_sne_string";

// Intel HEX record types.
constexpr uint8_t kRecordData = 0x00;
constexpr uint8_t kRecordEnd = 0x01;
constexpr uint8_t kRecordSegmentAddress = 0x02;
constexpr uint8_t kRecordSegmentStart = 0x03;
constexpr uint8_t kRecordLinearAddress = 0x04;
constexpr uint8_t kRecordLinearStart = 0x05;

// ':' count(2) address(4) type(2), then data and the checksum(2).
constexpr size_t kRecordHeaderLength = 9;
constexpr size_t kRecordChecksumDigits = 2;

// Buffer sizes of the text readers.
constexpr size_t kEmptyHexBufferSize = 10;
constexpr size_t kSerialRecordSize = 13;
constexpr size_t kLegacySnLength = 8;
constexpr size_t kSerialRecordLegacyOnly = 8;
constexpr size_t kSerialRecordSneOnly = 12;
// 8 legacy digits followed directly by the 12 characters of the other number, with no separator.
constexpr size_t kSerialRecordFull = 20;
constexpr size_t kSerialRecordSneOffset = 4;
constexpr uint32_t kSerialRecordLegacyLength = 4;
constexpr uint32_t kSerialRecordLength = 12;

// Closes the file on each way out, including the many throws. unique_ptr skips the deleter for a
// null pointer, so a failed fopen never reaches fclose.
struct FileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// Answers -1 instead of throwing so that the callers can differ: RecordByte refuses the character,
// LenientHexByte stops at it.
[[nodiscard]] int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Two hex digits of a record; throws on anything else.
[[nodiscard]] uint8_t RecordByte(const std::string& line, size_t pos) {
  // pos + 1 must lie inside the line. LoadHexFile ensures this by checking the line length before
  // it reads the header and again before it reads the data.
  const int high = HexDigitValue(line[pos]);
  const int low = HexDigitValue(line[pos + 1]);
  if (high < 0 || low < 0) throw FW_Exception(kBadHexDigit);
  return static_cast<uint8_t>(high << 4 | low);
}

// The leading hex digits of at most `digits` characters as a number; no
// leading digit gives 0.
[[nodiscard]] uint8_t LenientHexByte(const char* text, size_t digits) {
  unsigned value = 0;
  for (size_t i = 0; i < digits; ++i) {
    const int digit = HexDigitValue(text[i]);
    // Stops quietly, so "4G" gives 4 and "G4" gives 0.
    if (digit < 0) break;
    value = value << 4 | static_cast<unsigned>(digit);
  }
  return static_cast<uint8_t>(value);
}

// Reads one line without its line end ("\n" or "\r\n"). Returns false at end
// of file with nothing read. Throws when the line is longer than the limit;
// nothing past the limit is kept.
[[nodiscard]] bool ReadHexLine(FILE* file, std::string& line) {
  line.clear();
  bool any = false;
  int c;
  while ((c = std::getc(file)) != EOF) {
    // Set for a bare line end too: a blank line returns true with an empty string, which
    // LoadHexFile refuses as an unknown format, while only a real end of file returns false.
    any = true;
    if (c == '\n') break;
    // One character beyond the limit is held for a '\r' before the '\n'.
    if (line.size() > FirmwareImageFile::kMaxHexLineLength) throw FW_Exception(kLineTooLong);
    line.push_back(static_cast<char>(c));
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // The loop lets 256 characters in, so a line of 255 plus '\r' passes once the '\r' is gone, and
  // 256 characters without one are refused here.
  if (line.size() > FirmwareImageFile::kMaxHexLineLength) throw FW_Exception(kLineTooLong);
  return any;
}

}  // namespace

// The key register becomes 0, not the seed; LoadFile seeds it after a successful load.
void FirmwareImageFile::Init() {
  length_ = 0;
  cursor_ = 0;
  buffer_.reset();
  key_ = 0;
  hex_file_ = false;
  scrambled_ = true;
  start_address_ = 0xFFFFFFFF;
}

// length_ and cursor_ keep their values, so GetLength still reports the old size. Descramble and
// VerifyChecksum test the buffer for null before using it.
void FirmwareImageFile::Release() { buffer_.reset(); }

// The flags must be set before this call. Cursor and key are reset only after the reader returns,
// so a throw leaves them unchanged.
bool FirmwareImageFile::LoadFile(const char* path) {
  if (hex_file_) {
    LoadHexFile(path);
  } else {
    LoadBinaryFile(path);
  }
  cursor_ = 0;
  ResetKey();
  return true;
}

void FirmwareImageFile::LoadHexFile(const char* path) {
  // scrambled_ starts out true, so a hex load needs SetNotScrambled as well as SetHexFile.
  if (scrambled_) throw FW_Exception(kEncryptedHex);
  start_address_ = 0xFFFFFFFF;
  FilePtr file(path != nullptr ? std::fopen(path, "r") : nullptr);
  if (!file) throw FW_Exception(kCannotOpen);

  // The image and the 4 bytes that the length counts beyond its top.
  constexpr size_t kBufferSize = kHexImageSize + kCheckWordSize;
  // The previous image is dropped here. If a later record throws, the buffer holds the records
  // stored so far.
  buffer_.reset(new (std::nothrow) uint8_t[kBufferSize]);
  length_ = 0;
  if (!buffer_) throw FW_Exception(kAllocation);
  std::memset(buffer_.get(), 0xFF, kBufferSize);

  std::string line;
  uint8_t data[256];
  while (ReadHexLine(file.get(), line)) {
    if (line.empty() || line[0] != ':') throw FW_Exception(kUnknownFormat);
    // 9 characters cover the header up to the second type digit at index 8, so the four RecordByte
    // calls below stay inside the line.
    if (line.size() < kRecordHeaderLength) throw FW_Exception(kRecordTooShort);
    const uint8_t count = RecordByte(line, 1);
    const uint32_t address = static_cast<uint32_t>(RecordByte(line, 3)) << 8 | RecordByte(line, 5);
    const uint8_t type = RecordByte(line, 7);
    if (type == kRecordEnd) break;

    // A count of 16 needs 9 + 32 + 2 = 43 characters. Only spaces and tabs may follow them.
    const size_t record_length = kRecordHeaderLength + 2 * size_t{count} + kRecordChecksumDigits;
    if (line.size() < record_length) throw FW_Exception(kRecordTooShort);
    if (line.find_first_not_of(" \t", record_length) != std::string::npos) {
      throw FW_Exception(kRecordTooLong);
    }
    uint8_t sum = static_cast<uint8_t>(count + (address >> 8) + (address & 0xFF) + type);
    for (size_t i = 0; i < count; ++i) {
      data[i] = RecordByte(line, kRecordHeaderLength + 2 * i);
      sum = static_cast<uint8_t>(sum + data[i]);
    }
    const uint8_t checksum = RecordByte(line, kRecordHeaderLength + 2 * size_t{count});
    // The checksum is the two's complement of the byte sum. For :02001000AB1231 the sum is 02 + 10
    // + AB + 12 = CF, and its negative is 31. The cast is needed because -sum is computed as an
    // int.
    if (static_cast<uint8_t>(-sum) != checksum) throw FW_Exception(kWrongChecksum);

    switch (type) {
      case kRecordData:
        // Ending exactly at the top is allowed: 16 bytes at 0xFFF0 reach 0x10000. The sum is
        // formed in 32 bits and can't wrap.
        if (address + count > kHexImageSize) throw FW_Exception(kBeyondImage);
        std::memcpy(buffer_.get() + address, data, count);
        // Records may come in any order, so the highest end and the lowest start are tracked
        // separately. Gaps between them keep the 0xFF fill.
        length_ = std::max(length_, address + count);
        start_address_ = std::min(start_address_, address);
        break;
      case kRecordSegmentAddress:
      case kRecordLinearAddress:
        // The upper address bits of the records that follow: only 0 keeps
        // them inside the image.
        if (count != 2) throw FW_Exception(kBadAddressRecord);
        if (data[0] != 0 || data[1] != 0) throw FW_Exception(kAboveImage);
        break;
      case kRecordSegmentStart:
      case kRecordLinearStart:
        // The program's entry point: not part of the image.
        if (count != 4) throw FW_Exception(kBadAddressRecord);
        break;
      default:
        throw FW_Exception(kUnknownRecordType);
    }
  }
  // With the highest data byte at 0x10F, length_ goes from 0x110 to 0x114. GetDataSize returns
  // this larger value, since a hex image is never scrambled.
  length_ += kCheckWordSize;
}

void FirmwareImageFile::LoadBinaryFile(const char* path) {
  FilePtr file(path != nullptr ? std::fopen(path, "rb") : nullptr);
  if (!file) throw FW_Exception(kCannotOpen);
  if (fseeko(file.get(), 0, SEEK_END) != 0) throw FW_Exception(kCannotSeek);
  const off_t size = ftello(file.get());
  if (size < 0) throw FW_Exception(kCannotSeek);
  // At least 4 bytes are required, the size of a check word, even when the file is not scrambled.
  if (size <= 3) throw FW_Exception(kTooSmall);
  if (static_cast<uint64_t>(size) > UINT32_MAX) throw FW_Exception(kTooLarge);
  const size_t file_size = static_cast<size_t>(size);

  // The trailing () zeroes the buffer, slack included. length_ stays 0 until the read has
  // succeeded, so after a read error Descramble finds nothing to process.
  buffer_.reset(new (std::nothrow) uint8_t[file_size + kBinarySlack]());
  length_ = 0;
  if (!buffer_) throw FW_Exception(kAllocation);
  if (fseeko(file.get(), 0, SEEK_SET) != 0 ||
      std::fread(buffer_.get(), 1, file_size, file.get()) != file_size) {
    throw FW_Exception(kReadError);
  }
  length_ = static_cast<uint32_t>(file_size);
}

// A feedback shift register: each of 8 steps XORs key bits 0, 8, 14 and 24 with the next bit of
// the previous byte, highest first, and shifts the result in at the bottom. The returned low byte
// is therefore the 8 new bits. From the seed 0x6B2D with previous 0, the first feedback is 1 ^ 1 ^
// 1 ^ 0 = 1 and the register becomes 0xD65B.
uint8_t FirmwareImageFile::NextKeyByte(uint8_t previous) {
  unsigned d = previous;
  for (int bit = 0; bit < 8; ++bit) {
    const uint64_t feedback =
        ((key_ ^ (key_ >> 8) ^ (key_ >> 14) ^ (key_ >> 24)) & 1) ^ ((d >> 7) & 1);
    d = (d << 1) & 0xFF;
    key_ = (key_ << 1) | feedback;
  }
  return static_cast<uint8_t>(key_);
}

uint32_t FirmwareImageFile::Descramble(uint8_t* out, uint32_t count) {
  if (!buffer_ || length_ < kCheckWordSize) return 0;
  const uint32_t end = length_ - kCheckWordSize;
  uint32_t done = 0;
  while (done < count && cursor_ < end) {
    // The byte before the cursor is already plain, because the loop writes each result back.
    // Skipping a byte or calling ResetKey midway would spoil the key for what follows.
    const uint8_t previous = cursor_ == 0 ? 0 : buffer_[cursor_ - 1];
    const uint8_t plain = buffer_[cursor_] ^ NextKeyByte(previous);
    buffer_[cursor_] = plain;
    if (out != nullptr) out[done] = plain;
    ++cursor_;
    ++done;
  }
  return done;
}

bool FirmwareImageFile::VerifyChecksum() {
  if (hex_file_ || !scrambled_) return true;
  if (!buffer_ || length_ < kCheckWordSize) return false;
  uint8_t chunk[kVerifyChunkSize];
  // The work is in the side effects on buffer_ and key_. A short chunk marks the end: 1024 data
  // bytes take four full chunks and a fifth call that returns 0.
  while (Descramble(chunk, kVerifyChunkSize) == kVerifyChunkSize) {
  }
  const uint8_t* check_word = buffer_.get() + length_ - kCheckWordSize;
  for (uint32_t i = 0; i < kCheckWordSize; ++i) {
    // The check word is the low 32 bits of the key register after the last data byte, least
    // significant byte first. A repeated call finds the cursor at the end and compares the same
    // values again.
    if (check_word[i] != static_cast<uint8_t>(key_ >> (8 * i))) return false;
  }
  return true;
}

uint32_t FirmwareImageFile::GetDataSize() const {
  // Depends on the flag, not on where the bytes came from: a 12-byte text value reports 8 unless
  // SetNotScrambled was called, and lengths below 4 give 0 instead of wrapping.
  if (!scrambled_) return length_;
  return length_ >= kCheckWordSize ? length_ - kCheckWordSize : 0;
}

bool FirmwareImageFile::ParseHexFromStringToBuffer(const char* text) {
  if (text == nullptr) throw FW_Exception(kHexNull);
  const size_t text_length = std::strlen(text);
  // Rounded up so that each pass of the loop below has a byte of its own.
  const size_t size = (text_length + 1) / 2;
  if (std::strcmp(text, "-") == 0 || size == 0) {
    // "-" and the empty string mean no data: length 0, yet GetBuffer still returns a valid zeroed
    // block.
    std::unique_ptr<uint8_t[]> empty(new (std::nothrow) uint8_t[kEmptyHexBufferSize]());
    if (!empty) throw FW_Exception(kHexAllocation);
    buffer_ = std::move(empty);
    length_ = 0;
    return true;
  }
  if (size > UINT32_MAX) throw FW_Exception(kHexAllocation);
  std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[size]());
  if (!bytes) throw FW_Exception(kHexAllocation);
  // The text is a big-endian number: its first pair is the last byte.
  size_t index = size;
  for (size_t pos = 0; pos < text_length; pos += 2) {
    if (index == 0) throw FW_Exception(kHexSmallBuffer);
    --index;
    // Filling from the end reverses the pairs: "1A2B3C" is stored as 3C 2B 1A.
    bytes[index] = LenientHexByte(text + pos, std::min<size_t>(2, text_length - pos));
  }
  buffer_ = std::move(bytes);
  length_ = static_cast<uint32_t>(size);
  return true;
}

void FirmwareImageFile::DecodeLegacySN(const char* text, uint8_t* out) {
  // strnlen looks at no more than 8 characters, so longer text is accepted and its tail ignored.
  if (text == nullptr || strnlen(text, kLegacySnLength) < kLegacySnLength) {
    throw FW_Exception(kLegacySnShort);
  }
  // "12345678" is read from its last pair backwards and gives 78 56 34 12. out must have room for
  // 4 bytes.
  for (size_t i = 0; i < 4; ++i) out[i] = LenientHexByte(text + 6 - 2 * i, 2);
}

bool FirmwareImageFile::SSnFromNameToBuffer(const char* text) {
  if (text == nullptr) throw FW_Exception(kSsnNull);
  const size_t text_length = std::strlen(text);
  if (text_length > UINT32_MAX) throw FW_Exception(kSsnAllocation);
  std::unique_ptr<uint8_t[]> copy(new (std::nothrow) uint8_t[text_length + 1]);
  if (!copy) throw FW_Exception(kSsnAllocation);
  // The terminator is copied as well, so the buffer can be read as a C string, but length_ leaves
  // it out.
  std::memcpy(copy.get(), text, text_length + 1);
  buffer_ = std::move(copy);
  length_ = static_cast<uint32_t>(text_length);
  return true;
}

bool FirmwareImageFile::ParseSnSneFromStringToBuffer(const char* text) {
  if (text == nullptr) throw FW_Exception(kSnNull);
  std::unique_ptr<uint8_t[]> record(new (std::nothrow) uint8_t[kSerialRecordSize]());
  if (!record) throw FW_Exception(kSnAllocation);
  uint32_t length = 0;
  // The text length alone selects the layout. Bytes 0 to 3 hold the legacy number and bytes 4 to
  // 11 the other one.
  switch (std::strlen(text)) {
    case kSerialRecordLegacyOnly:
      DecodeLegacySN(text, record.get());
      length = kSerialRecordLegacyLength;
      break;
    case kSerialRecordFull:
      DecodeLegacySN(text, record.get());
      // The decoder clears and writes 8 bytes: the packed number in bytes 4
      // to 10 and byte 11.
      if (SerialNumberFromText(text + kLegacySnLength, record.get() + kSerialRecordSneOffset) !=
          kSerialNumberOk) {
        throw FW_Exception(kSnSneParse);
      }
      length = kSerialRecordLength;
      break;
    case kSerialRecordSneOnly:
      // With no legacy number given, bytes 0 to 3 stay 0xFF; the decoder then overwrites bytes 4
      // to 11.
      std::memset(record.get(), 0xFF, kSerialRecordSize);
      if (SerialNumberFromText(text, record.get() + kSerialRecordSneOffset) != kSerialNumberOk) {
        throw FW_Exception(kOnlySneParse);
      }
      length = kSerialRecordLength;
      break;
    default:
      throw FW_Exception(kSnUnexpectedSize);
  }
  buffer_ = std::move(record);
  length_ = length;
  return true;
}
