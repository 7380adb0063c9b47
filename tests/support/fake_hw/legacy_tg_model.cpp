// The timing generator and cooler of a legacy CCD camera (see the header).
#include "tests/support/fake_hw/legacy_tg_model.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "platform/os_layer.h"

namespace fakehw {

namespace {

// Field numbers are bits 16 to 20 of the address. The top three bits choose the space, so 0x830000
// is field 3 of the byte space and 0xC80000 is field 8 of the pair space.
constexpr uint32_t kControlField = 3;     // 0x830000 in the byte space
constexpr uint32_t kProgramField = 6;     // 0x860000
constexpr uint32_t kTimeField = 0xC;      // 0x8C000C
constexpr uint32_t kTimeWord = 0xC;
constexpr uint32_t kDriveField = 0x1F;    // 0x9F0000
constexpr uint32_t kSequenceField = 8;    // 0xC80000
constexpr uint32_t kSequenceSteps = 256;  // step slots of the sequence memory
// A step's fourth word: its kind, and a read-out step's AFE program slot.
constexpr uint32_t kStepKindMask = 0xC000;
constexpr uint32_t kStepReadout = 0x8000;
constexpr uint32_t kStepSlotMask = 0x1F;
// The byte of a program slot that the camera hands back with each frame the
// block reads out, for the host to find the mode the frame was taken in:
// the host numbers its loads there.
constexpr uint32_t kProgramSlotTagByte = 121;
constexpr uint32_t kStatusRegister = 0x24;
constexpr uint32_t kChunkRegister = 0x3C;
constexpr uint32_t kCoolerSetRegister = 0x3E;
constexpr uint32_t kCoolerSetWords = 11;
// Control bits with a meaning to the model.
constexpr uint32_t kCoolerOffBit = 0;
constexpr uint32_t kResetBit = 3;
constexpr uint32_t kProgramLoadBit = 7;

// Rounds to the nearest integer first and then saturates, so a temperature out of range sticks at
// the limit and does not change sign.
int16_t Clamp16(double value) {
  const double r = std::round(value);
  if (r < -32768.0) return -32768;
  if (r > 32767.0) return 32767;
  return static_cast<int16_t>(r);
}

// Stores the low byte first. The caller must have sized the buffer to hold at + 2 bytes.
void Put16(std::vector<uint8_t>* out, size_t at, int16_t v) {
  (*out)[at] = static_cast<uint8_t>(v);
  (*out)[at + 1] = static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8);
}

}  // namespace

LegacyTgModel::LegacyTgModel() : LegacyTgModel(Options{}) {}

// Chip and housing both start at ambient, so the thermal model begins at rest. The drops and rises
// given for full drive are divided by 2.5 to make them per volt: a full drop of 50 degrees becomes
// 20 per volt.
LegacyTgModel::LegacyTgModel(const Options& options) : options_(options) {
  PeltierModel::Options thermal;
  thermal.ambient_c = options.ambient_c;
  thermal.cold_start_c = options.ambient_c;
  thermal.hot_start_c = options.ambient_c;
  thermal.cold_drop_per_volt = options.full_drop_c / 2.5;
  thermal.hot_rise_per_volt = options.housing_rise_c / 2.5;
  thermal.cold_tau_ms = options.chip_tau_ms;
  thermal.hot_tau_ms = options.housing_tau_ms;
  // The camera's cooler has no host heartbeat.
  thermal.watchdog_ms = std::numeric_limits<uint32_t>::max();
  thermal_ = std::make_unique<PeltierModel>(thermal);
}

// ---- time ----

uint32_t LegacyTgModel::NowLocked() {
  // The offset keeps the model's time continuous when the clock is replaced. The sum may wrap, and
  // the signed difference below allows for that: from 0xFFFFFFF0 to 0x10 counts as 32 ms forward.
  const uint32_t t = (clock_ ? clock_() : GetTickCount()) + clock_offset_;
  // The first reading sets the origin, so time before it does not count as elapsed for the queue.
  if (!clock_started_) {
    clock_started_ = true;
    now_ = t;
    head_started_ = t;
  } else if (static_cast<int32_t>(t - now_) > 0) {
    // Time never runs back (threads may read different clocks).
    now_ = t;
  }
  return now_;
}

