// The CMV sensor interface: serial sensor-register access through camera
// register 64, the init table, the configuration word on register 65,
// channel training and the enable sequence.
#include "Layers/SAL/B/SAL_CMV.h"

#include <cmath>
#include <cstdio>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/DAL/DAL_Context.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_Common_Internal.h"
#include "Layers/SAL/B/SAL_General.h"
#include "Layers/SAL/B/SAL_SensorKit_Access.h"
#include "Layers/SAL/B/SAL_SensorKit_Program.h"
#include "Layers/SAL/B/SAL_SensorKit_Registers.h"
#include "Layers/SAL/B/SAL_SensorKit_Templates.h"
#include "platform/hardware_wait.h"
#include "platform/kv_log.h"
#include "platform/os_layer.h"

namespace {

// Reaches an image sensor's registers through the camera's own registers and builds start-up,
// training, gain, black level and test pattern control on top. Single sensor accesses go through
// one command register whose busy bit serialises them, and the banked forms split a packed word
// into several such accesses. The enable sequence saves the sensor registers, sets the clocks,
// then hands callbacks to a shared training loop that restarts the interface, puts the registers
// back and judges the channels. The later functions serve several sensor files: callers pass their
// own file, function name and line numbers, so that failures are reported under the caller. The
// definition inside the context holds the current settings, and most setters update it only after
// the hardware step succeeded.
constexpr SAL_SensorFile kFile = {"../Layers/SAL/B/SAL_CMV"};

// Source lines quoted by the failure forms, one per check.
constexpr int kLineSetCtx = 61;
constexpr int kLineSetIdle = 68;
constexpr int kLineSetCommand = 73;
constexpr int kLineGetCtx = 86;
constexpr int kLineGetValue = 87;
constexpr int kLineGetIdle = 94;
constexpr int kLineGetCommand = 99;
constexpr int kLineGetDone = 104;
constexpr int kLineSetMultiCtx = 118;
constexpr int kLineSetMultiStep = 132;
constexpr int kLineGetMultiCtx = 151;
constexpr int kLineGetMultiValue = 152;
constexpr int kLineGetMultiStep = 168;
constexpr int kLineInitCtx = 190;
constexpr int kLineInitTable = 197;
constexpr int kLineInitParams = 201;
constexpr int kLineInitWalk = 209;
constexpr int kLineCfgCtx = 222;
constexpr int kLineCfgWrite = 226;
constexpr int kLineTrainCtx = 241;
constexpr int kLineTrainStep = 256;
constexpr int kLineEnableCtx = 347;
constexpr int kLineEnableStep = 361;
constexpr int kLineEnableTrain = 398;
constexpr int kLineClockCtx = 412;
constexpr int kLineClockStep = 431;

// Register 64: bit 31 starts a transfer and reads 1 while it runs.
constexpr uint32_t kCommandBusy = 0x80000000u;
// Bit 31 starts the transfer and bit 23 marks a write; kReadBase leaves bit 23 clear. The address
// is added from bit 16 up, so it must stay below 128 or it would carry into bit 23.
constexpr uint32_t kWriteBase = 0x80800000u;
constexpr uint32_t kReadBase = 0x8F000000u;
constexpr uint32_t kAddressShift = 16;
// Width of the data field at the bottom of the command word. Narrower write data is shifted up to
// the top of this field, while read data comes back at the bottom.
constexpr uint32_t kMaxDataBits = 16;

// Register 65 as read back during training.
constexpr uint32_t kConfigTrainDone = 0x1u;
constexpr uint32_t kConfigChannel64 = 0x80000000u;
// 101 reads have 100 sleeps between them, so training gets at least about 100 ms before it counts
// as failed.
constexpr int kTrainDoneReads = 101;  // with a 1 ms sleep between two reads
constexpr uint32_t kEnhancedTrainingMask = 4;

// Banked address word of the _Multi forms.
constexpr uint32_t kBankMax = 3;
// Four registers of one byte each fill the 32-bit value of the banked forms; a fifth would need a
// shift by 32, which is undefined.
constexpr uint32_t kLengthMax = 4;
constexpr uint32_t kBankRegister = 0;
constexpr uint32_t kSelectorRegister = 1;

// Register 64 is polled in the order read, bound, busy bit, with no pause;
// the bound is op_timer when armed, else the wait's own bound.
constexpr KvPollRule kCommandRule = {KV_POLL_TIMER_FIRST, KV_POLL_PAUSE_NONE, 0, 1};

constexpr uint32_t kRestoreFirst = 1;   // register 0 (the bank) is not restored
// Covers addresses 0 to 127, the same range that SAL_CMV_SetRegisterWindow opens. A smaller window
// would make the save loop of SAL_CMV_Enable fail at the first address outside it.
constexpr uint32_t kSavedRegisters = 128;
constexpr uint32_t kEnableAttempts = 9;
constexpr float kClock1Mhz = 200.0f;
constexpr float kClock2Mhz = 40.0f;

const char* const kNoEnhancedTraining =
    "SAL_CMV_ChannelTrain: Error: This camera firmware does not support enhanced sensor "
    "training. Minimum FW V21.15 required.\n";

// d of the context, or 0 when the window's data width is unusable.
[[nodiscard]] uint32_t DataBits(const SAL_Context* ctx) {
  // Callers treat 0 as an invalid parameter. Keeping d within 1 to 16 also keeps every later shift
  // by 16 - d within 0 to 15.
  const uint32_t d = ctx->sensor_register_value_bits;
  return (d == 0 || d > kMaxDataBits) ? 0 : d;
}

[[nodiscard]] bool AddressInWindow(const SAL_Context* ctx, uint32_t address) {
  return address >= ctx->sensor_register_addr_min && address <= ctx->sensor_register_addr_max;
}

// Used before each command, so that a running transfer is not overwritten, and after a read
// command, where the word that ended the wait also carries the data. Callers that need no data
// pass null for word.
[[nodiscard]] int32_t WaitCommandIdle(SAL_Context* ctx, uint32_t* word, const char* function, int line) {
  return SAL_Kit_WaitBitsClear(kFile, ctx, SAL_CMV_REG_COMMAND, kCommandBusy, kCommandRule, word,
                               function, line);
}

[[nodiscard]] int32_t WriteFpga(SAL_Context* ctx, uint32_t reg, uint32_t value, const char* function, int line) {
  return SAL_Kit_Expect(kFile, SAL_Common_WriteReg(ctx, reg, value), function, line);
}

[[nodiscard]] int32_t ReadFpga(SAL_Context* ctx, uint32_t reg, uint32_t* value, const char* function, int line) {
  return SAL_Kit_Expect(kFile, SAL_Common_ReadReg(ctx, reg, value), function, line);
}

}  // namespace

