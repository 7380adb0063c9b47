// The register list of a USB3 Vision camera: the camera registers that the
// rest of the camera stack reads and writes by key. An entry (Reg) holds the
// key, the camera address, the type and length, the addresses of the
// registers that give its limits and settable state (or constants for them)
// and, for an enumeration, its entries. Every typed access ends in one GenCP
// read or write of the entry's address.
//
// Keys are the GenTL feature addresses for registers of the device
// description, and the fixed bootstrap keys below 0x30000 (AddAll_Registers).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "usb3vision/U3V_GenCP.h"

// Register types.
enum : uint32_t {
  U3V_REG_TYPE_FREE = 0,
  U3V_REG_TYPE_INT32 = 1,   // also booleans
  U3V_REG_TYPE_INT64 = 2,
  U3V_REG_TYPE_FLOAT = 3,
  U3V_REG_TYPE_STRING = 4,
  U3V_REG_TYPE_COMMAND = 5,
  U3V_REG_TYPE_ENUM = 6,
};

// Bootstrap register keys.
enum : uint64_t {
#define U3V_BOOTSTRAP_REGISTER(key, name, type, length) name = key,
#include "usb3vision/U3V_BootstrapRegisters.def"
#undef U3V_BOOTSTRAP_REGISTER
};

inline constexpr uint64_t U3V_SBRM_KEY_BASE = 0x10000;
inline constexpr uint64_t U3V_SIRM_KEY_BASE = 0x20000;
inline constexpr uint64_t U3V_SIRM_KEY_LAST = 0x207FF;

struct U3V_BootstrapRegister {
  uint64_t key;
  const char* name;
  uint32_t type;
  uint32_t length;
};

inline constexpr U3V_BootstrapRegister U3V_BOOTSTRAP_REGISTERS[] = {
#define U3V_BOOTSTRAP_REGISTER(key, name, type, length) {key, #name, type, length},
#include "usb3vision/U3V_BootstrapRegisters.def"
#undef U3V_BOOTSTRAP_REGISTER
};
inline constexpr uint32_t U3V_BOOTSTRAP_REGISTER_COUNT = 40;
static_assert(sizeof(U3V_BOOTSTRAP_REGISTERS) / sizeof(U3V_BOOTSTRAP_REGISTERS[0]) ==
                  U3V_BOOTSTRAP_REGISTER_COUNT,
              "the bootstrap table holds 40 registers");

inline constexpr int32_t MAX_CONSUMER_REGISTERS = 200;
inline constexpr int32_t U3V_MAX_ENUM_ENTRIES = 100;

struct U3V_EnumEntry {
  std::string name;
  uint32_t value = 0;
};

struct Reg {
  uint32_t type = U3V_REG_TYPE_FREE;
  uint64_t key = 0;
  uint64_t address = 0;  // only the low 32 bits go on the wire
  std::string name;
  uint32_t length = 0;
  U3V_EnumEntry enum_entries[U3V_MAX_ENUM_ENTRIES];
  int32_t enum_count = 0;
  uint32_t min_address = 0;  // 0 = none
  uint32_t max_address = 0;
  uint32_t inc_address = 0;
  uint32_t settable_address = 0;
  uint32_t min_const = 0;
  uint32_t max_const = 0;
  uint32_t inc_const = 1;
  uint32_t settable_const = 1;
  u3v_gencp_ctx* u3v_context_consumer_registers = nullptr;

  // Reads the register at a linked address (a limit register) in the
  // entry's own type: 4 bytes for types 1, 6 and 3, 8 bytes for type 2.
  [[nodiscard]] uint32_t GetValueLinked(uint32_t address, void* value);
  [[nodiscard]] uint32_t GetValueInt32(uint32_t* value);
  [[nodiscard]] uint32_t GetValueInt64(uint64_t* value);
  [[nodiscard]] uint32_t GetValueFloat(float* value);
  [[nodiscard]] uint32_t SetValueInt32(uint32_t value);
  [[nodiscard]] uint32_t SetValueInt64(uint64_t value);
  [[nodiscard]] uint32_t SetValueFloat(float value);
  [[nodiscard]] uint32_t GetValueString(char* buffer, uint32_t size, uint64_t* result_size);
  [[nodiscard]] uint32_t SetValueString(const char* buffer, uint32_t size);
  [[nodiscard]] uint32_t GetData(void* buffer, int32_t length);
  [[nodiscard]] uint32_t SetData(const void* buffer, int32_t length);
  // value receives the width of the entry's type; 0x8001 without the register.
  [[nodiscard]] uint32_t GetMinUint64(uint64_t* value);
  [[nodiscard]] uint32_t GetMaxUint64(uint64_t* value);
  [[nodiscard]] uint32_t GetInc(uint32_t* value);
  [[nodiscard]] uint32_t SetSettable(uint32_t ivalue_set, float fvalue_set);
  [[nodiscard]] uint32_t GetSize() const { return length; }

