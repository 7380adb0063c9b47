/*
 * Plays a USB3 Vision camera: a byte-addressed register memory that answers GenCP commands, and a
 * USB device that streams image frames according to those registers. Bytes from the control
 * endpoint go to Send, which cuts them into packets; ServeLocked applies each one and queues its
 * answer, and Receive hands the answers out in order. Accepted host writes are reported to a hook
 * after the register lock is released, and the camera uses it to notice streaming being switched
 * off. Methods ending in Locked expect the caller to hold the device's non-recursive mutex.
 * SendFrames takes its sizes from the stream registers the host has set.
 */
#include "tests/support/fake_hw/u3v_device_model.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/os_layer.h"

namespace fakehw {

namespace {

constexpr uint16_t kFlagAckRequested = 0x4000;
// A command's acknowledge id is its own id plus one, 0x0800 to 0x0801 and 0x0802 to 0x0803. The
// answer to a malformed command is built on that rule.
constexpr uint16_t kReadCmd = 0x0800;
constexpr uint16_t kReadAck = 0x0801;
constexpr uint16_t kWriteCmd = 0x0802;
constexpr uint16_t kWriteAck = 0x0803;
constexpr uint16_t kPendingAck = 0x0805;
// Prefix 4 bytes, flags or status 2, command id 2, payload length 2, request id 2.
constexpr uint32_t kHeader = 12;

// Appends the lowest byte first: 0x1234 in 2 bytes becomes 34 12. At most 8 bytes may be asked
// for, as a larger shift of a 64-bit value is undefined.
void Put(std::vector<uint8_t>& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// The inverse of Put. It checks no bounds, so the caller must know that the bytes are there.
uint64_t Get(const uint8_t* at, int bytes) {
  uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | at[i];
  return value;
}

// The bootstrap registers of a block: offset, length, writable by the host.
struct Bootstrap {
  // Counted from the start of the block, so the SBRM and SIRM tables work wherever the constructor
  // places those blocks.
  uint32_t offset;
  uint32_t length;
  bool writable;
};
// The ABRM up to the implementation endianness.
constexpr Bootstrap kAbrm[] = {
    {0x000, 4, false},  {0x004, 64, false}, {0x044, 64, false}, {0x084, 64, false},
    {0x0C4, 64, false}, {0x104, 64, false}, {0x144, 64, false}, {0x184, 64, true},
    {0x1C4, 8, false},  {0x1CC, 4, false},  {0x1D0, 8, false},  {0x1D8, 8, false},
    {0x1E0, 8, true},   {0x1E8, 4, true},   {0x1EC, 4, true},   {0x1F0, 8, false},
    {0x1F8, 4, true},   {0x1FC, 8, false},  {0x204, 4, true},   {0x208, 4, false},
    {0x20C, 4, false}};
// The SBRM: version, capability, configuration, transfer lengths, stream
// channels, SIRM, EIRM and IIDC2 places, current speed.
constexpr Bootstrap kSbrm[] = {
    {0x00, 4, false}, {0x04, 8, false}, {0x0C, 8, true},  {0x14, 4, false},
    {0x18, 4, false}, {0x1C, 4, false}, {0x20, 8, false}, {0x28, 4, false},
    {0x2C, 8, false}, {0x34, 4, false}, {0x38, 8, false}, {0x40, 4, false}};
// The SIRM: info, control, required payload, required leader and trailer
// sizes, then the sizes the host sets.
constexpr Bootstrap kSirm[] = {
    {0x00, 4, false}, {0x04, 4, true},  {0x08, 8, false}, {0x10, 4, false},
    {0x14, 4, false}, {0x18, 4, true},  {0x1C, 4, true},  {0x20, 4, true},
    {0x24, 4, true},  {0x28, 4, true},  {0x2C, 4, true}};
constexpr uint32_t kSirmControl = 0x04;
constexpr uint32_t kSirmInfo = 0x00;
constexpr uint32_t kSirmPayload = 0x08;
// A half-open range: the six 4-byte registers from 0x18 to 0x2C lie in it, and 0x30 is the first
// byte after them.
constexpr uint32_t kSirmSizesBegin = 0x18;
constexpr uint32_t kSirmSizesEnd = 0x30;
constexpr uint32_t kSbrmMaxCommand = 0x14;
constexpr uint32_t kSbrmMaxAck = 0x18;
// The longest register a description may hold (a string register).
constexpr uint64_t kMaxHeldRegister = 0x10000;
// Bytes of a write command before its data: header and address.
constexpr uint32_t kWriteOverhead = kHeader + 8;

std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof(text), "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

// The text of the first child element of that name inside [from, to), or
// empty.
std::string ChildText(const std::string& text, size_t from, size_t to, const std::string& name) {
  const std::string open = "<" + name + ">";
  const size_t at = text.find(open, from);
  // A match at or past the end belongs to a later element, not to the one being read.
  if (at == std::string::npos || at >= to) return {};
  const size_t begin = at + open.size();
  const size_t end = text.find("</" + name + ">", begin);
  if (end == std::string::npos || end > to) return {};
  std::string value = text.substr(begin, end - begin);
  const size_t first = value.find_first_not_of(" \t\r\n");
  const size_t last = value.find_last_not_of(" \t\r\n");
  // Text of nothing but blanks has no first character to keep and counts as empty, which callers
  // treat like a missing element.
  return first == std::string::npos ? std::string() : value.substr(first, last - first + 1);
}

}  // namespace

U3vDevice::U3vDevice(uint32_t sbrm_offset, uint32_t sirm_offset)
    : sbrm_offset_(sbrm_offset), sirm_offset_(sirm_offset) {
  // ABRM: GenCP version 1.0, a little-endian device, the SBRM offset.
  WriteU32(0x0, 0x00010000);
  WriteString(0x4, "Kavri", 64);
  WriteString(0x44, "U3V model", 64);
  WriteU64(kAbrmSbrmAddress, sbrm_offset_);
  WriteU32(0x208, 0xFFFFFFFF);
  WriteU32(0x20C, 0xFFFFFFFF);
  // SBRM: USB3 Vision 1.0, transfer lengths, one stream channel, the SIRM.
  WriteU32(sbrm_offset_ + 0x00, 0x00010000);
  // RefusalLocked reads this limit and the acknowledge limit in the next register back from
  // memory. With 1024 in both, a read may ask for 1024 - 12 = 1012 bytes and a write may carry
  // 1024 - 20 = 1004.
  WriteU32(sbrm_offset_ + 0x14, 1024);
  WriteU32(sbrm_offset_ + 0x18, 1024);
  WriteU32(sbrm_offset_ + 0x1C, 1);
  WriteU64(sbrm_offset_ + kSbrmSirmOffset, sirm_offset_);
  WriteU32(sbrm_offset_ + 0x28, 0x30);
  // Taken only here because the Write calls above lock the same mutex themselves.
  std::lock_guard<std::mutex> guard(lock_);
  for (const Bootstrap& r : kAbrm) HoldLocked(r.offset, r.length, r.writable);
  for (const Bootstrap& r : kSbrm) HoldLocked(sbrm_offset_ + r.offset, r.length, r.writable);
  for (const Bootstrap& r : kSirm) HoldLocked(sirm_offset_ + r.offset, r.length, r.writable);
}

// Notes each byte as existing without giving it a value. A new map entry starts as false, so the
// OR can add write permission to a byte but never take it away.
void U3vDevice::HoldLocked(uint64_t address, uint64_t length, bool writable) {
  // Where registers overlap, a byte any of them may write is writable.
  for (uint64_t i = 0; i < length; ++i) held_[address + i] |= writable;
}

void U3vDevice::HoldRegister(uint64_t address, uint32_t length, bool writable) {
  std::lock_guard<std::mutex> guard(lock_);
  HoldLocked(address, length, writable);
}

void U3vDevice::HoldDescriptionRegisters(const std::string& description) {
  static const char* const kKinds[] = {"IntReg", "FloatReg", "StringReg"};
  std::lock_guard<std::mutex> guard(lock_);
  for (const char* kind : kKinds) {
    // The blank after the name demands an element with attributes and keeps longer names that
    // merely begin alike from matching.
    const std::string open = std::string("<") + kind + " ";
    const std::string close = std::string("</") + kind + ">";
    for (size_t at = description.find(open); at != std::string::npos;
         at = description.find(open, at + 1)) {
      const size_t end = description.find(close, at);
      if (end == std::string::npos) break;
      const std::string address = ChildText(description, at, end, "Address");
      const std::string length = ChildText(description, at, end, "Length");
      if (address.empty() || length.empty()) continue;
      // A number the text does not hold (a description made to be broken)
      // holds nothing.
      char* address_end = nullptr;
      char* length_end = nullptr;
      // Base 0 follows the text's own prefix: "0x100" is 256, "100" is one hundred, and a leading
      // 0 means octal.
      const uint64_t at_address = std::strtoull(address.c_str(), &address_end, 0);
      const uint64_t bytes = std::strtoull(length.c_str(), &length_end, 0);
      // Characters left over after the number reject the element. The length limit matters because
      // HoldLocked makes one map entry per byte.
      if (*address_end != 0 || *length_end != 0 || bytes > kMaxHeldRegister) continue;
      const std::string access = ChildText(description, at, end, "AccessMode");
      // A register without an AccessMode child counts as writable, since its access text is empty
      // and so differs from "RO".
      HoldLocked(at_address, bytes, access != "RO");
    }
  }
}

// Switches on the strict behaviour: ServeLocked then checks commands with RefusalLocked and
// answers malformed ones, and the USB side serves standard halt and interface requests and records
// the rest as faults.
void U3vDevice::RefuseUnserved() {
  std::lock_guard<std::mutex> guard(lock_);
  refuse_unserved_ = true;
}

bool U3vDevice::refuses_unserved() const {
  std::lock_guard<std::mutex> guard(lock_);
  return refuse_unserved_;
}

std::vector<std::string> U3vDevice::faults() const {
  std::lock_guard<std::mutex> guard(lock_);
  return faults_;
}

void U3vDevice::RecordFault(std::string fault) {
  std::lock_guard<std::mutex> guard(lock_);
  faults_.push_back(std::move(fault));
}

// Gives the 32-bit register at address as it would read once data had been written at at, without
// changing anything. If data AA BB goes to 0x102 over zeros, the register at 0x100 becomes
// 0xBBAA0000.
uint32_t U3vDevice::AfterWriteLocked(uint64_t address, uint64_t at,
                                     const std::vector<uint8_t>& data) const {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) {
    const uint64_t byte = address + static_cast<uint64_t>(i);
    // The comparison with at comes first so that the unsigned subtraction cannot wrap for bytes
    // before the write.
    const uint8_t b = byte >= at && byte - at < data.size() ? data[byte - at] : ByteLocked(byte);
    value = (value << 8) | b;
  }
  return value;
}

// Returns 0 to accept a command or the status to refuse it with. It runs before the write is
// applied, so rules about the new state look through AfterWriteLocked. The checks go from length
// to address, access, settable values and stream rules, and the first that fails decides the
// status and the recorded fault.
uint16_t U3vDevice::RefusalLocked(const Command& command) {
  const bool read = command.command_id == kReadCmd;
  const uint64_t count = read ? command.read_length : command.data.size();
  const std::string what = std::string(read ? "GenCP read of " : "GenCP write of ") +
                           std::to_string(count) + " bytes at " + Hex(command.address);
  const auto refuse = [&](uint16_t status, const std::string& why) {
    faults_.push_back(what + ": " + why + " (status " + Hex(status) + ")");
    return status;
  };
  const auto u32 = [this](uint64_t address) {
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = (value << 8) | ByteLocked(address + static_cast<uint64_t>(i));
    return value;
  };
  // Read from the registers each time, so a test that lowers a limit there changes what is
  // accepted.
  const uint64_t max_ack = u32(sbrm_offset_ + kSbrmMaxAck);
  const uint64_t max_command = u32(sbrm_offset_ + kSbrmMaxCommand);
  if (read && count + kHeader > max_ack) {
    return refuse(kInvalidParameter, "longer than an acknowledge carries");
  }
  if (!read && count + kWriteOverhead > max_command) {
    return refuse(kInvalidParameter, "longer than a command carries");
  }
  uint64_t start = 0;
  // A mapped region counts only if it contains the whole range, and the host may not write to it.
  // Otherwise every byte must be held, and one read-only byte is enough to refuse a write. An
  // empty range passes both tests.
  const bool in_region = count != 0 && RegionLocked(command.address, count, &start) != nullptr;
  bool read_only = in_region;
  if (!in_region) {
    for (uint64_t i = 0; i < count; ++i) {
      const auto held = held_.find(command.address + i);
      if (held == held_.end()) {
        return refuse(kInvalidAddress, "no register of the camera holds " +
                                           Hex(command.address + i));
      }
      if (!held->second) read_only = true;
    }
  }
  if (read) return 0;
  if (read_only) return refuse(kWriteProtect, "the register is read-only");
  // A settable register asks the camera whether it would take a value: one
  // outside the enumeration's entries is answered as invalid. That is the
  // camera's answer to a question it serves, not a refusal of the host.
  if (count == 4 && command.address >= kSettableOffset) {
    // Rules are stored under the address of the value register itself, so the offset of the
    // question is taken off before the lookup. An address without a rule accepts any value.
    const auto rule = settable_values_.find(command.address - kSettableOffset);
    if (rule != settable_values_.end()) {
      uint32_t value = 0;
      for (int i = 3; i >= 0; --i) value = (value << 8) | command.data[static_cast<size_t>(i)];
      if (std::find(rule->second.begin(), rule->second.end(), value) == rule->second.end()) {
        return kInvalidParameter;
      }
    }
  }
  // The stream interface's rules.
  const uint64_t sirm = sirm_offset_;
  const uint64_t end = command.address + count;
  // Reads a stream register as this command would leave it. One write can cover the control
  // register together with its neighbours, and the checks below must judge the result as a whole.
  const auto word = [&](uint32_t offset) {
    return AfterWriteLocked(sirm + offset, command.address, command.data);
  };
  const uint32_t control_now = u32(sirm + kSirmControl);
  const bool enabled_now = (control_now & 1) != 0;
  // An overlap test on half-open ranges: 4 bytes written at offset 0x14 end at 0x18 and pass,
  // while a longer write from there touches the sizes and is refused.
  if (enabled_now && command.address < sirm + kSirmSizesEnd &&
      end > sirm + kSirmSizesBegin) {
    return refuse(kAccessDenied, "a stream size register written while the stream is enabled");
  }
  const bool touches_control = command.address < sirm + kSirmControl + 4 &&
                               end > sirm + kSirmControl;
  // Only the step from disabled to enabled is checked. Writing the enable bit again while it is
  // set, or clearing it, passes.
  if (touches_control && !enabled_now && (word(kSirmControl) & 1) != 0) {
    // Bits 24 to 28 of the info register hold the power of two: 0x02000000 gives exponent 2 and
    // alignment 4, so a transfer size of 1022 is refused. Zero gives alignment 1, which any size
    // meets.
    const uint32_t exponent = (word(kSirmInfo) >> 24) & 31;
    const uint64_t alignment = uint64_t{1} << exponent;
    const uint64_t transfer = word(0x1C);
    const uint64_t transfers = word(0x20);
    const uint64_t final1 = word(0x24);
    const uint64_t final2 = word(0x28);
    if (transfer % alignment != 0 || final1 % alignment != 0 || final2 % alignment != 0) {
      return refuse(kPayloadNotAligned,
                    "stream enabled with transfer sizes " + std::to_string(transfer) + ", " +
                        std::to_string(final1) + ", " + std::to_string(final2) +
                        " not multiples of the alignment " + std::to_string(alignment));
    }
    const uint64_t payload = static_cast<uint64_t>(word(kSirmPayload)) |
                             static_cast<uint64_t>(word(kSirmPayload + 4)) << 32;
    // Done in 64 bits, where even the largest four 32-bit values just fit. Four transfers of 1024
    // and a final one of 512 make 4608 bytes, enough for a payload of 4608 but not of 4609.
    const uint64_t room = transfer * transfers + final1 + final2;
    if (word(0x18) < word(kSirmRequiredLeader) || word(0x2C) < word(kSirmRequiredTrailer) ||
        room < payload) {
      return refuse(kStreamRegistersInconsistent,
                    "stream enabled with leader " + std::to_string(word(0x18)) + " (needs " +
                        std::to_string(word(kSirmRequiredLeader)) + "), trailer " +
                        std::to_string(word(0x2C)) + " (needs " +
                        std::to_string(word(kSirmRequiredTrailer)) + "), transfers of " +
                        std::to_string(room) + " bytes for a payload of " +
                        std::to_string(payload));
    }
  }
  return 0;
}

// The test's way into the memory. It ignores read-only marks and the rules for host writes, and it
// does not run the write hook, so code inside the hook may call it without starting another round.
void U3vDevice::WriteBytes(uint64_t address, const void* bytes, size_t count) {
  std::lock_guard<std::mutex> guard(lock_);
  const auto* in = static_cast<const uint8_t*>(bytes);
  for (size_t i = 0; i < count; ++i) PutByteLocked(address + i, in[i]);
}

std::vector<uint8_t> U3vDevice::ReadBytes(uint64_t address, size_t count) const {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<uint8_t> out(count, 0);
  for (size_t i = 0; i < count; ++i) out[i] = ByteLocked(address + i);
  return out;
}

// The region before the upper bound is the last one starting at or below the address, the only
// candidate. The whole range must fit: in 0x100 bytes at 0x1000, 16 bytes at 0x10F0 are found and
// 17 are not. The start is set only on success.
std::vector<uint8_t>* U3vDevice::RegionLocked(uint64_t address, size_t count, uint64_t* start) {
  auto it = regions_.upper_bound(address);
  if (it == regions_.begin()) return nullptr;
  --it;
  if (address - it->first + count > it->second.size()) return nullptr;
  *start = it->first;
  return &it->second;
}

// A region hides bytes stored in the memory map at the same address. A byte nobody has written
// reads 0, and looking it up adds no entry.
uint8_t U3vDevice::ByteLocked(uint64_t address) const {
  auto region = regions_.upper_bound(address);
  if (region != regions_.begin()) {
    --region;
    const uint64_t offset = address - region->first;
    if (offset < region->second.size()) return region->second[offset];
  }
  auto it = memory_.find(address);
  return it != memory_.end() ? it->second : 0;
}

void U3vDevice::PutByteLocked(uint64_t address, uint8_t value) {
  uint64_t start = 0;
  if (std::vector<uint8_t>* region = RegionLocked(address, 1, &start)) {
    (*region)[address - start] = value;
    return;
  }
  memory_[address] = value;
}

// Replaces a region that starts at the same address.
void U3vDevice::MapRegion(uint64_t address, std::vector<uint8_t> bytes) {
  std::lock_guard<std::mutex> guard(lock_);
  regions_[address] = std::move(bytes);
}

// The table is an 8-byte count followed by 64-byte entries, of which only the first is filled in.
// The space for all entries is held, so with a count of 2 the host may read 8 + 128 = 136 bytes.
void U3vDevice::WriteManifest(uint64_t table_address, uint64_t entry_count,
                              const ManifestEntry& first) {
  WriteU64(kAbrmManifestAddress, table_address);
  WriteU64(table_address, entry_count);
  {
    std::lock_guard<std::mutex> guard(lock_);
    // At least one entry is held even for a count of 0, because the first entry is written in any
    // case.
    HoldLocked(table_address, 8 + 64 * std::max<uint64_t>(entry_count, 1), false);
  }
  std::vector<uint8_t> entry;
  // The version goes in from its lowest part up, so 1.2.3 is stored as 03 00 02 01 and reads as
  // the word 0x01020003.
  Put(entry, first.version_subminor, 2);
  Put(entry, first.version_minor, 1);
  Put(entry, first.version_major, 1);
  Put(entry, 0, 4);
  Put(entry, first.file_address, 8);
  Put(entry, first.file_size, 8);
  // The fields above take 24 bytes; the rest of the entry is zeros.
  entry.resize(64, 0);
  WriteBytes(table_address + 8, entry.data(), entry.size());
}

// Publishes the text in three steps: map it as a region, hold the registers it names, and point
// the manifest at it. A second call replaces the text, but registers held for the earlier one stay
// held.
void U3vDevice::SetDeviceDescription(const std::string& text) {
  MapRegion(kDescriptionAddress, std::vector<uint8_t>(text.begin(), text.end()));
  HoldDescriptionRegisters(text);
  ManifestEntry entry;
  entry.version_subminor = 3;
  entry.version_minor = 2;
  entry.version_major = 1;
  entry.file_address = kDescriptionAddress;
  entry.file_size = text.size();
  WriteManifest(kManifestTable, 1, entry);
}

void U3vDevice::WriteU32(uint64_t address, uint32_t value) {
  std::vector<uint8_t> bytes;
  Put(bytes, value, 4);
  WriteBytes(address, bytes.data(), bytes.size());
}

void U3vDevice::WriteU64(uint64_t address, uint64_t value) {
  std::vector<uint8_t> bytes;
  Put(bytes, value, 8);
  WriteBytes(address, bytes.data(), bytes.size());
}

void U3vDevice::WriteFloat(uint64_t address, float value) {
  uint32_t bits = 0;
  // Copies the bit pattern rather than converting the number: 1.0 is stored as 0x3F800000.
  std::memcpy(&bits, &value, sizeof bits);
  WriteU32(address, bits);
}

// Clears the rest of the field, so no part of a longer earlier string remains. Text that fills the
// field or exceeds it is cut there and has no closing zero.
void U3vDevice::WriteString(uint64_t address, const std::string& text, size_t field_size) {
  std::vector<uint8_t> bytes(field_size, 0);
  std::memcpy(bytes.data(), text.data(), std::min(text.size(), field_size));
  WriteBytes(address, bytes.data(), bytes.size());
}

uint32_t U3vDevice::ReadU32(uint64_t address) const {
  // The temporary vector lives until the end of the full expression, so its data is still valid
  // inside Get.
  return static_cast<uint32_t>(Get(ReadBytes(address, 4).data(), 4));
}

uint64_t U3vDevice::ReadU64(uint64_t address) const { return Get(ReadBytes(address, 8).data(), 8); }

float U3vDevice::ReadFloat(uint64_t address) const {
  const uint32_t bits = ReadU32(address);
  float value = 0;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// Replaces an earlier list for the same register. An empty list turns every value down. The list
// is consulted only after RefuseUnserved.
void U3vDevice::SettableValues(uint64_t value_address, std::vector<uint32_t> values) {
  std::lock_guard<std::mutex> guard(lock_);
  settable_values_[value_address] = std::move(values);
}

// Plans queue up, and each well-formed command uses one in order of arrival. A malformed command
// leaves them untouched.
void U3vDevice::PlanNext(const AnswerPlan& plan) {
  std::lock_guard<std::mutex> guard(lock_);
  plans_.push_back(plan);
}

// Sets the number of coming Send calls that take no bytes and return 0; it does not add to what is
// left of an earlier number.
void U3vDevice::RefuseSends(int calls) {
  std::lock_guard<std::mutex> guard(lock_);
  refuse_ = calls;
}

// There is one hook. U3vUsbCamera's constructor installs its own here to handle the end of
// streaming, so observers of a camera belong in its OnRegisterWrite instead.
void U3vDevice::OnWrite(
    std::function<void(uint64_t address, const std::vector<uint8_t>& data)> hook) {
  std::lock_guard<std::mutex> guard(lock_);
  on_write_ = std::move(hook);
}

void U3vDevice::PushTransfer(std::vector<uint8_t> bytes, uint32_t delay_ms) {
  const uint32_t now = GetTickCount();
  std::lock_guard<std::mutex> guard(lock_);
  QueueLocked(now + delay_ms, std::move(bytes));
}

// Keeps the order of queueing, not of due times. Receive looks only at the front, so a delayed
// answer also holds back those queued after it.
void U3vDevice::QueueLocked(uint32_t due_ms, std::vector<uint8_t> bytes) {
  out_.push_back({due_ms, std::move(bytes)});
}

// An answer carries its status where a command carries its flags. The length counts only the bytes
// that follow these 12.
std::vector<uint8_t> U3vDevice::Header(uint32_t prefix, uint16_t status, uint16_t command,
                                       uint16_t length, uint16_t request_id) {
  std::vector<uint8_t> out;
  Put(out, prefix, 4);
  Put(out, status, 2);
  Put(out, command, 2);
  Put(out, length, 2);
  Put(out, request_id, 2);
  return out;
}

std::vector<uint8_t> U3vDevice::ReadAck(uint16_t request_id, uint16_t status,
                                        const std::vector<uint8_t>& data) {
  std::vector<uint8_t> out = Header(kPrefixControl, status, kReadAck,
                                    static_cast<uint16_t>(data.size()), request_id);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

std::vector<uint8_t> U3vDevice::PendingAck(uint16_t request_id, uint16_t timeout_ms) {
  std::vector<uint8_t> out = Header(kPrefixControl, 0, kPendingAck, 4, request_id);
  Put(out, 0, 2);
  Put(out, timeout_ms, 2);
  return out;
}

// A command may arrive in pieces over several calls, and one call may carry several commands.
// Complete packets are served at once, while an unfinished tail stays in partial_ for the next
// call.
uint32_t U3vDevice::Send(const uint8_t* bytes, uint32_t count) {
  // Accepted writes are gathered here and reported after the lock is released, since the hook may
  // read and write registers, which takes the same lock.
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> writes;
  std::function<void(uint64_t, const std::vector<uint8_t>&)> hook;
  {
    std::lock_guard<std::mutex> guard(lock_);
    ++send_calls_;
    if (refuse_ > 0) {
      --refuse_;
      return 0;
    }
    hook = on_write_;
    partial_.insert(partial_.end(), bytes, bytes + count);
    while (partial_.size() >= 4) {
      if (Get(partial_.data(), 4) != kPrefixControl) {
        ++malformed_;
        // There is no search for the next prefix: everything collected so far is dropped,
        // including any good packet behind the bad bytes.
        partial_.clear();
        break;
      }
      if (partial_.size() < kHeader) break;
      const size_t total = kHeader + Get(partial_.data() + 8, 2);
      if (partial_.size() < total) break;
      std::vector<uint8_t> packet(partial_.begin(), partial_.begin() + total);
      partial_.erase(partial_.begin(), partial_.begin() + total);
      ServeLocked(packet, &writes);
    }
  }
  if (hook) {
    for (const auto& write : writes) hook(write.first, write.second);
  }
  return count;
}

// Decodes one complete packet, records it, and queues what the host is to receive for it. Writes
// that took effect are added to the list so that Send can report them.
void U3vDevice::ServeLocked(const std::vector<uint8_t>& packet,
                            std::vector<std::pair<uint64_t, std::vector<uint8_t>>>* writes) {
  Command command;
  command.bytes = packet;
  command.command_id = static_cast<uint16_t>(Get(&packet[6], 2));
  command.request_id = static_cast<uint16_t>(Get(&packet[10], 2));
  const uint32_t length = static_cast<uint32_t>(Get(&packet[8], 2));
  const uint16_t flags = static_cast<uint16_t>(Get(&packet[4], 2));
  const uint8_t* body = packet.data() + kHeader;
  bool well_formed = flags == kFlagAckRequested && packet.size() <= 1024;
  if (command.command_id == kReadCmd) {
    // A read body is an 8-byte address, 2 bytes that must be zero and a 2-byte length. The fields
    // are taken even if another check fails, so the record shows them, but only when the body is
    // long enough.
    well_formed = well_formed && length == 12 && Get(body + 8, 2) == 0;
    if (length >= 12) {
      command.address = Get(body, 8);
      command.read_length = static_cast<uint32_t>(Get(body + 10, 2));
    }
  } else if (command.command_id == kWriteCmd) {
    well_formed = well_formed && length >= 8;
    if (length >= 8) {
      command.address = Get(body, 8);
      command.data.assign(body + 8, body + length);
    }
  } else {
    well_formed = false;
  }
  // Recorded before the verdict, so commands() includes malformed ones too.
  commands_.push_back(command);
  const bool command_known = command.command_id == kReadCmd || command.command_id == kWriteCmd;
  if (!well_formed) {
    ++malformed_;
    // By default a malformed command is only counted and gets no answer, leaving the host to run
    // into its timeout.
    if (!refuse_unserved_) return;
    // A camera answers what asks for an answer, with the status of what
    // it could not take.
    const uint16_t status = command_known ? kInvalidParameter : kNotImplemented;
    faults_.push_back("GenCP command " + Hex(command.command_id) + " (flags " + Hex(flags) +
                      ", length " + std::to_string(length) + ") " +
                      (command_known ? "breaks its layout" : "not served") + " (status " +
                      Hex(status) + ")");
    if ((flags & kFlagAckRequested) != 0) {
      QueueLocked(GetTickCount(),
                  Header(kPrefixControl, status, static_cast<uint16_t>(command.command_id + 1), 0,
                         command.request_id));
    }
    return;
  }

  AnswerPlan plan;
  if (!plans_.empty()) {
    plan = plans_.front();
    plans_.pop_front();
  }
  const AccessFailurePoint::Access access(failure_point_.load(),
                                          AccessFailurePoint::Kind::kGenCpCommand);
  // The failure point overrides the plan's status. With any status set, RefusalLocked is skipped,
  // so a planned failure does not appear among the faults.
  if (access.fails()) plan.status = kAccessDenied;
  if (plan.status == 0 && refuse_unserved_) plan.status = RefusalLocked(command);
  const uint32_t now = GetTickCount();
  // Answers held back from earlier silent commands go out ahead of this one's, so the host first
  // sees an old request id and has to skip it.
  for (auto& late : withheld_) QueueLocked(now, std::move(late));
  withheld_.clear();
  if (plan.wrong_prefix_first) {
    std::vector<uint8_t> junk = Header(0x12345678, 0, kReadAck, 4, command.request_id);
    Put(junk, 0xDEADBEEF, 4);
    QueueLocked(now, std::move(junk));
  }
  // The pending acknowledge goes out at once, whereas the real answer still waits for the plan's
  // delay. A negative value means no pending acknowledge.
  if (plan.pending_ms >= 0) {
    QueueLocked(now, PendingAck(command.request_id, static_cast<uint16_t>(plan.pending_ms)));
  }

  std::vector<uint8_t> answer;
  if (command.command_id == kReadCmd) {
    std::vector<uint8_t> data;
    if (plan.status == 0) {
      const uint32_t asked = command.read_length + plan.extra_bytes;
      // Stops at zero instead of wrapping: 8 bytes asked with 3 missing give 5, and 4 asked with 6
      // missing give none.
      const uint32_t size = asked > plan.missing_bytes ? asked - plan.missing_bytes : 0;
      data.resize(size, 0);
      uint64_t start = 0;
      // Copies in one go when a region holds the whole range. Otherwise each byte is looked up
      // alone, which also serves ranges that cross a region's edge or were never written.
      if (const std::vector<uint8_t>* region = RegionLocked(command.address, size, &start)) {
        std::copy_n(region->begin() + static_cast<std::ptrdiff_t>(command.address - start), size,
                    data.begin());
      } else {
        for (uint32_t i = 0; i < size; ++i) data[i] = ByteLocked(command.address + i);
      }
    }
    answer = ReadAck(command.request_id, plan.status, data);
  } else {
    if (plan.status == 0) {
      // Without RefuseUnserved no access check has run, so the write also lands in mapped regions
      // and read-only registers.
      for (size_t i = 0; i < command.data.size(); ++i) {
        PutByteLocked(command.address + i, command.data[i]);
      }
      writes->push_back({command.address, command.data});
      answer = Header(kPrefixControl, 0, kWriteAck, 4, command.request_id);
      Put(answer, 0, 2);
      // The write acknowledge reports how many bytes were stored.
      Put(answer, command.data.size(), 2);
    } else {
      answer = Header(kPrefixControl, plan.status, kWriteAck, 0, command.request_id);
    }
  }
  // Silence concerns only the answer: a write has already changed the registers by now. A late
  // answer waits for the next well-formed command.
  if (plan.silent) {
    if (plan.deliver_late) withheld_.push_back(std::move(answer));
    return;
  }
  QueueLocked(now + plan.delay_ms, std::move(answer));
}

uint32_t U3vDevice::Receive(uint8_t* buffer, uint32_t capacity, uint32_t timeout_ms) {
  const uint32_t now = GetTickCount();
  Transfer transfer;
  {
    std::lock_guard<std::mutex> guard(lock_);
    ++receive_calls_;
    // The tick difference is taken as a signed 32-bit number, so it survives the counter's wrap:
    // due at 5 with now at 0xFFFFFFFB is 10 ms ahead. Overdue transfers come out negative and
    // count as due. The comparison is in 64 bits so that a large timeout does not turn negative.
    const bool due = !out_.empty() &&
                     static_cast<int64_t>(static_cast<int32_t>(out_.front().due_ms - now)) <=
                         static_cast<int64_t>(timeout_ms);
    if (due) {
      transfer = std::move(out_.front());
      out_.pop_front();
    }
  }
  // An empty transfer is treated like none at all. Anything queued during this sleep is left for
  // the next call.
  if (transfer.bytes.empty()) {
    Sleep(timeout_ms);
    return 0;
  }
  const int32_t wait = static_cast<int32_t>(transfer.due_ms - now);
  // Sleeps without the lock, so other threads can go on sending meanwhile.
  if (wait > 0) Sleep(static_cast<uint32_t>(wait));
  // What does not fit in the buffer is lost, as the transfer has already left the queue.
  const uint32_t count = std::min<uint32_t>(capacity, static_cast<uint32_t>(transfer.bytes.size()));
  std::memcpy(buffer, transfer.bytes.data(), count);
  return count;
}

std::vector<U3vDevice::Command> U3vDevice::commands() const {
  std::lock_guard<std::mutex> guard(lock_);
  return commands_;
}

int U3vDevice::send_calls() const {
  std::lock_guard<std::mutex> guard(lock_);
  return send_calls_;
}

int U3vDevice::receive_calls() const {
  std::lock_guard<std::mutex> guard(lock_);
  return receive_calls_;
}

int U3vDevice::malformed() const {
  std::lock_guard<std::mutex> guard(lock_);
  return malformed_;
}

size_t U3vDevice::queued() const {
  std::lock_guard<std::mutex> guard(lock_);
  return out_.size();
}


// ---------------------------------------------------------------- USB face

namespace {

void Descriptor(std::vector<uint8_t>& out, std::initializer_list<uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void BulkEndpoint(std::vector<uint8_t>& out, uint8_t address) {
  // The packet size bytes 00 04 are little-endian for 1024, the SuperSpeed bulk size. Each
  // descriptor begins with its own length.
  Descriptor(out, {7, LIBUSB_DT_ENDPOINT, address, LIBUSB_TRANSFER_TYPE_BULK, 0x00, 0x04, 0});
  // SuperSpeed endpoint companion.
  Descriptor(out, {6, 0x30, 15, 0, 0, 0});
}

// Must run after the last descriptor is appended, since bytes 2 and 3 hold the length of the whole
// set. The stream configuration comes to 116 bytes, the vendor one to 31.
void SetTotalLength(std::vector<uint8_t>& config) {
  config[2] = static_cast<uint8_t>(config.size());
  config[3] = static_cast<uint8_t>(config.size() >> 8);
}

}  // namespace

// Configuration value 2, with three interfaces: control with an endpoint each way, events, and
// streaming. OnControl accepts interface numbers below 3 to match.
std::vector<uint8_t> U3vUsbCamera::StreamConfiguration() {
  std::vector<uint8_t> out;
  Descriptor(out, {9, LIBUSB_DT_CONFIG, 0, 0, 3, 2, 0, 0x80, 0x70});
  // Interface association: interfaces 0 to 2, class 0xEF, subclass 0x05.
  Descriptor(out, {8, 11, 0, 3, 0xEF, 0x05, 0x00, 4});
  Descriptor(out, {9, LIBUSB_DT_INTERFACE, 0, 0, 2, 0xEF, 0x05, 0x00, 0});
  // Device info: GenCP 1.0 and USB3 Vision 1.0, the string indices, speed
  // support (SuperSpeed).
  Descriptor(out, {20, 0x24, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00,
                   5, 1, 2, 6, 7, 8, 3, 9, 0x04});
  BulkEndpoint(out, kControlOut);
  BulkEndpoint(out, kControlIn);
  Descriptor(out, {9, LIBUSB_DT_INTERFACE, 1, 0, 1, 0xEF, 0x05, 0x01, 0});
  BulkEndpoint(out, kEventIn);
  Descriptor(out, {9, LIBUSB_DT_INTERFACE, 2, 0, 1, 0xEF, 0x05, 0x02, 0});
  BulkEndpoint(out, kStreamIn);
  SetTotalLength(out);
  return out;
}

// Configuration value 1, with a single vendor-class interface and none of the USB3 Vision
// descriptors. A host has to select the other configuration to reach the camera's interfaces.
std::vector<uint8_t> U3vUsbCamera::VendorConfiguration() {
  std::vector<uint8_t> out;
  Descriptor(out, {9, LIBUSB_DT_CONFIG, 0, 0, 1, 1, 0, 0x80, 0x70});
  Descriptor(out, {9, LIBUSB_DT_INTERFACE, 0, 0, 1, 0xFF, 0x00, 0x00, 0});
  BulkEndpoint(out, 0x84);
  SetTotalLength(out);
  return out;
}

// The factor 31 changes the pattern every 256 bytes and the factor 101 changes it per block, so
// shifted or swapped data shows up. Block 1 at offset 256 gives 256 + 31 + 101 = 388, which is 132
// as a byte.
uint8_t U3vUsbCamera::PatternByte(uint64_t block_id, uint64_t offset) {
  return static_cast<uint8_t>(offset + (offset >> 8) * 31 + block_id * 101);
}

U3vUsbCamera::U3vUsbCamera(UsbBus* bus, U3vDevice* regs, uint8_t bus_number, uint8_t address)
    : U3vUsbCamera(bus, regs, bus_number, address, kProductId) {}

void U3vUsbCamera::SetIdentity(const std::string& serial, const std::string& model_name,
                               const std::string& user_name) {
  usb_->strings[kSerialString] = serial;
  usb_->strings[kModelNameString] = model_name;
  usb_->strings[kUserNameString] = user_name;
}

void U3vUsbCamera::MakeModelNameUnreadable() { usb_->strings.erase(kModelNameString); }

void U3vUsbCamera::SetLeaderImageSize(uint32_t width, uint32_t height) {
  std::lock_guard<std::mutex> guard(lock_);
  image_width_ = width;
  image_height_ = height;
}

// The handlers set here keep this object's address and the raw register pointer, so both objects
// must stay in place while the bus or the registers can still call them.
U3vUsbCamera::U3vUsbCamera(UsbBus* bus, U3vDevice* regs, uint8_t bus_number, uint8_t address,
                           uint16_t product_id)
    : regs_(regs), bus_(bus) {
  usb_ = bus->Add(bus_number, address, kVendorId, product_id);
  usb_->descriptor.bDeviceClass = 0xEF;
  usb_->descriptor.bDeviceSubClass = 0x02;
  usb_->descriptor.bDeviceProtocol = 0x01;
  usb_->descriptor.bMaxPacketSize0 = 9;
  usb_->descriptor.bcdDevice = 0x0100;
  usb_->descriptor.iManufacturer = 1;
  usb_->descriptor.iProduct = 2;
  usb_->descriptor.iSerialNumber = 3;
  usb_->descriptor.bNumConfigurations = 2;
  usb_->configurations[0] = VendorConfiguration();
  usb_->configurations[1] = StreamConfiguration();
  // The device descriptor names strings 1 to 3, the interface association 4, and the device info
  // descriptor 5 to 9 besides the first three. Changing an index here means changing it there.
  usb_->strings = {{1, "Kavri"},         {2, "U3V model"},     {3, "SN-U3V-0001"},
                   {4, "USB3 Vision"},   {5, "GUID-0001"},     {6, "U3V family"},
                   {7, "1.0.0"},         {8, "built for tests"}, {9, "bench camera"}};
  usb_->OnBulkOut(kControlOut, [this](const uint8_t* data, int length, int* transferred) {
    *transferred = static_cast<int>(regs_->Send(data, static_cast<uint32_t>(length)));
    return 0;
  });
  usb_->OnBulkIn(kControlIn, [this](uint8_t* data, int length, int* transferred) {
    // Polls with a timeout of 0: only answers already due are taken, and none is reported as a USB
    // timeout.
    const uint32_t n = regs_->Receive(data, static_cast<uint32_t>(length), 0);
    *transferred = static_cast<int>(n);
    return n == 0 ? LIBUSB_ERROR_TIMEOUT : 0;
  });
  // The leader and trailer the camera sends need this much room.
  regs_->WriteU32(regs_->sirm_offset() + U3vDevice::kSirmRequiredLeader, kLeaderSize);
  regs_->WriteU32(regs_->sirm_offset() + U3vDevice::kSirmRequiredTrailer, kTrailerSize);
  usb_->OnControl([this](uint8_t type, uint8_t request, uint16_t value, uint16_t index,
                         uint8_t* data, uint16_t length) {
    return OnControl(type, request, value, index, data, length);
  });
  // Switching streaming off drops what the camera had not sent yet.
  regs_->OnWrite([this](uint64_t address, const std::vector<uint8_t>& data) {
    const uint64_t control = regs_->sirm_offset() + kSirmControl;
    // True if the written range covers the control register's lowest byte, which holds the enable
    // bit, and that bit is now 0. A longer write that includes the register counts too.
    if (address <= control && address + data.size() > control &&
        (data[control - address] & 1) == 0) {
      usb_->ClearIn(kStreamIn);
      // The exchange lets just one stop undo a stall's status bit. An address of 0 means that
      // there is no status register to clear.
      const uint64_t status_address = stalled_.exchange(false) ? stall_status_address_.load() : 0;
      if (status_address != 0) {
        regs_->WriteU32(status_address, regs_->ReadU32(status_address) & ~kStatusStalled);
      }
    }
    std::function<void(uint64_t, const std::vector<uint8_t>&)> observer;
    {
      // The observer is copied under its lock and called outside it, so it may install another
      // one. It runs after the camera has dealt with the write itself.
      std::lock_guard<std::mutex> guard(observer_lock_);
      observer = observer_;
    }
    if (observer) observer(address, data);
  });
}

int U3vUsbCamera::OnControl(uint8_t type, uint8_t request, uint16_t value, uint16_t index,
                            uint8_t*, uint16_t length) {
  // A bare camera stalls every request the bus does not model.
  if (!regs_->refuses_unserved()) return LIBUSB_ERROR_PIPE;
  constexpr uint8_t kEndpoints[] = {kControlOut, kControlIn, kEventIn, kStreamIn};
  const bool endpoint_of_camera =
      std::find(std::begin(kEndpoints), std::end(kEndpoints), index) != std::end(kEndpoints);
  constexpr uint16_t kEndpointHalt = 0;
  // Standard requests to an endpoint and to an interface.
  constexpr uint8_t kToEndpoint = 0x02;
  constexpr uint8_t kToInterface = 0x01;
  // The standard requests of a device: the halt feature of its endpoints,
  // the one setting of each interface of the stream configuration (the
  // halt set on the bus's lock, which the request holds).
  if (type == kToEndpoint &&
      value == kEndpointHalt && length == 0 && endpoint_of_camera) {
    if (request == LIBUSB_REQUEST_SET_FEATURE) {
      usb_->halted.insert(static_cast<uint8_t>(index));
      return 0;
    }
    if (request == LIBUSB_REQUEST_CLEAR_FEATURE) {
      // A sticky halt survives the request although the answer reports success, so the host finds
      // the endpoint still halted afterwards.
      if (usb_->sticky_halts.count(static_cast<uint8_t>(index)) == 0) {
        usb_->halted.erase(static_cast<uint8_t>(index));
      }
      return 0;
    }
  }
  if (type == kToInterface &&
      request == LIBUSB_REQUEST_SET_INTERFACE && value == 0 && index < 3 && length == 0) {
    return 0;
  }
  char text[160];
  std::snprintf(text, sizeof(text),
                "USB control request (type 0x%02X, request %u, value 0x%X, index 0x%X, length %u) "
                "not served (stall)",
                static_cast<unsigned>(type), static_cast<unsigned>(request),
                static_cast<unsigned>(value), static_cast<unsigned>(index),
                static_cast<unsigned>(length));
  regs_->RecordFault(text);
  return LIBUSB_ERROR_PIPE;
}

void U3vUsbCamera::OnRegisterWrite(
    std::function<void(uint64_t address, const std::vector<uint8_t>& data)> hook) {
  std::lock_guard<std::mutex> guard(observer_lock_);
  observer_ = std::move(hook);
}

uint32_t U3vUsbCamera::Sirm(uint32_t offset) const {
  return regs_->ReadU32(regs_->sirm_offset() + offset);
}

void U3vUsbCamera::SetRequiredPayload(uint64_t bytes) {
  regs_->WriteU64(regs_->sirm_offset() + kSirmRequiredPayload, bytes);
}

void U3vUsbCamera::SetSirmInfo(uint32_t info) {
  regs_->WriteU32(regs_->sirm_offset() + kSirmInfo, info);
}

bool U3vUsbCamera::streaming() const { return (Sirm(kSirmControl) & 1) != 0; }

// Sends nothing and returns false unless the host has enabled the stream. The sizes are read once,
// so all frames of a call share them even if the host changes registers meanwhile.
bool U3vUsbCamera::SendFrames(uint32_t count, const FramePlan& plan) {
  if (!streaming()) return false;
  const uint64_t payload = regs_->ReadU64(regs_->sirm_offset() + kSirmRequiredPayload);
  const uint32_t transfer = Sirm(kSirmTransferSize);
  const uint32_t transfers = Sirm(kSirmTransferCount);
  const uint32_t final1 = Sirm(kSirmFinal1Size);
  std::lock_guard<std::mutex> guard(lock_);
  for (uint32_t frame = 0; frame < count; ++frame) {
    // The very first frame keeps the initial block id; later ones add the step first, also across
    // calls. A step of 2 looks to the host like one lost block, and 0 repeats the id.
    if (first_frame_) {
      first_frame_ = false;
    } else {
      block_id_ += plan.block_id_step;
    }
    std::vector<uint8_t> leader;
    auto put = [](std::vector<uint8_t>& out, uint64_t value, int bytes) {
      for (int i = 0; i < bytes; ++i) {
        // Fields wider than 8 bytes are filled up with zeros, because shifting a 64-bit value by
        // 64 or more is undefined.
        out.push_back(i < 8 ? static_cast<uint8_t>(value >> (8 * i)) : 0);
      }
    };
    put(leader, plan.bad_leader_magic ? 0x4C563356u : kLeaderMagic, 4);
    put(leader, 0, 2);
    // The fields put here add up to 52 bytes. The same constant is in the required leader
    // register, so a change to the layout has to keep all three in step.
    put(leader, kLeaderSize, 2);
    put(leader, block_id_, 8);
    put(leader, 0, 2);
    put(leader, 1, 2);                 // payload type: image
    put(leader, block_id_ * 1000, 8);  // timestamp
    put(leader, 0x01080001, 4);        // pixel format Mono8
    put(leader, image_width_, 4);      // size
    put(leader, image_height_, 4);
    put(leader, 0, 4 * 2);             // offset
    put(leader, 0, 4);                 // padding and reserved
    usb_->PushIn(kStreamIn, std::move(leader));

    // Position in the payload across its packets. It selects the pattern bytes and ends up in the
    // trailer as the valid size.
    uint64_t offset = 0;
    auto payload_packet = [&](uint64_t size) {
      if (!pattern_fill_) {
        // The constant block only grows and is reused between frames, which saves computing a
        // pattern for each byte.
        if (constant_block_.size() < size) constant_block_.assign(size, 0x5A);
        offset += size;
        usb_->PushIn(kStreamIn, std::vector<uint8_t>(constant_block_.begin(),
                                                     constant_block_.begin() +
                                                         static_cast<std::ptrdiff_t>(size)));
        return;
      }
      std::vector<uint8_t> bytes(size);
      for (uint64_t i = 0; i < size; ++i) bytes[i] = PatternByte(block_id_, offset + i);
      offset += size;
      usb_->PushIn(kStreamIn, std::move(bytes));
    };
    for (uint32_t i = 0; i < transfers; ++i) {
      // The delta applies to the first transfer and comes before the halving: 1024 with a delta of
      // -24 and truncation at 0 gives 500. Signed arithmetic lets an oversized negative delta be
      // clamped to 0 below.
      int64_t size = static_cast<int64_t>(transfer) + (i == 0 ? plan.first_payload_delta : 0);
      if (static_cast<int64_t>(i) == plan.truncate_transfer) size /= 2;
      if (static_cast<int64_t>(i) == plan.drop_transfer) {
        // A dropped transfer still advances the position, so the data after it keeps its true
        // pattern and the trailer counts the lost bytes as sent.
        offset += static_cast<uint64_t>(std::max<int64_t>(0, size));
        continue;
      }
      payload_packet(static_cast<uint64_t>(std::max<int64_t>(0, size)));
    }
    // A payload of 10000 with two transfers of 4096 leaves 1808 bytes for one last packet. An
    // exact fit leaves none.
    const uint64_t rest = payload - static_cast<uint64_t>(transfer) * transfers;
    if (final1 != 0 && rest != 0) payload_packet(rest);
    // The frame ends without its trailer, so the host next sees the leader of the following frame
    // or nothing.
    if (plan.drop_trailer) continue;

    std::vector<uint8_t> trailer;
    put(trailer, plan.bad_trailer_magic ? 0x54563356u : kTrailerMagic, 4);
    put(trailer, 0, 2);
    put(trailer, kTrailerSize, 2);
    put(trailer, block_id_, 8);
    put(trailer, plan.trailer_status, 2);
    put(trailer, 0, 2);
    put(trailer, offset, 8);  // valid payload size
    put(trailer, 0, 4);       // size y
    // Can only shorten the trailer: a negative count, or one not below its 32 bytes, leaves it
    // whole.
    if (plan.trailer_bytes >= 0 && static_cast<size_t>(plan.trailer_bytes) < trailer.size()) {
      trailer.resize(static_cast<size_t>(plan.trailer_bytes));
    }
    usb_->PushIn(kStreamIn, std::move(trailer));
  }
  return true;
}

void U3vUsbCamera::StallStream(uint64_t status_address) {
  // The address is stored before the flag, so a stop that finds the flag set also finds the right
  // address.
  stall_status_address_.store(status_address);
  stalled_.store(true);
  regs_->WriteU32(status_address, regs_->ReadU32(status_address) | kStatusStalled);
  std::lock_guard<std::recursive_mutex> guard(bus_->lock());
  usb_->halted.insert(kStreamIn);
  // Wakes the bus after the halt is recorded, so whoever wakes up finds it there.
  bus_->Wake();
}

// Sends the packets as given, with no leader or trailer added, and leaves the block id alone. Like
// SendFrames it needs an enabled stream, and its lock keeps the two from mixing their packets.
bool U3vUsbCamera::SendRawPackets(const std::vector<std::vector<uint8_t>>& packets) {
  if (!streaming()) return false;
  std::lock_guard<std::mutex> guard(lock_);
  for (const auto& packet : packets) usb_->PushIn(kStreamIn, packet);
  return true;
}

// With the pattern off, payload bytes are all 0x5A, so misplaced data can no longer be told apart.
void U3vUsbCamera::SetPatternFill(bool on) {
  std::lock_guard<std::mutex> guard(lock_);
  pattern_fill_ = on;
}

}  // namespace fakehw
