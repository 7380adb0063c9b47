// The camera microcontroller behind the data mailbox, for tests.
//
// It takes request frames (command byte 0, flag byte 3, length at 4, address
// at 6, data from 8, little-endian) and answers them: loop-back (0xEE, each
// data byte + 1), the version text (0xFD), the leader template (0xE9; a
// sequence of templates answers one per read, the last one repeating), RAM
// and XRAM reads (0xF3, 0xF5), configuration pages (0xE0 read at the byte
// address, 0xEB header read, 0xEC page write at the page number), the words
// of the ZV family (0x40, 0x41, and 0xF2 by address: a word set for an
// address overrides the program flash there), the 44-byte camera
// status (0xF7) and the commands without a useful answer (0xDF, 0xFE, 0xE4,
// 0xEA memory write, 0x01, 0x02, 0x03), which answer nothing.
//
// The memory write (0xEA: flags byte 3, byte length at 4, word address at 6,
// data from 8) reaches the microcontroller's memory by 16-bit words: word
// address 0x4000 + k holds bytes 2k and 2k + 1 of the leader image, so a
// write there changes what every later leader read answers (each template
// of a sequence alike); words elsewhere are kept in a memory of their own.
// Every write is logged in order with its flags. A word can be made to
// store another value than the one written (EchoWord), as a camera that
// does not take the value does.
//
// It carries a 64 KiB program flash (0xF1 A5 F1 01 write, 0xF2 read, 0xF0
// erase of the whole flash to 0xFF) and a 64 KiB EEPROM (0xE1 write, 0xE0
// read) that also holds the configuration pages (0xEC writes page number ×
// data length; a header read can answer the page in force, see
// SetActiveConfigPage). A write or read never wraps past the end: bytes
// beyond 64 KiB are dropped (writes) or read as 0 (reads). The reset message (0xF1 A5 F1 01
// with length 0 and address 0) makes it silent for a while (SetResetSilence):
// requests posted then are never taken and are counted as refused. It can
// refuse a request (RefuseRequest: taken, never acted on nor answered) or
// cut one midway (CutRequest): only the first half of a cut request's
// bytes arrive and no answer ever shows ready. It can stop taking one
// command for some attempts or for good (FailCommand), as a camera whose
// memory writes fail. Each request is stamped with the creating thread's GetTickCount.
// A command can be made slow (SetRequestLatency): acting on it costs that
// many milliseconds of the posting thread's clock (a VirtualClock's when the
// thread has one), spent after the request is taken and answered.
//
// Two faces reach it:
// - registers 121 to 124 of a board (Install): the pointer, the data words,
//   the request control (bit 15 pending, cleared when the request is taken)
//   and the answer status (bit 15 ready with the length, released by writing
//   0). A request posted while the previous answer is still unreleased is
//   refused and counted (refused_requests), as the real one would lose it.
// - blocks of USB request 145 (UsbHandler for the USB command responder):
//   direction 0 writes a message (part 3 whole, parts 1 and 2 its halves),
//   direction 1 reads the next bytes of the answer, up to the length asked.
//
// ZvFpgaRegisters below is the same camera's FPGA register face.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/fake_hw/armed_failure.h"
#include "tests/support/fake_hw/board.h"
#include "tests/support/fake_hw/usb_command_responder.h"
#include "tests/support/fake_hw/usb_spi_flash.h"

namespace fakehw {

class McuPersonality {
 public:
  McuPersonality();

