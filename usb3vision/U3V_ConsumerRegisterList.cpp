/*
 * Keeps a fixed table of camera registers and reads and writes them by key through GenCP memory
 * transfers. A lookup in the list turns a key into a Reg entry, and the entry then moves the bytes
 * at its own device address, or at the address of a linked limit, increment or settable register.
 * AddAll_Registers fills the table from U3V_BOOTSTRAP_REGISTERS and reads base offsets through
 * entries it has just added, so SetContext has to run before it. The entries share one GenCP
 * context, which the list copies into each of them. Number reads hand out a value only when the
 * whole number has arrived.
 */
#include "usb3vision/U3V_ConsumerRegisterList.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "platform/kv_log.h"

namespace {

// "Error on function" line naming the call that failed.
void LogCallError(const char* call) {
  KV_LOG(KV_DL_ERROR, "U3V_Consumer Error:\"Error on function (\" \"%s\" \")\"\n", call);
}

void LogError(const char* text) {
  KV_LOG(KV_DL_ERROR, "U3V_Consumer Error:\"%s\"\n", text);
}

// The log formats use %x, which takes an unsigned int, so a 64-bit key is cut to its low half:
// 0x100000010 is printed as x10.
[[nodiscard]] unsigned Low32(uint64_t value) { return static_cast<unsigned>(value & 0xFFFFFFFFu); }

// Float to unsigned integer conversions that truncate towards zero; a
// negative value wraps as its signed counterpart would, NaN gives 0.
[[nodiscard]] uint64_t FloatToU64(float value) {
  // NaN has to be caught first: it fails every comparison below and would reach the last cast,
  // where converting it to an integer is undefined.
  if (std::isnan(value)) return 0;
  // 2^64 is the first value that does not fit; it and everything above, infinity included, is held
  // at the largest integer.
  if (value >= 18446744073709551616.0f) return UINT64_MAX;
  // From 2^63 up to 2^64 the value fits uint64_t but not int64_t, so it must not take the signed
  // route at the end.
  if (value >= 9223372036854775808.0f) {
    return static_cast<uint64_t>(value);
  }
  // Values at or below -2^63, negative infinity included, end at the bit pattern
  // 0x8000000000000000.
  if (value <= -9223372036854775808.0f) return static_cast<uint64_t>(INT64_MIN);
  // The detour through int64_t is what makes negative values defined: -1.5 truncates to -1 and
  // becomes 0xFFFFFFFFFFFFFFFF, while a direct cast of -1.5 to an unsigned type is undefined.
  return static_cast<uint64_t>(static_cast<int64_t>(value));
}

[[nodiscard]] uint32_t FloatToU32(float value) {
  if (std::isnan(value)) return 0;
  // Too large values are held at the maximum instead of keeping their low bits: 5000000000.0 gives
  // 4294967295, not 705032704.
  if (value >= 4294967296.0f) return UINT32_MAX;
  // A negative value keeps the low half of its 64-bit form: -2.0 gives 0xFFFFFFFFFFFFFFFE and then
  // 0xFFFFFFFE.
  return static_cast<uint32_t>(FloatToU64(value));
}

// These strings are only printed by LogCallError. Names inside them, such as reg_addr_low, are not
// variables of this code.
constexpr const char* kSettableWriteInt =
    "GenCP_Write_Mem_Wait(u3v_context_consumer_registers, 0, address_set, &ivalue, "
    "sizeof(ivalue))";
constexpr const char* kSettableWriteFloat =
    "GenCP_Write_Mem_Wait(u3v_context_consumer_registers, 0, address_set, &fvalue, "
    "sizeof(fvalue))";
constexpr const char* kNumericWrite =
    "GenCP_Write_Mem_Wait(u3v_context_consumer_registers, 0, reg_addr_low, &value, "
    "sizeof(value))";
constexpr const char* kNumericRead =
    "GenCP_Read_Mem_Wait(u3v_context_consumer_registers, 0, reg_addr_low, (u3v_data8*)value,"
    "sizeof(result),&read_count)";
constexpr const char* kFloatRead =
    "GenCP_Read_Mem_Wait(u3v_context_consumer_registers, 0, reg_addr_low, (u3v_data8*)value,"
    "sizeof(result),&out_data_count)";

// A number register whose acknowledge brought fewer bytes than the number
// has: the value is not known, and nothing is handed out.
[[nodiscard]] uint32_t ShortRead(uint64_t got, uint32_t wanted) {
  // The counts are narrowed to int because the format prints them with %d; the 64-bit count would
  // not match it.
  KV_LOG(KV_DL_ERROR, "U3V_Consumer Error:\"register read brought %d of %d bytes\"\n",
         static_cast<int>(got), static_cast<int>(wanted));
  // The transfer itself succeeded, so a failure status of its own is needed here; callers that
  // test only the status then leave the value alone.
  return U3V_GENCP_STAT_BAD_ALIGNMENT;
}

// Reads a T from a linked register into value; the call text names the read
// in the error line.
template <typename T>
[[nodiscard]] uint32_t ReadLinkedValue(u3v_gencp_ctx* context, uint32_t linked_address, void* value,
                         const char* call) {
  // The bytes land in a local first, so a failed or short read leaves the caller's variable as it
  // was.
  T result = 0;
  uint64_t result_size = 0;
  const uint32_t status =
      GenCP_Read_Mem_Wait(context, 0, linked_address, reinterpret_cast<u3v_data8*>(&result),
                          sizeof result, &result_size);
  if (status != U3V_GENCP_STAT_SUCCESS) {
    LogCallError(call);
    return status;
  }
  // Checked only after the status, since the count describes the data of a successful acknowledge.
  if (result_size != sizeof result) return ShortRead(result_size, sizeof result);
  // Exactly sizeof(T) bytes are copied: 8 for INT64 and 4 for INT32, ENUM and FLOAT. A caller that
  // passes a 64-bit variable for a 4-byte type has to start it at zero, because the other half is
  // not written.
  std::memcpy(value, &result, sizeof result);
  return status;
}

// Reads an entry's own register into *value; the call text names the read in
// the error line.
template <typename T>
[[nodiscard]] uint32_t ReadOwnValue(u3v_gencp_ctx* context, uint64_t address, T* value, const char* call) {
  // T alone fixes how many bytes are asked for; the entry's type and length are not consulted. The
  // caller has to pick the width that suits the register.
  uint64_t read_count = 0;
  T read = 0;
  const uint32_t status =
      GenCP_Read_Mem_Wait(context, 0, static_cast<uint32_t>(address),
                          reinterpret_cast<u3v_data8*>(&read), sizeof read, &read_count);
  if (status != U3V_GENCP_STAT_SUCCESS) {
    LogCallError(call);
    return status;
  }
  // With a uint64_t and an acknowledge of 4 bytes this returns an error instead of a number whose
  // other half is still the zero start.
  if (read_count != sizeof read) return ShortRead(read_count, sizeof read);
  *value = read;
  return status;
}

// Writes value to an entry's own register.
template <typename T>
[[nodiscard]] uint32_t WriteOwnValue(u3v_gencp_ctx* context, uint64_t address, T value) {
  // The width sent is sizeof(T), whatever length the entry has, so the T chosen by the Reg setter
  // decides how many device bytes are overwritten.
  const uint32_t status =
      GenCP_Write_Mem_Wait(context, 0, static_cast<uint32_t>(address), &value, sizeof value);
  if (status != U3V_GENCP_STAT_SUCCESS) LogCallError(kNumericWrite);
  return status;
}

// Reads one linked limit of reg (its minimum or maximum); a failure other than
// a limit the entry does not have is logged with the call text.
[[nodiscard]] uint32_t ReadLimit(Reg* reg, uint32_t (Reg::*limit)(uint64_t*), uint64_t* value,
                   const char* call) {
  // The pointer to member lets one helper serve GetMinUint64 and GetMaxUint64. NOT_IMPLEMENTED
  // passes through without a log line, because for an entry without that link it is a normal
  // answer.
  const uint32_t status = (reg->*limit)(value);
  if (status != U3V_GENCP_STAT_SUCCESS && status != U3V_GENCP_STAT_NOT_IMPLEMENTED) {
    LogCallError(call);
  }
  return status;
}

}  // namespace