// Brings the queue and the thermal model up to the present. Methods that change or report
// time-dependent state call it first, with the lock held, so that elapsed time is played out under
// the old settings.
void LegacyTgModel::AdvanceLocked() {
  const uint32_t now = NowLocked();
  // With a period of 0 the sequences stay queued until a reset or a new period.
  if (period_ms_ != 0) {
    while (!queue_.empty() && now - head_started_ >= period_ms_) {
      queue_.pop_front();
      ++played_;
      // Adding the period instead of taking the present time keeps the remainder. With a period of
      // 100, a head started at 0 and the time at 250, two sequences are played and the third has
      // already run for 50 ms.
      head_started_ += period_ms_;
    }
  }
  thermal_->Advance(now);
}

void LegacyTgModel::SetClock(std::function<uint32_t()> clock) {
  std::lock_guard<std::mutex> guard(lock_);
  // The model's time goes on from where it is.
  const uint32_t reading = clock ? clock() : GetTickCount();
  // If the model stands at 5000 and the new clock reads 0, the offset becomes 5000. A new clock
  // that reads higher works too, since the unsigned difference wraps and wraps back when added.
  clock_offset_ = clock_started_ ? now_ - reading : 0;
  clock_ = std::move(clock);
  // Reads the new clock at once, so a model not yet started takes its origin from here and not
  // from its first access.
  NowLocked();
}

void LegacyTgModel::SetSequencePeriod(uint32_t ms) {
  std::lock_guard<std::mutex> guard(lock_);
  // Sequences that are due are played under the old period. The head then starts a full new period
  // from now.
  AdvanceLocked();
  period_ms_ = ms;
  head_started_ = now_;
}

// ---- writes ----

void LegacyTgModel::ControlLocked(uint8_t byte) {
  control_log_.push_back(byte);
  // Bit 4 marks a field write (index * 32 + 16 | value); the bit writes
  // ((bit << 7) | index) the families send never have it.
  if ((byte & 0x10) != 0) {
    // For example 0x75 writes value 5 to field 3, since 3 * 32 + 16 + 5 = 0x75.
    control_fields_[(byte >> 5) & 7] = byte & 0xF;
    return;
  }
  // For example 0x83 sets bit 3 and 0x03 clears it.
  const uint32_t index = byte & 0x7F;
  const bool set = (byte & 0x80) != 0;
  control_bits_[index] = set;
  // The reset acts when the bit is written as set, and clearing it drops nothing. The received
  // list and the played count keep their history.
  if (index == kResetBit && set) {
    // A reset drops the queued and half-written sequences.
    queue_.clear();
    building_.clear();
  }
  // Runs for both set and clear, as either changes whether the cooler is enabled.
  if (index == kCoolerOffBit) UpdateDriveLocked();
}

void LegacyTgModel::WriteByteLocked(uint32_t field, uint32_t word, uint8_t value) {
  // The word is cut to 16 bits, so a block that runs past the end of a field wraps to its start
  // and does not spill into the next field's keys.
  bytes_[field << 16 | (word & 0xFFFF)] = value;
  if (field == kControlField && word == 0) ControlLocked(value);
  if (field == kTimeField && word >= kTimeWord && word < kTimeWord + 4) {
    // The time is four bytes, lowest first, and a write replaces just its own byte: word 0xD
    // changes bits 8 to 15.
    const uint32_t shift = 8 * (word - kTimeWord);
    camera_time_ = (camera_time_ & ~(0xFFu << shift)) | static_cast<uint32_t>(value) << shift;
  }
  if (field == kDriveField && word == 0) {
    drive_byte_ = value;
    // A direct drive byte ends regulation, and a later write to the cooler set starts it again:
    // the last one written decides.
    regulated_ = false;
    UpdateDriveLocked();
  }
}

void LegacyTgModel::WritePairLocked(uint32_t field, uint32_t word, const TgPair& pair) {
  pairs_[field << 16 | (word & 0xFFFF)] = pair;
  // The pair is stored in any case, but it builds a sequence only in the sequence field, with the
  // program load bit clear and at an even word.
  if (field != kSequenceField || control_bits_[kProgramLoadBit] || (word & 1) != 0) return;
  // The fourth group of a step completes it; its flag bit 1 ends the
  // sequence.
  if ((word & 7) != 6) return;
  // A step takes eight words, with its groups at offsets 0, 2, 4 and 6. Word 14 is therefore the
  // fourth group of step 1.
  building_.push_back(word / 8);
  if ((pair.flags & 2) == 0) return;
  // The sequence keeps its first step and its number of steps. The list cannot be empty here,
  // because a step was just added.
  const Sequence s{building_.front(), static_cast<uint32_t>(building_.size())};
  building_.clear();
  // An empty queue leaves an old start time behind. Without this the new head could count as
  // overdue and be played at the next advance.
  if (queue_.empty()) head_started_ = now_;
  queue_.push_back(s);
  // The queue loses its entries as they play or on a reset, while this list keeps them for the
  // test.
  received_.push_back(s);
}