  // ---- content ----
  void SetVersionText(const std::string& text);
  // Templates answered by successive leader reads; the last one repeats.
  void SetLeaders(std::vector<std::vector<uint8_t>> leaders);
  static std::vector<uint8_t> MakeLeader(uint8_t format_code, uint16_t width, uint16_t height);
  void SetRam(uint32_t address, const std::vector<uint8_t>& bytes);
  void SetXram(uint32_t address, const std::vector<uint8_t>& bytes);
  void SetWord(uint8_t command_or_address, uint16_t value);  // 0x40, 0x41, or 0xF2 addresses
  void SetConfigHeader(const std::vector<uint8_t>& header);
  // From now on a header read (0xEB) answers the configuration page `page`
  // of `page_size` bytes as the EEPROM holds it (page x page_size), instead
  // of the fixed header: a page written there (0xEC with that page number,
  // or SetConfigMemory behind the host's back) is what the next header read
  // sees. A page size of 0 returns to the fixed header.
  void SetActiveConfigPage(uint32_t page, uint32_t page_size);
  void SetConfigMemory(uint32_t address, const std::vector<uint8_t>& bytes);
  // Stores a whole configuration page as the page numbered by its first
  // byte (the number the device access layer takes from it) and puts it in
  // force: SetConfigMemory at page[0] x size, then SetActiveConfigPage.
  void PutConfigPage(const std::vector<uint8_t>& page);
  // The bytes of the page in force as the EEPROM holds them now (empty
  // while the fixed header answers).
  std::vector<uint8_t> ConfigPageInForce() const;
  // Acting on a request of the command costs ms milliseconds (0: none).
  void SetRequestLatency(uint8_t command, uint32_t ms);
  // The camera's answer length is this many bytes for every command
  // (an over-long answer), 0 for the normal lengths.
  void SetForcedAnswerLength(uint32_t length);
  // Loop-back answers byte + 2 instead of + 1.
  void SetBrokenLoopback(bool broken);
  // The 44-byte camera status record (0xF7) built from 22 signed 16-bit
  // words, little-endian; missing words are 0. Until set, byte i reads i.
  void SetCameraStatus(const std::vector<int16_t>& words);
  // From now on every memory write into the leader image is followed by
  // what the camera does with the leader it is given: a width or height of
  // 9999 (a full-size request) becomes the full size less the absolute
  // offset X or Y (bytes 34-35, 38-39; 0 past the size), divided by the
  // binning factor across (byte 29, low 4 bits) or the binning or
  // decimation factor down (byte 30, low 4 bits) where it is above 1, and
  // the exposure
  // lines (bytes 92-95) follow the requested exposure in microseconds
  // (56-59), line length in clock ticks (80-81) and clock in kHz (68-69),
  // rounded to whole lines (left as they are while the line length or the
  // clock is 0). Byte 31 carries the data format code as written.
  void ApplyLeaderLikeCamera(uint16_t full_width, uint16_t full_height);
  // From now on every memory write into the leader image is also followed
  // by the data format code (byte 31, low 4 bits) that the camera picks for
  // the readout mode the leader holds: 4 (16 bits a pixel) in merged mode
  // (byte 29 bit 7) and in CMS mode (byte 30 bit 6); without either bit, on
  // a sensor with the channel 1+2 readout, 1 (12 bits packed) without
  // subsampling (binning factors in the low 4 bits of bytes 29 and 30 at
  // most 1), 5 with horizontal subsampling alone, else 4; on a sensor
  // without it (CMS averaging), 0 (Mono12p).
  void PickDataFormatLikeCamera(bool channel_pair_readout);
  // The line length (bytes 80-81) and clock (68-69) of every template.
  void SetLeaderTiming(uint16_t line_length, uint16_t clock_khz);
  // Leader bytes of the fields above.
  static constexpr size_t kLeaderWidth = 32;
  static constexpr size_t kLeaderAbsoluteX = 34;
  static constexpr size_t kLeaderHeight = 36;
  static constexpr size_t kLeaderAbsoluteY = 38;
  static constexpr size_t kLeaderFactorAcross = 29;
  static constexpr size_t kLeaderFactorDown = 30;
  static constexpr uint8_t kLeaderFactorMask = 0x0F;
  static constexpr size_t kLeaderExposure = 56;
  static constexpr size_t kLeaderClock = 68;
  static constexpr size_t kLeaderLineLength = 80;
  static constexpr size_t kLeaderExposureLines = 92;
  static constexpr uint16_t kFullSizeRequest = 9999;
  // ---- memory by word address (0xEA writes) ----
  // Word address of leader byte 0; the image spans kLeaderBytes / 2 words.
  static constexpr uint16_t kLeaderWords = 0x4000;
  static constexpr uint32_t kLeaderBytes = 128;
  struct MemoryWrite {
    uint16_t address = 0;  // word address
    uint8_t flags = 0;
    std::vector<uint8_t> data;
    bool operator==(const MemoryWrite&) const = default;
  };
  // The memory writes received, in order (ClearRequests empties the log).
  std::vector<MemoryWrite> memory_writes() const;
  // The leader image the next leader read answers (the template in turn).
  std::vector<uint8_t> Leader() const;
  // The word at a word address as the microcontroller holds it now: a
  // leader word from the image, any other from the written words (0 until
  // written).
  uint16_t MemoryWord(uint16_t word_address) const;
  // From now on a write of the word at word_address stores `stored` instead
  // of the value written (the camera echoes another word).
  void EchoWord(uint16_t word_address, uint16_t stored);
  void ClearEchoes();
  // The cooling commands received, in order: command 0x01 (TEC mode), 0x02
  // (TEC target x 100) or 0x03 (fan x 100) with the value of bytes 6-7.
  std::vector<std::pair<uint8_t, uint16_t>> CoolingCommands() const;
  // The bandwidth values received (command 0xFE, the value in bytes 6-7),
  // in order.
  std::vector<uint16_t> BandwidthCommands() const;
  // ---- microcontroller memories ----
  static constexpr uint32_t kMemorySize = 0x10000;
  void SetEeprom(uint32_t address, const std::vector<uint8_t>& bytes);
  std::vector<uint8_t> flash() const;
  std::vector<uint8_t> eeprom() const;
  // Milliseconds of silence after a reset message (0: none).
  void SetResetSilence(uint32_t ms);
  // The request after skip more requests is recorded but refused: taken and
  // never acted on nor answered (board face), or failed (USB face).
  void RefuseRequest(uint32_t skip);
  // The request after skip more requests is cut midway.
  void CutRequest(uint32_t skip);
  // A camera that stops taking one command: after skip more requests of the
  // command are taken, the next `attempts` requests of it (every one with
  // kEveryAttempt, until ClearFailures) fail as refused ones do. They are
  // counted in refused_requests() and, never taken, neither recorded among
  // the requests nor acted on. One attempt is a failure the host's retry
  // gets past; every attempt makes the host give up with its own code.
  static constexpr uint32_t kEveryAttempt = 0xFFFFFFFFu;
  void FailCommand(uint8_t command, uint32_t skip = 0, uint32_t attempts = kEveryAttempt);
  void ClearFailures();
  // Tick of each recorded request, in order.
  std::vector<uint32_t> request_times() const;
  uint32_t resets() const;