// ---------------------------------------------------------------- Reg

void Reg::Clear() {
  // Clear resets everything a previous use of the slot may have left, except the GenCP context,
  // which NewRegister sets right after it.
  type = U3V_REG_TYPE_FREE;
  key = 0;
  address = 0;
  name.clear();
  length = 0;
  for (auto& entry : enum_entries) {
    entry.name.clear();
    entry.value = 0;
  }
  enum_count = 0;
  // An address of 0 means that the entry has no such link; the limit, increment and settable
  // methods test for it before any transfer.
  min_address = max_address = inc_address = settable_address = 0;
  min_const = max_const = 0;
  // GetInc hands this out when no increment register is linked, so a fresh entry steps by 1.
  inc_const = 1;
  settable_const = 1;
}

// The linked register is read in the type of this entry: the limit of a FLOAT entry is read as a
// float, that of an INT64 entry as 8 bytes. The caller's variable therefore needs room for 8 bytes
// unless the type is known to be smaller.
uint32_t Reg::GetValueLinked(uint32_t linked_address, void* value) {
  KV_LOG(KV_DL_TRACE, "Reg::GetValueLinked - reading from key_address x%x (%s)\n", linked_address,
         name.c_str());
  switch (type) {
    case U3V_REG_TYPE_INT32:
    case U3V_REG_TYPE_ENUM: {
      return ReadLinkedValue<uint32_t>(
          u3v_context_consumer_registers, linked_address, value,
          "GenCP_Read_Mem_Wait(u3v_context_consumer_registers, 0, addr, "
          "(u3v_data8*)&result_int32, sizeof(result_int32), &result_size)");
    }
    case U3V_REG_TYPE_INT64: {
      return ReadLinkedValue<uint64_t>(
          u3v_context_consumer_registers, linked_address, value,
          "GenCP_Read_Mem_Wait(u3v_context_consumer_registers, 0, addr, "
          "(u3v_data8*)&result_int64, sizeof(result_int64), &result_size)");
    }
    case U3V_REG_TYPE_FLOAT: {
      return ReadLinkedValue<float>(
          u3v_context_consumer_registers, linked_address, value,
          "GenCP_Read_Mem_Wait(u3v_context_consumer_registers, 0, addr, "
          "(u3v_data8*)&result_float, sizeof(result_float), &result_size)");
    }
    // Strings, commands and free entries have no numeric limit to read, so value stays unwritten.
    default:
      LogError("GetValueOfPossibleLinkedRegister - unknown register type");
      return U3V_STAT_REGISTER_ERROR;
  }
}

// No type check takes place here: 4 bytes are read for any entry. The choice by type is made in
// the list's converting methods such as GetValueInt.
uint32_t Reg::GetValueInt32(uint32_t* value) {
  KV_LOG(KV_DL_TRACE, "Reg::GetValueInt32 - reading from key_address x%x (%s)\n", Low32(key),
         name.c_str());
  return ReadOwnValue(u3v_context_consumer_registers, address, value, kNumericRead);
}

