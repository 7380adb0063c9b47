// The sensor handlers of CCD cameras (SAL type 7), see the header. Every wait
// goes through Sleep, so a test thread's virtual clock runs them.
#include "USB30/sensors/SAL_ZE_ICX_Handlers.h"

#include <algorithm>
#include <cstring>

#include "USB30/sensors/SAL_ZE_ICX_AFE.h"
#include "USB30/sensors/SAL_ZK_Access.h"
#include "USB30/transport/Usb30Mcu.h"
#include "USB30/transport/Usb30RegisterAdapter.h"
#include "legacy/tgAccess.h"
#include "legacy/ztFamilyContext.h"
#include "platform/kv_log.h"
#include "platform/os_layer.h"

namespace {

using sal_zk::ReadFpga;

// TG control bits and fields.
constexpr uint32_t kCtrlFirstLoad = 1;
constexpr uint32_t kCtrlHold = 3;
constexpr uint32_t kCtrlRunA = 4;
constexpr uint32_t kCtrlRunB = 5;
constexpr uint32_t kCtrlPatternWrite = 7;
constexpr uint32_t kCtrlNoShutter = 8;
constexpr uint32_t kFieldRunMode = 0;
constexpr uint32_t kRunTriggered = 6;
constexpr uint32_t kRunFree = 10;

_CAMERA* Cam(SalSensor* s) { return s->camera; }

// Answers the failure after marking the mode as changed, so that the next
// apply reprograms the TG fully.
[[nodiscard]] int32_t Failed(SalSensor* s, int32_t code) {
  SAL_ZE_ICX_MarkModeChanged(s);
  return code;
}

// Writes count pattern words into TG word space 8 from address on, at most
// 32 words per transfer: 0, or the first failing transfer's code.
[[nodiscard]] int32_t WritePatternWords(SalSensor* s, uint32_t address, const uint32_t* words, uint32_t count) {
  while (count > 0) {
    const uint32_t n = std::min(count, kIcxPatternChunkWords);
    const int32_t r = SAL_WriteTGRegPairs(s, kIcxTgWordSpace, address, words, n * 4);
    if (r != 0) return r;
    address += n * 2;
    words += n;
    count -= n;
  }
  return 0;
}

// Read-modify-write of one bit of an FPGA register.
[[nodiscard]] int32_t FpgaBit(SalSensor* s, uint32_t reg, uint16_t bit, bool set) {
  uint16_t value = 0;
  if (ReadFpga(s, reg, &value) != 0) return SAL_RET_IO_ERROR;
  value = set ? static_cast<uint16_t>(value | bit) : static_cast<uint16_t>(value & ~bit);
  return SAL_SetFPGARegister(s, reg, value) != 0 ? SAL_RET_IO_ERROR : SAL_RET_OK;
}

// Waits until the camera can be reprogrammed: 0, or 6 after the message.
[[nodiscard]] int32_t WaitReady(SalSensor* s, int32_t kind) {
  if (kind == kSalTriggerFreeRun || IsStreaming(s) == 0) {
    for (uint32_t i = 0; i < kIcxReadyTries; ++i) {
      if (SAL_ZE_ICX_TGReady(s) != 0) return 0;
      Sleep(kIcxReadyPauseMs);
    }
    KV_LOG(KV_DL_FATAL, "Camera is not ready \n");
    return SAL_RET_NOT_READY;
  }
  // Polls for one frame period in whole milliseconds; a period below 1 ms
  // still gets one poll, so a camera showing the ready bit is not refused.
  const uint32_t polls = std::max<uint32_t>(1, GetFramePeriodNs(s) / 1000000);
  for (uint32_t i = 0; i < polls; ++i) {
    uint16_t value = 0;
    if (ReadFpga(s, 4, &value) == 0 && (value & 0x80) != 0) return 0;
    Sleep(kIcxReadyPauseMs);
  }
  KV_LOG(KV_DL_FATAL, "Camera is not ready in trigger mode \n");
  return SAL_RET_NOT_READY;
}

// Copies the template over the working program. The working program keeps
// its AFE pages and page index; outside a full reprogram also its step slot,
// pattern index and the pattern variants already loaded into the TG.
void CopyTemplate(TGProgram* working, const TGProgram* tmpl, bool full) {
  const int32_t page = working->Page;
  const int32_t slot = working->StepSlot;
  const int32_t reserved = working->Reserved;
  const int32_t index = working->PatternIndex;
  const int32_t base = std::clamp(tmpl->BaseWords, 0, kIcxPatternWords);
  static_assert(sizeof(TGProgram::AfePages) == kIcxAfePages * kIcxAfePageSize);
  uint8_t pages[kIcxAfePages][kIcxAfePageSize];
  std::memcpy(pages, working->AfePages, sizeof pages);
  uint32_t variants[kIcxPatternWords];
  std::memcpy(variants, working->PatternWords, sizeof variants);
  std::memcpy(static_cast<void*>(working), tmpl, sizeof *working);
  std::memcpy(working->AfePages, pages, sizeof pages);
  working->Page = page;
  if (!full) {
    working->StepSlot = slot;
    working->Reserved = reserved;
    working->PatternIndex = index;
    std::memcpy(working->PatternWords + base, variants + base,
                sizeof(uint32_t) * static_cast<size_t>(kIcxPatternWords - base));
  }
}

}  // namespace