  // ---- observation ----
  std::vector<std::vector<uint8_t>> requests() const;
  std::vector<uint8_t> LastRequest() const;
  uint32_t refused_requests() const;
  // The commands the microcontroller's firmware does not serve, each with
  // its code, length and address: the camera's faults.
  std::vector<std::string> faults() const;
  uint32_t leader_reads() const;
  // Pages written by 0xEC: page number -> data.
  std::map<uint32_t, std::vector<uint8_t>> written_pages() const;
  void ClearRequests();

  // The answer to one request frame (also records it, and adds the
  // command's latency to what the face spends after answering).
  std::vector<uint8_t> Answer(const std::vector<uint8_t>& frame);

  // ---- board face ----
  struct BoardOptions {
    uint32_t unit = 0;          // 0 behind the PCIe driver model, 4 when routed directly
    uint32_t take_reads = 0;    // reads of 123 that still show pending after a post
    uint32_t ready_reads = 0;   // reads of 124 before the answer shows ready
  };
  // Also adds the microcontroller's state (AddState) to the board's
  // snapshot; the personality outlives the board's use of it.
  void Install(Board* board, const BoardOptions& options);

  // ---- USB face ----
  UsbCommandResponder::Handler UsbHandler();
  // Every request-145 block as received (header and data).
  std::vector<std::vector<uint8_t>> usb_blocks() const;

