// The timing generator (TG) of a legacy CCD camera and the cooler behind it,
// as the camera's buses reach them: the USB 3.0 camera decodes its raw TG
// frames into this model, and the direct TG port (legacy_direct_port.h)
// hands it whole TG addresses.
//
// TG memory by address (bits 20-23 the space, bits 16-20 the field F):
// - 0x800000 | F << 16 | word: the byte space, one byte per word. Field 3,
//   word 0 (0x830000) is the control byte: (b << 7) | i sets (b = 1) or
//   clears control bit i; i * 32 + 16 | v sets control field i to v (4 bits).
//   Field 6 (0x860000) holds the 16 program slots of 128 bytes; field 0xC
//   word 12 (0x8C000C) the camera time word (4 bytes, little-endian); field
//   0x1F word 0 (0x9F0000, only the direct bus carries it) the Peltier drive
//   byte.
// - 0xC00000 | F << 16 | word: the pair space, one 4-byte group (two data
//   bytes, flags, an ignored byte) per two words. In field 8 (0xC80000) the
//   groups are sequence steps of four groups each, step p at word p * 8;
//   flag bit 1 of a step's fourth group (bit 17 of its fourth word) ends a
//   sequence. While control bit 7 is set the field takes program words
//   instead (nothing is queued).
// - 0xFD0000 | r: the analog front end; a write of n bytes at register r is
//   an AFE word (the families write 5 bytes at 0xFD001C); as the USB frames
//   do, the first n - 1 bytes land in register r and the last in r + 1.
// - 0xFF0000 | a and 0xFF8000 | a: the register spaces. 0xFF0024 is the
//   status block (read only), 0xFF003C the chunk select, 0xFF003E and
//   0xFF803E the two cooler regulation sets (eleven 16-bit little-endian
//   words each; the first set's first word is the cooling target x 100).
// - 0xFE0001: the speed code, read as 4 bytes.
//
// The zt register map (quadlet addresses below the TG spaces, what the zt
// cameras' quadlet port and its block writes carry):
// - 0x48C0: TG control; every value written is logged.
// - 0x48C4: the indirect TG register port: a value v << 8 | r sets TG
//   register r (8 bits) to v (24 bits); the writes are logged in order.
// - 0x5000 to 0x7FFF: the TG's step and program memory, counted in 16-bit
//   units: a quadlet write at a stores its value at a; a block write of 32-bit
//   words (little-endian bytes) at a stores word j at a + 2j, so blocks of 16
//   words lie 32 apart. A block whose byte count is not a multiple of 4 ends
//   in a partial word: its bytes replace the low bytes of that word, the
//   others keep their value. Step table 0 starts at 0x5000, step table 1 at
//   0x5200 (64 steps each; step k of the memory, four words, at 0x5000 +
//   8k, so step 64 is the first of table 1), the program words at 0x5400,
//   the start blocks of the two tables (four words) at 0x5808 and 0x5908.
//   A step's third word holds the index of the step that follows (bits
//   0-7); ZtWalk follows them.
//
// The sequence player: each complete sequence raises the number waiting;
// the sequence at the head plays for the scripted period of the model's
// clock (the calling thread's GetTickCount unless a test sets one) and then
// leaves, the next one starting. A period of 0 plays nothing (the sequences
// stay waiting). Setting control bit 3 empties the queue.
//
// The status block: byte 0 holds the number of sequences waiting (at most
// 15) in bits 0-3 and the ready bits (4 and 6, as the test sets them); a
// read of up to 12 bytes gives the zf view (byte 3 the chip temperature as
// a code 0-255 over the scale of the options, bytes 6-7 the housing
// temperature, signed, 1/256 degree), a longer read the 20-byte cooler view
// (signed 16-bit little-endian values in hundredths of a degree: bytes 2-3
// the chip, 6-7 the housing; bytes 4-5, 8-9, 10-11, 14-15, 16-17 and 18-19
// further sensors a test may set, 0 meaning absent). A forced status byte
// (LegacyUsb3Camera::SetTgStatus) replaces byte 0 until released.
//
// The thermal model (peltier_model's first-order model: the chip on the
// cold side, the housing on the hot side) is driven by control bit 0 (set:
// the cooler is off) and either the Peltier drive byte (drive byte / 255 of
// full drive) or, once the first regulation set was written, the camera's
// own regulation towards its target (the drive that holds the chip at the
// target, at most full drive). The temperatures also answer the
// microcontroller's conversions and the I2C temperature sensor (see
// LegacyUsb3Camera).
//
// The model's state (AddState, under "ltg:"; written pieces that read 0 may
// be absent): "byte:<F>:0x<word>" (the byte space), "pair:<F>:0x<word>"
// (b0 | b1 << 8 | flags << 16), "afe:0x<r>", "reg:0x<a>" and "upper:0x<a>"
// (the register spaces), "control_bit:<i>" and "control_field:<i>",
// "camera_time", "speed_code", "peltier_drive", "regulated" (the camera
// regulates to the first set's target), "ready_bits" and "forced_status"
// (0x100 | the byte while forced), "cooler_sensor:<offset>:temperature"; the
// zt map's "zt:reg:0x<r>", "zt:control" (the last value written) and
// "zt:mem:0x<a>"; the sequence player's "sequences:waiting",
// "sequences:building" (steps of the sequence being written) and the counter
// "sequences:played" (all three move with the model's clock as it plays),
// "sequences:last" (a digest of what the last complete sequence received
// plays, wherever it lies: its step count, its steps' words, and for a
// read-out step, whose fourth word is 0x8000 | slot, the bytes of the AFE
// program slot it names in place of the slot's number, less the slot's
// byte 121, the tag the camera hands back with each frame), and the thermal model's state (PeltierModel::AddState, "peltier:...", the
// temperatures as at the model's last access). The logs are left out.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "tests/support/fake_hw/board.h"
#include "tests/support/fake_hw/peltier_model.h"

