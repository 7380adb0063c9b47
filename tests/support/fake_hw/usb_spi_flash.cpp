/*
 * Simulates a SPI flash chip behind a USB relay, so that flashing code can run against it with
 * faults and busy periods planned in advance. A command reaches ServeSpiFlash through the handler
 * set by AttachSpiFlash, becomes a Request and goes to Handle, which logs it and applies any
 * planned fault before serving it. Raw SPI traffic gathers in tx_ between select and deselect, and
 * Execute then carries out the program or erase; the set-up and data requests reach chip_ without
 * tx_. The public methods take lock_, while Execute, StatusLocked and Touch rely on the caller
 * holding it.
 */
#include "tests/support/fake_hw/usb_spi_flash.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "tests/support/fake_hw/usb_command_responder.h"

namespace fakehw {

namespace {
// The address follows the command byte, high byte first, so 03 01 20 00 gives 0x012000. The caller
// must have checked that at least four bytes are there.
uint32_t Address(const std::vector<uint8_t>& tx) {
  return (uint32_t{tx[1]} << 16) | (uint32_t{tx[2]} << 8) | tx[3];
}


// A 64-bit digest of the bytes (FNV-1a over 8-byte words, then mixed), or
// 0 when every byte is erased (0xFF).
uint64_t CellDigest(const std::vector<uint8_t>& bytes) {
  uint64_t hash = 0xCBF29CE484222325ull;
  bool erased = true;
  for (size_t at = 0; at < bytes.size(); at += 8) {
    // Starting from all ones pads a short last word with erased bytes, so a tail of 0xFF still
    // counts as erased.
    uint64_t word = ~uint64_t{0};
    std::memcpy(&word, bytes.data() + at, std::min<size_t>(8, bytes.size() - at));
    erased = erased && word == ~uint64_t{0};
    hash = (hash ^ word) * 0x100000001B3ull;
  }
  if (erased) return 0;
  hash ^= hash >> 33;
  hash *= 0xFF51AFD7ED558CCDull;
  hash ^= hash >> 33;
  // 0 is kept for erased cells, so a real hash of 0 is moved to 1.
  return hash != 0 ? hash : 1;
}
}  // namespace

bool UsbSpiFlash::BusyByTime() const {
  // The signed difference survives a wrap of the 32-bit clock: an end of 5 seen at 0xFFFFFFFB
  // leaves 10 ms, still busy. Without a clock, time never makes the part busy.
  return clock_ && static_cast<int32_t>(busy_until_ - clock_()) > 0;
}

void UsbSpiFlash::StartBusyTime(uint32_t ms) {
  if (clock_ && ms > 0) busy_until_ = clock_() + ms;
}

// Bit 1 is the write enable, bit 0 is busy. Each call uses up one of busy_left_, so a count of 2
// answers busy, busy, ready. The stuck and timed cases return first, so the countdown waits until
// they are over.
uint8_t UsbSpiFlash::StatusLocked() {
  uint8_t status = wel_ ? 0x02 : 0x00;
  if (stuck_) return status | 0x01;
  if (BusyByTime()) return status | 0x01;
  if (busy_left_ > 0) {
    --busy_left_;
    status |= 0x01;
  }
  return status;
}

// Returns false only when chip_ refuses the program or erase. Commands dropped for being busy or
// not enabled still return true and show up only in the counters.
bool UsbSpiFlash::Execute() {
  if (tx_.empty()) return true;
  const uint8_t command = tx_[0];
  const bool busy = stuck_ || busy_left_ > 0 || BusyByTime();
  // Leaving before the busy check keeps status polls out of while_busy_.
  if (command == 0x05 || command == 0x03) return true;  // served by the receive
  if (busy) {
    ++while_busy_;
    return true;
  }
  switch (command) {
    case 0x06:
      wel_ = true;
      return true;
    case 0x04:
      wel_ = false;
      return true;
    case 0x02:
    case 0xD8:
    case 0x20: {
      if (tx_.size() < 4) return true;
      if (!wel_) {
        ++no_enable_;
        return true;
      }
      // The enable is used up here, so the next program or erase needs its own 0x06.
      wel_ = false;
      const uint32_t address = Address(tx_);
      bool ok = true;
      if (command == 0x02) {
        const uint32_t length = static_cast<uint32_t>(tx_.size() - 4);
        ops_.push_back({Op::kProgram, address, length});
        Touch(address & ~(kPage - 1), kPage);
        // A page program wraps inside its page.
        const uint32_t page = address & ~(kPage - 1);
        uint32_t in_page = address - page;
        for (uint32_t k = 0; k < length && ok;) {
          // Only the first run can start inside the page; later ones restart at its beginning. If
          // kPage is 256, 32 bytes at 0x1F0 put 16 at 0x1F0 and 16 at 0x100, and count one wrap.
          const uint32_t run = std::min(length - k, kPage - in_page);
          ok = chip_->Program(page + in_page, tx_.data() + 4 + k, run);
          k += run;
          if (k < length) ++wraps_;
          in_page = 0;
        }
        busy_left_ = busy_program_;
        StartBusyTime(busy_program_ms_);
      } else {
        const uint32_t size = command == 0xD8 ? 0x10000 : 0x1000;
        // Any address inside the block selects it: 0x012345 erases from 0x012000 with 0x20 and
        // from 0x010000 with 0xD8.
        const uint32_t start = address & ~(size - 1);
        ops_.push_back({Op::kErase, start, size});
        Touch(start, size);
        ok = chip_->Erase(start, size);
        busy_left_ = busy_erase_;
        StartBusyTime(busy_erase_ms_);
      }
      // Sticking starts after the operation that triggers it, so that one still reaches the cells
      // and only what follows finds the part busy.
      if (stuck_armed_) stuck_ = true;
      return ok;
    }
    default:
      return true;
  }
}

bool UsbSpiFlash::Handle(const Request& request, std::vector<uint8_t>* answer, bool* silent) {
  std::lock_guard<std::mutex> guard(lock_);
  *silent = false;
  answer->clear();
  // Logged before any fault is applied, so refused and silent requests appear in the log too.
  requests_.push_back(request);
  Fault fault = Fault::kNone;
  // Counts down once per request: a plan of 3 lets two through and hits the third, and 0 means
  // nothing is planned.
  if (fault_at_ != 0 && --fault_at_ == 0) {
    fault = fault_;
    fault_ = Fault::kNone;
  }
  // Fires once, then drops the predicate. It overrides a counted fault that lands on the same
  // request.
  if (when_ && when_(request)) {
    fault = when_fault_;
    when_ = nullptr;
  }
  if (fault != Fault::kNone) {
    if (fault == Fault::kSilence) {
      *silent = true;
      return false;
    }
    if (fault == Fault::kRefuse) return false;
  }
  switch (request.code) {
    case kSelect:
      selected_ = true;
      tx_.clear();
      rx_offset_ = 0;
      return true;
    case kSend:
      if (!selected_) ++unselected_;
      tx_.insert(tx_.end(), request.data.begin(), request.data.end());
      return true;
    case kReceive: {
      answer->assign(request.asked, 0);
      if (!tx_.empty() && tx_[0] == 0x05) {
        // Every byte is a fresh status read, so a long receive can use up several busy reads at
        // once.
        for (auto& b : *answer) b = StatusLocked();
      } else if (tx_.size() >= 4 && tx_[0] == 0x03) {
        // rx_offset_ lets one read command span several receives: after a read at 0x1000, two
        // receives of 64 bytes start at 0x1000 and 0x1040.
        chip_->Read(Address(tx_) + rx_offset_, answer->data(), answer->size());
        ops_.push_back({Op::kRead, Address(tx_) + rx_offset_, request.asked});
      }
      rx_offset_ += request.asked;
      return true;
    }
    case kDeselect: {
      // Bytes sent without a select are dropped here, not executed.
      const bool ok = !selected_ || Execute();
      selected_ = false;
      tx_.clear();
      return ok;
    }
    case kReadSetup: {
      if (request.data.size() != 8 || (request.data[0] != 0x03 && request.data[0] != 0x02)) {
        return false;
      }
      uint32_t word = 0;
      std::memcpy(&word, request.data.data() + 4, 4);
      // The last four payload bytes, taken in host byte order, must hold 32, or the set-up is
      // refused and the earlier addresses stay.
      if (word != 32) return false;
      if (request.data[0] == 0x02) {
        program_address_ = Address(request.data);
        program_set_up_ = true;
        return true;
      }
      read_address_ = Address(request.data);
      return true;
    }
    case kProgramData: {
      // The controller's own program: latch, pages, wait; refused without
      // its set-up or while the part is busy with an erase.
      if (!program_set_up_) return false;
      // Used up even if the busy check below refuses the data, so a retry needs a new set-up.
      program_set_up_ = false;
      if (stuck_ || busy_left_ > 0 || BusyByTime()) {
        ++while_busy_;
        return false;
      }
      const auto length = static_cast<uint32_t>(request.data.size());
      ops_.push_back({Op::kProgram, program_address_, length});
      Touch(program_address_, length);
      bool ok = true;
      for (uint32_t k = 0; k < length && ok;) {
        const uint32_t at = program_address_ + k;
        // Runs are cut at page ends but carry on into the next page, unlike the wrap in Execute.
        // wel_ is left alone and no busy period starts.
        const uint32_t run = std::min(length - k, kPage - (at & (kPage - 1)));
        ok = chip_->Program(at, request.data.data() + k, run);
        k += run;
      }
      return ok;
    }
    case kReadData: {
      // A refused read leaves read_address_ where it was; a served one advances it, so reads of
      // 512 after a set-up at 0x2000 start at 0x2000 and 0x2200.
      if (request.asked > read_limit_) return false;
      answer->assign(request.asked, 0);
      chip_->Read(read_address_, answer->data(), answer->size());
      ops_.push_back({Op::kRead, read_address_, request.asked});
      read_address_ += request.asked;
      return true;
    }
    case kZwRequest: {
      // One whole transaction: select, the bytes, value bytes back, deselect.
      tx_ = request.data;
      // The answer is built before Execute, which does nothing more for status and read commands.
      answer->assign(request.value, 0);
      if (!tx_.empty() && tx_[0] == 0x05) {
        for (auto& b : *answer) b = StatusLocked();
      } else if (tx_.size() >= 4 && tx_[0] == 0x03) {
        chip_->Read(Address(tx_), answer->data(), answer->size());
        ops_.push_back({Op::kRead, Address(tx_), request.value});
      }
      const bool ok = Execute();
      tx_.clear();
      return ok;
    }
    default:
      return false;
  }
}

// The predicate runs with lock_ held, so it must not call back into this object's public methods.
// The same goes for the clock given to SetBusyTimes.
void UsbSpiFlash::PlanFaultWhen(std::function<bool(const Request&)> when, Fault fault) {
  std::lock_guard<std::mutex> guard(lock_);
  when_ = std::move(when);
  when_fault_ = fault;
}

// Applies from the next program or erase; a countdown already running keeps its value.
void UsbSpiFlash::SetBusyReads(uint32_t after_program, uint32_t after_erase) {
  std::lock_guard<std::mutex> guard(lock_);
  busy_program_ = after_program;
  busy_erase_ = after_erase;
}

void UsbSpiFlash::SetStuckBusy(bool stuck) {
  std::lock_guard<std::mutex> guard(lock_);
  stuck_armed_ = stuck;
  // Arming waits for the next program or erase, while disarming frees the part at once.
  if (!stuck) stuck_ = false;
}

void UsbSpiFlash::SetBusyTimes(std::function<uint32_t()> clock, uint32_t after_program_ms,
                               uint32_t after_erase_ms) {
  std::lock_guard<std::mutex> guard(lock_);
  clock_ = std::move(clock);
  busy_program_ms_ = after_program_ms;
  busy_erase_ms_ = after_erase_ms;
  // Ends any timed busy period, since an end time from the previous clock would mean nothing on
  // the new one.
  busy_until_ = clock_ ? clock_() : 0;
}

void UsbSpiFlash::SetReadDataLimit(uint32_t bytes) {
  std::lock_guard<std::mutex> guard(lock_);
  read_limit_ = bytes;
}

void UsbSpiFlash::PlanFault(uint32_t n, Fault fault) {
  std::lock_guard<std::mutex> guard(lock_);
  fault_at_ = n;
  fault_ = fault;
}

// Returns a copy made under the lock, so the caller can walk it while requests keep arriving.
std::vector<UsbSpiFlash::Request> UsbSpiFlash::requests() const {
  std::lock_guard<std::mutex> guard(lock_);
  return requests_;
}
std::vector<UsbSpiFlash::Op> UsbSpiFlash::ops() const {
  std::lock_guard<std::mutex> guard(lock_);
  return ops_;
}
// The counters and touched_blocks_ are kept.
void UsbSpiFlash::ClearLogs() {
  std::lock_guard<std::mutex> guard(lock_);
  requests_.clear();
  ops_.clear();
}
int UsbSpiFlash::ignored_without_enable() const {
  std::lock_guard<std::mutex> guard(lock_);
  return no_enable_;
}
int UsbSpiFlash::ignored_while_busy() const {
  std::lock_guard<std::mutex> guard(lock_);
  return while_busy_;
}
int UsbSpiFlash::unselected_sends() const {
  std::lock_guard<std::mutex> guard(lock_);
  return unselected_;
}
int UsbSpiFlash::page_wraps() const {
  std::lock_guard<std::mutex> guard(lock_);
  return wraps_;
}
bool UsbSpiFlash::write_enabled() const {
  std::lock_guard<std::mutex> guard(lock_);
  return wel_;
}

void UsbSpiFlash::Touch(uint32_t address, uint32_t length) {
  if (length == 0) return;
  // Uses the last byte, in 64 bits, so a range ending at the top of the address space cannot
  // overflow. A length of 0 has no last byte and is turned away above.
  const uint64_t last = (uint64_t{address} + length - 1) / kDigestBlock;
  for (uint64_t block = address / kDigestBlock; block <= last; ++block) {
    touched_blocks_.insert(static_cast<uint32_t>(block));
  }
}

void UsbSpiFlash::AddState(DeviceState* state) const {
  std::lock_guard<std::mutex> guard(lock_);
  PutState(state, "spi:selected", selected_ ? 1 : 0);
  PutState(state, "spi:tx_bytes", tx_.size());
  PutState(state, "spi:rx_offset", rx_offset_);
  PutState(state, "spi:write_enabled", wel_ ? 1 : 0);
  PutState(state, "spi:busy_reads_left", busy_left_);
  PutState(state, "spi:stuck", stuck_ ? 1 : 0);
  PutState(state, "spi:read_address", read_address_);
  PutState(state, "spi:program_set_up", program_set_up_ ? 1 : 0);
  PutState(state, "spi:program_address", program_address_);
  // The cells the relay wrote, read under its lock as every request reaches
  // them.
  for (const uint32_t block : touched_blocks_) {
    const uint64_t at = uint64_t{block} * kDigestBlock;
    // An operation may have named addresses beyond the chip: blocks wholly outside are skipped,
    // and one crossing the end is shortened.
    if (at >= chip_->size()) continue;
    const uint64_t length = std::min<uint64_t>(kDigestBlock, chip_->size() - at);
    char key[32];
    std::snprintf(key, sizeof(key), "spi:cells:0x%06llX", static_cast<unsigned long long>(at));
    PutState(state, key, CellDigest(chip_->Bytes(at, length)));
  }
  PutState(state, "spi:ignored_without_enable", static_cast<uint64_t>(no_enable_));
  PutState(state, "spi:ignored_while_busy", static_cast<uint64_t>(while_busy_));
  PutState(state, "spi:unselected_sends", static_cast<uint64_t>(unselected_));
  PutState(state, "spi:page_wraps", static_cast<uint64_t>(wraps_));
}

// Tells by the second word of an 8-byte payload, which must be 8. The set-up in Handle wants 32
// there, so no payload satisfies both.
bool IsFpgaSelect(const UsbCommandResponder::Command& command) {
  if (command.data.size() != 8) return false;
  uint32_t bits = 0;
  std::memcpy(&bits, command.data.data() + 4, 4);
  return bits == 8;
}

UsbCommandResponder::Reply ServeSpiFlash(UsbSpiFlash* flash,
                                         const UsbCommandResponder::Command& command) {
  UsbSpiFlash::Request request;
  request.code = command.request;
  request.value = command.value;
  const bool reads =
      command.request == UsbSpiFlash::kReceive || command.request == UsbSpiFlash::kReadData;
  if (reads) {
    request.asked = command.data_length;
  } else {
    request.data = command.data;
    // Only informs the log and the fault predicate; Handle sizes this answer from value.
    if (command.request == UsbSpiFlash::kZwRequest) request.asked = command.value;
  }
  std::vector<uint8_t> answer;
  bool silent = false;
  const bool ok = flash->Handle(request, &answer, &silent);
  // Tested before ok, because Handle also returns false for a silent request.
  if (silent) return UsbCommandResponder::Silence();
  if (!ok) return UsbCommandResponder::Failed();
  return UsbCommandResponder::Done(std::move(answer));
}

void AttachSpiFlash(UsbCommandResponder* responder, UsbSpiFlash* flash) {
  // The handler keeps the bare pointer, so flash must outlive the responder's use of it.
  auto handler = [flash](const UsbCommandResponder::Command& command) {
    return ServeSpiFlash(flash, command);
  };
  for (uint16_t code :
       {UsbSpiFlash::kSelect, UsbSpiFlash::kSend, UsbSpiFlash::kReceive, UsbSpiFlash::kDeselect,
        UsbSpiFlash::kReadSetup, UsbSpiFlash::kReadData, UsbSpiFlash::kZwRequest}) {
    responder->SetHandler(code, handler);
  }
}

}  // namespace fakehw