  // ---- device state ----
  // What the microcontroller holds, under "mcu:" keys (a piece that holds 0
  // is left out):
  //   mcu:leader:<byte>      the leader in force, its 32-bit little-endian
  //                          words by byte offset (0x00 to 0x7C);
  //   mcu:leader_index       the template of the sequence in force;
  //   mcu:word:<address>     the words written beside the leader image;
  //   mcu:zvword:<code>      the ZV family's words (0x40, 0x41, 0xF2 addresses);
  //   mcu:eeprom:<address>   the EEPROM's 32-bit little-endian words;
  //   mcu:flash:<address>    the program flash's words that are not erased,
  //                          as 1 << 32 | the word (an erased word is absent);
  //   mcu:page, mcu:page_size  the configuration page in force;
  //   mcu:silent             a reset's silence not yet over;
  //   mcu:box:*, mcu:usb:*   the exchange in flight on the board face
  //                          (request bytes posted so far, answer bytes and
  //                          bytes read, answer not yet released, reads
  //                          left before taken and ready) and on the USB
  //                          face (message bytes so far, answer bytes and
  //                          bytes read);
  //   counters: mcu:resets, mcu:refused, mcu:leader_reads.
  // The request and write logs are not state and are left out, as are the
  // test's own settings (failures, latencies, echoes).
  void AddState(DeviceState* state) const;

 private:
  UsbCommandResponder::Reply OnBlock(const UsbCommandResponder::Command& command);
  // The board face's post (a write of register 123).
  void OnPost(Board& board, const BoardOptions& options, uint32_t value);
  // Spends the latency owed by the requests answered since the last call,
  // outside the lock.
  void SpendLatency();

  mutable std::mutex lock_;
  std::string version_ = "BL:1.0.0 FW:1.12.3";
  std::vector<std::vector<uint8_t>> leaders_;
  size_t leader_index_ = 0;
  uint32_t leader_reads_ = 0;
  std::map<uint32_t, uint8_t> ram_;
  std::map<uint32_t, uint8_t> xram_;
  std::map<uint32_t, uint16_t> words_;
  std::vector<uint8_t> header_;
  uint32_t active_page_ = 0;
  uint32_t active_page_size_ = 0;
  std::vector<uint8_t> flash_;
  std::vector<uint8_t> eeprom_;
  std::vector<uint32_t> request_times_;
  uint32_t reset_silence_ms_ = 0;
  uint32_t silent_until_ = 0;
  bool silent_ = false;
  int64_t refuse_after_ = -1;
  int64_t cut_after_ = -1;
  uint32_t resets_ = 0;
  // Whether the request arriving now is lost (silence or refusal); counts it.
  bool LoseRequest();
  // Whether the request arriving now is the one to refuse / to cut.
  bool RefuseThisRequest();
  bool CutThisRequest();
  // Whether the request arriving now fails by FailCommand; counts it.
  bool FailThisRequest(const std::vector<uint8_t>& frame);
  struct Failure {
    uint32_t skip = 0;
    uint32_t attempts = 0;
  };
  std::map<uint8_t, Failure> failures_;
  // The values (bytes 6-7) of the requests of the commands, in order.
  std::vector<std::pair<uint8_t, uint16_t>> ValuesOf(std::initializer_list<uint8_t> commands) const;
  std::map<uint32_t, std::vector<uint8_t>> written_pages_;
  uint32_t forced_length_ = 0;
  std::map<uint8_t, uint32_t> latency_ms_;
  uint32_t latency_owed_ms_ = 0;
  std::vector<uint8_t> status_;  // empty: the counting pattern
  // Memory writes (0xEA): the log, the words outside the leader image and
  // the words that store another value.
  void WriteMemory(const std::vector<uint8_t>& frame);
  std::vector<MemoryWrite> memory_writes_;
  // The camera's handling of the leader (ApplyLeaderLikeCamera).
  void ApplyLeader(std::vector<uint8_t>* leader) const;
  bool applies_leader_ = false;
  // The camera's data format pick (PickDataFormatLikeCamera).
  void PickDataFormat(std::vector<uint8_t>* leader) const;
  bool picks_format_ = false;
  bool channel_pair_readout_ = false;
  uint16_t full_width_ = 0;
  uint16_t full_height_ = 0;
  std::map<uint16_t, uint16_t> memory_words_;
  std::map<uint16_t, uint16_t> echoes_;
  bool broken_loopback_ = false;
  std::vector<std::vector<uint8_t>> requests_;
  std::vector<std::string> faults_;
  uint32_t refused_ = 0;