  void AddEnumEntry(const char* entry_name, uint32_t value);
  [[nodiscard]] bool IsEnumEntryName(const char* entry_name) const;
  [[nodiscard]] bool IsEnumValue(uint32_t value) const;
  [[nodiscard]] uint32_t GetEnumValue(const char* entry_name) const;

  void Clear();
};

class U3V_ConsumerRegisterList {
 public:
  U3V_ConsumerRegisterList();
  U3V_ConsumerRegisterList(const U3V_ConsumerRegisterList&) = delete;
  U3V_ConsumerRegisterList& operator=(const U3V_ConsumerRegisterList&) = delete;

  // Stores the GenCP context in the list and in all 200 entries.
  void SetContext(u3v_gencp_ctx* ctx);
  // Opening a camera starts the list afresh.
  void ResetCount();
  [[nodiscard]] int32_t Count() const { return count_; }
  // The next free entry, cleared; null once 199 are handed out (prints
  // "MAX_CONSUMER_REGISTERS reached").
  Reg* NewRegister();
  Reg* Entry(int32_t index) { return entries_[index].get(); }

  // The first entry in use whose key, minimum, maximum, increment or
  // settable address equals the key; logs a key it cannot find.
  Reg* FindRegister(uint64_t key);
  // The same lookup without any line.
  Reg* FindRegisterQuiet(uint64_t key);

  [[nodiscard]] uint32_t CheckRegisterExists(uint64_t key);
  [[nodiscard]] uint32_t GetRegType(uint64_t key, int32_t* type);
  const char* GetRegName(uint64_t key);
  [[nodiscard]] bool IsRegisterPresent(uint64_t key);

  [[nodiscard]] uint32_t GetValue32(uint64_t key, uint32_t* value);
  [[nodiscard]] uint32_t GetValue64(uint64_t key, uint64_t* value);
  [[nodiscard]] uint32_t SetValue32(uint64_t key, uint32_t value);
  [[nodiscard]] uint32_t GetValueInt(uint64_t key, uint64_t* value);
  [[nodiscard]] uint32_t SetValueInt(uint64_t key, uint64_t value);
  [[nodiscard]] uint32_t GetValueFloat(uint64_t key, float* value);
  [[nodiscard]] uint32_t SetValueFloat(uint64_t key, float value);
  [[nodiscard]] uint32_t GetValueString(uint64_t key, char* buffer, int32_t capacity, uint64_t* result_size);
  [[nodiscard]] uint32_t SetValueString(uint64_t key, const char* buffer, uint32_t size);
  [[nodiscard]] uint32_t GetData(uint64_t key, void* buffer, int32_t length);
  [[nodiscard]] uint32_t SetData(uint64_t key, const void* buffer, int32_t length);
  [[nodiscard]] uint32_t GetMinUint32(uint64_t key, uint32_t* value);
  [[nodiscard]] uint32_t GetMaxUint32(uint64_t key, uint32_t* value);
  [[nodiscard]] uint32_t GetMinUint64(uint64_t key, uint64_t* value);
  [[nodiscard]] uint32_t GetMaxUint64(uint64_t key, uint64_t* value);
  [[nodiscard]] uint32_t GetMinFloat(uint64_t key, float* value);
  [[nodiscard]] uint32_t GetMaxFloat(uint64_t key, float* value);
  [[nodiscard]] uint32_t GetInc32(uint64_t key, uint32_t* value);
  [[nodiscard]] uint32_t SetSettable(uint64_t key, uint32_t ivalue, float fvalue);
  [[nodiscard]] bool IsEnumEntryValid(uint64_t key, uint32_t value);
  [[nodiscard]] bool HasEnumEntryName(uint64_t key, const char* name);
  [[nodiscard]] uint32_t SetValueEnum(uint64_t key, const char* name);

  // Adds the 40 bootstrap registers; the SBRM and SIRM ones at the offsets
  // the camera announces.
  [[nodiscard]] uint32_t AddAll_Registers();
  // Adds one entry for each known feature of the device description text
  // (zero-terminated); 0, or 0x4011 when the text does not load or a feature
  // cannot be added (the entries added before stay).
  [[nodiscard]] uint32_t AddAll_Registers_From_DevDescription_XML(const char* description);
  // Prints every entry's current value to standard output.
  void ShowAllRegValues();

 private:
  [[nodiscard]] uint32_t GetLimitFloat(uint64_t key, bool maximum, float* value);

  std::unique_ptr<Reg> entries_[MAX_CONSUMER_REGISTERS];
  int32_t count_ = 0;
  u3v_gencp_ctx* context_ = nullptr;
};
