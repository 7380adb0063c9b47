// The lens driver of the IMX4xx boards: the lens power port (a second port
// expander on camera register 69, spoken to like the power-sequence
// controller on 84), the byte channel to the lens on camera register 89,
// frames with a pause after every byte, response reads, the lens power-up
// with its twelve set-up frames, and the focus, aperture and lens-shutter
// frames. The response bytes are read and not interpreted.
//
// Register 89 written: bit 31 start, bits 8-15 the command code, bits 16-23
// the data byte. Read: bit 31 busy, bits 24-30 the bytes waiting, bits
// 16-23 the next one (taken by the read while receive enable is on).
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/SAL/B/SAL_IMX4xx_Common_Handlers.h"
#include "Layers/SAL/B/SAL_IMX4xx_Common_Handlers_Internal.h"
#include "Layers/SAL/B/SAL_SensorKit_Access.h"
#include "platform/hardware_wait.h"
#include "platform/kv_log.h"
#include "platform/os_layer.h"

namespace {

using sal_imx4xx::kFile;

// Source lines quoted by the failure forms, one per check.
constexpr int kLinePowerSendCtx = 2801;
constexpr int kLinePowerSendWrite = 2806;
constexpr int kLinePowerSendWait = 2809;
constexpr int kLinePowerReadCtx = 2821;
constexpr int kLinePowerReadData = 2825;
constexpr int kLinePowerReadWrite = 2830;
constexpr int kLinePowerReadWait = 2834;
constexpr int kLineSendCtx = 2848;
constexpr int kLineSendReset = 2853;
constexpr int kLineSendWrite = 2858;
constexpr int kLineSendWait = 2861;
constexpr int kLineDelayCtx = 2872;
constexpr int kLineDelayCommand = 2875;
constexpr int kLineDelayPause = 2878;
constexpr int kLineEnableCtx = 2889;
constexpr int kLineEnableWrite = 2892;
constexpr int kLineReadCtx = 2903;
constexpr int kLineReadByte = 2906;
constexpr int kLineReadCount = 2909;
constexpr int kLineReadRegister = 2913;
constexpr int kLineAllCtx = 2926;
constexpr int kLineAllBuffer = 2929;
constexpr int kLineAllFirst = 2941;
constexpr int kLineAllEnable = 2945;
constexpr int kLineAllDrain = 2952;
constexpr int kLineAllDisable = 2960;
constexpr int kLineWaitCtx = 2975;
constexpr int kLineWaitBuffer = 2978;
constexpr int kLineWaitAwait = 2982;
constexpr int kLineWaitLength = 2985;
constexpr int kLineWaitCount = 2993;
constexpr int kLineWaitRead = 2997;
constexpr int kLineInitCtx = 3012;
constexpr int kLineInitSupply = 3020;
constexpr int kLineInitSetup = 3031;
constexpr int kLineInitPort = 3045;
constexpr int kLineInitLensUp = 3062;
constexpr int kLineInitFrame = 3077;
constexpr int kLineInitBracket = 3081;
constexpr int kLineInitResponse = 3086;
constexpr int kLineCommandCtx = 3110;
constexpr int kLineCommandFrame = 3114;
constexpr int kLineCommandResponse = 3117;

// Register 89 words.
constexpr uint32_t kChannelStart = 0x80000000u;
constexpr uint32_t kChannelBusy = 0x80000000u;
constexpr uint32_t kChannelCountShift = 24;
constexpr uint32_t kChannelCountMask = 0x7Fu;
constexpr uint32_t kChannelDataShift = 16;
constexpr uint32_t kChannelCodeShift = 8;

// Register 69 words, as the power-sequence controller takes them.
constexpr uint32_t kPortWrite = 0x80000070u;
constexpr uint32_t kPortRead = 0x80000071u;
constexpr uint32_t kPortBusy = 0x80000000u;
constexpr uint32_t kPortReadPauseMs = 1;

// A frame: this start byte, its body, an end byte.
constexpr uint8_t kFrameStartByte = 30;

// The response wait reads every millisecond under the operation timer; the
// drain reads without a pause and ends on its own bound; the wait for the
// lens sleeps inside its try, then tests the timer before the result.
constexpr KvPollRule kResponseRule = {KV_POLL_READ_FIRST, KV_POLL_PAUSE_1MS, 0, 1};
constexpr KvPollRule kDrainRule = {KV_POLL_READ_FIRST, KV_POLL_PAUSE_NONE,
                                   KV_HARDWARE_WAIT_DEFAULT_MS, 1};
constexpr KvPollRule kLensUpRule = {KV_POLL_TIMER_FIRST, KV_POLL_PAUSE_NONE, 0, 1};

[[nodiscard]] int32_t Expect(int32_t code, const char* function, int line) {
  return sal_imx4xx::Expect(code, function, line);
}

// ---- lens power-up ----

// Power-sequence controller: the lens supply (output 7) on, every pin but
// pin 6 an output.
constexpr uint32_t kControllerKeepDirection = 0x40;
constexpr uint32_t kLensSupplyOnMs = 100;

// The channel's set-up commands, each followed by a yield.
struct ChannelStep {
  uint32_t command;
  uint32_t data;
};
constexpr ChannelStep kChannelSetup[] = {
    {SAL_IMX4XX_LENS_CMD_AWAIT, 0},
    {SAL_IMX4XX_LENS_CMD_RESPONSE_LENGTH, 0},
    {SAL_IMX4XX_LENS_CMD_SETUP, 1},
    {SAL_IMX4XX_LENS_CMD_SETUP, 0},
};

// Lens power port writes, each followed by its pause.
struct PortStep {
  uint32_t reg;
  uint32_t value;
  uint32_t pause_ms;
};
constexpr PortStep kPortPowerUp[] = {
    {SAL_IMX4XX_LENS_PORT_OUTPUT, 0, 10},
    {SAL_IMX4XX_LENS_PORT_DIRECTION, 252, 200},
    {SAL_IMX4XX_LENS_PORT_OUTPUT, 2, 50},
    {SAL_IMX4XX_LENS_PORT_OUTPUT, 3, 50},
};
constexpr uint32_t kLensUpPollMs = 10;

// Around the fourth set-up frame's response pin 2 of the lens power port
// is an output too.
constexpr uint32_t kDirectionBracketed = 248;
constexpr uint32_t kDirectionNormal = 252;
constexpr uint32_t kBracketLeadMs = 20;
constexpr uint32_t kBracketPauseMs = 20;
constexpr uint32_t kBracketTailMs = 5;

// ---- frames ----
//
// The bytes are sent as the lens expects them; set-up frames 10 and 12
// repeat the bodies of 6 and 3 with other end bytes.

constexpr uint8_t kBodySetup1[] = {132, 1, 229, 126};
constexpr uint8_t kBodySetup2[] = {132, 1, 243, 104};
constexpr uint8_t kBodySetup3[] = {132, 1, 53, 174};
constexpr uint8_t kBodySetup4[] = {132, 2, 247, 2, 109};
constexpr uint8_t kBodySetup5[] = {132, 2, 247, 0, 111};
constexpr uint8_t kBodySetup6[] = {132, 5, 177, 0, 0, 0, 0, 46};
constexpr uint8_t kBodySetup7[] = {132, 6, 51, 2, 60, 255, 0, 79, 33};
constexpr uint8_t kBodySetup8[] = {132, 6, 49, 25, 48, 255, 0, 79, 52};
constexpr uint8_t kBodySetup9[] = {132, 6, 49, 24, 48, 255, 0, 79, 53};
constexpr uint8_t kBodySetup11[] = {132, 6, 49, 23, 48, 255, 0, 79, 58};

// One set-up frame: the end byte when the flag is set and when it is not,
// the pause before its response, whether pin 2 is bracketed around the
// response, and the response length (none: no wait).
struct InitFrame {
  std::span<const uint8_t> body;
  uint8_t end_flag_set;
  uint8_t end_flag_clear;
  uint32_t pause_ms;
  bool bracket;
  bool wait;
  uint32_t response;
};
constexpr InitFrame kInitFrames[] = {
    {kBodySetup1, 35, 109, 0, false, true, 6},
    {kBodySetup2, 35, 109, 0, false, true, 22},
    {kBodySetup3, 35, 109, 0, false, true, 9},
    {kBodySetup4, 10, 47, 0, true, true, 6},
    {kBodySetup5, 47, 47, 0, false, false, 0},
    {kBodySetup6, 0, 0, 0, false, true, 10},
    {kBodySetup7, 0, 0, 0, false, true, 8},
    {kBodySetup8, 0, 0, 0, false, true, 8},
    {kBodySetup9, 0, 0, 10, false, true, 8},
    {kBodySetup6, 53, 53, 0, false, true, 10},
    {kBodySetup11, 0, 0, 0, false, true, 8},
    {kBodySetup3, 16, 16, 0, false, true, 9},
};
static_assert(std::size(kInitFrames) == 12, "the lens takes twelve set-up frames");

// A command frame: body, end byte, response length, pause after it.
struct CommandFrame {
  std::span<const uint8_t> body;
  uint8_t end;
  uint32_t response;
  uint32_t pause_ms;
};

constexpr uint8_t kBodyApertureOne[] = {132, 6, 51, 1, 60, 255, 0, 79, 34};
constexpr uint8_t kBodyApertureOther[] = {132, 6, 51, 0, 120, 255, 0, 79, 103};
constexpr CommandFrame kApertureOne[] = {{kBodyApertureOne, 32, 8, 50}};
constexpr CommandFrame kApertureOther[] = {{kBodyApertureOther, 32, 8, 50}};

constexpr uint8_t kBodyShutterOne[] = {132, 6, 49, 18, 66, 255, 0, 78, 76, 12};
constexpr uint8_t kBodyShutterOther[] = {132, 6, 49, 21, 255, 255, 0, 77, 245};
constexpr CommandFrame kShutterOne[] = {{kBodyShutterOne, 1, 8, 50}};
constexpr CommandFrame kShutterOther[] = {{kBodyShutterOther, 32, 8, 100}};

constexpr uint8_t kBodyShutterAuto1[] = {132, 6, 49, 17, 0, 255, 0, 74, 9};
constexpr uint8_t kBodyShutterAuto2[] = {132, 6, 49, 19, 0, 255, 0, 74, 11};
constexpr uint8_t kBodyShutterAuto3[] = {132, 6, 49, 18, 0, 255, 0, 76, 12};
constexpr CommandFrame kShutterAuto[] = {
    {kBodyShutterAuto1, 32, 18, 500},
    {kBodyShutterAuto2, 32, 8, 2000},
    {kBodyShutterAuto3, 1, 8, 1000},
};

// Focus: 40 3 28 p 0 (p ^ 0x29) | 65, response 7, 50 ms.
constexpr uint8_t kFocusCheck = 0x29;
constexpr uint8_t kFocusEnd = 65;
constexpr uint32_t kFocusResponse = 7;
constexpr uint32_t kFocusPauseMs = 50;

[[nodiscard]] int32_t WaitChannelIdle(SAL_Context* ctx, const char* function, int line) {
  return SAL_Kit_WaitBitsClear(kFile, ctx, SAL_IMX4XX_REG_LENS_CHANNEL, kChannelBusy,
                               SAL_KIT_RULE_BUSY_BIT, nullptr, function, line);
}

[[nodiscard]] int32_t WaitPortIdle(SAL_Context* ctx, uint32_t* word, const char* function, int line) {
  return SAL_Kit_WaitBitsClear(kFile, ctx, SAL_IMX4XX_REG_LENS_POWER, kPortBusy,
                               SAL_KIT_RULE_BUSY_BIT, word, function, line);
}

// start | body | end, every byte followed by the pause command.
[[nodiscard]] int32_t SendFrame(SAL_Context* ctx, std::span<const uint8_t> body, uint8_t end) {
  int32_t r = SAL_IMX4xx_HasselbladLensSendDataDelay(ctx, SAL_IMX4XX_LENS_CMD_FRAME_START,
                                                     kFrameStartByte);
  for (const uint8_t byte : body) {
    if (r != GC_ERR_SUCCESS) return r;
    r = SAL_IMX4xx_HasselbladLensSendDataDelay(ctx, SAL_IMX4XX_LENS_CMD_FRAME_BYTE, byte);
  }
  if (r != GC_ERR_SUCCESS) return r;
  return SAL_IMX4xx_HasselbladLensSendDataDelay(ctx, SAL_IMX4XX_LENS_CMD_FRAME_END, end);
}

// A response of length bytes into a buffer of the driver's own.
[[nodiscard]] int32_t AwaitResponse(SAL_Context* ctx, uint32_t length) {
  uint8_t response[SAL_IMX4XX_LENS_BUFFER_SIZE] = {};
  return SAL_IMX4xx_HasselbladLensWaitForResponse(ctx, response, length);
}

// Command frames in order, each with its response and pause.
[[nodiscard]] int32_t RunFrames(SAL_Context* ctx, std::span<const CommandFrame> frames, const char* function) {
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, function, kLineCommandCtx);
  KV_LOG(KV_DL_TRACE, "%s\n", function);
  for (const CommandFrame& frame : frames) {
    int32_t r = Expect(SendFrame(ctx, frame.body, frame.end), function, kLineCommandFrame);
    if (r != GC_ERR_SUCCESS) return r;
    r = Expect(AwaitResponse(ctx, frame.response), function, kLineCommandResponse);
    if (r != GC_ERR_SUCCESS) return r;
    Sleep(frame.pause_ms);
  }
  return GC_ERR_SUCCESS;
}