void LegacyTgModel::WriteRegisterLocked(bool upper, uint32_t reg, uint8_t value) {
  (upper ? upper_registers_ : registers_)[reg] = value;
  // The set covers the 22 bytes from 0x3E to 0x53 in the lower bank. A write to the upper bank is
  // stored but does not change the drive.
  if (reg >= kCoolerSetRegister && reg < kCoolerSetRegister + 2 * kCoolerSetWords && !upper) {
    regulated_ = true;
    UpdateDriveLocked();
  }
}

void LegacyTgModel::Write(uint32_t address, const uint8_t* data, uint32_t length) {
  if (data == nullptr) return;
  std::lock_guard<std::mutex> guard(lock_);
  // Time passes before the write takes effect, so the past is not simulated with the new values.
  AdvanceLocked();
  const uint32_t field = (address >> 16) & 0x1F;
  const uint32_t word = address & 0xFFFF;
  if ((address & 0xE00000) == 0x800000) {
    // In the byte space each data byte takes one word address.
    for (uint32_t i = 0; i < length; ++i) WriteByteLocked(field, word + i, data[i]);
  } else if ((address & 0xE00000) == 0xC00000) {
    // Four data bytes make one group and move the address by two words. The fourth byte is not
    // kept, two bits of the third are, and an incomplete last group is ignored.
    for (uint32_t g = 0; g + 4 <= length; g += 4) {
      TgPair pair{data[g], data[g + 1], static_cast<uint8_t>(data[g + 2] & 3)};
      WritePairLocked(field, word + g / 2, pair);
    }
  } else if ((address & 0xFF0000) == 0xFD0000) {
    if (length == 0) return;
    const uint32_t reg = address & 0x1F;
    afe_words_.push_back({reg, std::vector<uint8_t>(data, data + length)});
    // A two-byte write fills the register and the one after it, wrapping from 0x1F to 0. In a
    // longer write the bytes before the last all go to the first register, so the latest of them
    // stays.
    for (uint32_t i = 0; i < length; ++i) afe_[i + 1 == length ? (reg + 1) & 0x1F : reg] = data[i];
  } else if ((address & 0xFF0000) == 0xFF0000) {
    // Bit 15 chooses the register bank and the lower 15 bits the register in it.
    const bool upper = (address & 0x8000) != 0;
    for (uint32_t i = 0; i < length; ++i) WriteRegisterLocked(upper, (word & 0x7FFF) + i, data[i]);
  } else if (address >= kZtStepTable0 && address < kZtMemoryEnd) {
    // A block of 32-bit words, each two 16-bit units after the one before.
    for (uint32_t g = 0; g + 4 <= length; g += 4) {
      const uint32_t word = static_cast<uint32_t>(data[g]) | data[g + 1] << 8 |
                            data[g + 2] << 16 | static_cast<uint32_t>(data[g + 3]) << 24;
      const uint32_t at = address + g / 2;
      if (at < kZtMemoryEnd) zt_memory_[at] = word;
    }
    // One to three bytes left over are merged into the next word, whose other bytes keep their
    // values. With length 6, four bytes form the word at the address and two go into the low half
    // of the word at address + 2.
    const uint32_t tail = length % 4;
    const uint32_t at = address + (length - tail) / 2;
    if (tail != 0 && at < kZtMemoryEnd) {
      uint32_t& word = zt_memory_[at];
      for (uint32_t i = 0; i < tail; ++i) {
        word = (word & ~(0xFFu << (8 * i))) |
               static_cast<uint32_t>(data[length - tail + i]) << (8 * i);
      }
    }
  } else if (address == kSpeedCodeAddress) {
    // At most four bytes are taken, lowest first. A shorter write leaves the upper bytes of the
    // code as they were.
    for (uint32_t i = 0; i < length && i < 4; ++i) {
      speed_code_ = (speed_code_ & ~(0xFFu << (8 * i))) | static_cast<uint32_t>(data[i]) << (8 * i);
    }
  }
}

// Takes the field and word directly but has the same effects as a one-byte block write, control
// bits, camera time and drive included.
void LegacyTgModel::WriteByte(uint32_t field, uint32_t word, uint8_t value) {
  std::lock_guard<std::mutex> guard(lock_);
  AdvanceLocked();
  WriteByteLocked(field, word, value);
}