uint32_t Reg::GetValueInt64(uint64_t* value) {
  KV_LOG(KV_DL_TRACE, "Reg::GetValueInt64 - reading from key_address x%x (%s)\n", Low32(key),
         name.c_str());
  return ReadOwnValue(u3v_context_consumer_registers, address, value, kNumericRead);
}

uint32_t Reg::GetValueFloat(float* value) {
  KV_LOG(KV_DL_TRACE, "Reg::GetValueFloat - reading from key_address x%x (%s)\n", Low32(key),
         name.c_str());
  return ReadOwnValue(u3v_context_consumer_registers, address, value, kFloatRead);
}

uint32_t Reg::SetValueInt32(uint32_t value) {
  return WriteOwnValue(u3v_context_consumer_registers, address, value);
}

uint32_t Reg::SetValueInt64(uint64_t value) {
  return WriteOwnValue(u3v_context_consumer_registers, address, value);
}

uint32_t Reg::SetValueFloat(float value) {
  return WriteOwnValue(u3v_context_consumer_registers, address, value);
}

// Unlike the number reads, a short answer is not an error here; the caller learns the length from
// result_size. No terminator is added, so a caller that wants a C string has to provide one.
uint32_t Reg::GetValueString(char* buffer, uint32_t size, uint64_t* result_size) {
  return GenCP_Read_Mem_Wait(u3v_context_consumer_registers, 0, static_cast<uint32_t>(address),
                             reinterpret_cast<u3v_data8*>(buffer), static_cast<int32_t>(size),
                             result_size);
}

// Sends exactly size bytes without comparing them to the register's length; the list's
// SetValueString makes that check before it calls this.
uint32_t Reg::SetValueString(const char* buffer, uint32_t size) {
  return GenCP_Write_Mem_Wait(u3v_context_consumer_registers, 0, static_cast<uint32_t>(address),
                              buffer, size);
}

// Reads raw bytes straight into the caller's buffer, without a local copy in between, so the
// buffer may already have been changed when an error is returned.
uint32_t Reg::GetData(void* buffer, int32_t data_length) {
  uint64_t read_count = 0;
  const uint32_t status =
      GenCP_Read_Mem_Wait(u3v_context_consumer_registers, 0, static_cast<uint32_t>(address),
                          static_cast<u3v_data8*>(buffer), data_length, &read_count);
  // A negative length cannot be compared with the unsigned count, so in that case the status of
  // the transfer is returned as it is.
  if (status == U3V_GENCP_STAT_SUCCESS && data_length >= 0 &&
      read_count != static_cast<uint64_t>(data_length)) {
    return ShortRead(read_count, static_cast<uint32_t>(data_length));
  }
  return status;
}

uint32_t Reg::SetData(const void* buffer, int32_t data_length) {
  // Without this test the cast below would turn -1 into a count of 4294967295 bytes.
  if (data_length < 0) return U3V_GENCP_STAT_INVALID_PARAMETER;
  return GenCP_Write_Mem_Wait(u3v_context_consumer_registers, 0, static_cast<uint32_t>(address),
                              buffer, static_cast<uint32_t>(data_length));
}

// The result is the raw content of the linked register in this entry's type. For a FLOAT entry it
// holds the bit pattern of a float, not an integer; GetLimitFloat decodes it.
uint32_t Reg::GetMinUint64(uint64_t* value) {
  if (min_address == 0) return U3V_GENCP_STAT_NOT_IMPLEMENTED;
  return GetValueLinked(min_address, value);
}

uint32_t Reg::GetMaxUint64(uint64_t* value) {
  if (max_address == 0) return U3V_GENCP_STAT_NOT_IMPLEMENTED;
  return GetValueLinked(max_address, value);
}

// Prefers the linked increment register and falls back to inc_const when there is no link or when
// the read reports NOT_IMPLEMENTED. Any other failure is returned and value is left unwritten.
uint32_t Reg::GetInc(uint32_t* value) {
  if (inc_address != 0) {
    // GetValueLinked writes up to 8 bytes, so the 32-bit output cannot be passed directly. The
    // zero start covers the half that a 4-byte read does not fill.
    uint64_t linked = 0;
    const uint32_t status = GetValueLinked(inc_address, &linked);
    if (status == U3V_GENCP_STAT_SUCCESS) {
      *value = static_cast<uint32_t>(linked);
      return status;
    }
    if (status != U3V_GENCP_STAT_NOT_IMPLEMENTED) {
      LogCallError("GetValueLinked(inc_address, value)");
      return status;
    }
  }
  *value = inc_const;
  return U3V_GENCP_STAT_SUCCESS;
}

// The caller passes both forms of the value and the entry's type picks one: ivalue for INT32 and
// ENUM, fvalue for FLOAT. The write goes to the linked settable address; the entry's own register
// is not touched.
uint32_t Reg::SetSettable(uint32_t ivalue, float fvalue) {
  if (settable_address == 0) return U3V_GENCP_STAT_NOT_IMPLEMENTED;
  uint32_t status = U3V_GENCP_STAT_SUCCESS;
  switch (type) {
    case U3V_REG_TYPE_INT32:
    case U3V_REG_TYPE_ENUM:
      status = GenCP_Write_Mem_Wait(u3v_context_consumer_registers, 0, settable_address, &ivalue,
                                    sizeof ivalue);
      if (status != U3V_GENCP_STAT_SUCCESS) LogCallError(kSettableWriteInt);
      return status;
    case U3V_REG_TYPE_FLOAT:
      status = GenCP_Write_Mem_Wait(u3v_context_consumer_registers, 0, settable_address, &fvalue,
                                    sizeof fvalue);
      if (status != U3V_GENCP_STAT_SUCCESS) LogCallError(kSettableWriteFloat);
      return status;
    default:
      LogError("SetSettable - unknown register type");
      return U3V_STAT_REGISTER_ERROR;
  }
}