// Init step 1: the lens supply of the power-sequence controller.
[[nodiscard]] int32_t LensSupplyOn(SAL_Context* ctx) {
  uint32_t direction = 0;
  int32_t r = SAL_IMX4xx_PowerSequenceReadData(ctx, SAL_IMX4XX_PS_DIRECTION, &direction);
  if (r == GC_ERR_SUCCESS) {
    r = SAL_IMX4xx_PowerSequenceSendData(ctx, SAL_IMX4XX_PS_DIRECTION,
                                         direction & kControllerKeepDirection);
  }
  uint32_t output = 0;
  if (r == GC_ERR_SUCCESS) r = SAL_IMX4xx_PowerSequenceReadData(ctx, SAL_IMX4XX_PS_OUTPUT, &output);
  if (r == GC_ERR_SUCCESS) {
    r = SAL_IMX4xx_PowerSequenceSendData(ctx, SAL_IMX4XX_PS_OUTPUT,
                                         output | SAL_IMX4XX_PS_LENS_SUPPLY);
  }
  return r;
}

// Init step 4: port input bit 2 low, read every 10 ms under the operation
// timer.
[[nodiscard]] int32_t WaitForLens(SAL_Context* ctx, const char* function) {
  uint32_t input = 0;
  const int32_t r = KvHardwareWait_Poll(ctx->op_timer, function, kLensUpRule,
                                        [&](bool* done) -> int32_t {
                                          const int32_t rr = SAL_IMX4xx_HasselbladPowerReadData(
                                              ctx, SAL_IMX4XX_LENS_PORT_INPUT, &input);
                                          if (rr != GC_ERR_SUCCESS) return rr;
                                          Sleep(kLensUpPollMs);
                                          *done = (input & SAL_IMX4XX_LENS_UP_BIT) == 0;
                                          return GC_ERR_SUCCESS;
                                        });
  if (r != GC_ERR_SUCCESS) return r;
  KV_LOG(KV_DL_TRACE, "Pin-7 pulled down: TCA6408 input regs = 0x%x\n", input);
  return GC_ERR_SUCCESS;
}

