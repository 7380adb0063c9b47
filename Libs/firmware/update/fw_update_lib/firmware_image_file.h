// One firmware or data image in memory, loaded from a file or made from a
// text value.
//
// Files come in two formats:
//  - Intel HEX text (hex file set): records are placed into a 64 KiB image
//    filled with 0xFF at their 16-bit addresses; the length is the highest
//    address reached plus 4, and those 4 bytes exist and read 0xFF. Data
//    records (00) are stored; an extended address record (02, 04) must give
//    0, data above 64 KiB is refused; start address records (03, 05) are
//    checked and skipped; 01 ends the file. Lines are at most 255
//    characters; a record must hold exactly the bytes its count gives and
//    stay inside 64 KiB.
//  - Binary (hex file clear): the whole file. When scrambled is set, its last
//    4 bytes are the check word and the bytes before them are scrambled; the
//    data stays scrambled until VerifyChecksum descrambles it in place.
//
// Failures are thrown as FW_Exception.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

class FirmwareImageFile {
 public:
  // Size of an Intel HEX image, without the 4 bytes after it.
  static constexpr uint32_t kHexImageSize = 0x10000;
  static constexpr uint32_t kCheckWordSize = 4;
  // Longest line of an Intel HEX file, line end not counted.
  static constexpr size_t kMaxHexLineLength = 255;
  // Extra zeroed bytes allocated after a binary file.
  static constexpr size_t kBinarySlack = 4096;
  static constexpr uint64_t kKeySeed = 0x6B2D;
  static constexpr uint32_t kVerifyChunkSize = 256;

  FirmwareImageFile() = default;
  FirmwareImageFile(const FirmwareImageFile&) = delete;
  FirmwareImageFile& operator=(const FirmwareImageFile&) = delete;

  // Back to the initial state: no buffer, length and cursor 0, key register
  // 0, binary, scrambled, start address 0xFFFFFFFF.
  void Init();
  void SetNotScrambled() { scrambled_ = false; }
  void SetHexFile() { hex_file_ = true; }
  uint8_t* GetBuffer() const { return buffer_.get(); }
  void Release();

  // Reads the file in the format the flags select; resets the cursor and
  // the key register. Returns true or throws.
  [[nodiscard]] bool LoadFile(const char* path);
  // True at once for a hex file or an image that is not scrambled; otherwise
  // descrambles the whole image in place and compares the check word.
  [[nodiscard]] bool VerifyChecksum();
  // Descrambles up to count bytes from the cursor, in place and into out
  // (when not null); stops before the check word. Returns the bytes done.
  [[nodiscard]] uint32_t Descramble(uint8_t* out, uint32_t count);
  // Advances the key register by one byte, chained on the previous plain
  // byte; returns the key byte.
  [[nodiscard]] uint8_t NextKeyByte(uint8_t previous);
  void ResetKey() { key_ = kKeySeed; }
  // Bytes to program: the length without the check word when scrambled.
  [[nodiscard]] uint32_t GetDataSize() const;

  // Text values in place of a file. Each sets the buffer and the length
  // only. Returns true or throws.
  [[nodiscard]] bool ParseHexFromStringToBuffer(const char* text);
  [[nodiscard]] bool SSnFromNameToBuffer(const char* text);
  [[nodiscard]] bool ParseSnSneFromStringToBuffer(const char* text);
  // The first 8 characters of text as a big-endian 32-bit hex number,
  // stored least significant byte first into out[0..3].
  static void DecodeLegacySN(const char* text, uint8_t* out);

  [[nodiscard]] uint32_t GetLength() const { return length_; }
  [[nodiscard]] uint32_t GetStartAddress() const { return start_address_; }
  [[nodiscard]] uint64_t GetKeyRegister() const { return key_; }
  [[nodiscard]] bool IsHexFile() const { return hex_file_; }
  [[nodiscard]] bool IsScrambled() const { return scrambled_; }

 private:
  void LoadHexFile(const char* path);
  void LoadBinaryFile(const char* path);

  uint32_t length_ = 0;
  uint32_t cursor_ = 0;
  std::unique_ptr<uint8_t[]> buffer_;
  uint64_t key_ = 0;
  bool hex_file_ = false;
  bool scrambled_ = true;
  uint32_t start_address_ = 0xFFFFFFFF;
};