// Has the same effects as one group of a block write, so it can also complete a step or a
// sequence.
void LegacyTgModel::WritePair(uint32_t field, uint32_t word, const TgPair& pair) {
  std::lock_guard<std::mutex> guard(lock_);
  AdvanceLocked();
  WritePairLocked(field, word, pair);
}

void LegacyTgModel::WriteAfePairs(const std::vector<std::pair<uint8_t, uint8_t>>& pairs) {
  // The first pair names the logged word below, so an empty list has to leave early.
  if (pairs.empty()) return;
  std::lock_guard<std::mutex> guard(lock_);
  AfeWord w;
  // The log entry keeps just the first register with the values in order, while the register map
  // takes each value at its own register.
  w.reg = pairs.front().first;
  for (const auto& [reg, value] : pairs) {
    afe_[reg] = value;
    w.bytes.push_back(value);
  }
  afe_words_.push_back(std::move(w));
}

void LegacyTgModel::WriteQuadlet(uint32_t address, uint32_t value) {
  std::lock_guard<std::mutex> guard(lock_);
  if (address == kZtControlAddress) {
    zt_control_log_.push_back(value);
  } else if (address == kZtIndirectAddress) {
    // The low byte is the register and the upper 24 bits the value: 0x1234 writes 0x12 to register
    // 0x34.
    const ZtRegisterWrite w{value & 0xFF, value >> 8};
    zt_registers_[w.reg] = w.value;
    zt_register_log_.push_back(w);
  } else if (address >= kZtStepTable0 && address < kZtMemoryEnd) {
    zt_memory_[address] = value;
  }
}

// ---- reads ----

uint8_t LegacyTgModel::StatusByteLocked() const {
  // A forced byte replaces both the count and the ready bits, in the single status byte and in the
  // status block alike.
  if (forced_status_.has_value()) return *forced_status_;
  // The count has four bits, so a queue of 20 sequences reads as 15.
  const auto waiting = static_cast<uint32_t>(std::min<size_t>(queue_.size(), 15));
  return static_cast<uint8_t>(waiting | ready_bits_);
}

std::vector<uint8_t> LegacyTgModel::StatusBlockLocked(uint32_t length) {
  // The buffer has at least the long block's size so that the fixed offsets below stay inside it
  // for a short request. It is cut to the requested length at the end.
  std::vector<uint8_t> out(std::max(length, kCoolerStatusSize), 0);
  out[0] = StatusByteLocked();
  const double chip = thermal_->cold_c();
  const double housing = thermal_->hot_c();
  // The requested length picks the layout. The short one scales the chip temperature to a byte
  // between the two calibration points: with code 0 at -50 and code 255 at 50 degrees, a chip at 0
  // gives 128. The housing is in 1/256 degree.
  if (length <= kZfStatusSize) {
    const double span = options_.chip_code255_c - options_.chip_code0_c;
    const double code = std::round((chip - options_.chip_code0_c) * 255.0 / span);
    out[3] = static_cast<uint8_t>(std::clamp(code, 0.0, 255.0));
    Put16(&out, 6, Clamp16(housing * 256.0));
  } else {
    // The long layout is in hundredths of a degree, so -10.25 is sent as -1025.
    Put16(&out, 2, Clamp16(chip * 100.0));
    Put16(&out, 6, Clamp16(housing * 100.0));
    // Applied last, so a sensor value the test set replaces the simulated one at the same offset.
    for (const auto& [offset, value] : cooler_sensors_) Put16(&out, offset, value);
  }
  out.resize(length);
  return out;
}

void LegacyTgModel::Read(uint32_t address, uint8_t* out, uint32_t length) {
  if (out == nullptr) return;
  std::lock_guard<std::mutex> guard(lock_);
  AdvanceLocked();
  const uint32_t field = (address >> 16) & 0x1F;
  const uint32_t word = address & 0xFFFF;
  // Whatever is not found below reads as zero, including addresses the model does not know.
  std::fill(out, out + length, 0);
  // The exact address is matched ahead of the ranges, so the status is computed and not looked up
  // among stored bytes.
  if (address == kStatusAddress) {
    const std::vector<uint8_t> block = StatusBlockLocked(length);
    std::copy(block.begin(), block.end(), out);
  } else if ((address & 0xE00000) == 0x800000) {
    for (uint32_t i = 0; i < length; ++i) {
      const uint32_t w = word + i;
      // The camera time comes from its own variable, because the test can set it without a byte
      // write.
      if (field == kTimeField && w >= kTimeWord && w < kTimeWord + 4) {
        out[i] = static_cast<uint8_t>(camera_time_ >> (8 * (w - kTimeWord)));
        continue;
      }
      auto it = bytes_.find(field << 16 | (w & 0xFFFF));
      if (it != bytes_.end()) out[i] = it->second;
    }
  } else if ((address & 0xE00000) == 0xC00000) {
    for (uint32_t g = 0; g + 4 <= length; g += 4) {
      auto it = pairs_.find(field << 16 | ((word + g / 2) & 0xFFFF));
      if (it == pairs_.end()) continue;
      // The fourth byte of the group stays zero, as the write did not keep it.
      out[g] = it->second.b0;
      out[g + 1] = it->second.b1;
      out[g + 2] = it->second.flags;
    }
  } else if ((address & 0xFF0000) == 0xFF0000) {
    const auto& space = (address & 0x8000) != 0 ? upper_registers_ : registers_;
    for (uint32_t i = 0; i < length; ++i) {
      auto it = space.find((word & 0x7FFF) + i);
      if (it != space.end()) out[i] = it->second;
    }
  } else if (address == kSpeedCodeAddress) {
    for (uint32_t i = 0; i < length && i < 4; ++i) {
      out[i] = static_cast<uint8_t>(speed_code_ >> (8 * i));
    }
  }
}