// Init step 5 for one frame.
[[nodiscard]] int32_t RunInitFrame(SAL_Context* ctx, const InitFrame& frame, bool flag, const char* function) {
  int32_t r = Expect(SendFrame(ctx, frame.body, flag ? frame.end_flag_set : frame.end_flag_clear),
                     function, kLineInitFrame);
  if (r != GC_ERR_SUCCESS) return r;
  // Once the bracket has been asked for, a failure inside it gives the port
  // its normal direction back before it is answered.
  const auto close_bracket = [&](int32_t failure) {
    (void)SAL_IMX4xx_HasselbladPowerSendData(ctx, SAL_IMX4XX_LENS_PORT_DIRECTION,
                                             kDirectionNormal);
    return failure;
  };
  if (frame.bracket) {
    Sleep(kBracketLeadMs);
    r = Expect(SAL_IMX4xx_HasselbladPowerSendData(ctx, SAL_IMX4XX_LENS_PORT_DIRECTION,
                                                  kDirectionBracketed),
               function, kLineInitBracket);
    if (r != GC_ERR_SUCCESS) return close_bracket(r);
    Sleep(kBracketPauseMs);
  }
  if (frame.pause_ms != 0) Sleep(frame.pause_ms);
  if (frame.wait) {
    r = Expect(AwaitResponse(ctx, frame.response), function, kLineInitResponse);
    if (r != GC_ERR_SUCCESS) return frame.bracket ? close_bracket(r) : r;
  }
  if (frame.bracket) {
    r = Expect(SAL_IMX4xx_HasselbladPowerSendData(ctx, SAL_IMX4XX_LENS_PORT_DIRECTION,
                                                  kDirectionNormal),
               function, kLineInitBracket);
    if (r != GC_ERR_SUCCESS) return r;
    Sleep(kBracketTailMs);
  }
  return GC_ERR_SUCCESS;
}

}  // namespace