void Reg::AddEnumEntry(const char* entry_name, uint32_t value) {
  // When the table is full the new entry is dropped and the caller is not told.
  if (enum_count >= U3V_MAX_ENUM_ENTRIES) return;
  // A null pointer must not be assigned to the string, so it is stored as an empty name. Duplicate
  // names are accepted, and the lookups by name then find the first.
  enum_entries[enum_count].name = entry_name != nullptr ? entry_name : "";
  enum_entries[enum_count].value = value;
  ++enum_count;
}

bool Reg::IsEnumEntryName(const char* entry_name) const {
  if (entry_name == nullptr) return false;
  for (int32_t i = 0; i < enum_count; ++i) {
    // The comparison is exact, including upper and lower case.
    if (enum_entries[i].name == entry_name) return true;
  }
  return false;
}

bool Reg::IsEnumValue(uint32_t value) const {
  for (int32_t i = 0; i < enum_count; ++i) {
    if (enum_entries[i].value == value) return true;
  }
  return false;
}

// The result 0 is ambiguous: it stands for an unknown name as well as for an entry whose value is
// 0. Call IsEnumEntryName first, as SetValueEnum does.
uint32_t Reg::GetEnumValue(const char* entry_name) const {
  if (entry_name == nullptr) return 0;
  for (int32_t i = 0; i < enum_count; ++i) {
    if (enum_entries[i].name == entry_name) return enum_entries[i].value;
  }
  return 0;
}

// ---------------------------------------------------------------- list

U3V_ConsumerRegisterList::U3V_ConsumerRegisterList() {
  // Each slot gets its Reg once, here; NewRegister later clears and hands out these existing
  // objects and creates none.
  for (auto& entry : entries_) entry = std::make_unique<Reg>();
}

void U3V_ConsumerRegisterList::SetContext(u3v_gencp_ctx* ctx) {
  context_ = ctx;
  // The context goes into all slots, used or not, so entries added before this call follow the new
  // context too.
  for (auto& entry : entries_) entry->u3v_context_consumer_registers = ctx;
}

// Only the count goes back to 0. The old entries can no longer be found by key, and each one is
// cleared when NewRegister hands out its slot again.
void U3V_ConsumerRegisterList::ResetCount() { count_ = 0; }

Reg* U3V_ConsumerRegisterList::NewRegister() {
  // The last slot is never handed out: with a maximum of 100, indexes 0 to 98 are used and the
  // hundredth request gets null.
  if (count_ >= MAX_CONSUMER_REGISTERS - 1) {
    std::printf("MAX_CONSUMER_REGISTERS reached\n");
    std::fflush(stdout);
    return nullptr;
  }
  Reg* reg = entries_[count_++].get();
  // The slot may hold an earlier register, so it is cleared before use. The context is set
  // afterwards because Clear does not touch it.
  reg->Clear();
  reg->u3v_context_consumer_registers = context_;
  return reg;
}

// Finds an entry by its own key or by one of its link addresses; in the second case the result is
// the entry that owns the link. Use this form where a missing register is a normal case, since it
// logs nothing.
Reg* U3V_ConsumerRegisterList::FindRegisterQuiet(uint64_t key) {
  // Link addresses of 0 mean "none" and never match.
  auto linked = [key](uint32_t link) { return link != 0 && link == key; };
  // The search stops at count_, goes in the order of creation and returns the first match. Key 0
  // can still match an entry's own key; only links of 0 are left out.
  for (int32_t i = 0; i < count_; ++i) {
    Reg* reg = entries_[i].get();
    if (reg->key == key || linked(reg->min_address) || linked(reg->max_address) ||
        linked(reg->inc_address) || linked(reg->settable_address)) {
      return reg;
    }
  }
  return nullptr;
}

Reg* U3V_ConsumerRegisterList::FindRegister(uint64_t key) {
  Reg* reg = FindRegisterQuiet(key);
  if (reg == nullptr) {
    KV_LOG(KV_DL_ERROR, "U3V_ConsumerRegisterList can not find register address x%x\n",
           Low32(key));
  }
  return reg;
}

// Gives the same answer as IsRegisterPresent but as a status, and without an error line when the
// key is unknown.
uint32_t U3V_ConsumerRegisterList::CheckRegisterExists(uint64_t key) {
  return FindRegisterQuiet(key) != nullptr ? U3V_GENCP_STAT_SUCCESS : U3V_STAT_REGISTER_ERROR;
}

uint32_t U3V_ConsumerRegisterList::GetRegType(uint64_t key, int32_t* type) {
  if (type == nullptr) {
    LogError("GetRegType - type variable is null");
    return U3V_STAT_REGISTER_ERROR;
  }
  Reg* reg = FindRegister(key);
  if (reg == nullptr) {
    LogError("GetRegType - Couldn't find register");
    return U3V_STAT_REGISTER_ERROR;
  }
  *type = static_cast<int32_t>(reg->type);
  return U3V_GENCP_STAT_SUCCESS;
}

// The pointer refers to the entry's own string, so it must not be kept across a change of that
// entry's name. An unknown key gives an empty string, never null.
const char* U3V_ConsumerRegisterList::GetRegName(uint64_t key) {
  Reg* reg = FindRegister(key);
  return reg != nullptr ? reg->name.c_str() : "";
}

// This lookup logs an error for an unknown key, so CheckRegisterExists suits probing better.
bool U3V_ConsumerRegisterList::IsRegisterPresent(uint64_t key) {
  return FindRegister(key) != nullptr;
}