// ---- the sensor object's type-7 operations -----------------------------------

TGProgram* SAL_ZE_ICX_GetTGProgram(SalSensor* s, int32_t which) {
  if (SAL_ZE_ICX_MakeTimingContext(Cam(s)) == nullptr) return nullptr;
  return SAL_ZE_ICX_TimingProgram(Cam(s), which);
}

SAL_ZE_ICX_CameraRecord* SAL_ZE_ICX_GetCameraRecord(SalSensor* s) {
  SAL_ZE_ICX_TimingContext* context = SAL_ZE_ICX_MakeTimingContext(Cam(s));
  return context == nullptr ? nullptr : &context->record;
}

SAL_ZE_ICX_Settings* SAL_ZE_ICX_GetSettings(SalSensor* s, int32_t selector) {
  SAL_ZE_ICX_CameraRecord* r = SAL_ZE_ICX_GetCameraRecord(s);
  return r == nullptr ? nullptr : &r->settings[selector == 1 ? 1 : 0];
}

SAL_ZE_ICX_RecordState* SAL_ZE_ICX_GetRecordState(SalSensor* s, int32_t selector) {
  SAL_ZE_ICX_CameraRecord* r = SAL_ZE_ICX_GetCameraRecord(s);
  return r == nullptr ? nullptr : &r->state[selector == 1 ? 1 : 0];
}

SAL_ZE_ICX_Profile* SAL_ZE_ICX_GetProfile(SalSensor* s) {
  SAL_ZE_ICX_CameraRecord* r = SAL_ZE_ICX_GetCameraRecord(s);
  return r == nullptr ? nullptr : &r->profile;
}

int32_t SAL_ZE_ICX_GetNCR(SalSensor* s) {
  SAL_ZE_ICX_CameraRecord* r = SAL_ZE_ICX_GetCameraRecord(s);
  return r == nullptr ? 0 : r->NCR;
}

double SAL_ZE_ICX_GetRefFrequency(SalSensor* s) { return Cam(s)->ze_max_pixel_clock_hz; }

// The TG status block through slot 3 of the camera's TG access table: busy
// (0) when the read fails or the TG queue is full (15 programs waiting).
int32_t SAL_ZE_ICX_TGReady(SalSensor* s) {
  static_assert(kIcxTgStatusRegister == kTgStatusRegister && kIcxTgStatusSize == kTgStatusSize);
  SAL_ZE_ICX_CameraRecord* r = SAL_ZE_ICX_GetCameraRecord(s);
  if (r == nullptr) return 0;
  TGFtbl* table = tgFtblOf(Cam(s));
  if (table == nullptr || table->ReadRegister == nullptr) return 0;
  if (table->ReadRegister(s->handle, kTgStatusRegister, kTgStatusSize, r->tg_status) != 0) {
    return 0;
  }
  return (r->tg_status[0] & 0x0F) == 0x0F ? 0 : 1;
}