// ---------------------------------------------------------------------------
// Lens power port

int32_t SAL_IMX4xx_HasselbladPowerSendData(SAL_Context* ctx, uint32_t reg, uint32_t value) {
  static constexpr const char* kFn = "SAL_IMX4xx_HasselbladPowerSendData";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLinePowerSendCtx);
  KV_LOG(KV_DL_DETAIL, "SAL_IMX4xx_HasselbladPowerSendData reg:%u value:0x%02X\n", reg & 0xFFu,
         value & 0xFFu);
  const uint32_t word = kPortWrite | (reg & 0xFFu) << 8 | (value & 0xFFu) << 16;
  const int32_t r =
      sal_imx4xx::WriteCamera(ctx, SAL_IMX4XX_REG_LENS_POWER, word, kFn, kLinePowerSendWrite);
  if (r != GC_ERR_SUCCESS) return r;
  return WaitPortIdle(ctx, nullptr, kFn, kLinePowerSendWait);
}

int32_t SAL_IMX4xx_HasselbladPowerReadData(SAL_Context* ctx, uint32_t reg, uint32_t* value) {
  static constexpr const char* kFn = "SAL_IMX4xx_HasselbladPowerReadData";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLinePowerReadCtx);
  if (value == nullptr) return SAL_Kit_ArgumentZero(kFile, "data", kFn, kLinePowerReadData);
  const uint32_t word = kPortRead | (reg & 0xFFu) << 8;
  int32_t r = sal_imx4xx::WriteCamera(ctx, SAL_IMX4XX_REG_LENS_POWER, word, kFn,
                                      kLinePowerReadWrite);
  if (r != GC_ERR_SUCCESS) return r;
  Sleep(kPortReadPauseMs);
  uint32_t answer = 0;
  r = WaitPortIdle(ctx, &answer, kFn, kLinePowerReadWait);
  if (r != GC_ERR_SUCCESS) return r;
  *value = (answer >> 16) & 0xFFu;
  KV_LOG(KV_DL_DETAIL, "SAL_IMX4xx_HasselbladPowerReadData reg:%u value:0x%02X\n", reg & 0xFFu,
         *value);
  return GC_ERR_SUCCESS;
}