// Reads 4 bytes whatever type the entry has. A failed transfer logs two lines, one from the read
// helper and one from here, which shows the path in the log.
uint32_t U3V_ConsumerRegisterList::GetValue32(uint64_t key, uint32_t* value) {
  Reg* reg = FindRegister(key);
  if (reg == nullptr) {
    LogError("GetValue32 - Couldn't find register");
    return U3V_STAT_REGISTER_ERROR;
  }
  const uint32_t status = reg->GetValueInt32(value);
  if (status != U3V_GENCP_STAT_SUCCESS) LogCallError("reg->GetValueInt32(value)");
  return status;
}

uint32_t U3V_ConsumerRegisterList::GetValue64(uint64_t key, uint64_t* value) {
  Reg* reg = FindRegister(key);
  if (reg == nullptr) {
    LogError("GetValue64 - Couldn't find register");
    return U3V_STAT_REGISTER_ERROR;
  }
  const uint32_t status = reg->GetValueInt64(value);
  if (status != U3V_GENCP_STAT_SUCCESS) LogCallError("reg->GetValueInt64(value)");
  return status;
}

uint32_t U3V_ConsumerRegisterList::SetValue32(uint64_t key, uint32_t value) {
  Reg* reg = FindRegister(key);
  if (reg == nullptr) {
    LogError("SetValue32 - Couldn't find register");
    return U3V_STAT_REGISTER_ERROR;
  }
  KV_LOG(KV_DL_TRACE, "SetValue32 x%x (%s) =x%x\n", Low32(key), reg->name.c_str(), value);
  const uint32_t status = reg->SetValueInt32(value);
  if (status != U3V_GENCP_STAT_SUCCESS) LogCallError("reg->SetValueInt32(value)");
  return status;
}

// Reads the register in its own type and converts the result to 64 bits. Enum, command and string
// entries are refused, and value is written only on success.
uint32_t U3V_ConsumerRegisterList::GetValueInt(uint64_t key, uint64_t* value) {
  Reg* reg = FindRegister(key);
  if (reg == nullptr) {
    LogError("GetValueInt - Couldn't find register");
    return U3V_STAT_REGISTER_ERROR;
  }
  switch (reg->type) {
    case U3V_REG_TYPE_INT64:
      return reg->GetValueInt64(value);
    case U3V_REG_TYPE_INT32: {
      uint32_t narrow = 0;
      const uint32_t status = reg->GetValueInt32(&narrow);
      // The widening is unsigned: 0xFFFFFFFF becomes 4294967295 and not -1.
      if (status == U3V_GENCP_STAT_SUCCESS) *value = narrow;
      return status;
    }
    case U3V_REG_TYPE_FLOAT: {
      float real = 0;
      const uint32_t status = reg->GetValueFloat(&real);
      // The fraction is cut off, so 2.9 reads as 2; a negative register value wraps as described
      // at FloatToU64.
      if (status == U3V_GENCP_STAT_SUCCESS) *value = FloatToU64(real);
      return status;
    }
    default:
      LogError("GetValueInt - Register type conversion not defined");
      return U3V_STAT_REGISTER_ERROR;
  }
}

uint32_t U3V_ConsumerRegisterList::SetValueInt(uint64_t key, uint64_t value) {
  Reg* reg = FindRegister(key);
  if (reg == nullptr) {
    LogError("SetValueInt - Couldn't find register");
    return U3V_STAT_REGISTER_ERROR;
  }
  switch (reg->type) {
    case U3V_REG_TYPE_INT64:
      return reg->SetValueInt64(value);
    case U3V_REG_TYPE_FLOAT:
      // A float holds 24 significant bits, so larger integers may be rounded: 16777217 is written
      // as 16777216.
      return reg->SetValueFloat(static_cast<float>(value));
    case U3V_REG_TYPE_INT32:
      // Only the low 32 bits are written, so 0x100000001 arrives as 1 and no error is returned.
      return reg->SetValueInt32(static_cast<uint32_t>(value));
    default:
      LogError("SetValueInt - Register type conversion not defined");
      return U3V_STAT_REGISTER_ERROR;
  }
}

uint32_t U3V_ConsumerRegisterList::GetValueFloat(uint64_t key, float* value) {
  Reg* reg = FindRegister(key);
  if (reg == nullptr) {
    LogError("GetValueFloat - Couldn't find register");
    return U3V_STAT_REGISTER_ERROR;
  }
  switch (reg->type) {
    case U3V_REG_TYPE_FLOAT:
      return reg->GetValueFloat(value);
    case U3V_REG_TYPE_INT64: {
      uint64_t wide = 0;
      const uint32_t status = reg->GetValueInt64(&wide);
      // Integers beyond 24 significant bits are rounded here as well, so the result may differ
      // slightly from the register.
      if (status == U3V_GENCP_STAT_SUCCESS) *value = static_cast<float>(wide);
      return status;
    }
    case U3V_REG_TYPE_INT32: {
      uint32_t narrow = 0;
      const uint32_t status = reg->GetValueInt32(&narrow);
      if (status == U3V_GENCP_STAT_SUCCESS) *value = static_cast<float>(narrow);
      return status;
    }
    default:
      LogError("GetValueFloat - Register type conversion not defined");
      return U3V_STAT_REGISTER_ERROR;
  }
}