  // Board face state.
  std::vector<uint8_t> request_words_;
  std::vector<uint8_t> answer_;
  size_t answer_read_ = 0;
  bool answer_unreleased_ = false;
  uint32_t take_left_ = 0;
  uint32_t ready_left_ = 0;

  // USB face state.
  std::vector<uint8_t> usb_message_;
  std::vector<uint8_t> usb_answer_;
  size_t usb_answer_read_ = 0;
  std::vector<std::vector<uint8_t>> usb_blocks_;
};

// The FPGA registers of a family ZV camera behind its USB requests: 227
// writes (register | 0x80, value high byte, value low byte), 228 selects
// (register << 24 in its first little-endian word, 8 in the second), 231
// reads the selected register (2 bytes).
//
// Request 228 is the camera controller's transfer set-up, which the
// firmware flash's read set-up (0xE4: command byte, three address bytes and
// 32 in the second word) shares: given the flash relay, a set-up whose
// second word is not 8 goes to the flash, as on the camera.
//
// The same face takes the vendor commands without data that start (208,
// 0xD0) and stop (209, 0xD1) the camera's streaming, and records them.
//
// Register 1 holds the FPGA's firmware version word (kFirmwareVersionRegister;
// the whole kit camera sets it at power-up, Set changes it).
//
// Register 4 carries the trigger readiness in bits 3 and 7: bit 3 set with
// bit 7 clear is a camera not ready for a trigger. Once SetTriggerReadiness
// is given, reads of register 4 show those two bits from the readiness
// (busy for the given number of reads, then ready) over what the register
// holds; writes keep their other bits.
//
// A register read or write, or a vendor command, can be made to fail once
// (answered failed: the host's command returns GC_ERR_ERROR); a failed
// write leaves the register as it was.
//
// Register 4 also shows the levels of the five digital lines (SetLineLevel:
// bits 11, 10, 4, 5, 6 for lines 0 to 4). Register 2 bit 14 says whether
// the camera has debounce filters on its input line (SetDebounceCapable);
// the host cannot change that bit, its writes keep it.
//
// The controller also keeps the camera's 16-byte user id in its EEPROM:
// request 0xB5 reads it, 0xB4 writes it, both with value 0xA001 and index
// 0x40 (other values or indexes are answered failed); it reads 16 × 0xFF
// until written. Request 0xC0 answers the controller's firmware version
// word (two bytes, little-endian).
class ZvFpgaRegisters {
 public:
  static constexpr uint32_t kFirmwareVersionRegister = 1;
  static constexpr uint32_t kControlRegister = 2;
  static constexpr uint32_t kDebounceCapableBit = 1u << 14;
  static constexpr uint16_t kUserIdRead = 0xB5;
  static constexpr uint16_t kUserIdWrite = 0xB4;
  static constexpr uint16_t kUserIdValue = 0xA001;
  static constexpr uint16_t kUserIdIndex = 0x40;
  static constexpr size_t kUserIdBytes = 16;
  static constexpr uint16_t kControllerVersionRequest = 0xC0;
  static constexpr uint16_t kControllerVersion = 0x0105;
  // The level bit of each line in register 4.
  static constexpr uint32_t kLineLevelBits[5] = {11, 10, 4, 5, 6};