// ---------------------------------------------------------------------------
// Byte channel

int32_t SAL_IMX4xx_HasselbladLensSendData(SAL_Context* ctx, uint32_t command, uint32_t data) {
  static constexpr const char* kFn = "SAL_IMX4xx_HasselbladLensSendData";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineSendCtx);
  KV_LOG(KV_DL_DETAIL, "SAL_IMX4xx_HasselbladLensSendData command:%u data:0x%02X\n",
         command & 0xFFu, data & 0xFFu);
  int32_t r = GC_ERR_SUCCESS;
  if (command == SAL_IMX4XX_LENS_CMD_FRAME_START) {
    r = sal_imx4xx::WriteCamera(ctx, SAL_IMX4XX_REG_LENS_CHANNEL, kChannelStart, kFn,
                                kLineSendReset);
    if (r != GC_ERR_SUCCESS) return r;
  }
  const uint32_t word = kChannelStart | (command & 0xFFu) << kChannelCodeShift |
                        (data & 0xFFu) << kChannelDataShift;
  r = sal_imx4xx::WriteCamera(ctx, SAL_IMX4XX_REG_LENS_CHANNEL, word, kFn, kLineSendWrite);
  if (r != GC_ERR_SUCCESS) return r;
  return WaitChannelIdle(ctx, kFn, kLineSendWait);
}