uint32_t U3V_ConsumerRegisterList::SetValueFloat(uint64_t key, float value) {
  Reg* reg = FindRegister(key);
  if (reg == nullptr) {
    LogError("SetValueFloat - Couldn't find register");
    return U3V_STAT_REGISTER_ERROR;
  }
  KV_LOG(KV_DL_TRACE, "SetValueFloat x%x (%s) =x%f\n", Low32(key), reg->name.c_str(),
         static_cast<double>(value));
  switch (reg->type) {
    case U3V_REG_TYPE_FLOAT:
      return reg->SetValueFloat(value);
    case U3V_REG_TYPE_INT64:
      // Integer registers receive the truncated value: 3.7 writes 3 and NaN writes 0. The 32-bit
      // case below also holds values from 2^32 upwards at 4294967295.
      return reg->SetValueInt64(FloatToU64(value));
    case U3V_REG_TYPE_INT32:
      return reg->SetValueInt32(FloatToU32(value));
    default:
      LogError("SetValueFloat - Register type conversion not defined");
      return U3V_STAT_REGISTER_ERROR;
  }
}

uint32_t U3V_ConsumerRegisterList::GetValueString(uint64_t key, char* buffer, int32_t capacity,
                                                  uint64_t* result_size) {
  Reg* reg = FindRegister(key);
  if (reg == nullptr) {
    LogError("GetValueString - Couldn't find register");
    return U3V_STAT_REGISTER_ERROR;
  }
  // A negative capacity is raised to 0 before the cast, which would otherwise make it huge. The
  // smaller of capacity and register size wins: 32 bytes of room for a 64-byte register read 32
  // bytes, and the text may then fill the buffer with no terminator.
  const uint32_t size = std::min<uint32_t>(static_cast<uint32_t>(std::max(capacity, 0)),
                                           reg->GetSize());
  const uint32_t status = reg->GetValueString(buffer, size, result_size);
  if (status != U3V_GENCP_STAT_SUCCESS) {
    LogCallError("reg->GetValueString(buff, min(size_of_buff, reg->GetSize()), result_size)");
  }
  return status;
}

uint32_t U3V_ConsumerRegisterList::SetValueString(uint64_t key, const char* buffer,
                                                  uint32_t size) {
  Reg* reg = FindRegister(key);
  if (reg == nullptr) {
    LogError("SetValueString - Couldn't find register");
    return U3V_STAT_REGISTER_ERROR;
  }
  // Text that is too long is refused, not cut. Shorter text is sent with just its own size,
  // without padding up to the register's length.
  if (size > reg->GetSize()) {
    LogError("SetValueString - Couldn't set register size is too big");
    return U3V_GENCP_STAT_INVALID_PARAMETER;
  }
  const uint32_t status = reg->SetValueString(buffer, size);
  if (status != U3V_GENCP_STAT_SUCCESS) LogCallError("reg->SetValueString(buff, size_of_buff)");
  return status;
}

uint32_t U3V_ConsumerRegisterList::GetData(uint64_t key, void* buffer, int32_t length) {
  Reg* reg = FindRegister(key);
  if (reg == nullptr) {
    LogError("GetValue32 - Couldn't find register");
    return U3V_STAT_REGISTER_ERROR;
  }
  KV_LOG(KV_DL_TRACE, "GetValueInt32 - reading from key_address x%x (%s)\n", Low32(key),
         reg->name.c_str());
  // The length is passed on as given and is not compared with the register's size, so buffer has
  // to hold length bytes.
  const uint32_t status = reg->GetData(buffer, length);
  if (status != U3V_GENCP_STAT_SUCCESS) LogCallError("reg->GetData(value, lenght)");
  return status;
}

uint32_t U3V_ConsumerRegisterList::SetData(uint64_t key, const void* buffer, int32_t length) {
  Reg* reg = FindRegister(key);
  if (reg == nullptr) {
    LogError("SetData - Couldn't find register");
    return U3V_STAT_REGISTER_ERROR;
  }
  // The trace shows the low 32 bits of the buffer's address, not the data that is written.
  KV_LOG(KV_DL_TRACE, "SetValueFloat x%x (%s) =x%x\n", Low32(key), reg->name.c_str(),
         Low32(reinterpret_cast<uintptr_t>(buffer)));
  return reg->SetData(buffer, length);
}

uint32_t U3V_ConsumerRegisterList::GetMinUint32(uint64_t key, uint32_t* value) {
  Reg* reg = FindRegister(key);
  if (reg == nullptr) {
    LogError("GetMinUint32 - Couldn't find register");
    return U3V_STAT_REGISTER_ERROR;
  }
  // Has to start at zero, because the linked read fills only 4 of the 8 bytes for INT32 and ENUM
  // entries.
  uint64_t linked = 0;
  const uint32_t status =
      ReadLimit(reg, &Reg::GetMinUint64, &linked, "reg->GetMinUint32(value_min)");
  // For an INT64 entry only the low 32 bits of the limit are kept; GetMinUint64 gives the full
  // value.
  if (status == U3V_GENCP_STAT_SUCCESS) *value = static_cast<uint32_t>(linked);
  return status;
}

uint32_t U3V_ConsumerRegisterList::GetMaxUint32(uint64_t key, uint32_t* value) {
  Reg* reg = FindRegister(key);
  if (reg == nullptr) {
    LogError("GetMaxUint32 - Couldn't find register");
    return U3V_STAT_REGISTER_ERROR;
  }
  uint64_t linked = 0;
  const uint32_t status =
      ReadLimit(reg, &Reg::GetMaxUint64, &linked, "reg->GetMaxUint32(value_max)");
  if (status == U3V_GENCP_STAT_SUCCESS) *value = static_cast<uint32_t>(linked);
  return status;
}

uint32_t U3V_ConsumerRegisterList::GetMinUint64(uint64_t key, uint64_t* value) {
  Reg* reg = FindRegister(key);
  if (reg == nullptr) {
    LogError("GetMinUint64 - Couldn't find register");
    return U3V_STAT_REGISTER_ERROR;
  }
  return ReadLimit(reg, &Reg::GetMinUint64, value, "reg->GetMinUint64(value_min)");
}