// The code serves as the two-bit depth field of the configuration word and as the depth argument
// of the init table walk. Every depth other than 8 and 10, 12 included, gives 2.
uint32_t SAL_CMV_BitDepthCode(uint32_t bit_depth) {
  switch (bit_depth) {
    case 8: return 0;
    case 10: return 1;
    default: return 2;
  }
}

// Picks the channel argument for the init table walk. 48 shares column 0 with 64 and 24 shares
// column 1 with 32, so this numbering cannot stand in for SAL_CMV_ChannelCode.
uint32_t SAL_CMV_ChannelColumn(uint32_t channels) {
  switch (channels) {
    case 48:
    case 64: return 0;
    case 24:
    case 32: return 1;
    case 16: return 2;
    case 8: return 3;
    case 4: return 4;
    default: return 5;
  }
}

// Selects the bit layout that Judge and PrintReport apply to the training status. 22 channels have
// a code of their own, 6, because their status bits are laid out differently; counts not listed
// give 5.
uint32_t SAL_CMV_ChannelCode(uint32_t channels) {
  switch (channels) {
    case 64: return 0;
    case 32: return 1;
    case 16: return 2;
    case 8: return 3;
    case 4: return 4;
    case 22: return 6;
    default: return 5;
  }
}

// ---------------------------------------------------------------------------
// One sensor register

int32_t SAL_CMV_SetSensorRegister(SAL_Context* ctx, uint32_t address, uint32_t value) {
  static const char* const kFn = "SAL_CMV_SetSensorRegister";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineSetCtx);
  const uint32_t d = DataBits(ctx);
  // Everything is checked before the register is touched. A value wider than d bits would spill
  // into the address bits once shifted, so value_max has to agree with the data width, as
  // SAL_CMV_SetRegisterWindow arranges.
  if (d == 0 || !AddressInWindow(ctx, address) || value < ctx->sensor_register_value_min ||
      value > ctx->sensor_register_value_max) {
    return GC_ERR_INVALID_PARAMETER;
  }
  const int32_t r = WaitCommandIdle(ctx, nullptr, kFn, kLineSetIdle);
  if (r != GC_ERR_SUCCESS) return r;
  // Completion is not awaited: the next access waits for it first.
  const uint32_t word = kWriteBase + ((2 * d + 15) << 24) + (address << kAddressShift) +
                        (value << (kMaxDataBits - d));
  // With d = 8, address 5 and value 0x12, 2 * 8 + 15 is 31 (0x1F), which gives 0x9F800000; the
  // address adds 0x50000 and the value, shifted up by 8, adds 0x1200, so the word is 0x9F851200.
  return WriteFpga(ctx, SAL_CMV_REG_COMMAND, word, kFn, kLineSetCommand);
}

int32_t SAL_CMV_GetSensorRegister(SAL_Context* ctx, uint32_t address, uint32_t* value) {
  static const char* const kFn = "SAL_CMV_GetSensorRegister";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineGetCtx);
  if (value == nullptr) return SAL_Kit_ArgumentZero(kFile, "value", kFn, kLineGetValue);
  const uint32_t d = DataBits(ctx);
  if (d == 0 || !AddressInWindow(ctx, address)) return GC_ERR_INVALID_PARAMETER;
  int32_t r = WaitCommandIdle(ctx, nullptr, kFn, kLineGetIdle);
  if (r != GC_ERR_SUCCESS) return r;
  // d << 25 is 2 * d in the top byte, so a read has the same top byte as a write of that width: d
  // = 8 gives 0x9F000000 plus the address, with bit 23 clear.
  const uint32_t word = kReadBase + (d << 25) + (address << kAddressShift);
  r = WriteFpga(ctx, SAL_CMV_REG_COMMAND, word, kFn, kLineGetCommand);
  if (r != GC_ERR_SUCCESS) return r;
  uint32_t done = 0;
  // Unlike a write, a read has to be awaited here, since the data is valid only once the busy bit
  // has dropped. The result is then cut to the low d bits, for example with mask 0xFF for d = 8,
  // which also removes the command bits above.
  r = WaitCommandIdle(ctx, &done, kFn, kLineGetDone);
  if (r != GC_ERR_SUCCESS) return r;
  *value = done & (0xFFFFu >> (kMaxDataBits - d));
  return GC_ERR_SUCCESS;
}

// ---------------------------------------------------------------------------
// Banked access

namespace {

// A banked address taken apart: first is the starting register, length the number of consecutive
// registers, and selector decides whether register 1 is written before the access.
struct BankedWord {
  uint32_t first;
  uint32_t bank;
  uint32_t length;
  uint32_t selector;
};

// 0x22310 splits into first 0x10, bank 3, length 2 and selector 2. Bits 20 and up are ignored. The
// fields are not range-checked here; SelectBank does that for bank and length.
BankedWord SplitWord(uint32_t word) {
  return {word & 0xFFu, (word >> 8) & 0xFu, (word >> 12) & 0xFu, (word >> 16) & 0xFu};
}

// The bank register, then the selector register (selectors 1 to 3 only,
// with selector_value[s]), then the length check; a bad bank writes
// nothing, a bad length comes after the two writes.
[[nodiscard]] int32_t SelectBank(SAL_Context* ctx, const BankedWord& w, const uint32_t* selector_value,
                   const char* function, int line) {
  if (w.bank > kBankMax) {
    KV_LOG(KV_DL_FATAL, "%s ERROR: Invalid Bank:%d \n", function, w.bank);
    return GC_ERR_INVALID_PARAMETER;
  }
  // Register 0 keeps this bank after the access, as neither banked form puts the old one back.
  // Code that mixes plain and banked accesses has to select the bank it needs.
  int32_t r = SAL_CMV_SetSensorRegister(ctx, kBankRegister, w.bank);
  if (r != GC_ERR_SUCCESS) return SAL_Kit_Expect(kFile, r, function, line);
  // Selector 0 and selectors above 3 leave register 1 as it is and are not an error. The bound
  // also keeps the index inside the caller's four-entry table.
  if (w.selector >= 1 && w.selector <= 3) {
    r = SAL_CMV_SetSensorRegister(ctx, kSelectorRegister, selector_value[w.selector]);
    if (r != GC_ERR_SUCCESS) return SAL_Kit_Expect(kFile, r, function, line);
  }
  if (w.length < 1 || w.length > kLengthMax) {
    KV_LOG(KV_DL_FATAL, "%s ERROR: Invalid Length:%d \n", function, w.length);
    return GC_ERR_INVALID_PARAMETER;
  }
  return GC_ERR_SUCCESS;
}

}  // namespace