int32_t SAL_ZE_ICX_NeedsFullReprogram(SalSensor* s) {
  SAL_ZE_ICX_CameraRecord* r = SAL_ZE_ICX_GetCameraRecord(s);
  if (r == nullptr) return 1;
  const SAL_ZE_ICX_RecordState& a = r->state[0];
  const SAL_ZE_ICX_RecordState& b = r->state[1];
  auto loads = [](int32_t kind) { return kind == 0 || kind == 3; };
  return a.ModeChanged != 0 || a.ProgramValid == 0 ||
         (loads(a.SequenceKind) && !loads(b.SequenceKind));
}

void SAL_ZE_ICX_ClearModeChanged(SalSensor* s) {
  if (SAL_ZE_ICX_RecordState* a = SAL_ZE_ICX_GetRecordState(s, 0)) a->ModeChanged = 0;
}

void SAL_ZE_ICX_MarkModeChanged(SalSensor* s) {
  if (SAL_ZE_ICX_CameraRecord* r = SAL_ZE_ICX_GetCameraRecord(s)) r->mode_changed = 1;
}

int32_t SAL_ZE_ICX_ModeChangedFlag(SalSensor* s) {
  SAL_ZE_ICX_CameraRecord* r = SAL_ZE_ICX_GetCameraRecord(s);
  return r == nullptr ? 0 : r->mode_changed;
}

int32_t DataRateHook(SalSensor*) { return 0; }
int32_t BinningHook(SalSensor*) { return 0; }

// ---- handlers -------------------------------------------------------------------

int32_t SAL_ZE_ICX_Reserved(SalSensor*) { return SAL_RET_OK; }

int32_t SAL_ZE_ICX_EnableSensor(SalSensor* s) {
  ZE_McuPowerUp(s);
  // The start-up goes on past a refused clear of 96: FPGA 4 is written below from 96 as read back,
  // so it follows what the camera holds.
  (void)SAL_SetFPGARegister(s, 96, 0);
  ClearCapabilities(s);
  uint16_t features = 0;
  if (ReadFpga(s, 55, &features) == 0 && (features & 1) != 0) SetCapability(s, 8);
  int32_t r = SAL_SetTGCtrlBit(s, kCtrlHold, 1);
  if (r != 0) return r;

  const TGProgram* catalogue = SAL_ZE_ICX_GetTGProgram(s, 0);
  TGProgram* tmpl = SAL_ZE_ICX_GetTGProgram(s, 1);
  TGProgram* working = SAL_ZE_ICX_GetTGProgram(s, 2);
  if (catalogue == nullptr || tmpl == nullptr || working == nullptr) return SAL_RET_WRITE_ERROR;
  int32_t shutters = 0;
  for (int32_t at = ze_FindEntryByName(catalogue, "SHT"); at >= 0;
       at = ze_FindEntryByName(catalogue, "SHT", at + 1)) {
    ++shutters;
  }
  r = SAL_SetTGCtrlBit(s, kCtrlNoShutter, shutters == 0 && SAL_ZE_ICX_GetNCR(s) != 0 ? 1 : 0);
  if (r != 0) return r;

  r = SAL_SetTGCtrlBit(s, kCtrlPatternWrite, 1);
  if (r != 0) return r;
  const uint32_t base = static_cast<uint32_t>(std::clamp(tmpl->BaseWords, 0, kIcxPatternWords));
  r = WritePatternWords(s, kIcxPatternAddress, tmpl->PatternWords, base);
  if (r != 0) return r;
  r = SAL_SetTGCtrlBit(s, kCtrlPatternWrite, 0);
  if (r != 0) return r;
  r = SAL_SetTGCtrlBit(s, kCtrlFirstLoad, 0);
  if (r != 0) return r;

  // The start-up's contract: a refused AFE set-up or page clear does not end
  // it (its answer is the FPGA 4 write below). The page copy is cleared only
  // once the camera took the clear, so the next apply still writes every
  // byte that differs from what the camera holds.
  (void)SAL_ZE_ICX_InitAFE(s, SAL_ZE_ICX_GetProfile(s));
  (void)SAL_ZE_ICX_ClearTGPage(s, working);

  // FPGA 4 is written from the read of 96: a failed read writes nothing (a
  // value built on it would wipe the register's other bits) and is the
  // answer.
  uint16_t control = 0;
  const int32_t read = ReadFpga(s, 96, &control);
  if (read != 0) return read;
  return SAL_SetFPGARegister(s, 4, static_cast<uint16_t>(control & ~1u));
}