namespace fakehw {

// One group of the pair space.
struct TgPair {
  uint8_t b0 = 0;
  uint8_t b1 = 0;
  uint8_t flags = 0;  // bit 0 and bit 1 as written
};

class LegacyTgModel {
 public:
  static constexpr uint32_t kStatusAddress = 0xFF0024;
  static constexpr uint32_t kControlAddress = 0x830000;
  static constexpr uint32_t kProgramSlots = 0x860000;
  static constexpr uint32_t kSequences = 0xC80000;
  static constexpr uint32_t kAfeAddress = 0xFD001C;
  static constexpr uint32_t kSpeedCodeAddress = 0xFE0001;
  static constexpr uint32_t kCameraTimeAddress = 0x8C000C;
  static constexpr uint32_t kChunkSelectAddress = 0xFF003C;
  static constexpr uint32_t kCoolerSet1Address = 0xFF003E;
  static constexpr uint32_t kCoolerSet2Address = 0xFF803E;
  static constexpr uint32_t kPeltierDriveAddress = 0x9F0000;
  static constexpr uint32_t kProgramSlotSize = 128;
  static constexpr uint8_t kReadyBits = 0x50;
  static constexpr uint32_t kZfStatusSize = 12;
  static constexpr uint32_t kCoolerStatusSize = 20;

  struct Options {
    double ambient_c = 25.0;
    // The chip's drop below ambient and the housing's rise at full drive.
    double full_drop_c = 40.0;
    double housing_rise_c = 5.0;
    double chip_tau_ms = 4000.0;
    double housing_tau_ms = 8000.0;
    // The chip temperature code of the zf view: code 0 and code 255.
    double chip_code0_c = -60.0;
    double chip_code255_c = 67.5;
  };