int32_t SAL_CMV_SetSensorRegister_Multi(SAL_Context* ctx, uint32_t word, uint32_t value) {
  static const char* const kFn = "SAL_CMV_SetSensorRegister_Multi";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineSetMultiCtx);
  static constexpr uint32_t kSelectorValue[4] = {0, 255, 255, 255};  // index: s = 1, 2, 3
  const BankedWord w = SplitWord(word);
  int32_t r = SelectBank(ctx, w, kSelectorValue, kFn, kLineSetMultiStep);
  if (r != GC_ERR_SUCCESS) return r;
  // The lowest byte goes to the lowest address: word 0x2310 with value 0x1234 writes 0x34 to
  // register 0x10 and 0x12 to 0x11. Value bytes beyond the length are dropped. A failure ends the
  // loop, and the bytes written before it stay in the sensor.
  for (uint32_t k = 0; k < w.length; ++k) {
    r = SAL_CMV_SetSensorRegister(ctx, w.first + k, (value >> (8 * k)) & 0xFFu);
    if (r != GC_ERR_SUCCESS) return SAL_Kit_Expect(kFile, r, kFn, kLineSetMultiStep);
  }
  return GC_ERR_SUCCESS;
}

int32_t SAL_CMV_GetSensorRegister_Multi(SAL_Context* ctx, uint32_t word, uint32_t* value) {
  static const char* const kFn = "SAL_CMV_GetSensorRegister_Multi";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineGetMultiCtx);
  if (value == nullptr) return SAL_Kit_ArgumentZero(kFile, "value", kFn, kLineGetMultiValue);
  // Reads need a different selector value for each selector, where the write form uses 255 for all
  // three. Entry 0 is never used, because SelectBank skips selector 0.
  static constexpr uint32_t kSelectorValue[4] = {0, 0, 2, 19};  // index: s = 1, 2, 3
  const BankedWord w = SplitWord(word);
  int32_t r = SelectBank(ctx, w, kSelectorValue, kFn, kLineGetMultiStep);
  if (r != GC_ERR_SUCCESS) return r;
  *value = 0;
  // Mirrors the byte order of the write form, so 0x34 from the first register and 0x12 from the
  // next give 0x1234. The bytes are combined without a mask, which relies on registers of at most
  // 8 bits. After a failure the output holds only the bytes read so far.
  for (uint32_t k = 0; k < w.length; ++k) {
    uint32_t byte = 0;
    r = SAL_CMV_GetSensorRegister(ctx, w.first + k, &byte);
    if (r != GC_ERR_SUCCESS) return SAL_Kit_Expect(kFile, r, kFn, kLineGetMultiStep);
    *value |= byte << (8 * k);
  }
  return GC_ERR_SUCCESS;
}

// ---------------------------------------------------------------------------
// Init table and configuration word

int32_t SAL_CMV_InitRegisters(SAL_Context* ctx) {
  static const char* const kFn = "SAL_CMV_InitRegisters";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineInitCtx);
  const uint32_t rows = SAL_Kit_InitRowCount(ctx->sensor_register_init_table_size);
  // An empty table is a success, and this test comes before the pointer checks, so a sensor
  // without init rows may leave both pointers null.
  if (rows == 0) return GC_ERR_SUCCESS;
  if (ctx->sensor_register_init_table == nullptr) {
    return SAL_Kit_ArgumentZero(kFile, "sensor_register_init_table", kFn, kLineInitTable);
  }
  if (ctx->sensor_mode_params == nullptr) {
    return SAL_Kit_ArgumentZero(kFile, "sensor_mode_params", kFn, kLineInitParams);
  }
  const SAL_CameraDefinition& d = ctx->definition;
  // Field 4 of the current five-word mode record.
  const uint32_t mode_key = ctx->sensor_mode_params[ctx->sensor_mode_index * 5 + 4];
  // The depth code, the mode key and the channel column together tell the row walk which variant
  // of the table to apply. With mode index 2 the key is word 2 * 5 + 4 = 14 of the parameters; the
  // index is not bounded here, so it has to name an existing record.
  return SAL_Kit_Expect(
      kFile,
      SAL_Kit_RunInitRows(ctx, ctx->sensor_register_init_table, rows,
                          SAL_CMV_BitDepthCode(d.SensorBitDepth.value), mode_key,
                          SAL_CMV_ChannelColumn(d.SensorOutputChannelCount.value)),
      kFn, kLineInitWalk);
}

// Writes the whole configuration word, so each call replaces all fields at once: a is bit 0, b bit
// 1, the depth code bits 2 and 3, and c bit 4. For a 10-bit sensor (1, 1, 0) gives 1 + 2 + 4 = 7,
// and (1, 0, 1) gives 1 + 4 + 16 = 21. a and b must be 0 or 1, or they run into the neighbouring
// field.
int32_t SAL_CMV_CFG(SAL_Context* ctx, int a, int b, int c) {
  static const char* const kFn = "SAL_CMV_CFG";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineCfgCtx);
  const uint32_t depth = SAL_CMV_BitDepthCode(ctx->definition.SensorBitDepth.value);
  const uint32_t word = static_cast<uint32_t>(a + 2 * b + 16 * c) + 4 * depth;
  return WriteFpga(ctx, SAL_CMV_REG_CONFIG, word, kFn, kLineCfgWrite);
}

// ---------------------------------------------------------------------------
// Channel training