int32_t SAL_ZE_ICX_DisableDevice(SalSensor* s) {
  // As at the start-up, a failed read of 96 writes nothing into FPGA 4. The
  // TG is held whatever failed before it; the first failure is the answer.
  uint16_t control = 0;
  int32_t r = ReadFpga(s, 96, &control);
  if (r == 0) r = SAL_SetFPGARegister(s, 4, static_cast<uint16_t>(control | 1u));
  const int32_t hold = SAL_SetTGCtrlBit(s, kCtrlHold, 1);
  return r != 0 ? r : hold;
}

int32_t SAL_ZE_ICX_DisableSensor(SalSensor* s) {
  const int32_t r = SAL_SetTGCtrlBit(s, kCtrlHold, 1);
  if (r != 0) return r;
  return SAL_SetTGCtrlBit(s, kCtrlHold, 0);
}

int32_t SAL_ZE_ICX_StartStream(SalSensor* s) {
  const uint32_t clock = GetSensorClock(s);
  const uint16_t code = clock > 60000000 ? 3 : clock > 40000000 ? 1 : 0;
  const int32_t r = SAL_SetFPGARegister(s, 97, code);
  if (r != 0) return r;
  // The data path starts even when the stream request failed; a failed
  // request is the answer when the data path took its write.
  const int32_t request = RequestStreamStart(s);
  const int32_t path = SAL_SetFPGARegister(s, 2, 91);
  return path != 0 ? path : request;
}

int32_t SAL_ZE_ICX_StopStream(SalSensor* s) {
  // Stopping goes on to the stream request whatever the data path did; the request's answer is the
  // one the stream stop acts on.
  (void)SAL_SetFPGARegister(s, 2, 0);
  return RequestStreamStop(s);
}

int32_t SAL_ZE_ICX_StartSensor(SalSensor* s) {
  // Register 96 is rewritten from its read: a failed read writes nothing (a
  // value built on it would wipe the register's other bits). A failed step
  // is the answer, and the sensor is not started over it.
  uint16_t control = 0;
  int32_t r = ReadFpga(s, 96, &control);
  if (r != 0) return r;
  const int32_t kind = GetTriggerKind(s);
  if (kind == kSalTriggerHardware || kind == kSalTriggerSoftware) {
    r = SAL_SetFPGARegister(s, 96, static_cast<uint16_t>(control | 0x20));
  } else if (IsFrameRateMode(s) != 0) {
    r = SAL_SetFPGARegister(s, 96, static_cast<uint16_t>(control | 0x20));
    if (r == 0) r = FpgaBit(s, 4, 0x2, true);
  } else {
    r = SAL_SetFPGARegister(s, 96, static_cast<uint16_t>(control & ~0x20u));
  }
  if (r != 0) return r;
  return SAL_SetFPGARegister(s, 98, 0xA000);
}

int32_t SAL_ZE_ICX_StopSensor(SalSensor* s, int32_t) {
  // Stopping goes on past a refused run bit: the answer is FPGA 98's write, the one that stops the
  // sensor; the page copy is cleared only once the camera took it.
  (void)FpgaBit(s, 4, 0x2, false);
  const int32_t r = SAL_SetFPGARegister(s, 98, 0x2000);
  if (TGProgram* working = SAL_ZE_ICX_GetTGProgram(s, 2)) (void)SAL_ZE_ICX_ClearTGPage(s, working);
  return r;
}