int32_t SAL_IMX4xx_HasselbladLensSendDataDelay(SAL_Context* ctx, uint32_t command, uint32_t data) {
  static constexpr const char* kFn = "SAL_IMX4xx_HasselbladLensSendDataDelay";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineDelayCtx);
  const int32_t r =
      Expect(SAL_IMX4xx_HasselbladLensSendData(ctx, command, data), kFn, kLineDelayCommand);
  if (r != GC_ERR_SUCCESS) return r;
  return Expect(SAL_IMX4xx_HasselbladLensSendData(ctx, SAL_IMX4XX_LENS_CMD_PAUSE, 0), kFn,
                kLineDelayPause);
}

int32_t SAL_IMX4xx_HasselbladLensReadDataEnable(SAL_Context* ctx, uint32_t on) {
  static constexpr const char* kFn = "SAL_IMX4xx_HasselbladLensReadDataEnable";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineEnableCtx);
  KV_LOG(KV_DL_DETAIL, "SAL_IMX4xx_HasselbladLensReadDataEnable on:%u\n", on & 1u);
  const uint32_t word = kChannelStart | SAL_IMX4XX_LENS_CMD_RECEIVE << kChannelCodeShift |
                        (on & 1u) << kChannelDataShift;
  return sal_imx4xx::WriteCamera(ctx, SAL_IMX4XX_REG_LENS_CHANNEL, word, kFn, kLineEnableWrite);
}

int32_t SAL_IMX4xx_HasselbladLensReadData(SAL_Context* ctx, uint8_t* byte, uint32_t* count) {
  static constexpr const char* kFn = "SAL_IMX4xx_HasselbladLensReadData";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineReadCtx);
  if (byte == nullptr) return SAL_Kit_ArgumentZero(kFile, "data", kFn, kLineReadByte);
  if (count == nullptr) return SAL_Kit_ArgumentZero(kFile, "count", kFn, kLineReadCount);
  uint32_t word = 0;
  const int32_t r =
      sal_imx4xx::ReadCamera(ctx, SAL_IMX4XX_REG_LENS_CHANNEL, &word, kFn, kLineReadRegister);
  if (r != GC_ERR_SUCCESS) return r;
  *byte = static_cast<uint8_t>(word >> kChannelDataShift);
  *count = (word >> kChannelCountShift) & kChannelCountMask;
  return GC_ERR_SUCCESS;
}