uint8_t LegacyTgModel::StatusByte() {
  std::lock_guard<std::mutex> guard(lock_);
  AdvanceLocked();
  return StatusByteLocked();
}

// ---- the test's handles ----

void LegacyTgModel::SetReadyBits(uint8_t bits) {
  std::lock_guard<std::mutex> guard(lock_);
  // Bits outside the mask are dropped, so the caller cannot alter the rest of the status byte
  // through this.
  ready_bits_ = bits & kReadyBits;
}

void LegacyTgModel::ForceStatusByte(uint8_t value) {
  std::lock_guard<std::mutex> guard(lock_);
  forced_status_ = value;
}

void LegacyTgModel::ReleaseStatusByte() {
  std::lock_guard<std::mutex> guard(lock_);
  forced_status_.reset();
}

void LegacyTgModel::SetCameraTime(uint32_t value) {
  std::lock_guard<std::mutex> guard(lock_);
  // Changes just the combined value, not the stored bytes, so Byte() still reports what the host
  // wrote.
  camera_time_ = value;
}

void LegacyTgModel::SetSpeedCode(uint32_t value) {
  std::lock_guard<std::mutex> guard(lock_);
  speed_code_ = value;
}

void LegacyTgModel::SetCoolerSensor(uint32_t offset, int16_t hundredths) {
  std::lock_guard<std::mutex> guard(lock_);
  // The value takes two bytes, and an offset that leaves no room for both in the block is ignored.
  if (offset + 2 <= kCoolerStatusSize) cooler_sensors_[offset] = hundredths;
}

uint32_t LegacyTgModel::waiting() {
  std::lock_guard<std::mutex> guard(lock_);
  // Sequences that have run out by now are removed first, so the answer depends on the clock as
  // well as on the writes.
  AdvanceLocked();
  return static_cast<uint32_t>(queue_.size());
}

uint32_t LegacyTgModel::sequences_played() {
  std::lock_guard<std::mutex> guard(lock_);
  AdvanceLocked();
  return played_;
}

std::vector<LegacyTgModel::Sequence> LegacyTgModel::sequences_received() const {
  std::lock_guard<std::mutex> guard(lock_);
  return received_;
}

bool LegacyTgModel::ControlBit(uint32_t index) const {
  std::lock_guard<std::mutex> guard(lock_);
  // The range check comes first and keeps the array access in bounds; an index past the end reads
  // as clear.
  return index < 128 && control_bits_[index];
}

uint32_t LegacyTgModel::ControlField(uint32_t index) const {
  std::lock_guard<std::mutex> guard(lock_);
  return index < 8 ? control_fields_[index] : 0;
}

std::vector<uint8_t> LegacyTgModel::control_log() const {
  std::lock_guard<std::mutex> guard(lock_);
  return control_log_;
}