int32_t SAL_ZE_ICX_SetExposure(SalSensor* s, uint32_t) { return SAL_ZE_ICX_ApplyTiming(s); }
int32_t SAL_ZE_ICX_SetGain(SalSensor* s, float) { return SAL_ZE_ICX_ApplyTiming(s); }
int32_t SAL_ZE_ICX_SetOffsetX(SalSensor* s, uint32_t, uint32_t) {
  return SAL_ZE_ICX_ApplyTiming(s);
}
int32_t SAL_ZE_ICX_SetOffsetY(SalSensor* s, uint32_t, uint32_t) {
  return SAL_ZE_ICX_ApplyTiming(s);
}
int32_t SAL_ZE_ICX_SetWidth(SalSensor* s, uint32_t) { return SAL_ZE_ICX_ApplyTiming(s); }
int32_t SAL_ZE_ICX_SetHeight(SalSensor* s, uint32_t, uint32_t) {
  return SAL_ZE_ICX_ApplyTiming(s);
}
int32_t SAL_ZE_ICX_ApplyMode(SalSensor* s) { return SAL_ZE_ICX_ApplyTiming(s); }

int32_t SAL_ZE_ICX_SetDataRate(SalSensor* s, int32_t, uint32_t) {
  const int32_t r = DataRateHook(s);
  if (r != 0) return r;
  return SAL_ZE_ICX_ApplyTiming(s);
}

int32_t SAL_ZE_ICX_SetBinning(SalSensor* s, const uint8_t*) {
  const int32_t r = BinningHook(s);
  if (r != 0) return r;
  return SAL_ZE_ICX_ApplyTiming(s);
}

int32_t SAL_ZE_ICX_SetSoftwareTrigger(SalSensor* s, int32_t flag) {
  if (GetTriggerSelector(s) == 3 && GetTriggerKind(s) == kSalTriggerSoftware) {
    return SAL_SetFPGARegister(s, 4, flag != 0 ? 2 : 0);
  }
  if (flag == 0) return SAL_RET_OK;
  uint16_t value = 0;
  const int32_t r = ReadFpga(s, 4, &value);
  if (r != 0) return r;
  if ((value & 0x80) == 0) return SAL_RET_NOT_READY;
  return SAL_SetFPGARegister(s, 4, static_cast<uint16_t>(value | 1u));
}

int32_t SAL_ZE_ICX_GetMaxROIIndex(SalSensor*) { return 0; }
int32_t SAL_ZE_ICX_ApplyCalibration(SalSensor*) { return 0; }
int32_t SAL_ZE_ICX_ApplyMirror(SalSensor*) { return 0; }

int32_t SAL_ZE_ICX_SetBitDepth(SalSensor*, uint32_t bits) {
  return bits == 8 || bits == 10 || bits == 12 || bits == 14 ? SAL_RET_OK : SAL_RET_INVALID_ARG;
}

int32_t SAL_ZE_ICX_GetFrameRateLimits(SalSensor* s, float* rate, float* max_rate) {
  const TGProgram* working = SAL_ZE_ICX_GetTGProgram(s, 2);
  if (working == nullptr) return SAL_RET_INVALID_ARG;
  if (rate != nullptr) *rate = 1.0f / working->FrameTime[1];
  if (max_rate != nullptr) *max_rate = 1.0f / working->FrameTime[0];
  return SAL_RET_OK;
}