int32_t SAL_IMX4xx_HasselbladLensReadDataAll(SAL_Context* ctx, uint8_t* buffer, uint32_t length) {
  static constexpr const char* kFn = "SAL_IMX4xx_HasselbladLensReadDataAll";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineAllCtx);
  if (buffer == nullptr) return SAL_Kit_ArgumentZero(kFile, "data", kFn, kLineAllBuffer);
  KV_LOG(KV_DL_DETAIL, "SAL_IMX4xx_HasselbladLensReadDataAll length:%u\n", length);
  if (length > SAL_IMX4XX_LENS_READ_MAX) {
    KV_LOG(KV_DL_ERROR,
           "SAL_IMX4xx_HasselbladLensReadDataAll Error: Requested size is >127 bytes\n");
    return GC_ERR_INVALID_VALUE;
  }
  std::array<uint8_t, SAL_IMX4XX_LENS_BUFFER_SIZE> received{};
  uint8_t byte = 0;
  uint32_t count = 0;
  int32_t r = Expect(SAL_IMX4xx_HasselbladLensReadData(ctx, &byte, &count), kFn, kLineAllFirst);
  if (r != GC_ERR_SUCCESS) return r;
  if (count != 0) {
    r = Expect(SAL_IMX4xx_HasselbladLensReadDataEnable(ctx, 1), kFn, kLineAllEnable);
    if (r != GC_ERR_SUCCESS) return r;
    // Every read takes one byte, the last one too (it reports none left).
    // A lens that keeps reporting bytes fills the buffer; the rest are read
    // and dropped until the drain's own bound ends it.
    size_t stored = 0;
    const int32_t drained =
        KvHardwareWait_Poll(ctx->op_timer, kFn, kDrainRule, [&](bool* done) -> int32_t {
          const int32_t rr = SAL_IMX4xx_HasselbladLensReadData(ctx, &byte, &count);
          if (rr != GC_ERR_SUCCESS) return rr;
          if (stored < received.size()) received[stored++] = byte;
          *done = count == 0;
          return GC_ERR_SUCCESS;
        });
    // Receive enable goes off after a failed drain as well, so that later
    // reads of the channel take nothing.
    r = Expect(SAL_IMX4xx_HasselbladLensReadDataEnable(ctx, 0), kFn, kLineAllDisable);
    if (drained != GC_ERR_SUCCESS) return Expect(drained, kFn, kLineAllDrain);
    if (r != GC_ERR_SUCCESS) return r;
  }
  std::memcpy(buffer, received.data(), length);
  return GC_ERR_SUCCESS;
}

int32_t SAL_IMX4xx_HasselbladLensWaitForResponse(SAL_Context* ctx, uint8_t* buffer,
                                                 uint32_t length) {
  static constexpr const char* kFn = "SAL_IMX4xx_HasselbladLensWaitForResponse";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineWaitCtx);
  if (buffer == nullptr) return SAL_Kit_ArgumentZero(kFile, "data", kFn, kLineWaitBuffer);
  KV_LOG(KV_DL_DETAIL, "SAL_IMX4xx_HasselbladLensWaitForResponse length:%u\n", length);
  int32_t r = Expect(SAL_IMX4xx_HasselbladLensSendData(ctx, SAL_IMX4XX_LENS_CMD_AWAIT, 0), kFn,
                     kLineWaitAwait);
  if (r != GC_ERR_SUCCESS) return r;
  r = Expect(SAL_IMX4xx_HasselbladLensSendData(ctx, SAL_IMX4XX_LENS_CMD_RESPONSE_LENGTH, length),
             kFn, kLineWaitLength);
  if (r != GC_ERR_SUCCESS || length == 0) return r;
  r = KvHardwareWait_Poll(ctx->op_timer, kFn, kResponseRule, [&](bool* done) -> int32_t {
    uint8_t byte = 0;
    uint32_t count = 0;
    const int32_t rr = SAL_IMX4xx_HasselbladLensReadData(ctx, &byte, &count);
    if (rr != GC_ERR_SUCCESS) return rr;
    *done = count == length;
    return GC_ERR_SUCCESS;
  });
  r = Expect(r, kFn, kLineWaitCount);
  if (r != GC_ERR_SUCCESS) return r;
  return Expect(SAL_IMX4xx_HasselbladLensReadDataAll(ctx, buffer, length), kFn, kLineWaitRead);
}