uint32_t U3V_ConsumerRegisterList::GetMaxUint64(uint64_t key, uint64_t* value) {
  Reg* reg = FindRegister(key);
  if (reg == nullptr) {
    LogError("GetMaxUint64 - Couldn't find register");
    return U3V_STAT_REGISTER_ERROR;
  }
  return ReadLimit(reg, &Reg::GetMaxUint64, value, "reg->GetMaxUint64(value_max)");
}

// Common body of GetMinFloat and GetMaxFloat. The limit is read first as raw bytes, then the
// entry's type decides how those bytes become a float. ReadLimit is not used, because the call
// named in the error line depends on the type.
uint32_t U3V_ConsumerRegisterList::GetLimitFloat(uint64_t key, bool maximum, float* value) {
  Reg* reg = FindRegister(key);
  if (reg == nullptr) {
    LogError(maximum ? "GetMaxFloat - Couldn't find register"
                     : "GetMinFloat - Couldn't find register");
    return U3V_STAT_REGISTER_ERROR;
  }
  uint64_t linked = 0;
  const uint32_t status = maximum ? reg->GetMaxUint64(&linked) : reg->GetMinUint64(&linked);
  const bool failed = status != U3V_GENCP_STAT_SUCCESS;
  // An entry without this limit returns NOT_IMPLEMENTED quietly; only real failures are logged.
  const bool log_failure = failed && status != U3V_GENCP_STAT_NOT_IMPLEMENTED;
  switch (reg->type) {
    case U3V_REG_TYPE_INT32:
    case U3V_REG_TYPE_ENUM:
      if (log_failure) {
        LogCallError(maximum ? "reg->GetMaxUint32(&min_val)" : "reg->GetMinUint32(&min_val)");
      }
      if (!failed) *value = static_cast<float>(static_cast<uint32_t>(linked));
      return status;
    case U3V_REG_TYPE_INT64:
      if (log_failure) {
        LogCallError(maximum ? "reg->GetMaxUint64(&min_val)" : "reg->GetMinUint64(&min_val)");
      }
      if (!failed) *value = static_cast<float>(linked);
      return status;
    case U3V_REG_TYPE_FLOAT:
      if (log_failure) {
        LogCallError(maximum ? "reg->GetMaxFloat(value_max)" : "reg->GetMinFloat(value_min)");
      }
      // The linked read left a float's bits here, so they are copied and not converted: 1.0 is
      // stored as 0x3F800000, which a numeric cast would turn into 1065353216.
      if (!failed) std::memcpy(value, &linked, sizeof *value);
      return status;
    // Other types end in REGISTER_ERROR even when they have no link, so the NOT_IMPLEMENTED from
    // the read above is replaced.
    default:
      LogError(maximum ? "GetMaxFloat - Invalid register type" : "GetMinFloat - Invalid register type");
      return U3V_STAT_REGISTER_ERROR;
  }
}

uint32_t U3V_ConsumerRegisterList::GetMinFloat(uint64_t key, float* value) {
  return GetLimitFloat(key, false, value);
}

uint32_t U3V_ConsumerRegisterList::GetMaxFloat(uint64_t key, float* value) {
  return GetLimitFloat(key, true, value);
}

uint32_t U3V_ConsumerRegisterList::GetInc32(uint64_t key, uint32_t* value) {
  Reg* reg = FindRegister(key);
  if (reg == nullptr) {
    LogError("GetInc - Couldn't find register");
    return U3V_STAT_REGISTER_ERROR;
  }
  // Without a linked increment register this succeeds with no transfer and gives inc_const.
  const uint32_t status = reg->GetInc(value);
  if (status != U3V_GENCP_STAT_SUCCESS) LogCallError("reg->GetInc(value)");
  return status;
}

uint32_t U3V_ConsumerRegisterList::SetSettable(uint64_t key, uint32_t ivalue, float fvalue) {
  Reg* reg = FindRegister(key);
  if (reg == nullptr) {
    LogError("GetSet - Couldn't find register");
    return U3V_STAT_REGISTER_ERROR;
  }
  // Declared outside the block so that the status outlives the quiet scope.
  uint32_t status;
  {
    // The probe's own lines only; other threads keep logging.
    KvLogQuietScope quiet;
    status = reg->SetSettable(ivalue, fvalue);
  }
  // The quiet scope has ended, so this line is logged again. It also appears for an entry without
  // a settable link, whose status is NOT_IMPLEMENTED.
  if (status != U3V_GENCP_STAT_SUCCESS) {
    LogCallError("reg->SetSettable(ivalue_set, fvalue_set)");
  }
  return status;
}

// False means either that the key is unknown or that the value is not among the entry's listed
// ones.
bool U3V_ConsumerRegisterList::IsEnumEntryValid(uint64_t key, uint32_t value) {
  Reg* reg = FindRegister(key);
  return reg != nullptr && reg->IsEnumValue(value);
}

bool U3V_ConsumerRegisterList::HasEnumEntryName(uint64_t key, const char* name) {
  Reg* reg = FindRegister(key);
  return reg != nullptr && reg->IsEnumEntryName(name);
}