namespace {

// What one training run shows of its channels.
struct TrainReport {
  // The verdict, and the only field that decides the result; the others feed the log line and the
  // printed table. ctr and the words stay 0 for layouts without a detailed report.
  bool trained;
  uint32_t ctr;
  uint32_t word_high;  // first word of the error line
  uint32_t word_low;   // second word
};

// Tests the status bits that belong to the channel layout and ignores the rest. Each layout
// expects one bit more than it has channels, the extra one being printed as CTR where it is
// reported.
TrainReport Judge(uint32_t code, uint32_t reg65, uint32_t reg66, uint32_t reg67) {
  switch (code) {
    case 0: {
      // CH1..CH31 = 66 bits 1..31, CH32 = 67 bit 0; CH33..CH63 = 67 bits
      // 1..31, CH64 = 65 bit 31.
      const uint32_t low = (reg66 >> 1) | ((reg67 & 1u) << 31);
      const uint32_t high = (reg67 >> 1) | ((reg65 & kConfigChannel64) != 0 ? 0x80000000u : 0u);
      return {reg66 == 0xFFFFFFFFu && reg67 == 0xFFFFFFFFu && (reg65 & kConfigChannel64) != 0,
              reg66 & 1u, high, low};
    }
    // All 32 bits of register 66 are channels here, and the extra bit sits in bit 0 of register
    // 67. In the 64-channel layout the extra bit is bit 0 of register 66, which shifts every
    // channel up by one.
    case 1:
      return {reg66 == 0xFFFFFFFFu && (reg67 & 1u) != 0, reg67 & 1u, 0, reg66};
    case 2: return {(reg66 & 0x1FFFFu) == 0x1FFFFu, 0, 0, 0};
    // Fewer channels use a wider spacing of the same 17 bits: 0x1FFFF tests all of them, 0x15555
    // every second one (nine bits), 0x11111 every fourth (five bits) and 0x10101 every eighth
    // (three bits).
    case 3: return {(reg66 & 0x15555u) == 0x15555u, 0, 0, 0};
    case 4: return {(reg66 & 0x11111u) == 0x11111u, 0, 0, 0};
    case 6:
      // Bits 0 to 21 are the 22 channels and bit 22 is the extra bit, 23 bits in all. The reported
      // word keeps bit 22 too, but PrintReport prints only the channel bits from it.
      return {(reg66 & 0x7FFFFFu) == 0x7FFFFFu, (reg66 >> 22) & 1u, 0, reg66 & 0x7FFFFFu};
    default: return {(reg66 & 0x10101u) == 0x10101u, 0, 0, 0};
  }
}

// `count` bits of word from bit (count - 1) down, a space after every four.
void PrintBits(uint32_t word, int count) {
  // n counts printed digits, so the groups are formed from the left. They line up with the channel
  // headings only when count is a multiple of four, which is why the 22-channel report prints its
  // top two bits itself.
  for (int i = count - 1, n = 1; i >= 0; --i, ++n) {
    std::printf("%i", static_cast<int>((word >> i) & 1u));
    if (n % 4 == 0) std::printf(" ");
  }
}

void PrintReport(uint32_t code, const TrainReport& report) {
  std::printf("\nSome channels not trained properly - retraining will be initiated:\n");
  std::printf("CTR\n");
  std::printf(" %i", static_cast<int>(report.ctr));
  if (code == 0) {
    std::printf("\n\nCH64 CH60 CH56 CH52 CH48 CH44 CH40 CH36\n");
    PrintBits(report.word_high, 32);
  }
  if (code == 0 || code == 1) {
    std::printf("\n\nCH32 CH28 CH24 CH20 CH16 CH12 CH08 CH04\n");
    PrintBits(report.word_low, 32);
  }
  if (code == 6) {
    std::printf("\n\nCH22 CH20 CH16 CH12 CH08 CH04\n");
    // Channels 22 and 21 are bits 21 and 20; the remaining 20 bits then split evenly into five
    // groups under CH20 to CH04.
    std::printf(" %i%i  ", static_cast<int>((report.word_low >> 21) & 1u),
                static_cast<int>((report.word_low >> 20) & 1u));
    PrintBits(report.word_low, 20);
  }
  std::printf("\n\n");
  std::fflush(stdout);
}

[[nodiscard]] bool HasEnhancedTraining(SAL_Context* ctx) {
  DAL_Context* dal = ctx->DAL_context;
  // Without a device layer or a capability slot the answer is no, so training is refused rather
  // than started on a camera that cannot report its result.
  if (dal == nullptr || dal->handlers.HasCapability == nullptr) return false;
  return dal->handlers.HasCapability(dal, kEnhancedTrainingMask) != 0;
}

}  // namespace

int32_t SAL_CMV_ChannelTrain(SAL_Context* ctx) {
  static const char* const kFn = "SAL_CMV_ChannelTrain";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineTrainCtx);
  const uint32_t code = SAL_CMV_ChannelCode(ctx->definition.SensorOutputChannelCount.value);
  if (!HasEnhancedTraining(ctx)) {
    KV_LOG(KV_DL_FATAL, "%s", kNoEnhancedTraining);
    std::printf("%s", kNoEnhancedTraining);
    std::fflush(stdout);
    return GC_ERR_NOT_IMPLEMENTED;
  }
  // Raises b for at least 1 ms and drops it again while a stays 1; the status is looked at only
  // after this pulse.
  int32_t r = SAL_CMV_CFG(ctx, 1, 1, 0);
  if (r != GC_ERR_SUCCESS) return SAL_Kit_Expect(kFile, r, kFn, kLineTrainStep);
  Sleep(1);
  r = SAL_CMV_CFG(ctx, 1, 0, 0);
  if (r != GC_ERR_SUCCESS) return SAL_Kit_Expect(kFile, r, kFn, kLineTrainStep);

  // The done bit: a counted number of reads, one millisecond apart.
  bool done = false;
  for (int read = 0; read < kTrainDoneReads; ++read) {
    // The first read comes without a delay, so a training that has already finished costs no wait.
    if (read != 0) Sleep(1);
    uint32_t config = 0;
    r = ReadFpga(ctx, SAL_CMV_REG_CONFIG, &config, kFn, kLineTrainStep);
    if (r != GC_ERR_SUCCESS) return r;
    if ((config & kConfigTrainDone) != 0) {
      done = true;
      break;
    }
  }
  // A timeout gives up without judging the channels, because the status registers are read only
  // after the done bit was seen.
  if (!done) return GC_ERR_ERROR;

  uint32_t reg65 = 0;
  uint32_t reg66 = 0;
  uint32_t reg67 = 0;
  // Read again after the done bit, so that bit 31, the state of channel 64, is taken together with
  // the other two status registers and not from the polling loop.
  r = ReadFpga(ctx, SAL_CMV_REG_CONFIG, &reg65, kFn, kLineTrainStep);
  if (r == GC_ERR_SUCCESS) r = ReadFpga(ctx, SAL_CMV_REG_STATUS_A, &reg66, kFn, kLineTrainStep);
  if (r == GC_ERR_SUCCESS) r = ReadFpga(ctx, SAL_CMV_REG_STATUS_B, &reg67, kFn, kLineTrainStep);
  if (r != GC_ERR_SUCCESS) return r;

  const TrainReport report = Judge(code, reg65, reg66, reg67);
  if (report.trained) return GC_ERR_SUCCESS;
  KV_LOG(KV_DL_ERROR, "SAL_CMV_ChannelTrain Error: Some channels are not trained (x%x,x%x)\n",
         report.word_high, report.word_low);
  PrintReport(code, report);
  return GC_ERR_ERROR;
}