// ---------------------------------------------------------------------------
// Lens operations

int32_t SAL_IMX4xx_HasselbladLensInit(SAL_Context* ctx, uint32_t flag) {
  static constexpr const char* kFn = "SAL_IMX4xx_HasselbladLensInit";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineInitCtx);
  KV_LOG(KV_DL_TRACE, "SAL_IMX4xx_HasselbladLensInit flag:%u\n", flag);
  int32_t r = Expect(LensSupplyOn(ctx), kFn, kLineInitSupply);
  if (r != GC_ERR_SUCCESS) return r;
  Sleep(kLensSupplyOnMs);
  for (const ChannelStep& step : kChannelSetup) {
    r = Expect(SAL_IMX4xx_HasselbladLensSendData(ctx, step.command, step.data), kFn,
               kLineInitSetup);
    if (r != GC_ERR_SUCCESS) return r;
    Sleep(0);
  }
  for (const PortStep& step : kPortPowerUp) {
    r = Expect(SAL_IMX4xx_HasselbladPowerSendData(ctx, step.reg, step.value), kFn, kLineInitPort);
    if (r != GC_ERR_SUCCESS) return r;
    Sleep(step.pause_ms);
  }
  r = Expect(WaitForLens(ctx, kFn), kFn, kLineInitLensUp);
  if (r != GC_ERR_SUCCESS) return r;
  for (const InitFrame& frame : kInitFrames) {
    r = RunInitFrame(ctx, frame, flag != 0, kFn);
    if (r != GC_ERR_SUCCESS) return r;
  }
  return GC_ERR_SUCCESS;
}

int32_t SAL_IMX4xx_HasselbladLensFocus(SAL_Context* ctx, uint32_t position) {
  const uint8_t p = static_cast<uint8_t>(position);
  const uint8_t body[] = {40, 3, 28, p, 0, static_cast<uint8_t>(p ^ kFocusCheck)};
  const CommandFrame frames[] = {{body, kFocusEnd, kFocusResponse, kFocusPauseMs}};
  return RunFrames(ctx, frames, "SAL_IMX4xx_HasselbladLensFocus");
}

int32_t SAL_IMX4xx_HasselbladLensAperture(SAL_Context* ctx, uint32_t selection) {
  return RunFrames(ctx, selection == 1 ? std::span<const CommandFrame>(kApertureOne)
                                       : std::span<const CommandFrame>(kApertureOther),
                   "SAL_IMX4xx_HasselbladLensAperture");
}

int32_t SAL_IMX4xx_HasselbladLensLS(SAL_Context* ctx, uint32_t selection) {
  return RunFrames(ctx, selection == 1 ? std::span<const CommandFrame>(kShutterOne)
                                       : std::span<const CommandFrame>(kShutterOther),
                   "SAL_IMX4xx_HasselbladLensLS");
}

int32_t SAL_IMX4xx_HasselbladLensLS_auto(SAL_Context* ctx) {
  return RunFrames(ctx, kShutterAuto, "SAL_IMX4xx_HasselbladLensLS_auto");
}