int32_t SAL_ZE_ICX_ApplyTiming(SalSensor* s) {
  const int32_t frame_rate = IsFrameRateMode(s);
  const int32_t selector = GetTriggerSelector(s);
  const int32_t kind = GetTriggerKind(s);
  int32_t r = WaitReady(s, kind);
  if (r != 0) return r;
  // A program loaded at a clock the camera did not take would run at the
  // wrong speed: a refused clock ends the apply before anything is loaded.
  r = SAL_ZE_SetFrequency(s);
  if (r != 0) return r;

  SAL_ZE_ICX_CameraRecord* record = SAL_ZE_ICX_GetCameraRecord(s);
  TGProgram* catalogue = SAL_ZE_ICX_GetTGProgram(s, 0);
  TGProgram* tmpl = SAL_ZE_ICX_GetTGProgram(s, 1);
  TGProgram* working = SAL_ZE_ICX_GetTGProgram(s, 2);
  if (record == nullptr || working == nullptr) return SAL_RET_INVALID_ARG;
  const bool full = SAL_ZE_ICX_NeedsFullReprogram(s) != 0;

  // The last written AFE page, before the template replaces the program.
  const int32_t first_page = ((working->Page + 7) % kIcxAfePages + kIcxAfePages) % kIcxAfePages;
  uint8_t saved[kIcxAfePageSize];
  std::memcpy(saved, working->AfePages[first_page], sizeof saved);
  CopyTemplate(working, tmpl, full);
  // The page the image is built into.
  const int32_t image_page = working->Page;

  if (full) {
    r = SAL_SetTGCtrlBit(s, kCtrlHold, 1);
    if (r != 0) return Failed(s, r);
    working->StepSlot = 0;
    working->Reserved = 0;
    working->PatternIndex = 0;
  }

  SAL_ZE_ICX_Inputs in{};
  in.sensor = s;
  in.catalogue = catalogue;
  in.A = &record->settings[0];
  in.B = &record->settings[1];
  in.profile = &record->profile;
  in.BandwidthMbps = *ztctx::BandwidthMbps(Cam(s));
  in.RefFrequency = SAL_ZE_ICX_GetRefFrequency(s);
  in.NCR = record->NCR;
  in.FullReprogram = full ? 1 : 0;
  if (frame_rate != 0) {
    r = SAL_ZE_ICX_BuildTriggerProgram(&in, working);
  } else if (selector != 0) {
    return Failed(s, SAL_RET_NOT_SUPPORTED);
  } else if (kind == kSalTriggerHardware || kind == kSalTriggerSoftware) {
    r = SAL_ZE_ICX_BuildTriggerProgram(&in, working);
  } else {
    r = SAL_ZE_ICX_BuildFreeRunProgram(&in, working);
  }
  if (r == 0) r = SAL_ZE_ICX_ComputeAFEImage(&in, working);
  if (r != 0) return Failed(s, r);
  // The page ring moves on past the image's page only with a load the
  // camera took: after a failed one the next apply builds into the same page
  // again and loads what differs from the page before it, as a clean apply
  // does (the camera may hold only part of the failed image).
  auto failed_load = [&](int32_t code) {
    working->Page = image_page;
    return Failed(s, code);
  };

  // The changed bytes of every page written since the saved one.
  const uint32_t length = std::min<uint32_t>(working->AfeImageLength, kIcxAfePageSize);
  for (int32_t page = first_page; page != working->Page; page = (page + 1) % kIcxAfePages) {
    const uint8_t* image = working->AfePages[page];
    for (uint32_t i = 0; i < length; ++i) {
      if (image[i] == saved[i]) continue;
      r = SAL_WriteTGRegBytes(s, kIcxAfePageSpace, static_cast<uint32_t>(page) * kIcxAfePageSize + i,
                              &image[i], 1);
      if (r != 0) return failed_load(r);
    }
    std::memcpy(saved, image, sizeof saved);
  }

  if (working->PatternsChanged != 0) {
    r = SAL_SetTGCtrlBit(s, kCtrlPatternWrite, 1);
    if (r != 0) return failed_load(r);
    const int64_t first =
        int64_t{working->BaseWords} + int64_t{working->PatternIndex} * working->VariantWords;
    const int64_t end = std::min<int64_t>(first + working->VariantUsed, kIcxPatternWords);
    if (first >= 0 && end > first) {
      r = WritePatternWords(s, static_cast<uint32_t>((first + 512) * 2),
                            working->PatternWords + first, static_cast<uint32_t>(end - first));
      if (r != 0) return failed_load(r);
    }
    r = SAL_SetTGCtrlBit(s, kCtrlPatternWrite, 0);
    if (r != 0) return failed_load(r);
  }

  if (working->VariantCount > 0) {
    working->PatternIndex = (working->PatternIndex + 1) % working->VariantCount;
  }
  const int32_t steps = std::clamp(working->StepCount, 0, kIcxSteps);
  if (steps > 0) working->StepWords[steps - 1][0] |= kIcxStepEndBit;

  uint32_t slot = static_cast<uint32_t>(working->StepSlot) % kIcxStepSlots;
  for (int32_t i = 0; i < steps; i += static_cast<int32_t>(kIcxStepChunk)) {
    const uint32_t n = std::min<uint32_t>(kIcxStepChunk, static_cast<uint32_t>(steps - i));
    r = SAL_WriteTGRegPairs(s, kIcxTgWordSpace, slot * 8, working->StepWords[i], n * 16);
    if (r != 0) return failed_load(r);
    slot = (slot + n) % kIcxStepSlots;
  }
  working->StepSlot = static_cast<int32_t>(slot);

  if (kind == kSalTriggerHardware || kind == kSalTriggerSoftware || frame_rate != 0) {
    r = SAL_SetTGCtrlField(s, kFieldRunMode, kRunTriggered);
    if (r == 0) r = SAL_SetTGCtrlBit(s, kCtrlRunA, 1);
  } else {
    r = SAL_SetTGCtrlBit(s, kCtrlRunB, 0);
    if (r == 0) r = SAL_SetTGCtrlBit(s, kCtrlRunA, 0);
    if (r == 0) r = SAL_SetTGCtrlField(s, kFieldRunMode, kRunFree);
  }
  if (r != 0) return failed_load(r);

  if (full) {
    SAL_ZE_ICX_ClearModeChanged(s);
    r = SAL_SetTGCtrlBit(s, kCtrlHold, 0);
    if (r != 0) return failed_load(r);
  }
  return SAL_RET_OK;
}