// ---------------------------------------------------------------------------
// Enable sequence

namespace {

// The sensor registers as they were before the enable sequence touched anything, handed to the
// training callbacks through their user pointer. Entry 0 is filled but not written back.
struct EnableState {
  uint32_t saved[kSavedRegisters];
};

// Idle, run, then the registers read at the start of the enable.
[[nodiscard]] int32_t StartAttempt(SAL_Context* ctx, void* user, uint32_t) {
  static const char* const kFn = "SAL_CMV_Enable";
  const auto* state = static_cast<const EnableState*>(user);
  int32_t r = SAL_CMV_CFG(ctx, 0, 0, 0);
  if (r != GC_ERR_SUCCESS) return r;
  Sleep(1);
  r = SAL_CMV_CFG(ctx, 1, 0, 0);
  if (r != GC_ERR_SUCCESS) return r;
  Sleep(1);
  // Each attempt writes the same saved values, not a fresh read, so a failed attempt cannot pass
  // altered registers on to the next one. The writes go through the handler slot, so a sensor with
  // its own register access is served too.
  for (uint32_t address = kRestoreFirst; address < kSavedRegisters; ++address) {
    if (ctx->handlers.SetSensorRegister == nullptr) {
      return SAL_Kit_Expect(kFile, GC_ERR_NOT_IMPLEMENTED, kFn, kLineEnableStep);
    }
    r = ctx->handlers.SetSensorRegister(ctx, address, state->saved[address]);
    if (r != GC_ERR_SUCCESS) return SAL_Kit_Expect(kFile, r, kFn, kLineEnableStep);
  }
  return GC_ERR_SUCCESS;
}

// Any failure of a training run starts the next attempt.
[[nodiscard]] int32_t CheckTraining(SAL_Context* ctx, void*, uint32_t) {
  return SAL_CMV_ChannelTrain(ctx) == GC_ERR_SUCCESS ? SAL_KIT_CHECK_TRAINED
                                                     : SAL_KIT_CHECK_NOT_TRAINED;
}

// Repeats the running configuration with c set, which adds bit 4 to the word: for a 12-bit sensor
// 1 + 8 + 16 = 25.
[[nodiscard]] int32_t AcceptTraining(SAL_Context* ctx, void*, uint32_t) {
  const int32_t r = SAL_CMV_CFG(ctx, 1, 0, 1);
  if (r != GC_ERR_SUCCESS) return r;
  KV_LOG(KV_DL_TRACE, "SAL_CMV_Enable Sensor trained OK\n");
  return GC_ERR_SUCCESS;
}

// Binds the callbacks to the shared training loop. The plan starts zeroed, so a field that is not
// set here stays zero or null.
SAL_KitTrainPlan EnablePlan() {
  SAL_KitTrainPlan plan{};
  plan.attempts = kEnableAttempts;
  plan.start = StartAttempt;
  plan.check = CheckTraining;
  plan.restore = AcceptTraining;
  plan.restore_when_exhausted = 0;
  plan.exhausted_text = "SAL_CMV_Enable error: Sensor training timeout\n";
  plan.exhausted_level = KV_DL_FATAL;
  return plan;
}

}  // namespace

int32_t SAL_CMV_Enable(SAL_Context* ctx) {
  static const char* const kFn = "SAL_CMV_Enable";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineEnableCtx);
  // The stored frequency is in Hz while the clock call takes MHz, so 480000000 becomes 480. All
  // three clocks are variables because they are passed by address.
  float clock_0 = ctx->definition.DeviceClockFrequency.value / 1000000.0f;
  float clock_1 = kClock1Mhz;
  float clock_2 = kClock2Mhz;
  // With sensor start-up disabled this reports success before any register or clock is touched, so
  // callers such as SAL_CMV_SetDeviceClockFrequency carry on as after a completed enable.
  if (ctx->sensor_init_disabled != 0) return GC_ERR_SUCCESS;
  KV_LOG(KV_DL_WARNING, "SAL_CMV_Enable Sensor training (%dMHz)\n", static_cast<int>(clock_0));

  EnableState state{};
  // The registers have to be saved before the interface goes idle and the clocks change, as these
  // values are what each attempt puts back. A single failed read ends the sequence with the camera
  // still in its old configuration.
  for (uint32_t address = 0; address < kSavedRegisters; ++address) {
    if (ctx->handlers.GetSensorRegister == nullptr) {
      return SAL_Kit_Expect(kFile, GC_ERR_NOT_IMPLEMENTED, kFn, kLineEnableStep);
    }
    const int32_t r = ctx->handlers.GetSensorRegister(ctx, address, &state.saved[address]);
    if (r != GC_ERR_SUCCESS) return SAL_Kit_Expect(kFile, r, kFn, kLineEnableStep);
  }
  int32_t r = SAL_CMV_CFG(ctx, 0, 0, 0);
  if (r != GC_ERR_SUCCESS) return SAL_Kit_Expect(kFile, r, kFn, kLineEnableStep);
  r = SAL_Common_SetClock(ctx, &clock_0, &clock_1, &clock_2);
  if (r != GC_ERR_SUCCESS) return SAL_Kit_Expect(kFile, r, kFn, kLineEnableStep);

  const SAL_KitTrainPlan plan = EnablePlan();
  // state lives in this stack frame, so the callbacks may use it only while this call runs.
  return SAL_Kit_Train(kFile, ctx, &plan, &state, kFn, kLineEnableTrain);
}

// ---------------------------------------------------------------------------
// DeviceClockFrequency