  // A complete sequence: the step index of its first step and its steps.
  struct Sequence {
    uint32_t first_step = 0;
    uint32_t steps = 0;
  };
  // One AFE word as written: its register and bytes.
  struct AfeWord {
    uint32_t reg = 0;
    std::vector<uint8_t> bytes;
  };
  // The zt register map.
  static constexpr uint32_t kZtControlAddress = 0x48C0;
  static constexpr uint32_t kZtIndirectAddress = 0x48C4;
  static constexpr uint32_t kZtStepTable0 = 0x5000;
  static constexpr uint32_t kZtStepTable1 = 0x5200;
  static constexpr uint32_t kZtProgramWords = 0x5400;
  static constexpr uint32_t kZtMemoryEnd = 0x8000;
  static constexpr uint32_t kZtStartBlock0 = 0x5808;
  static constexpr uint32_t kZtStartBlock1 = 0x5908;
  static constexpr uint32_t kZtStepsPerTable = 64;
  // One step of the zt step memory: its four words.
  struct ZtStep {
    uint32_t words[4] = {};
    bool operator==(const ZtStep&) const = default;
  };
  // A walk through the step memory: the steps played in order, and the
  // step the walk came back to (-1: it reached a step never written).
  struct ZtWalkResult {
    std::vector<uint32_t> steps;
    int32_t repeated = -1;
  };
  // One write of the indirect TG register port.
  struct ZtRegisterWrite {
    uint32_t reg = 0;
    uint32_t value = 0;
    bool operator==(const ZtRegisterWrite&) const = default;
  };

  LegacyTgModel();
  explicit LegacyTgModel(const Options& options);
  LegacyTgModel(const LegacyTgModel&) = delete;
  LegacyTgModel& operator=(const LegacyTgModel&) = delete;

  // ---- the buses ----
  // A write or read at a TG address (the whole map, as the direct bus
  // carries it). Reads of unwritten memory give 0.
  void Write(uint32_t address, const uint8_t* data, uint32_t length);
  void Read(uint32_t address, uint8_t* out, uint32_t length);
  // The pieces the USB 3.0 frames carry: a byte of the byte space (4-bit
  // field), a group of the pair space, and the (register, value) pairs of
  // one AFE frame.
  void WriteByte(uint32_t field, uint32_t word, uint8_t value);
  void WritePair(uint32_t field, uint32_t word, const TgPair& pair);
  void WriteAfePairs(const std::vector<std::pair<uint8_t, uint8_t>>& pairs);
  // A quadlet write of the zt register map (other addresses are ignored).
  void WriteQuadlet(uint32_t address, uint32_t value);
  // Status byte 0 (what the USB 3.0 status read carries).
  uint8_t StatusByte();

  // ---- the test's handles ----
  // The clock the player and the thermal model run on (milliseconds; null:
  // the calling thread's GetTickCount); the model's time goes on from where
  // it is, and never runs back.
  void SetClock(std::function<uint32_t()> clock);
  // One sequence plays for `ms` (0: none plays); the head starts now.
  void SetSequencePeriod(uint32_t ms);
  void SetReadyBits(uint8_t bits);
  // Forces status byte 0 / returns it to the model.
  void ForceStatusByte(uint8_t value);
  void ReleaseStatusByte();
  void SetCameraTime(uint32_t value);
  void SetSpeedCode(uint32_t value);
  // A further sensor of the cooler view at byte offset 4, 8, 10, 14, 16 or
  // 18 (hundredths of a degree; 0 absent).
  void SetCoolerSensor(uint32_t offset, int16_t hundredths);