  // The level of line 0 to 4 in register 4 (other lines are ignored).
  void SetLineLevel(uint32_t line, bool high);
  // Register 2 bit 14 from now on, whatever the host writes.
  void SetDebounceCapable(bool capable);
  std::vector<uint8_t> UserIdBytes() const;
  void SetControllerVersion(uint16_t version);
  static constexpr uint32_t kReadinessRegister = 4;
  static constexpr uint32_t kNotReadyBit = 0x08;  // bit 3
  static constexpr uint32_t kReadyBit = 0x80;     // bit 7
  static constexpr uint16_t kStartCommand = 0xD0;
  static constexpr uint16_t kStopCommand = 0xD1;
  static constexpr uint32_t kNeverReady = 0xFFFFFFFFu;

  void Attach(UsbCommandResponder* responder, UsbSpiFlash* flash = nullptr);
  void Set(uint32_t reg, uint32_t value);
  uint32_t Get(uint32_t reg) const;
  // Register writes in order.
  std::vector<std::pair<uint32_t, uint32_t>> writes() const;
  void ClearWrites();
  // Reads of the register (request 231 with it selected) so far.
  uint32_t reads(uint32_t reg) const;
  // From now on reads of register 4 answer "not ready" (bit 3 set, bit 7
  // clear) busy_reads times, then "ready" (bits 3 and 7 set); kNeverReady
  // never turns ready, 0 is ready at once.
  void SetTriggerReadiness(uint32_t busy_reads);
  // The vendor commands (208, 209) received, in order.
  std::vector<uint16_t> vendor_commands() const;
  // The vendor command with that request code after skip more of them,
  // the read of the register after skip more reads of it, the write of it
  // after skip more writes of it: answered failed.
  void FailVendorCommand(uint16_t request, uint32_t skip = 0);
  void FailRead(uint32_t reg, uint32_t skip = 0);
  void FailWrite(uint32_t reg, uint32_t skip = 0);

  // What the FPGA face holds, under "zvfpga:" keys (0 left out): the
  // registers ("zvfpga:<register>", as stored: the readiness bits of
  // register 4 are what a read adds), the selected register
  // ("zvfpga:selected"), the user id ("zvfpga:user_id:<byte>", 32-bit
  // little-endian words), the controller's version word
  // ("zvfpga:controller_version"), the busy reads left of the readiness
  // ("zvfpga:busy_reads") and, as counters, the reads of each register
  // ("zvfpga:reads:<register>"). The write and vendor-command logs are left
  // out.
  void AddState(DeviceState* state) const;

 private:
  uint32_t ReadLocked(uint32_t reg);

  mutable std::mutex lock_;
  std::map<uint32_t, uint32_t> regs_;
  int debounce_capable_ = -1;  // -1: register 2 bit 14 as written
  std::vector<uint8_t> user_id_ = std::vector<uint8_t>(kUserIdBytes, 0xFF);
  uint16_t controller_version_ = kControllerVersion;
  uint32_t selected_ = 0;
  std::vector<std::pair<uint32_t, uint32_t>> writes_;
  std::map<uint32_t, uint32_t> reads_;
  bool readiness_modelled_ = false;
  uint32_t busy_reads_left_ = 0;
  std::vector<uint16_t> vendor_commands_;
  // Accepted accesses left before the armed one fails (TakeArmedFailure).
  std::map<uint32_t, int64_t> fail_vendor_;
  std::map<uint32_t, int64_t> fail_read_;
  std::map<uint32_t, int64_t> fail_write_;
};

// The device version record of the camera's firmware flash: 432 bytes at
// 0x50000, the version the little-endian 16-bit word at byte 286, the rest
// zero.
inline constexpr uint32_t kDeviceVersionRecordAddress = 0x50000;
inline constexpr uint32_t kDeviceVersionRecordSize = 432;
inline constexpr uint32_t kDeviceVersionWordOffset = 286;
inline std::vector<uint8_t> DeviceVersionRecord(uint16_t word) {
  std::vector<uint8_t> record(kDeviceVersionRecordSize, 0);
  record[kDeviceVersionWordOffset] = static_cast<uint8_t>(word);
  record[kDeviceVersionWordOffset + 1] = static_cast<uint8_t>(word >> 8);
  return record;
}

}  // namespace fakehw