int32_t SAL_CMV_SetDeviceClockFrequency(SAL_Context* ctx, float frequency) {
  static const char* const kFn = "SAL_CMV_SetDeviceClockFrequency";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineClockCtx);
  KV_LOG(KV_DL_TRACE, "SAL_CMV_SetDeviceClockFrequency %03.2fMHz\n",
         static_cast<double>(frequency) / 1000000.0);
  // Changing the clock retrains the sensor channels, which cannot be done under a running
  // acquisition; the refusal comes before anything is changed.
  if (ctx->acquisition_running != 0) {
    KV_LOG(KV_DL_FATAL, "SAL_CMV_SetDeviceClockFrequency ERROR: acquisition is running\n");
    return GC_ERR_ACCESS_DENIED;
  }
  SAL_CameraDefinition& d = ctx->definition;
  // Written so that NaN fails too.
  if (!(frequency >= d.DeviceClockFrequency.min && frequency <= d.DeviceClockFrequency.max)) {
    KV_LOG(KV_DL_FATAL, "SAL_DeviceClockFrequency ERROR: invalid frequency value (%f)\n",
           static_cast<double>(frequency));
    return GC_ERR_INVALID_PARAMETER;
  }
  // Checked before the new frequency is stored, so a missing handler leaves the definition as it
  // was.
  if (ctx->handlers.SetExposureTime == nullptr) {
    return SAL_Kit_Expect(kFile, GC_ERR_NOT_IMPLEMENTED, kFn, kLineClockStep);
  }
  // The steps work from the new frequency; it stays only when they all
  // succeed, so that the same frequency again runs them again.
  const float old_frequency = d.DeviceClockFrequency.value;
  d.DeviceClockFrequency.value = frequency;
  // The exposure time itself does not change; it is set again so that the handler can work it out
  // for the new clock. SAL_CMV_Enable follows only if that succeeded, and reads the new frequency
  // from the definition.
  int32_t r = ctx->handlers.SetExposureTime(ctx, d.ExposureTime.value);
  if (r == GC_ERR_SUCCESS) r = SAL_CMV_Enable(ctx);
  if (r != GC_ERR_SUCCESS) d.DeviceClockFrequency.value = old_frequency;
  return SAL_Kit_Expect(kFile, r, kFn, kLineClockStep);
}

// ---------------------------------------------------------------------------
// Exposure mode

int32_t SAL_CMV_WriteExposureMode(const SAL_SensorFile& file, SAL_Context* ctx, uint32_t mode,
                                  const char* function, int line_read, int line_write) {
  // Only the masked bits of the register change. The mode takes bits 1 to 3, so mode 2 is written
  // as 4. The definition gets the new mode only after the write succeeded.
  const int32_t r =
      SAL_Kit_ModifyCameraRegister(file, ctx, SAL_CMV_REG_EXPOSURE_MODE, SAL_CMV_EXPOSURE_MODE_MASK,
                                   (mode & 7) << 1, function, line_read, line_write);
  if (r != GC_ERR_SUCCESS) return r;
  ctx->definition.ExposureMode.value = mode;
  return GC_ERR_SUCCESS;
}

// Answers false for modes that have no source and leaves the output untouched, so the caller must
// test the result before using the source.
bool SAL_CMV_ExposureSource(uint32_t mode, uint32_t* source) {
  switch (mode) {
    case 1: *source = 0; return true;
    case 2: *source = 1; return true;
    default: return false;
  }
}

int32_t SAL_CMV_WriteExposureSourceAndMode(const SAL_SensorFile& file, SAL_Context* ctx,
                                           uint32_t mode, uint32_t source_register,
                                           uint32_t source, const char* function,
                                           int line_source, int line_read, int line_write) {
  // The old source is read first so that it can be put back if the mode write fails; otherwise the
  // sensor would run with the new source under the old mode.
  uint32_t old_source = 0;
  int32_t r = SAL_Kit_ReadSensorWord(ctx, source_register, &old_source);
  if (r == GC_ERR_SUCCESS) r = SAL_Kit_WriteSensorRegister(ctx, source_register, source);
  if (r != GC_ERR_SUCCESS) return SAL_Kit_Expect(file, r, function, line_source);
  r = SAL_CMV_WriteExposureMode(file, ctx, mode, function, line_read, line_write);
  if (r != GC_ERR_SUCCESS) {
    // The mode's own failure is the answer, whatever the source's restore
    // gives.
    static_cast<void>(SAL_Kit_WriteSensorRegister(ctx, source_register, old_source));
  }
  return r;
}

int32_t SAL_CMV_GetExposureTime(const SAL_SensorFile& file, SAL_Context* ctx, float* exposure_us,
                                const char* function, const SAL_CMV_ExposureBounds& bounds,
                                SAL_CMV_ExposureAnswer answer) {
  // The three returns of the lambda must have the same type, because its return type is deduced
  // from them. Any answer other than the two limits gives the stored exposure time; the sensor is
  // not read.
  return SAL_Kit_Answer(file, ctx, exposure_us, {function, bounds.line_ctx, bounds.line_value},
                        [&](const SAL_Context& c) {
                          switch (answer) {
                            case SAL_CMV_EXPOSURE_MIN: return bounds.min;
                            case SAL_CMV_EXPOSURE_MAX: return bounds.max;
                            default: return c.definition.ExposureTime.value;
                          }
                        });
}

// ---------------------------------------------------------------------------
// Gain

bool SAL_CMV_IsAnalogGainSelector(uint32_t selector) { return selector == 0 || selector == 1; }

// The limits are the linear gains 2^-19 and 32 in decibels. The lower one is small but above zero,
// because a linear gain of 0 has no finite decibel value.
void SAL_CMV_SetDigitalGainLimits(SAL_Context* ctx) {
  ctx->definition.Gain.min = SAL_LinearToDecibel(std::ldexp(1.0, -19));
  ctx->definition.Gain.max = SAL_LinearToDecibel(32.0);
}

// Limits the request in decibels first, converts it to a linear factor and scales it by the
// sensor's base gain. A request above Gain.max therefore gives the same result as Gain.max itself,
// without an error.
float SAL_CMV_ClampedAnalogGain(const SAL_Context* ctx, float gain_db) {
  const SAL_CameraDefinition& d = ctx->definition;
  float x = gain_db;
  if (x < d.Gain.min) x = d.Gain.min;
  if (x > d.Gain.max) x = d.Gain.max;
  return SAL_DecibelToLinear(x) * ctx->analog_gain_base;
}