// Reduces the last received sequence, with the memory it refers to, to one number for comparing
// states. It needs the lock held and at least one received sequence.
uint64_t LegacyTgModel::LastSequenceDigestLocked() const {
  uint64_t digest = 1469598103934665603ull;
  auto mix = [&digest](uint64_t v) {
    // Folds in the eight bytes of the value, lowest first, by exclusive or and then
    // multiplication, so the order of the values matters.
    for (int i = 0; i < 8; ++i) digest = (digest ^ ((v >> (8 * i)) & 0xFF)) * 1099511628211ull;
  };
  const Sequence& last = received_.back();
  mix(last.steps);
  for (uint32_t i = 0; i < last.steps; ++i) {
    // The step memory is circular: four steps from 254 are 254, 255, 0 and 1.
    const uint32_t step = (last.first_step + i) % kSequenceSteps;
    for (uint32_t g = 0; g < 4; ++g) {
      // The digest reads the pairs as they stand now, so rewriting a step later changes it even
      // without a new sequence.
      const auto it = pairs_.find(kSequenceField << 16 | (step * 8 + 2 * g));
      const TgPair pair = it != pairs_.end() ? it->second : TgPair{};
      const uint32_t value = pair.b0 | pair.b1 << 8 | uint32_t{pair.flags} << 16;
      if (g == 3 && (value & kStepKindMask) == kStepReadout) {
        // A read-out step plays the AFE block its slot holds.
        const uint32_t slot = value & kStepSlotMask;
        // The slot number is left out and the slot's content mixed in instead. The same program
        // loaded into another slot therefore gives the same digest.
        mix(value & ~kStepSlotMask);
        for (uint32_t b = 0; b < kProgramSlotSize; ++b) {
          // The tag differs between loads of the same mode, and with it equal programs would give
          // different digests.
          if (b == kProgramSlotTagByte) continue;
          const auto at = bytes_.find(kProgramField << 16 | ((slot * kProgramSlotSize + b) & 0xFFFF));
          mix(at != bytes_.end() ? at->second : 0);
        }
      } else {
        mix(value);
      }
    }
  }
  return digest;
}

// Bytes never written come back as zero, so the result has the full slot size even for an empty
// slot.
std::vector<uint8_t> LegacyTgModel::ProgramSlot(uint32_t slot) const {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<uint8_t> out(kProgramSlotSize, 0);
  for (uint32_t i = 0; i < kProgramSlotSize; ++i) {
    auto it = bytes_.find(kProgramField << 16 | ((slot * kProgramSlotSize + i) & 0xFFFF));
    if (it != bytes_.end()) out[i] = it->second;
  }
  return out;
}

std::vector<LegacyTgModel::AfeWord> LegacyTgModel::afe_words() const {
  std::lock_guard<std::mutex> guard(lock_);
  return afe_words_;
}

// Returns false and leaves the output alone for a register never written. The same holds for Byte
// and Pair below.
bool LegacyTgModel::Afe(uint32_t reg, uint8_t* out) const {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = afe_.find(reg);
  if (it == afe_.end()) return false;
  *out = it->second;
  return true;
}

bool LegacyTgModel::Byte(uint32_t field, uint32_t word, uint8_t* out) const {
  std::lock_guard<std::mutex> guard(lock_);
  // The word goes into the key uncut, so it must fit in 16 bits to find its entry.
  auto it = bytes_.find(field << 16 | word);
  if (it == bytes_.end()) return false;
  *out = it->second;
  return true;
}

bool LegacyTgModel::Pair(uint32_t field, uint32_t word, TgPair* out) const {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = pairs_.find(field << 16 | word);
  if (it == pairs_.end()) return false;
  *out = it->second;
  return true;
}

std::optional<uint8_t> LegacyTgModel::chunk_select() const {
  std::lock_guard<std::mutex> guard(lock_);
  // No value means the host never wrote the register, which differs from having written 0.
  auto it = registers_.find(kChunkRegister);
  if (it == registers_.end()) return std::nullopt;
  return it->second;
}

std::vector<uint16_t> LegacyTgModel::CoolerSet(int set) const {
  std::lock_guard<std::mutex> guard(lock_);
  // Set 2 is the upper bank, and another number reads the lower one.
  const auto& space = set == 2 ? upper_registers_ : registers_;
  // The first register decides whether the set counts as written. Later gaps read as zero.
  if (space.count(kCoolerSetRegister) == 0) return {};
  std::vector<uint16_t> words(kCoolerSetWords, 0);
  for (uint32_t i = 0; i < 2 * kCoolerSetWords; ++i) {
    auto it = space.find(kCoolerSetRegister + i);
    // Bytes pair up low first: registers 0x40 and 0x41 form word 1.
    if (it != space.end()) words[i / 2] |= static_cast<uint16_t>(it->second << (8 * (i % 2)));
  }
  return words;
}

uint8_t LegacyTgModel::peltier_drive() const {
  std::lock_guard<std::mutex> guard(lock_);
  return drive_byte_;
}

std::vector<uint32_t> LegacyTgModel::zt_control_log() const {
  std::lock_guard<std::mutex> guard(lock_);
  return zt_control_log_;
}