uint32_t U3V_ConsumerRegisterList::SetValueEnum(uint64_t key, const char* name) {
  Reg* reg = FindRegisterQuiet(key);
  // The other setters return REGISTER_ERROR for an unknown key; here NOT_IMPLEMENTED lets the
  // caller tell a missing register from an unknown name, and nothing is logged.
  if (reg == nullptr) return U3V_GENCP_STAT_NOT_IMPLEMENTED;
  if (!reg->IsEnumEntryName(name)) {
    // The level is tested first so that the text is formatted only when it will be logged. A long
    // name is cut to fit the 200 bytes.
    if (TraceLevel <= KV_DL_ERROR) {
      char text[200];
      std::snprintf(text, sizeof text,
                    "SetValueEnum - unknown enumeratator name %s for key_address x%x",
                    name != nullptr ? name : "", Low32(key));
      kvAPI_Log("U3V_Consumer Error:%s", text);
    }
    return U3V_STAT_REGISTER_ERROR;
  }
  // The name is known to exist at this point, null included in the check, so a 0 from GetEnumValue
  // is a real value.
  return reg->SetValueInt32(reg->GetEnumValue(name));
}

// Appends one entry per table row and works out its device address from its key range. The rows
// have to be ordered so that U3V_ABRM_SBRM_OFFSET comes before the SBRM rows and
// U3V_SBRM_SIRM_OFFSET before the SIRM rows, since those are read through the list. The count is
// not reset here, so a second call without ResetCount adds duplicates. After an error the rows
// added so far stay in the list.
uint32_t U3V_ConsumerRegisterList::AddAll_Registers() {
  for (const U3V_BootstrapRegister& row : U3V_BOOTSTRAP_REGISTERS) {
    Reg* reg = NewRegister();
    if (reg == nullptr) {
      LogError("AddAll_Registers: Error creating new consumer register");
      return U3V_STAT_REGISTER_ERROR;
    }
    // Only these four fields and the address come from the table. The links keep the 0 set by
    // Clear, so these entries report no limits and an increment of 1.
    reg->type = row.type;
    reg->key = row.key;
    reg->name = row.name;
    reg->length = row.length;
    if (row.key < U3V_SBRM_KEY_BASE) {
      // Below the SBRM range the key is itself the device address.
      reg->address = row.key;
    } else if (row.key < U3V_SIRM_KEY_BASE) {
      uint32_t sbrm_offset = 0;
      // The offset is read from the camera again for each row of this range. A failure ends the
      // whole fill, because the address cannot be worked out without it.
      const uint32_t status = GetValue32(U3V_ABRM_SBRM_OFFSET, &sbrm_offset);
      if (status != U3V_GENCP_STAT_SUCCESS) {
        LogCallError("GetValue32(U3V_ABRM_SBRM_OFFSET, &sbrm_offset)");
        return status;
      }
      // The key's distance from its range base is added to the offset the camera gave: with an
      // offset of 0x10000, the key U3V_SBRM_KEY_BASE + 0x14 gets address 0x10014.
      reg->address = static_cast<uint32_t>(sbrm_offset +
                                           static_cast<uint32_t>(row.key - U3V_SBRM_KEY_BASE));
    } else if (row.key <= U3V_SIRM_KEY_LAST) {
      uint32_t sirm_offset = 0;
      // This read goes through an SBRM entry whose own address was worked out by the branch above,
      // so the two offsets are resolved one after the other.
      const uint32_t status = GetValue32(U3V_SBRM_SIRM_OFFSET, &sirm_offset);
      if (status != U3V_GENCP_STAT_SUCCESS) {
        LogCallError("GetValue32(U3V_SBRM_SIRM_OFFSET, &sirm_offset)");
        return status;
      }
      reg->address = static_cast<uint32_t>(sirm_offset +
                                           static_cast<uint32_t>(row.key - U3V_SIRM_KEY_BASE));
    } else {
      LogError("AddAll_Registers - error: unknown base address");
      return U3V_STAT_REGISTER_ERROR;
    }
  }
  return U3V_GENCP_STAT_SUCCESS;
}

void U3V_ConsumerRegisterList::ShowAllRegValues() {
  // Walks all slots, not just the first count_; a slot of type FREE falls to the default case and
  // prints nothing.
  for (auto& entry : entries_) {
    Reg* reg = entry.get();
    switch (reg->type) {
      case U3V_REG_TYPE_INT32:
      case U3V_REG_TYPE_COMMAND:
      case U3V_REG_TYPE_ENUM: {
        uint32_t value = 0;
        // A dump for the console: a register that cannot be read prints its zero start.
        (void)reg->GetValueInt32(&value);
        std::printf("U3V_ConsumerRegisterList ShowAllRegValues %s(x%llx) = x%x\n",
                    reg->name.c_str(), static_cast<unsigned long long>(reg->address), value);
        break;
      }
      case U3V_REG_TYPE_INT64: {
        uint64_t value = 0;
        // A dump for the console: a register that cannot be read prints its zero start.
        (void)reg->GetValueInt64(&value);
        std::printf("U3V_ConsumerRegisterList ShowAllRegValues %s(x%llx) = x%llx\n",
                    reg->name.c_str(), static_cast<unsigned long long>(reg->address),
                    static_cast<unsigned long long>(value));
        break;
      }
      case U3V_REG_TYPE_STRING: {
        // Zeroed and one byte larger than the longest read of 256 bytes, so the text always ends
        // in a terminator although GetValueString adds none.
        char text[257] = {};
        uint64_t result_size = 0;
        // A dump for the console: a register that cannot be read prints its zero start.
        (void)reg->GetValueString(text, std::min<uint32_t>(reg->length, 256), &result_size);
        std::printf("U3V_ConsumerRegisterList ShowAllRegValues %s(x%llx) = '%s'\n",
                    reg->name.c_str(), static_cast<unsigned long long>(reg->address), text);
        break;
      }
      // Float registers also end here, so the dump does not list them.
      default:
        break;
    }
  }
  std::fflush(stdout);
}