  uint32_t waiting();
  uint32_t sequences_played();
  std::vector<Sequence> sequences_received() const;
  bool ControlBit(uint32_t index) const;
  uint32_t ControlField(uint32_t index) const;
  // Every control byte written, in order.
  std::vector<uint8_t> control_log() const;
  std::vector<uint8_t> ProgramSlot(uint32_t slot) const;
  std::vector<AfeWord> afe_words() const;
  bool Afe(uint32_t reg, uint8_t* out) const;
  bool Byte(uint32_t field, uint32_t word, uint8_t* out) const;
  bool Pair(uint32_t field, uint32_t word, TgPair* out) const;
  std::optional<uint8_t> chunk_select() const;
  // The eleven words of regulation set 1 or 2 (empty until written).
  std::vector<uint16_t> CoolerSet(int set) const;
  uint8_t peltier_drive() const;
  // The zt register map: the control values written, the TG registers
  // (nullopt: never written) and the indirect port's writes in order, and
  // the step and program memory (`count` words from `address`, 2 units
  // apart, 0 where nothing was written; the number of words written).
  std::vector<uint32_t> zt_control_log() const;
  std::optional<uint32_t> ZtRegister(uint32_t reg) const;
  std::vector<ZtRegisterWrite> zt_register_log() const;
  std::vector<uint32_t> ZtWords(uint32_t address, uint32_t count) const;
  size_t zt_words_written() const;
  // Step `index` of the step memory (0 to 127; 64 up lie in table 1), the
  // start block of table 0 or 1, and whether a step was written at all.
  ZtStep ZtStepAt(uint32_t index) const;
  std::vector<uint32_t> ZtStartBlock(uint32_t table) const;
  bool ZtStepWritten(uint32_t index) const;
  // Follows the next-step words from `first` until a step comes again, a
  // step was never written, or `limit` steps were played.
  ZtWalkResult ZtWalk(uint32_t first, uint32_t limit = 256) const;

  // ---- the thermal model ----
  double chip_c();
  double housing_c();
  void SetChip(double celsius);
  void SetHousing(double celsius);
  void SetAmbient(double celsius);
  // Whether the cooler drives now.
  bool cooler_on() const;

  // The model's state (see the top); takes the model's mutex only.
  void AddState(DeviceState* state) const;

 private:
  uint32_t NowLocked();
  void AdvanceLocked();
  void ControlLocked(uint8_t byte);
  void WriteByteLocked(uint32_t field, uint32_t word, uint8_t value);
  void WritePairLocked(uint32_t field, uint32_t word, const TgPair& pair);
  void WriteRegisterLocked(bool upper, uint32_t reg, uint8_t value);
  void UpdateDriveLocked();
  uint8_t StatusByteLocked() const;
  uint64_t LastSequenceDigestLocked() const;
  std::vector<uint8_t> StatusBlockLocked(uint32_t length);

  Options options_;
  mutable std::mutex lock_;
  std::function<uint32_t()> clock_;
  bool clock_started_ = false;
  uint32_t clock_offset_ = 0;  // model time minus the clock's reading
  uint32_t now_ = 0;
  std::map<uint32_t, uint8_t> bytes_;   // field << 16 | word
  std::map<uint32_t, TgPair> pairs_;    // field << 16 | word
  std::map<uint32_t, uint8_t> afe_;
  std::vector<AfeWord> afe_words_;
  std::map<uint32_t, uint8_t> registers_;        // 0xFF0000 | a
  std::map<uint32_t, uint8_t> upper_registers_;  // 0xFF8000 | a
  bool control_bits_[128] = {};
  uint32_t control_fields_[8] = {};
  std::vector<uint8_t> control_log_;
  // The sequence player.
  std::vector<uint32_t> building_;  // steps of the sequence being written
  std::deque<Sequence> queue_;
  std::vector<Sequence> received_;
  uint32_t period_ms_ = 0;
  uint32_t head_started_ = 0;
  uint32_t played_ = 0;
  uint8_t ready_bits_ = 0;
  std::optional<uint8_t> forced_status_;
  uint32_t camera_time_ = 0;
  uint32_t speed_code_ = 0;
  std::map<uint32_t, int16_t> cooler_sensors_;
  // The zt register map.
  std::vector<uint32_t> zt_control_log_;
  std::map<uint32_t, uint32_t> zt_registers_;
  std::vector<ZtRegisterWrite> zt_register_log_;
  std::map<uint32_t, uint32_t> zt_memory_;  // 16-bit unit address -> word
  // The cooler.
  bool regulated_ = false;  // the camera regulates to the first set's target
  uint8_t drive_byte_ = 0;
  std::unique_ptr<PeltierModel> thermal_;
};

}  // namespace fakehw