std::optional<uint32_t> LegacyTgModel::ZtRegister(uint32_t reg) const {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = zt_registers_.find(reg);
  if (it == zt_registers_.end()) return std::nullopt;
  return it->second;
}

std::vector<LegacyTgModel::ZtRegisterWrite> LegacyTgModel::zt_register_log() const {
  std::lock_guard<std::mutex> guard(lock_);
  return zt_register_log_;
}

std::vector<uint32_t> LegacyTgModel::ZtWords(uint32_t address, uint32_t count) const {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<uint32_t> out(count, 0);
  for (uint32_t j = 0; j < count; ++j) {
    // A 32-bit word covers two address units, so consecutive words are two apart.
    auto it = zt_memory_.find(address + 2 * j);
    if (it != zt_memory_.end()) out[j] = it->second;
  }
  return out;
}

size_t LegacyTgModel::zt_words_written() const {
  std::lock_guard<std::mutex> guard(lock_);
  // Counts distinct addresses, so writing a word again does not raise it.
  return zt_memory_.size();
}

LegacyTgModel::ZtStep LegacyTgModel::ZtStepAt(uint32_t index) const {
  // A step is four words, eight address units long: step 3 begins 24 units after the table.
  // ZtWords takes the lock, and the mutex is not recursive, so this method must not hold it.
  const std::vector<uint32_t> words = ZtWords(kZtStepTable0 + 8 * index, 4);
  ZtStep step;
  for (uint32_t j = 0; j < 4; ++j) step.words[j] = words[j];
  return step;
}

std::vector<uint32_t> LegacyTgModel::ZtStartBlock(uint32_t table) const {
  return ZtWords(table == 0 ? kZtStartBlock0 : kZtStartBlock1, 4);
}

bool LegacyTgModel::ZtStepWritten(uint32_t index) const {
  std::lock_guard<std::mutex> guard(lock_);
  const uint32_t at = kZtStepTable0 + 8 * index;
  for (uint32_t j = 0; j < 4; ++j) {
    // One written word out of the four is enough for the step to count.
    if (zt_memory_.count(at + 2 * j) != 0) return true;
  }
  return false;
}

// Follows the links between steps without taking the lock itself, since the helpers it calls do.
// It ends at the limit, at an index outside both tables, at an unwritten step or at a step already
// visited.
LegacyTgModel::ZtWalkResult LegacyTgModel::ZtWalk(uint32_t first, uint32_t limit) const {
  ZtWalkResult walk;
  std::vector<bool> seen(2 * kZtStepsPerTable, false);
  uint32_t index = first;
  while (walk.steps.size() < limit && index < seen.size() && ZtStepWritten(index)) {
    // The repeated step is reported but not listed again: 0 to 1 and back to 0 gives steps 0 and 1
    // with 0 as the repeat.
    if (seen[index]) {
      walk.repeated = static_cast<int32_t>(index);
      break;
    }
    seen[index] = true;
    walk.steps.push_back(index);
    // The low byte of the third word is the next step, so 0x1203 leads to step 3.
    index = ZtStepAt(index).words[2] & 0xFF;
  }
  return walk;
}

// ---- the thermal model ----

void LegacyTgModel::UpdateDriveLocked() {
  double fraction = 0.0;
  if (regulated_) {
    const auto low = registers_.find(kCoolerSetRegister);
    const auto high = registers_.find(kCoolerSetRegister + 1);
    // The target is signed, in hundredths of a degree, low byte first: 0xFC18 is -10.00 degrees.
    // At an ambient of 25 and a full drop of 50 degrees this needs 35 / 50 = 0.7 of full drive.
    const auto target = static_cast<int16_t>(
        (low != registers_.end() ? low->second : 0) |
        (high != registers_.end() ? high->second : 0) << 8);
    fraction = (options_.ambient_c - target / 100.0) / options_.full_drop_c;
  } else {
    fraction = drive_byte_ / 255.0;
  }
  // A target above ambient gives no drive, and one beyond the cooler's reach gives full drive.
  fraction = std::clamp(fraction, 0.0, 1.0);
  const auto code = static_cast<uint32_t>(std::lround(fraction * PeltierModel::kFullDriveCode));
  // The control bit means off, so a cooler whose bit was never written is enabled.
  thermal_->Drive(code, !control_bits_[kCoolerOffBit], now_);
}

bool LegacyTgModel::cooler_on() const {
  // An enabled cooler with a drive code of zero counts as off.
  return thermal_->enabled() && thermal_->dac_code() != 0;
}