namespace {

[[nodiscard]] int32_t SetDigitalGain(const SAL_SensorFile& file, SAL_Context* ctx, float gain_db,
                       const char* function, int line_read, int line_write) {
  // The digital gain word reaches below the range the camera reports (down
  // to a gain of 0, a count of 0): a gain outside that range is refused
  // before the camera is touched, not written as a count it does not mean.
  int32_t r = sal_common::RefuseOutsideRange(ctx, gain_db, ctx->handlers.GetGain_Min,
                                             ctx->handlers.GetGain_Max, function);
  if (r != GC_ERR_SUCCESS) return r;
  const uint32_t bit_depth = ctx->definition.SensorBitDepth.value;
  uint32_t offset = 0;
  // Gain and offset are set by one call, so the current offset is read first and passed back
  // unchanged. If that read fails, nothing is written.
  r = SAL_Common_Get_Digital_Gain_Offset(ctx, nullptr, &offset, bit_depth);
  if (r != GC_ERR_SUCCESS) return SAL_Kit_Expect(file, r, function, line_read);
  return SAL_Kit_Expect(file, SAL_Common_Set_Digital_Gain_Offset(ctx, offset, bit_depth, gain_db),
                        function, line_write);
}

[[nodiscard]] int32_t GetDigitalGain(const SAL_SensorFile& file, SAL_Context* ctx, float* gain_db,
                       const char* function, int line) {
  return SAL_Kit_Expect(file,
                        SAL_Common_Get_Digital_Gain_Offset(ctx, gain_db, nullptr,
                                                           ctx->definition.SensorBitDepth.value),
                        function, line);
}

}  // namespace

// Stores the gain the camera reports rather than the one requested, since the register may hold
// only a rounded step of it. If the read fails, the old stored value stays.
int32_t SAL_CMV_ReadBackGain(const SAL_SensorFile& file, SAL_Context* ctx, SAL_GetF32Fn get_gain,
                             const char* function, int line) {
  float now = 0.0f;
  const int32_t r = get_gain(ctx, &now);
  if (r != GC_ERR_SUCCESS) return SAL_Kit_Expect(file, r, function, line);
  ctx->definition.Gain.value = now;
  return GC_ERR_SUCCESS;
}

int32_t SAL_CMV_GetGain(const SAL_SensorFile& file, SAL_Context* ctx, float* gain_db,
                        const SAL_CMV_Gain& gain) {
  const int32_t r = SAL_Kit_GuardOutput(file, ctx, gain_db, gain.get_function, gain.line_get_ctx,
                                        gain.line_get_value);
  if (r != GC_ERR_SUCCESS) return r;
  const uint32_t selector = ctx->definition.GainSelector.value;
  if (selector == SAL_CMV_DIGITAL_GAIN_SELECTOR) {
    return GetDigitalGain(file, ctx, gain_db, gain.get_function, gain.line_get_digital);
  }
  // A selector that is neither digital nor analog is answered without writing the output, so the
  // caller must not use the gain then.
  if (!SAL_CMV_IsAnalogGainSelector(selector)) return GC_ERR_NOT_IMPLEMENTED;
  return gain.read_analog(ctx, gain_db);
}

int32_t SAL_CMV_SetGain(const SAL_SensorFile& file, SAL_Context* ctx, float gain_db,
                        const SAL_CMV_Gain& gain) {
  if (ctx == nullptr) return SAL_Kit_CtxZero(file, gain.set_function, gain.line_set_ctx);
  const uint32_t selector = ctx->definition.GainSelector.value;
  // Stands as the answer for a selector that matches neither branch; such a call ends below
  // without reading the gain back.
  int32_t r = GC_ERR_NOT_IMPLEMENTED;
  if (selector == SAL_CMV_DIGITAL_GAIN_SELECTOR) {
    r = SetDigitalGain(file, ctx, gain_db, gain.set_function, gain.line_digital_read,
                       gain.line_digital_write);
  } else if (SAL_CMV_IsAnalogGainSelector(selector)) {
    r = gain.write_analog(ctx, gain_db);
  }
  if (r != GC_ERR_SUCCESS) return r;
  // Both branches end here, so the stored gain comes from the same getter whichever kind was set.
  return SAL_CMV_ReadBackGain(file, ctx, gain.get_gain, gain.set_function, gain.line_read_back);
}

// ---------------------------------------------------------------------------
// Black level

int32_t SAL_CMV_WriteBlackLevel(const SAL_SensorFile& file, SAL_Context* ctx,
                                const SAL_CMV_BlackLevelPair& pair, uint32_t value,
                                const char* function, int line_low, int line_high) {
  // From half the field up an offset would set the field's sign bit and
  // come back from the sensor below zero.
  if (value >= pair.zero && value - pair.zero >= pair.modulus / 2) return pair.out_of_range;
  const uint32_t b = value >= pair.zero ? value - pair.zero : value + (pair.modulus - pair.zero);
  const int32_t r = SAL_Kit_WriteSensorRegister(ctx, pair.low_register, b & 0xFF);
  if (r != GC_ERR_SUCCESS) return SAL_Kit_Expect(file, r, function, line_low);
  return SAL_Kit_Expect(file, SAL_Kit_WriteSensorRegister(ctx, pair.high_register, b >> 8),
                        function, line_high);
}

int32_t SAL_CMV_ReadBlackLevel(const SAL_SensorFile& file, SAL_Context* ctx,
                               const SAL_CMV_BlackLevelPair& pair, uint32_t* value,
                               const char* function, int line_low, int line_high) {
  uint32_t low = 0;
  uint32_t high = 0;
  int32_t r = SAL_Kit_ReadSensorWord(ctx, pair.low_register, &low);
  if (r != GC_ERR_SUCCESS) return SAL_Kit_Expect(file, r, function, line_low);
  r = SAL_Kit_ReadSensorWord(ctx, pair.high_register, &high);
  if (r != GC_ERR_SUCCESS) return SAL_Kit_Expect(file, r, function, line_high);
  // Undoes the split and the offset: 0xFC and 0xFF give 0xFFFC, whose sign bit 0x8000 is set, so
  // 65536 is subtracted to give -4, and adding zero 64 gives 60. modulus / 2 serves as a bit mask,
  // so the modulus must be a power of two.
  const uint32_t c = low | (high << 8);
  // Below zero for the sign bit set; the unsigned sum wraps like the signed
  // one.
  const uint32_t raw = (c & (pair.modulus / 2)) != 0 ? c - pair.modulus : c;
  *value = raw + pair.zero;
  return GC_ERR_SUCCESS;
}

