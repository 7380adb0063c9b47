/*
 * Simulates a camera's microcontroller, reached either through board registers or through USB
 * command blocks, and beside it the FPGA registers served as USB requests. OnPost and OnBlock
 * collect a request, run it past the fault injectors and hand what is left to Answer, which acts
 * on the frame and returns the reply bytes. Both faces share the same memories, request log,
 * counters and armed faults under one mutex. Public methods take that mutex; the helpers they call
 * expect it held already. Latency is only added up under the lock and slept off by SpendLatency
 * after it is released.
 */
#include "tests/support/fake_hw/mcu_personality.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>

#include "platform/os_layer.h"

namespace fakehw {

namespace {

// Little-endian. A read that does not fit whole gives 0, so a short frame decodes as if its
// missing fields were zero; with 5 bytes, a read at 4 is 0 although one byte is there.
uint16_t Get16(const std::vector<uint8_t>& v, size_t at) {
  if (at + 2 > v.size()) return 0;
  return static_cast<uint16_t>(v[at] | (v[at + 1] << 8));
}

uint32_t Get32(const std::vector<uint8_t>& v, size_t at) {
  // Each half is checked for itself: if only the lower two bytes exist, the upper half counts as
  // 0.
  return Get16(v, at) | static_cast<uint32_t>(Get16(v, at + 2)) << 16;
}

// Has no bounds check, unlike Get16. ApplyLeader and SetLeaderTiming compare the leader's size
// with kLeaderBytes before they write through it.
void Put16(std::vector<uint8_t>* v, size_t at, uint16_t value) {
  (*v)[at] = static_cast<uint8_t>(value & 0xFF);
  (*v)[at + 1] = static_cast<uint8_t>(value >> 8);
}

void Put32(std::vector<uint8_t>* v, size_t at, uint32_t value) {
  Put16(v, at, static_cast<uint16_t>(value & 0xFFFF));
  Put16(v, at + 2, static_cast<uint16_t>(value >> 16));
}

// Addresses nobody has written read as 0, and the result has the asked length whatever the map
// holds.
std::vector<uint8_t> ReadMap(const std::map<uint32_t, uint8_t>& memory, uint32_t address,
                             uint32_t length) {
  std::vector<uint8_t> out(length, 0);
  for (uint32_t i = 0; i < length; ++i) {
    auto it = memory.find(address + i);
    if (it != memory.end()) out[i] = it->second;
  }
  return out;
}

void WriteMap(std::map<uint32_t, uint8_t>* memory, uint32_t address,
              const std::vector<uint8_t>& bytes) {
  for (size_t i = 0; i < bytes.size(); ++i) (*memory)[address + static_cast<uint32_t>(i)] = bytes[i];
}

// Bytes that would fall past the end are dropped; the memory keeps its size.
void CopyIn(std::vector<uint8_t>* memory, uint32_t address, const uint8_t* bytes, size_t count) {
  for (size_t i = 0; i < count && address + i < memory->size(); ++i) (*memory)[address + i] = bytes[i];
}

// Returns exactly `length` bytes; those past the end of the memory stay 0.
std::vector<uint8_t> CopyOut(const std::vector<uint8_t>& memory, uint32_t address,
                             uint32_t length) {
  std::vector<uint8_t> out(length, 0);
  for (uint32_t i = 0; i < length && address + i < memory.size(); ++i) out[i] = memory[address + i];
  return out;
}



// The 32-bit little-endian words of a memory by byte address (the last one
// filled up with zeros), each under the prefix; `erased` words are left out
// and every other word is put as 1 << 32 | word, so that a word of 0 still
// shows where erased is not 0.
void PutWords(DeviceState* state, const std::string& prefix, const std::vector<uint8_t>& memory,
              int digits, std::optional<uint32_t> erased = std::nullopt) {
  for (size_t at = 0; at < memory.size(); at += 4) {
    uint32_t word = 0;
    for (size_t k = 0; k < 4 && at + k < memory.size(); ++k) {
      word |= static_cast<uint32_t>(memory[at + k]) << (8 * k);
    }
    if (erased) {
      // With erased = 0xFFFFFFFF, a word of 0 is stored as 0x100000000, while an untouched word
      // gets no key at all.
      if (word != *erased) (*state)[StateKey(prefix, at, digits)] = (uint64_t{1} << 32) | word;
    } else {
      PutState(state, StateKey(prefix, at, digits), word);
    }
  }
}

}  // namespace

// Flash starts as 0xFF, the same value command 0xF0 fills it with and AddState leaves out. One
// leader is put in from the start because the leader reads index leaders_ without asking whether
// it is empty.
McuPersonality::McuPersonality() : flash_(kMemorySize, 0xFF), eeprom_(kMemorySize, 0) {
  leaders_.push_back(MakeLeader(4, 640, 480));
}

void McuPersonality::SetEeprom(uint32_t address, const std::vector<uint8_t>& bytes) {
  std::lock_guard<std::mutex> guard(lock_);
  CopyIn(&eeprom_, address, bytes.data(), bytes.size());
}
std::vector<uint8_t> McuPersonality::flash() const {
  std::lock_guard<std::mutex> guard(lock_);
  return flash_;
}
std::vector<uint8_t> McuPersonality::eeprom() const {
  std::lock_guard<std::mutex> guard(lock_);
  return eeprom_;
}
// Takes effect at the next reset command, not at once; 0 lets the microcontroller answer straight
// after a reset.
void McuPersonality::SetResetSilence(uint32_t ms) {
  std::lock_guard<std::mutex> guard(lock_);
  reset_silence_ms_ = ms;
}
// Lets `skip` requests pass and refuses the one after them; 0 refuses the very next.
// RefuseThisRequest counts down and disarms.
void McuPersonality::RefuseRequest(uint32_t skip) {
  std::lock_guard<std::mutex> guard(lock_);
  refuse_after_ = skip;
}
// Same counting as RefuseRequest, but the chosen request is cut to half its bytes, still acted on
// in that form, and its answer is thrown away.
void McuPersonality::CutRequest(uint32_t skip) {
  std::lock_guard<std::mutex> guard(lock_);
  cut_after_ = skip;
}
std::vector<uint32_t> McuPersonality::request_times() const {
  std::lock_guard<std::mutex> guard(lock_);
  return request_times_;
}
uint32_t McuPersonality::resets() const {
  std::lock_guard<std::mutex> guard(lock_);
  return resets_;
}

// Ends a silence that has run out, then tells whether the request falls into one. Both faces ask
// this first, so requests lost here do not use up the skip counts of the other injectors.
bool McuPersonality::LoseRequest() {
  // The signed difference survives the wrap of the tick counter: with the end at 0x10 and the
  // clock at 0xFFFFFFF0 it is -32, so the silence still holds. This needs silences shorter than
  // 2^31 ms.
  if (silent_ && static_cast<int32_t>(GetTickCount() - silent_until_) >= 0) silent_ = false;
  if (silent_) {
    ++refused_;
    return true;
  }
  return false;
}

// Fires once. Armed with 2, it lets two requests through, refuses the third and goes back to -1,
// which means disarmed.
bool McuPersonality::RefuseThisRequest() {
  if (refuse_after_ < 0) return false;
  if (refuse_after_ > 0) {
    --refuse_after_;
    return false;
  }
  refuse_after_ = -1;
  return true;
}

// Arms one command code, replacing an earlier plan for it. Zero attempts changes nothing, so it
// does not cancel a plan; ClearFailures does that.
void McuPersonality::FailCommand(uint8_t command, uint32_t skip, uint32_t attempts) {
  std::lock_guard<std::mutex> guard(lock_);
  if (attempts == 0) return;
  failures_[command] = {skip, attempts};
}
void McuPersonality::ClearFailures() {
  std::lock_guard<std::mutex> guard(lock_);
  failures_.clear();
}

// Counts only frames whose first byte is an armed command. With skip 1 and attempts 2, the first
// such request passes, the second and third fail, and the fourth passes because the entry is gone.
bool McuPersonality::FailThisRequest(const std::vector<uint8_t>& frame) {
  if (frame.empty()) return false;
  auto it = failures_.find(frame[0]);
  if (it == failures_.end()) return false;
  Failure& f = it->second;
  if (f.skip > 0) {
    --f.skip;
    return false;
  }
  // Comparing with kEveryAttempt first keeps that marker from being counted down, so such a
  // failure lasts until it is cleared or replaced. The erase ends the life of `f`, which must not
  // be used after this line.
  if (f.attempts != kEveryAttempt && --f.attempts == 0) failures_.erase(it);
  ++refused_;
  return true;
}

// One-shot like RefuseThisRequest, and asked only for requests that one let through, so a refused
// request does not count toward the skip.
bool McuPersonality::CutThisRequest() {
  if (cut_after_ < 0) return false;
  if (cut_after_ > 0) {
    --cut_after_;
    return false;
  }
  cut_after_ = -1;
  return true;
}

// Builds a 128-byte leader with width and height stored low byte first: a width of 640 (0x0280)
// becomes 0x80 in byte 32 and 0x02 in byte 33. The remaining bytes are 0, so exposure and timing
// have to be set separately.
std::vector<uint8_t> McuPersonality::MakeLeader(uint8_t format_code, uint16_t width,
                                                uint16_t height) {
  std::vector<uint8_t> leader(128, 0);
  std::memcpy(leader.data(), "U3VL", 4);
  leader[6] = 128;
  leader[31] = format_code;
  leader[32] = static_cast<uint8_t>(width & 0xFF);
  leader[33] = static_cast<uint8_t>(width >> 8);
  leader[36] = static_cast<uint8_t>(height & 0xFF);
  leader[37] = static_cast<uint8_t>(height >> 8);
  return leader;
}

void McuPersonality::SetVersionText(const std::string& text) {
  std::lock_guard<std::mutex> guard(lock_);
  version_ = text;
}
// Starts the new sequence at its first leader. Each 0xE9 read moves on by one and the last leader
// then repeats. The list needs at least one entry, since the readers take size() - 1.
void McuPersonality::SetLeaders(std::vector<std::vector<uint8_t>> leaders) {
  std::lock_guard<std::mutex> guard(lock_);
  leaders_ = std::move(leaders);
  leader_index_ = 0;
}
void McuPersonality::SetRam(uint32_t address, const std::vector<uint8_t>& bytes) {
  std::lock_guard<std::mutex> guard(lock_);
  WriteMap(&ram_, address, bytes);
}
void McuPersonality::SetXram(uint32_t address, const std::vector<uint8_t>& bytes) {
  std::lock_guard<std::mutex> guard(lock_);
  WriteMap(&xram_, address, bytes);
}
// One table serves two lookups: commands 0x40 and 0x41 look under their own code, and 0xF2 looks
// under its address field. A word set under 0x40 therefore answers both command 0x40 and an 0xF2
// read at address 0x40.
void McuPersonality::SetWord(uint8_t command_or_address, uint16_t value) {
  std::lock_guard<std::mutex> guard(lock_);
  words_[command_or_address] = value;
}
void McuPersonality::SetConfigHeader(const std::vector<uint8_t>& header) {
  std::lock_guard<std::mutex> guard(lock_);
  header_ = header;
}
// A page size of 0 means no active page, which sends command 0xEB back to the header given to
// SetConfigHeader.
void McuPersonality::SetActiveConfigPage(uint32_t page, uint32_t page_size) {
  std::lock_guard<std::mutex> guard(lock_);
  active_page_ = page;
  active_page_size_ = page_size;
}
void McuPersonality::SetConfigMemory(uint32_t address, const std::vector<uint8_t>& bytes) {
  std::lock_guard<std::mutex> guard(lock_);
  CopyIn(&eeprom_, address, bytes.data(), bytes.size());
}
// The page names its own place: byte 0 is the page number and the vector's length is the page
// size. A 64-byte page starting with 3 lands at EEPROM address 192 and becomes the active page.
void McuPersonality::PutConfigPage(const std::vector<uint8_t>& page) {
  if (page.empty()) return;
  std::lock_guard<std::mutex> guard(lock_);
  const auto size = static_cast<uint32_t>(page.size());
  CopyIn(&eeprom_, page[0] * size, page.data(), page.size());
  active_page_ = page[0];
  active_page_size_ = size;
}
// Reads the page out of the EEPROM at call time, so later EEPROM writes show in it. Empty if no
// page is active.
std::vector<uint8_t> McuPersonality::ConfigPageInForce() const {
  std::lock_guard<std::mutex> guard(lock_);
  if (active_page_size_ == 0) return {};
  return CopyOut(eeprom_, active_page_ * active_page_size_, active_page_size_);
}
void McuPersonality::SetRequestLatency(uint8_t command, uint32_t ms) {
  std::lock_guard<std::mutex> guard(lock_);
  latency_ms_[command] = ms;
}
// Takes the owed time and zeroes it under the lock, then sleeps with the lock released, so other
// threads can use the object meanwhile. The caller must not hold lock_, which cannot be taken
// twice by one thread.
void McuPersonality::SpendLatency() {
  uint32_t owed = 0;
  {
    std::lock_guard<std::mutex> guard(lock_);
    owed = latency_owed_ms_;
    latency_owed_ms_ = 0;
  }
  if (owed != 0) Sleep(owed);  // Sleep(0) would still cost a virtual millisecond
}
// A nonzero length cuts or pads each answer that Answer returns; 0 switches this off.
void McuPersonality::SetForcedAnswerLength(uint32_t length) {
  std::lock_guard<std::mutex> guard(lock_);
  forced_length_ = length;
}
void McuPersonality::SetBrokenLoopback(bool broken) {
  std::lock_guard<std::mutex> guard(lock_);
  broken_loopback_ = broken;
}

std::vector<std::vector<uint8_t>> McuPersonality::requests() const {
  std::lock_guard<std::mutex> guard(lock_);
  return requests_;
}
std::vector<std::string> McuPersonality::faults() const {
  std::lock_guard<std::mutex> guard(lock_);
  return faults_;
}
// Gives an empty frame if nothing was recorded, so a caller cannot tell that from an empty
// request.
std::vector<uint8_t> McuPersonality::LastRequest() const {
  std::lock_guard<std::mutex> guard(lock_);
  return requests_.empty() ? std::vector<uint8_t>{} : requests_.back();
}
uint32_t McuPersonality::refused_requests() const {
  std::lock_guard<std::mutex> guard(lock_);
  return refused_;
}
uint32_t McuPersonality::leader_reads() const {
  std::lock_guard<std::mutex> guard(lock_);
  return leader_reads_;
}
std::map<uint32_t, std::vector<uint8_t>> McuPersonality::written_pages() const {
  std::lock_guard<std::mutex> guard(lock_);
  return written_pages_;
}
// Clears the recorded frames, blocks and memory writes only. Request times, fault texts, written
// pages and counters go on, so compare those with a value taken earlier.
void McuPersonality::ClearRequests() {
  std::lock_guard<std::mutex> guard(lock_);
  requests_.clear();
  usb_blocks_.clear();
  memory_writes_.clear();
}
std::vector<std::vector<uint8_t>> McuPersonality::usb_blocks() const {
  std::lock_guard<std::mutex> guard(lock_);
  return usb_blocks_;
}

// Stores 22 signed words as 44 bytes, low byte first: -1 becomes FF FF. Missing words are 0 and
// surplus ones are ignored. Even an empty list replaces the counting pattern that command 0xF7
// answers by default, with zeros.
void McuPersonality::SetCameraStatus(const std::vector<int16_t>& words) {
  std::lock_guard<std::mutex> guard(lock_);
  status_.assign(44, 0);
  for (size_t i = 0; i < words.size() && i < 22; ++i) {
    const auto w = static_cast<uint16_t>(words[i]);
    status_[2 * i] = static_cast<uint8_t>(w & 0xFF);
    status_[2 * i + 1] = static_cast<uint8_t>(w >> 8);
  }
}

// Picks the 16-bit field at bytes 6 and 7 out of each matching recorded frame, in the order of
// arrival. Frames under 8 bytes are skipped because they do not hold that field whole. The caller
// must hold lock_.
std::vector<std::pair<uint8_t, uint16_t>> McuPersonality::ValuesOf(
    std::initializer_list<uint8_t> commands) const {
  std::vector<std::pair<uint8_t, uint16_t>> out;
  for (const std::vector<uint8_t>& frame : requests_) {
    if (frame.size() < 8) continue;
    if (std::find(commands.begin(), commands.end(), frame[0]) != commands.end()) {
      out.emplace_back(frame[0], Get16(frame, 6));
    }
  }
  return out;
}

// Works from the request log, so a command turned down through RefuseRequest is listed too, while
// one failed through FailCommand is not.
std::vector<std::pair<uint8_t, uint16_t>> McuPersonality::CoolingCommands() const {
  std::lock_guard<std::mutex> guard(lock_);
  return ValuesOf({0x01, 0x02, 0x03});
}

std::vector<uint16_t> McuPersonality::BandwidthCommands() const {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<uint16_t> out;
  for (const auto& [command, value] : ValuesOf({0xFE})) out.push_back(value);
  return out;
}

// ---- memory by word address ----

std::vector<McuPersonality::MemoryWrite> McuPersonality::memory_writes() const {
  std::lock_guard<std::mutex> guard(lock_);
  return memory_writes_;
}
// The leader the next 0xE9 command will read from, without moving the sequence on as that command
// does.
std::vector<uint8_t> McuPersonality::Leader() const {
  std::lock_guard<std::mutex> guard(lock_);
  return leaders_[std::min(leader_index_, leaders_.size() - 1)];
}
uint16_t McuPersonality::MemoryWord(uint16_t word_address) const {
  std::lock_guard<std::mutex> guard(lock_);
  // The leader lies in the word address space as a window of kLeaderBytes / 2 words. Word
  // kLeaderWords + 15 is bytes 30 and 31 of the leader; words outside the window come from
  // memory_words_.
  if (word_address >= kLeaderWords && word_address < kLeaderWords + kLeaderBytes / 2) {
    const std::vector<uint8_t>& leader = leaders_[std::min(leader_index_, leaders_.size() - 1)];
    return Get16(leader, 2u * (word_address - kLeaderWords));
  }
  auto it = memory_words_.find(word_address);
  return it == memory_words_.end() ? 0 : it->second;
}
// From now on a write touching this word leaves `stored` in it, whatever was sent. The word itself
// does not change until such a write.
void McuPersonality::EchoWord(uint16_t word_address, uint16_t stored) {
  std::lock_guard<std::mutex> guard(lock_);
  echoes_[word_address] = stored;
}
void McuPersonality::ClearEchoes() {
  std::lock_guard<std::mutex> guard(lock_);
  echoes_.clear();
}

// Carries out command 0xEA: flags in byte 3, byte count in 4 and 5, word address in 6 and 7, data
// from byte 8. The data goes in first, then the echoes, and last the leader fields derived from
// it. The caller must hold lock_.
void McuPersonality::WriteMemory(const std::vector<uint8_t>& frame) {
  if (frame.size() < 8) return;
  MemoryWrite write;
  write.flags = frame[3];
  write.address = Get16(frame, 6);
  // The count in the frame is limited to the bytes that really follow the header, so a cut request
  // writes only what it still carries.
  const size_t count = std::min<size_t>(Get16(frame, 4), frame.size() - 8);
  write.data.assign(frame.begin() + 8, frame.begin() + 8 + static_cast<std::ptrdiff_t>(count));
  // One byte into the word memory: the leader image (every template of the
  // sequence) or the words kept beside it.
  auto put = [this](uint32_t word, uint32_t half, uint8_t value) {
    if (word >= kLeaderWords && word < kLeaderWords + kLeaderBytes / 2) {
      const size_t at = 2u * (word - kLeaderWords) + half;
      for (std::vector<uint8_t>& leader : leaders_) {
        if (at < leader.size()) leader[at] = value;
      }
      return;
    }
    // Only one half of the word changes, so an odd count keeps the upper byte of the last word:
    // writing 0x12 over 0xABCD leaves 0xAB12.
    uint16_t& stored = memory_words_[static_cast<uint16_t>(word)];
    stored = half == 0 ? static_cast<uint16_t>((stored & 0xFF00) | value)
                       : static_cast<uint16_t>((stored & 0x00FF) | (value << 8));
  };
  for (size_t i = 0; i < count; ++i) {
    put(write.address + static_cast<uint32_t>(i / 2), static_cast<uint32_t>(i % 2), write.data[i]);
  }
  // Runs after all data bytes are in place; otherwise the data would overwrite the echo. A word of
  // which only the low byte was sent is echoed whole. The log still gets the bytes as sent,
  // because write.data is not touched.
  for (size_t i = 0; i < count; i += 2) {
    const uint32_t word = write.address + static_cast<uint32_t>(i / 2);
    auto echo = echoes_.find(static_cast<uint16_t>(word));
    if (echo == echoes_.end()) continue;
    put(word, 0, static_cast<uint8_t>(echo->second & 0xFF));
    put(word, 1, static_cast<uint8_t>(echo->second >> 8));
  }
  // Tests whether the written words overlap the leader window. The count is rounded up, so 3 bytes
  // touch 2 words, and an empty write touches none. It has to be worked out before `write` is
  // moved into the log.
  const bool into_leader = count > 0 && write.address < kLeaderWords + kLeaderBytes / 2 &&
                           write.address + (count + 1) / 2 > kLeaderWords;
  memory_writes_.push_back(std::move(write));
  if (!into_leader) return;
  // The derived fields are refreshed in each template, since the data went into all of them and
  // any may be read next.
  for (std::vector<uint8_t>& leader : leaders_) {
    if (applies_leader_) ApplyLeader(&leader);
    if (picks_format_) PickDataFormat(&leader);
  }
}

// Only switches the behaviour on: the format code changes with the next memory write that reaches
// the leader.
void McuPersonality::PickDataFormatLikeCamera(bool channel_pair_readout) {
  std::lock_guard<std::mutex> guard(lock_);
  picks_format_ = true;
  channel_pair_readout_ = channel_pair_readout;
}

// Derives the format code from the merge, CMS and binning bits. With channel-pair readout, a
// control byte of 0x02 and a readout byte of 0x01 mean horizontal 2 and vertical 1, giving code 5;
// a format byte of 0x14 then becomes 0x15, as its upper four bits are kept.
void McuPersonality::PickDataFormat(std::vector<uint8_t>* leader) const {
  if (leader->size() < kLeaderBytes) return;
  constexpr size_t kControl = 29;  // merge bit 7, horizontal binning bits 0-3
  constexpr size_t kReadout = 30;  // CMS bit 6, vertical binning bits 0-3
  constexpr size_t kFormat = 31;
  const bool merged = ((*leader)[kControl] & 0x80) != 0;
  const bool cms = ((*leader)[kReadout] & 0x40) != 0;
  // Code 4 remains for merged or CMS readout, and also for channel-pair readout with vertical
  // binning above 1, which none of the branches below catches.
  uint8_t code = 4;
  if (!merged && !cms) {
    const uint32_t horizontal = (*leader)[kControl] & 0x0F;
    const uint32_t vertical = (*leader)[kReadout] & 0x0F;
    if (!channel_pair_readout_) {
      code = 0;
    } else if (horizontal <= 1 && vertical <= 1) {
      code = 1;
    } else if (vertical <= 1) {
      code = 5;
    }
  }
  (*leader)[kFormat] = static_cast<uint8_t>(((*leader)[kFormat] & 0xF0) | code);
}

// The sizes are kept for ApplyLeader, which uses them at the next memory write that reaches the
// leader.
void McuPersonality::ApplyLeaderLikeCamera(uint16_t full_width, uint16_t full_height) {
  std::lock_guard<std::mutex> guard(lock_);
  applies_leader_ = true;
  full_width_ = full_width;
  full_height_ = full_height;
}

// Writes both values into every template large enough to hold them. The exposure in lines is not
// recomputed here; that waits for the next write into the leader, with ApplyLeaderLikeCamera
// switched on.
void McuPersonality::SetLeaderTiming(uint16_t line_length, uint16_t clock_khz) {
  std::lock_guard<std::mutex> guard(lock_);
  for (std::vector<uint8_t>& leader : leaders_) {
    if (leader.size() < kLeaderBytes) continue;
    Put16(&leader, kLeaderLineLength, line_length);
    Put16(&leader, kLeaderClock, clock_khz);
  }
}

// Replaces requests in the leader by resulting values: the full-size marker by a real size, and
// the exposure time by a number of lines. It changes only the leader passed in.
void McuPersonality::ApplyLeader(std::vector<uint8_t>* leader) const {
  if (leader->size() < kLeaderBytes) return;
  // A full-size request: the size that fits beside the absolute offset,
  // over the binning or decimation factor in force on that axis.
  const struct {
    size_t size;
    size_t offset;
    uint16_t full;
    size_t factor;
  } sides[] = {{kLeaderWidth, kLeaderAbsoluteX, full_width_, kLeaderFactorAcross},
               {kLeaderHeight, kLeaderAbsoluteY, full_height_, kLeaderFactorDown}};
  for (const auto& side : sides) {
    // Only the marker is replaced, and the result overwrites it. A later change of offset or
    // factor therefore leaves the size alone until the marker is written again.
    if (Get16(*leader, side.size) != kFullSizeRequest) continue;
    const uint16_t offset = Get16(*leader, side.offset);
    // An offset at or beyond the full size gives 0 instead of wrapping around. With a full width
    // of 4000, an offset of 1000 and a factor of 2, the size is 3000 here and 1500 after the
    // division.
    const uint16_t size = offset < side.full ? static_cast<uint16_t>(side.full - offset) : 0;
    const uint16_t factor = (*leader)[side.factor] & kLeaderFactorMask;
    // Factors 0 and 1 both mean no reduction, which also keeps the division away from zero.
    Put16(leader, side.size, factor > 1 ? static_cast<uint16_t>(size / factor) : size);
  }
  // The exposure in whole lines of line length / clock.
  const uint32_t line_length = Get16(*leader, kLeaderLineLength);
  const uint32_t clock_khz = Get16(*leader, kLeaderClock);
  // Without a line length and a clock there is no line time; leaving here avoids dividing by zero
  // and keeps the stored line count as it was.
  if (line_length == 0 || clock_khz == 0) return;
  const uint64_t exposure_us = Get32(*leader, kLeaderExposure);
  // Needs 64 bits: one second at 20000 kHz is already 20,000,000,000. Microseconds times kilohertz
  // gives thousandths of a clock tick, hence the factor 1000 in per_line.
  const uint64_t ticks = exposure_us * clock_khz;
  const uint64_t per_line = uint64_t{line_length} * 1000;
  // Adding half a line rounds to the nearest whole one. 10000 us at 20000 kHz with a line length
  // of 2000 is 200,000,000 / 2,000,000 = 100 lines.
  Put32(leader, kLeaderExposureLines, static_cast<uint32_t>((ticks + per_line / 2) / per_line));
}

// Records the frame, carries out its command and returns the reply, which is empty for commands
// that only write. Byte 0 is the command, bytes 4 and 5 a length, 6 and 7 an address or value, and
// the payload starts at 8. The caller must hold lock_ and call SpendLatency once it is released.
std::vector<uint8_t> McuPersonality::Answer(const std::vector<uint8_t>& frame) {
  requests_.push_back(frame);
  request_times_.push_back(GetTickCount());
  if (frame.empty()) return {};
  // Only noted here, since sleeping now would keep lock_ held. Several requests before the next
  // SpendLatency add up.
  if (auto slow = latency_ms_.find(frame[0]); slow != latency_ms_.end()) {
    latency_owed_ms_ += slow->second;
  }
  // The payload size, held at 0 for frames without one; a plain subtraction would wrap to a huge
  // count and the copies below would run past the frame.
  const size_t carried = frame.size() > 8 ? frame.size() - 8 : 0;
  const uint8_t command = frame[0];
  const uint16_t length = Get16(frame, 4);
  const uint16_t address = Get16(frame, 6);
  std::vector<uint8_t> answer;
  switch (command) {
    case 0xEE:  // loop-back
      // Each payload byte comes back plus one, with 0xFF wrapping to 0. The broken variant adds
      // two, so a caller checking the loop-back sees a mismatch.
      for (size_t i = 8; i < frame.size() && i < 8u + length; ++i) {
        answer.push_back(static_cast<uint8_t>(frame[i] + (broken_loopback_ ? 2 : 1)));
      }
      break;
    case 0xFD:
      answer.assign(version_.begin(), version_.end());
      // The text is ended by a zero byte and sent whole, whatever length was asked.
      answer.push_back(0);
      break;
    case 0xE9: {
      ++leader_reads_;
      const std::vector<uint8_t>& leader = leaders_[std::min(leader_index_, leaders_.size() - 1)];
      // Moves on after the leader was chosen and stops at the last one: with three leaders, four
      // reads give the first, second, third and third again.
      if (leader_index_ + 1 < leaders_.size()) ++leader_index_;
      answer.assign(length, 0);
      for (uint32_t i = 0; i < length && address + i < leader.size(); ++i) {
        answer[i] = leader[address + i];
      }
      break;
    }
    case 0xF3:
      answer = ReadMap(ram_, address, length);
      break;
    case 0xF5:
      answer = ReadMap(xram_, address, length);
      break;
    case 0xE0:
      answer = CopyOut(eeprom_, address, length);
      break;
    case 0xE1:
      // Limited both by the length field and by the bytes carried, so a cut frame cannot make the
      // copy read past its end.
      CopyIn(&eeprom_, address, frame.data() + 8, std::min<size_t>(length, carried));
      break;
    case 0xF0:
      std::fill(flash_.begin(), flash_.end(), 0xFF);
      break;
    case 0xF1:
      // Flash writes and resets need these three key bytes. Without them the command changes
      // nothing and still gives an empty answer.
      if (frame.size() >= 4 && frame[1] == 0xA5 && frame[2] == 0xF1 && frame[3] == 0x01) {
        // Length 0 at address 0 is the reset; every other combination is a flash write. OnPost
        // notices the reset by the change in resets_.
        if (length == 0 && address == 0) {
          ++resets_;
          if (reset_silence_ms_ != 0) {
            silent_ = true;
            silent_until_ = GetTickCount() + reset_silence_ms_;
          }
        } else {
          CopyIn(&flash_, address, frame.data() + 8, std::min<size_t>(length, carried));
        }
      }
      break;
    case 0xEB:
      if (active_page_size_ != 0) {
        // The asked length decides, not the page size, so a longer read runs on into the bytes
        // after the page.
        answer = CopyOut(eeprom_, active_page_ * active_page_size_, length);
        break;
      }
      answer.assign(length, 0);
      std::copy_n(header_.begin(), std::min<size_t>(length, header_.size()), answer.begin());
      break;
    case 0xEC:
      written_pages_[address] =
          std::vector<uint8_t>(frame.begin() + std::min<size_t>(8, frame.size()), frame.end());
      // The address field is a page number, scaled by the payload size of this very request: 64
      // bytes sent to page 2 go to EEPROM address 128. The active page stays as it was.
      CopyIn(&eeprom_, address * static_cast<uint32_t>(carried), frame.data() + 8, carried);
      break;
    case 0x40:
    case 0x41: {
      const uint16_t word = words_.count(command) ? words_[command] : 0;
      answer = {static_cast<uint8_t>(word & 0xFF), static_cast<uint8_t>(word >> 8)};
      break;
    }
    case 0xF2:
      // A word set through SetWord hides the flash at that address and answers two bytes, whatever
      // length was asked.
      if (words_.count(address) != 0) {
        const uint16_t word = words_[address];
        answer = {static_cast<uint8_t>(word & 0xFF), static_cast<uint8_t>(word >> 8)};
      } else {
        answer = CopyOut(flash_, address, length);
      }
      break;
    case 0xEA:
      WriteMemory(frame);
      break;
    case 0xF7:
      answer.assign(44, 0);
      // Until a status is set, each byte holds its own index, so a test can tell from a value
      // which offset it was read from.
      for (size_t i = 0; i < answer.size(); ++i) answer[i] = static_cast<uint8_t>(i);
      if (!status_.empty()) answer = status_;
      break;
    // Commands without a useful answer: trigger mode, bandwidth, start-up,
    // cooler target and mode, fan speed.
    case 0xDF:
    case 0xFE:
    case 0xE4:
    case 0x02:
    case 0x01:
    case 0x03:
      break;
    default: {
      // A command the firmware does not serve: it answers nothing of use.
      char text[96];
      std::snprintf(text, sizeof(text),
                    "microcontroller command 0x%02X (length %u, address 0x%X) not served",
                    static_cast<unsigned>(command), static_cast<unsigned>(length),
                    static_cast<unsigned>(address));
      faults_.push_back(text);
      break;
    }
  }
  // Comes last so that it overrides the answer of every command, including those that normally
  // return nothing.
  if (forced_length_ != 0) answer.resize(forced_length_, 0x5A);
  return answer;
}

// ---- board face ----

void McuPersonality::OnPost(Board& b, const BoardOptions& options, uint32_t value) {
  const uint32_t unit = options.unit;
  // Bit 15 marks a posted request; other values written to register 123 are none of this handler's
  // business.
  if ((value & 0x8000) == 0) return;
  std::lock_guard<std::mutex> guard(lock_);
  if (answer_unreleased_) {
    // The previous answer is still waiting: this request is lost.
    ++refused_;
    b.Set(unit, 123, value & ~0x8000u);
    return;
  }
  if (LoseRequest()) return;  // never taken: the request stays pending
  // The low ten bits are the request length in bytes, so 0x8010 posts 16 bytes. It is limited to
  // what arrived through register 122, whose bytes request_words_ holds one by one.
  size_t posted = std::min<size_t>(value & 0x3FF, request_words_.size());
  // The injectors are asked in turn, and each one counts only requests that the ones before it let
  // through.
  const bool refuse = RefuseThisRequest();
  const bool cut = !refuse && CutThisRequest();
  if (cut) posted /= 2;
  std::vector<uint8_t> frame(request_words_.begin(), request_words_.begin() + posted);
  const bool failed = !refuse && !cut && FailThisRequest(frame);
  if (refuse || cut || failed) {
    // Taken, but never answered.
    if (failed) {
      // Counted, neither recorded nor acted on.
    } else if (refuse) {
      requests_.push_back(frame);
      request_times_.push_back(GetTickCount());
      ++refused_;
    } else {
      // The shortened frame is still logged and acted on, so its effects stay; only the reply is
      // dropped.
      Answer(frame);
    }
    answer_.clear();
    answer_unreleased_ = false;
    b.Set(unit, 123, value & ~0x8000u);
    b.Set(unit, 124, 0);
    return;
  }
  // Answer does not say that the command was a reset, so the counter is compared before and after
  // the call.
  const uint32_t resets_before = resets_;
  answer_ = Answer(frame);
  answer_read_ = 0;
  if (resets_ != resets_before) {
    // The microcontroller restarts: no answer waits in its mailbox.
    answer_.clear();
    answer_unreleased_ = false;
    b.Set(unit, 123, value & ~0x8000u);
    b.Set(unit, 124, 0);
    return;
  }
  // From here on, further posts are refused until the reader writes 0 to register 124. Register
  // 123 keeps its bit 15 for now; its read handler clears it after take_reads polls.
  answer_unreleased_ = true;
  take_left_ = options.take_reads;
  ready_left_ = options.ready_reads;
  // Bit 15 says an answer is ready and the lower bits give its length, at most 1023: 300 bytes
  // show as 0x812C.
  b.Set(unit, 124, 0x8000u | static_cast<uint32_t>(std::min<size_t>(answer_.size(), 1023)));
}

// Wires the mailbox to five handlers. An exchange writes 0 to 121, the request to 122 and the
// length with bit 15 to 123; it then polls 123 and 124, writes 256 to 121, reads the answer from
// 122 and frees the mailbox with 0 in 124. The handlers capture `this`, so this object must
// outlive their use by the board.
void McuPersonality::Install(Board* board, const BoardOptions& options) {
  const uint32_t unit = options.unit;
  board->OnWrite(unit, 121, [this](Board&, uint32_t value) {
    std::lock_guard<std::mutex> guard(lock_);
    // The two values rewind different sides: 0 empties the request buffer and 256 starts the
    // answer again from its first byte. Without the 0, new words would be added behind the
    // previous request.
    if (value == 0) request_words_.clear();
    if (value == 256) answer_read_ = 0;
  });
  board->OnWrite(unit, 122, [this](Board&, uint32_t value) {
    std::lock_guard<std::mutex> guard(lock_);
    // Bytes enter low end first and four at a time; the length posted to register 123 later trims
    // the filling of the last word.
    for (int b = 0; b < 4; ++b) request_words_.push_back(static_cast<uint8_t>(value >> (8 * b)));
  });
  board->OnRead(unit, 122, [this](Board&, uint32_t) {
    std::lock_guard<std::mutex> guard(lock_);
    uint32_t word = 0;
    for (int b = 0; b < 4; ++b) {
      if (answer_read_ < answer_.size()) {
        word |= static_cast<uint32_t>(answer_[answer_read_]) << (8 * b);
      }
      // Counts on past the end of the answer, where bytes read as 0. A 5-byte answer takes two
      // reads and leaves the position at 8.
      ++answer_read_;
    }
    return word;
  });
  board->OnWrite(unit, 123, [this, options](Board& b, uint32_t value) {
    OnPost(b, options, value);
    // OnPost has released lock_ by now, which SpendLatency needs in order to take it itself.
    SpendLatency();
  });
  board->OnRead(unit, 123, [this, unit](Board& b, uint32_t stored) {
    std::lock_guard<std::mutex> guard(lock_);
    // Requires that no answer is waiting, because bit 15 then belongs to a normal exchange and is
    // handled by the countdown below.
    if ((stored & 0x8000) != 0 && silent_ && !answer_unreleased_ &&
        static_cast<int32_t>(GetTickCount() - silent_until_) >= 0) {
      // Awake again: the request posted during the silence is dropped.
      silent_ = false;
      b.Set(unit, 123, stored & ~0x8000u);
      return stored & ~0x8000u;
    }
    if ((stored & 0x8000) == 0 || !answer_unreleased_) return stored;
    // With take_reads at 2, two polls still show the request pending and the third shows it taken.
    if (take_left_ > 0) {
      --take_left_;
      return stored;
    }
    b.Set(unit, 123, stored & ~0x8000u);
    return stored & ~0x8000u;
  });
  board->OnRead(unit, 124, [this](Board&, uint32_t stored) {
    std::lock_guard<std::mutex> guard(lock_);
    // The real value is already in the register but reads as 0 until ready_reads polls have
    // passed, as if the answer were still being prepared.
    if (answer_unreleased_ && ready_left_ > 0) {
      --ready_left_;
      return 0u;
    }
    return stored;
  });
  board->OnWrite(unit, 124, [this](Board&, uint32_t value) {
    std::lock_guard<std::mutex> guard(lock_);
    // This frees the mailbox; OnPost counts a request posted before it as refused.
    if (value == 0) answer_unreleased_ = false;
  });
  board->AddStateSource([this](DeviceState* state) { AddState(state); });
}

// ---- device state ----

void McuPersonality::AddState(DeviceState* state) const {
  std::lock_guard<std::mutex> guard(lock_);
  if (!leaders_.empty()) {
    // Clamped in the same way as in Answer, so the state shows the leader the next read would
    // return.
    const size_t in_force = std::min(leader_index_, leaders_.size() - 1);
    PutWords(state, "mcu:leader:", leaders_[in_force], 2);
    PutState(state, "mcu:leader_index", in_force);
  }
  for (const auto& [address, word] : memory_words_) {
    PutState(state, StateKey("mcu:word:", address, 4), word);
  }
  for (const auto& [code, word] : words_) PutState(state, StateKey("mcu:zvword:", code, 2), word);
  PutWords(state, "mcu:eeprom:", eeprom_, 4);
  PutWords(state, "mcu:flash:", flash_, 4, 0xFFFFFFFFu);
  PutState(state, "mcu:page", active_page_);
  PutState(state, "mcu:page_size", active_page_size_);
  PutState(state, "mcu:silent", silent_ ? 1 : 0);
  // The exchange in flight on the board face.
  PutState(state, "mcu:box:request_bytes", request_words_.size());
  PutState(state, "mcu:box:answer_bytes", answer_.size());
  PutState(state, "mcu:box:answer_read", answer_read_);
  PutState(state, "mcu:box:answer_waiting", answer_unreleased_ ? 1 : 0);
  PutState(state, "mcu:box:take_reads_left", take_left_);
  PutState(state, "mcu:box:ready_reads_left", ready_left_);
  // And on the USB face.
  PutState(state, "mcu:usb:message_bytes", usb_message_.size());
  PutState(state, "mcu:usb:answer_bytes", usb_answer_.size());
  PutState(state, "mcu:usb:answer_read", usb_answer_read_);
  PutState(state, "mcu:resets", resets_);
  PutState(state, "mcu:refused", refused_);
  PutState(state, "mcu:leader_reads", leader_reads_);
}

// ---- USB face ----

UsbCommandResponder::Handler McuPersonality::UsbHandler() {
  // Both steps run outside any lock: OnBlock takes and releases lock_ itself before SpendLatency
  // sleeps.
  return [this](const UsbCommandResponder::Command& command) {
    UsbCommandResponder::Reply reply = OnBlock(command);
    SpendLatency();
    return reply;
  };
}

// Takes one USB block: three 16-bit words for direction, part and length, then data from byte 6.
// Direction 1 fetches answer bytes; anything else brings request bytes. Part 1 only stores the
// start of a message, part 2 appends and runs it, and any other part is a whole message by itself.
UsbCommandResponder::Reply McuPersonality::OnBlock(const UsbCommandResponder::Command& command) {
  std::lock_guard<std::mutex> guard(lock_);
  const std::vector<uint8_t>& block = command.data;
  usb_blocks_.push_back(block);
  const uint16_t direction = Get16(block, 0);
  const uint16_t part = Get16(block, 2);
  const uint16_t length = Get16(block, 4);
  if (direction == 1) {
    // The next bytes of the answer, at most the length asked.
    std::vector<uint8_t> out;
    const size_t left = usb_answer_.size() - std::min(usb_answer_.size(), usb_answer_read_);
    const size_t n = std::min<size_t>(length, left);
    out.assign(usb_answer_.begin() + usb_answer_read_, usb_answer_.begin() + usb_answer_read_ + n);
    // Remembering the position lets an answer be fetched in pieces: 100 bytes asked for in lengths
    // of 64 come as 64, then 36, then none.
    usb_answer_read_ += n;
    return UsbCommandResponder::Done(std::move(out));
  }
  std::vector<uint8_t> data(block.begin() + std::min<size_t>(6, block.size()), block.end());
  if (part == 1) {
    usb_message_ = std::move(data);
    return UsbCommandResponder::Done();
  }
  if (part == 2) {
    usb_message_.insert(usb_message_.end(), data.begin(), data.end());
  } else {
    usb_message_ = std::move(data);
  }
  // The injectors run only once a message is complete, so a two-part message counts as one
  // request. Their order is the same as in OnPost.
  if (LoseRequest()) {
    usb_message_.clear();
    return UsbCommandResponder::Failed();
  }
  if (RefuseThisRequest()) {
    requests_.push_back(usb_message_);
    request_times_.push_back(GetTickCount());
    ++refused_;
    usb_message_.clear();
    return UsbCommandResponder::Failed();
  }
  if (CutThisRequest()) {
    usb_message_.resize(usb_message_.size() / 2);
    // Called for its log entry and its effects on the memories; the returned reply is discarded.
    Answer(usb_message_);
    usb_message_.clear();
    usb_answer_.clear();
    return UsbCommandResponder::Failed();
  }
  if (FailThisRequest(usb_message_)) {
    usb_message_.clear();
    return UsbCommandResponder::Failed();
  }
  usb_answer_ = Answer(usb_message_);
  // A new answer must be read from its start; the old position would skip its first bytes.
  usb_answer_read_ = 0;
  usb_message_.clear();
  return UsbCommandResponder::Done();
}

// ---- FPGA registers of the ZV family ----

void ZvFpgaRegisters::Attach(UsbCommandResponder* responder, UsbSpiFlash* flash) {
  // The camera's firmware refuses a request it does not serve.
  responder->RefuseUnserved();
  // Register write: the low seven bits of byte 0 name the register and the value follows high byte
  // first, so 85 12 34 in hex puts 0x1234 into register 5. An armed failure returns before the
  // value is stored or logged.
  responder->SetHandler(227, [this](const UsbCommandResponder::Command& c) {
    std::lock_guard<std::mutex> guard(lock_);
    if (c.data.size() != 3) return UsbCommandResponder::Failed();
    const uint32_t reg = c.data[0] & 0x7Fu;
    if (TakeArmedFailure(&fail_write_, reg)) return UsbCommandResponder::Failed();
    uint32_t value = (static_cast<uint32_t>(c.data[1]) << 8) | c.data[2];
    // Once SetDebounceCapable was called, the capability bit belongs to the simulated hardware and
    // a write cannot change it. The log below holds the value after this correction.
    if (reg == kControlRegister && debounce_capable_ >= 0) {
      value = (value & ~kDebounceCapableBit) | (debounce_capable_ != 0 ? kDebounceCapableBit : 0);
    }
    regs_[reg] = value;
    writes_.push_back({reg, value});
    return UsbCommandResponder::Done();
  });
  responder->SetHandler(228, [this, flash](const UsbCommandResponder::Command& c) {
    // Request 228 is shared by the SPI flash and the register selection. Flash traffic is passed
    // on before lock_ is taken; with no flash attached, everything is treated as a selection.
    if (flash != nullptr && !IsFpgaSelect(c)) return ServeSpiFlash(flash, c);
    std::lock_guard<std::mutex> guard(lock_);
    if (c.data.size() != 8) return UsbCommandResponder::Failed();
    // Remembered for request 231, which carries no register number of its own; a read must
    // therefore follow its selection.
    selected_ = c.data[3];
    return UsbCommandResponder::Done();
  });
  responder->SetHandler(231, [this](const UsbCommandResponder::Command&) {
    std::lock_guard<std::mutex> guard(lock_);
    // Counted before the armed failure is checked, so failed reads show up in reads() too.
    ++reads_[selected_];
    if (TakeArmedFailure(&fail_read_, selected_)) return UsbCommandResponder::Failed();
    const uint32_t v = ReadLocked(selected_);
    // Low byte first, the opposite of the order in which request 227 takes a value.
    return UsbCommandResponder::Done(
        {static_cast<uint8_t>(v & 0xFF), static_cast<uint8_t>((v >> 8) & 0xFF)});
  });
  for (uint16_t request : {kStartCommand, kStopCommand}) {
    // `request` is captured by value since the loop variable is gone by the time the handler runs.
    // The command is logged even if it is then made to fail.
    responder->SetHandler(request, [this, request](const UsbCommandResponder::Command&) {
      std::lock_guard<std::mutex> guard(lock_);
      vendor_commands_.push_back(request);
      if (TakeArmedFailure(&fail_vendor_, request)) return UsbCommandResponder::Failed();
      return UsbCommandResponder::Done();
    });
  }
  responder->SetHandler(kUserIdRead, [this](const UsbCommandResponder::Command& c) {
    std::lock_guard<std::mutex> guard(lock_);
    if (c.value != kUserIdValue || c.index != kUserIdIndex) return UsbCommandResponder::Failed();
    // A host may ask for fewer bytes than the user ID has; asking for more still gives
    // kUserIdBytes.
    const size_t n = std::min<size_t>(c.data_length, kUserIdBytes);
    return UsbCommandResponder::Done(std::vector<uint8_t>(user_id_.begin(), user_id_.begin() + n));
  });
  responder->SetHandler(kUserIdWrite, [this](const UsbCommandResponder::Command& c) {
    std::lock_guard<std::mutex> guard(lock_);
    if (c.value != kUserIdValue || c.index != kUserIdIndex) return UsbCommandResponder::Failed();
    const size_t n = std::min(c.data.size(), kUserIdBytes);
    // A short write replaces only the leading bytes and leaves the rest of the old ID in place.
    std::copy(c.data.begin(), c.data.begin() + n, user_id_.begin());
    return UsbCommandResponder::Done();
  });
  responder->SetHandler(kControllerVersionRequest, [this](const UsbCommandResponder::Command&) {
    std::lock_guard<std::mutex> guard(lock_);
    return UsbCommandResponder::Done({static_cast<uint8_t>(controller_version_),
                                      static_cast<uint8_t>(controller_version_ >> 8)});
  });
}

// Changes only the bit of this line in the readiness register, so the levels of the other lines
// stay. Line numbers beyond the table are ignored.
void ZvFpgaRegisters::SetLineLevel(uint32_t line, bool high) {
  if (line >= std::size(kLineLevelBits)) return;
  std::lock_guard<std::mutex> guard(lock_);
  const uint32_t bit = 1u << kLineLevelBits[line];
  uint32_t& reg = regs_[kReadinessRegister];
  reg = high ? reg | bit : reg & ~bit;
}

// Changes the register at once, so that a read before any write already sees the bit, and records
// the choice for the write handler to enforce.
void ZvFpgaRegisters::SetDebounceCapable(bool capable) {
  std::lock_guard<std::mutex> guard(lock_);
  debounce_capable_ = capable ? 1 : 0;
  uint32_t& reg = regs_[kControlRegister];
  reg = capable ? reg | kDebounceCapableBit : reg & ~kDebounceCapableBit;
}

std::vector<uint8_t> ZvFpgaRegisters::UserIdBytes() const {
  std::lock_guard<std::mutex> guard(lock_);
  return user_id_;
}

void ZvFpgaRegisters::SetControllerVersion(uint16_t version) {
  std::lock_guard<std::mutex> guard(lock_);
  controller_version_ = version;
}

// Expects lock_ held. It is not const: a register never set gets an entry of 0, and each modelled
// read of the readiness register uses up one busy read.
uint32_t ZvFpgaRegisters::ReadLocked(uint32_t reg) {
  uint32_t v = regs_[reg];
  if (reg == kReadinessRegister && readiness_modelled_) {
    const bool busy = busy_reads_left_ != 0;
    // With 2 busy reads, two reads report busy and the third reports ready. kNeverReady is exempt
    // from the countdown and so stays busy.
    if (busy && busy_reads_left_ != kNeverReady) --busy_reads_left_;
    // kNotReadyBit is set in both cases; only kReadyBit tells busy from ready. The remaining bits,
    // such as the line levels, come from the stored value.
    v = (v & ~(kNotReadyBit | kReadyBit)) | (busy ? kNotReadyBit : kNotReadyBit | kReadyBit);
  }
  return v;
}

uint32_t ZvFpgaRegisters::reads(uint32_t reg) const {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = reads_.find(reg);
  return it == reads_.end() ? 0 : it->second;
}
// Switches the model on, and nothing here switches it off again; from then on the two readiness
// bits no longer come from the stored register.
void ZvFpgaRegisters::SetTriggerReadiness(uint32_t busy_reads) {
  std::lock_guard<std::mutex> guard(lock_);
  readiness_modelled_ = true;
  busy_reads_left_ = busy_reads;
}
std::vector<uint16_t> ZvFpgaRegisters::vendor_commands() const {
  std::lock_guard<std::mutex> guard(lock_);
  return vendor_commands_;
}
void ZvFpgaRegisters::FailVendorCommand(uint16_t request, uint32_t skip) {
  std::lock_guard<std::mutex> guard(lock_);
  fail_vendor_[request] = skip;
}
void ZvFpgaRegisters::FailRead(uint32_t reg, uint32_t skip) {
  std::lock_guard<std::mutex> guard(lock_);
  fail_read_[reg] = skip;
}
void ZvFpgaRegisters::FailWrite(uint32_t reg, uint32_t skip) {
  std::lock_guard<std::mutex> guard(lock_);
  fail_write_[reg] = skip;
}

void ZvFpgaRegisters::AddState(DeviceState* state) const {
  std::lock_guard<std::mutex> guard(lock_);
  for (const auto& [reg, value] : regs_) PutState(state, StateKey("zvfpga:", reg, 2), value);
  PutState(state, "zvfpga:selected", selected_);
  PutWords(state, "zvfpga:user_id:", user_id_, 2);
  PutState(state, "zvfpga:controller_version", controller_version_);
  // Reported only while readiness is modelled, because the count affects no read otherwise.
  if (readiness_modelled_) PutState(state, "zvfpga:busy_reads", busy_reads_left_);
  for (const auto& [reg, count] : reads_) PutState(state, StateKey("zvfpga:reads:", reg, 2), count);
}

// Stores directly, without the write log and without the correction of the debounce bit that a
// write over USB goes through.
void ZvFpgaRegisters::Set(uint32_t reg, uint32_t value) {
  std::lock_guard<std::mutex> guard(lock_);
  regs_[reg] = value;
}
// Returns the stored value, without the modelled readiness bits and without counting as a read.
// The lookup by find keeps an unknown register from being created.
uint32_t ZvFpgaRegisters::Get(uint32_t reg) const {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = regs_.find(reg);
  return it == regs_.end() ? 0 : it->second;
}
std::vector<std::pair<uint32_t, uint32_t>> ZvFpgaRegisters::writes() const {
  std::lock_guard<std::mutex> guard(lock_);
  return writes_;
}
void ZvFpgaRegisters::ClearWrites() {
  std::lock_guard<std::mutex> guard(lock_);
  writes_.clear();
}

}  // namespace fakehw