double LegacyTgModel::chip_c() {
  std::lock_guard<std::mutex> guard(lock_);
  AdvanceLocked();
  return thermal_->cold_c();
}

double LegacyTgModel::housing_c() {
  std::lock_guard<std::mutex> guard(lock_);
  AdvanceLocked();
  return thermal_->hot_c();
}

void LegacyTgModel::SetChip(double celsius) {
  std::lock_guard<std::mutex> guard(lock_);
  // The time up to now is simulated first, so the new temperature starts to drift from this
  // moment.
  AdvanceLocked();
  thermal_->SetCold(celsius);
}

void LegacyTgModel::SetHousing(double celsius) {
  std::lock_guard<std::mutex> guard(lock_);
  AdvanceLocked();
  thermal_->SetHot(celsius);
}

void LegacyTgModel::SetAmbient(double celsius) {
  std::lock_guard<std::mutex> guard(lock_);
  AdvanceLocked();
  options_.ambient_c = celsius;
  thermal_->SetAmbient(celsius);
  // In regulation the drive depends on the gap between ambient and target, so it has to be worked
  // out again.
  UpdateDriveLocked();
}

// ---- state ----

void LegacyTgModel::AddState(DeviceState* state) const {
  std::lock_guard<std::mutex> guard(lock_);
  DeviceState& s = *state;
  char key[48];
  for (const auto& [at, value] : bytes_) {
    std::snprintf(key, sizeof(key), "ltg:byte:%X:0x%04X", at >> 16, at & 0xFFFF);
    s[key] = value;
  }
  for (const auto& [at, pair] : pairs_) {
    std::snprintf(key, sizeof(key), "ltg:pair:%X:0x%04X", at >> 16, at & 0xFFFF);
    s[key] = pair.b0 | pair.b1 << 8 | static_cast<uint32_t>(pair.flags) << 16;
  }
  for (const auto& [reg, value] : afe_) {
    std::snprintf(key, sizeof(key), "ltg:afe:0x%02X", reg);
    s[key] = value;
  }
  for (const auto& [reg, value] : registers_) {
    std::snprintf(key, sizeof(key), "ltg:reg:0x%04X", reg);
    s[key] = value;
  }
  for (const auto& [reg, value] : upper_registers_) {
    std::snprintf(key, sizeof(key), "ltg:upper:0x%04X", reg);
    s[key] = value;
  }
  for (uint32_t i = 0; i < 128; ++i) {
    // Just the set bits are listed, so a cleared bit looks the same as one never written. Fields
    // of zero below are treated alike.
    if (!control_bits_[i]) continue;
    std::snprintf(key, sizeof(key), "ltg:control_bit:%u", i);
    s[key] = 1;
  }
  for (uint32_t i = 0; i < 8; ++i) {
    if (control_fields_[i] == 0) continue;
    std::snprintf(key, sizeof(key), "ltg:control_field:%u", i);
    s[key] = control_fields_[i];
  }
  s["ltg:camera_time"] = camera_time_;
  s["ltg:speed_code"] = speed_code_;
  s["ltg:peltier_drive"] = drive_byte_;
  s["ltg:regulated"] = regulated_ ? 1 : 0;
  s["ltg:ready_bits"] = ready_bits_;
  // Bit 8 marks a forced status, which keeps a forced 0 (0x100) apart from none (0).
  s["ltg:forced_status"] = forced_status_.has_value() ? 0x100u | *forced_status_ : 0;
  for (const auto& [offset, hundredths] : cooler_sensors_) {
    std::snprintf(key, sizeof(key), "ltg:cooler_sensor:%u:temperature", offset);
    // Widening through the signed type keeps the sign, so -1 becomes 64 one bits.
    s[key] = static_cast<uint64_t>(static_cast<int64_t>(hundredths));
  }
  for (const auto& [reg, value] : zt_registers_) {
    std::snprintf(key, sizeof(key), "ltg:zt:reg:0x%02X", reg);
    s[key] = value;
  }
  if (!zt_control_log_.empty()) s["ltg:zt:control"] = zt_control_log_.back();
  for (const auto& [at, value] : zt_memory_) {
    std::snprintf(key, sizeof(key), "ltg:zt:mem:0x%04X", at);
    s[key] = value;
  }
  s["ltg:sequences:waiting"] = queue_.size();
  s["ltg:sequences:building"] = building_.size();
  // The digest reads the last entry of the list, so an empty list has to be skipped.
  if (!received_.empty()) s["ltg:sequences:last"] = LastSequenceDigestLocked();
  s["ltg:sequences:played"] = played_;
  thermal_->AddState(state);
}

}  // namespace fakehw