// ---------------------------------------------------------------------------
// Test pattern

int32_t SAL_CMV_SetTestPatternGeneratorSelector(const SAL_SensorFile& file, SAL_Context* ctx,
                                                uint32_t selector,
                                                const SAL_CMV_SensorPattern& pattern) {
  const char* const function = pattern.generator_function;
  if (ctx == nullptr) return SAL_Kit_CtxZero(file, function, pattern.line_generator_ctx);
  SAL_CameraDefinition& d = ctx->definition;
  if (selector == SAL_CMV_SENSOR_GENERATOR) {
    // Going back to the sensor's generator writes no register. The sensor's pattern was remembered
    // when it was last set, and it becomes the visible value again.
    d.TestPattern.value = ctx->sensor_test_pattern;
  } else {
    const int32_t r = SAL_Common_SetTestPatternGeneratorSelector(ctx, selector);
    if (r != GC_ERR_SUCCESS) {
      return SAL_Kit_Expect(file, r, function, pattern.line_generator_common);
    }
  }
  // Reached only when the common call succeeded or was not needed, so after a failure the old
  // selector stays in force.
  d.TestPatternGeneratorSelector.value = selector;
  return GC_ERR_SUCCESS;
}

int32_t SAL_CMV_SetTestPattern(const SAL_SensorFile& file, SAL_Context* ctx, uint32_t pattern,
                               const SAL_CMV_SensorPattern& sensor_pattern) {
  const SAL_CMV_SensorPattern& p = sensor_pattern;
  const char* const function = p.pattern_function;
  int32_t r = SAL_Kit_GuardIdle(file, ctx, function, p.line_pattern_ctx, p.acquiring_message);
  if (r != GC_ERR_SUCCESS) return r;
  SAL_CameraDefinition& d = ctx->definition;
  // The selected generator decides who makes the pattern. Patterns of the other generators do not
  // touch sensor_test_pattern, so the sensor's own setting survives a change of selector.
  if (d.TestPatternGeneratorSelector.value != SAL_CMV_SENSOR_GENERATOR) {
    r = SAL_Common_SetTestPattern(ctx, pattern);
    if (r != GC_ERR_SUCCESS) return SAL_Kit_Expect(file, r, function, p.line_pattern_common);
    d.TestPattern.value = pattern;
    return GC_ERR_SUCCESS;
  }
  uint32_t word = 0;
  // Only off and ramp have a sensor word, supplied by the sensor file. Any other pattern is
  // refused before the register is written and leaves the stored pattern alone.
  if (pattern == SAL_CMV_PATTERN_OFF) {
    word = p.off_word;
  } else if (pattern == SAL_CMV_PATTERN_RAMP) {
    word = p.ramp_word;
  } else {
    KV_LOG(KV_DL_FATAL, "%s - ERROR: unsupported test pattern %d\n", function,
           static_cast<int>(pattern));
    return GC_ERR_NOT_IMPLEMENTED;
  }
  r = SAL_Kit_WriteSensorRegister(ctx, p.sensor_register, word);
  if (r != GC_ERR_SUCCESS) return SAL_Kit_Expect(file, r, function, p.line_pattern_write);
  // Kept apart from the visible value so that SAL_CMV_SetTestPatternGeneratorSelector can bring it
  // back later; both change only after the sensor took the word.
  ctx->sensor_test_pattern = pattern;
  d.TestPattern.value = pattern;
  return GC_ERR_SUCCESS;
}

// ---------------------------------------------------------------------------
// Line window checks and Initialize steps

int32_t SAL_CMV_IsHeight_Settable(const SAL_SensorFile& file, SAL_Context* ctx, uint32_t height,
                                  const char* function, int line_ctx) {
  if (ctx == nullptr) return SAL_Kit_CtxZero(file, function, line_ctx);
  const SAL_CameraDefinition& d = ctx->definition;
  // Tests the proposed height together with the stored width, offsets and pixel format. Nothing is
  // stored, so a height may be refused now and accepted once OffsetY is smaller.
  return SAL_Common_IsROIValid(ctx, d.Width.value, height, d.OffsetX.value, d.OffsetY.value,
                               d.PixelFormat.value);
}

int32_t SAL_CMV_IsOffsetY_Settable(const SAL_SensorFile& file, SAL_Context* ctx, uint32_t offset_y,
                                   const char* function, int line_ctx) {
  if (ctx == nullptr) return SAL_Kit_CtxZero(file, function, line_ctx);
  const SAL_CameraDefinition& d = ctx->definition;
  // The counterpart for the vertical offset, tested against the stored height, so the order in
  // which a caller changes height and offset matters.
  return SAL_Common_IsROIValid(ctx, d.Width.value, d.Height.value, d.OffsetX.value, offset_y,
                               d.PixelFormat.value);
}

// Sets the limits that the single-register functions check. 127 is the highest address that fits
// below the write mark in the command word. For value_bits 8 the highest value is 255; widths
// outside 1 to 16 are rejected later, at each access.
void SAL_CMV_SetRegisterWindow(SAL_Context* ctx, uint32_t value_bits) {
  ctx->sensor_register_addr_min = 0;
  ctx->sensor_register_addr_max = 127;
  ctx->sensor_register_value_min = 0;
  ctx->sensor_register_value_max = (1u << value_bits) - 1;
  ctx->sensor_register_value_bits = value_bits;
}

int32_t SAL_CMV_ResetFrameCounts(const SAL_SensorFile& file, SAL_Context* ctx, const char* function,
                                 int line_frame, int line_burst) {
  // Sets the frame count to 0 and then the burst count to 1 through the handler slots. If the
  // first step fails, the second is not tried.
  const int32_t r =
      SAL_Kit_Expect(file, SAL_Kit_CallSlot(ctx->handlers.SetAcquisitionFrameCount, ctx, 0u),
                     function, line_frame);
  if (r != GC_ERR_SUCCESS) return r;
  return SAL_Kit_Expect(file,
                        SAL_Kit_CallSlot(ctx->handlers.SetAcquisitionBurstFrameCount, ctx, 1u),
                        function, line_burst);
}