void SAL_w5API_InitICXHandlers(SAL_w5API_Handlers* h) {
  if (h == nullptr) return;
  h->Reserved = SAL_ZE_ICX_Reserved;
  h->EnableSensor = SAL_ZE_ICX_EnableSensor;
  h->DisableDevice = SAL_ZE_ICX_DisableDevice;
  h->DisableSensor = SAL_ZE_ICX_DisableSensor;
  h->StartStream = SAL_ZE_ICX_StartStream;
  h->StopStream = SAL_ZE_ICX_StopStream;
  h->StartSensor = SAL_ZE_ICX_StartSensor;
  h->StopSensor = SAL_ZE_ICX_StopSensor;
  h->SetExposure = SAL_ZE_ICX_SetExposure;
  h->SetGain = SAL_ZE_ICX_SetGain;
  h->SetDataRate = SAL_ZE_ICX_SetDataRate;
  h->SetSoftwareTrigger = SAL_ZE_ICX_SetSoftwareTrigger;
  h->SetOffsetX = SAL_ZE_ICX_SetOffsetX;
  h->SetOffsetY = SAL_ZE_ICX_SetOffsetY;
  h->SetWidth = SAL_ZE_ICX_SetWidth;
  h->SetHeight = SAL_ZE_ICX_SetHeight;
  h->GetMaxROIIndex = SAL_ZE_ICX_GetMaxROIIndex;
  h->ApplyCalibration = SAL_ZE_ICX_ApplyCalibration;
  h->ApplyMirror = SAL_ZE_ICX_ApplyMirror;
  h->SetBinning = SAL_ZE_ICX_SetBinning;
  h->SetBitDepth = SAL_ZE_ICX_SetBitDepth;
  h->ApplyMode = SAL_ZE_ICX_ApplyMode;
  h->GetFrameRateLimits = SAL_ZE_ICX_GetFrameRateLimits;
}
