// The ze family's named-pattern search and TG status read (see the header).
#include "legacy/zeTimingProgram.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "USB30/sensors/SAL_ZE_ICX_Program.h"
#include "legacy/tgAccess.h"
#include "legacy/ztFamilyContext.h"

int32_t ze_FindEntryByName(const TGProgram* program, const char* name, int32_t from) {
  if (program == nullptr || name == nullptr) return -1;
  const int32_t count = std::clamp(program->NamedCount, 0, kIcxNamedRows);
  for (int32_t i = std::max(from, 0); i < count; ++i) {
    if (std::strncmp(program->Named[i].name, name, kIcxNameSize) == 0) return i;
  }
  return -1;
}

double ze_GetEntryRatioByName(const TGProgram* program, const char* name) {
  const int32_t row = ze_FindEntryByName(program, name);
  if (row < 0 || program->Clock == 0.0) return 1.0;
  return program->Named[row].clocks / program->Clock;
}

extern "C" DWORD ze_ReadTGRegister(ZTDEVICEHANDLE* handle, uint32_t reg, uint32_t length,
                                   void* out) {
  TGFtbl* table = handle != nullptr ? tgFtblOf(handle->camera) : nullptr;
  if (table == nullptr || table->ReadRegister == nullptr) return 1;
  return static_cast<DWORD>(table->ReadRegister(handle, reg, length, out));
}

// ---- the family's timing context (the CCD sensor handlers' programs and record) ----

SAL_ZE_ICX_TimingContext* SAL_ZE_ICX_TimingContextOf(_CAMERA* camera) {
  if (camera == nullptr) return nullptr;
  return static_cast<SAL_ZE_ICX_TimingContext*>(*ztctx::ze_timing_context(camera));
}

SAL_ZE_ICX_TimingContext* SAL_ZE_ICX_MakeTimingContext(_CAMERA* camera) {
  if (camera == nullptr) return nullptr;
  void** place = ztctx::ze_timing_context(camera);
  // The last close frees the block with free().
  if (*place == nullptr) *place = std::calloc(1, sizeof(SAL_ZE_ICX_TimingContext));
  return static_cast<SAL_ZE_ICX_TimingContext*>(*place);
}

TGProgram* SAL_ZE_ICX_TimingProgram(_CAMERA* camera, int32_t which) {
  SAL_ZE_ICX_TimingContext* context = SAL_ZE_ICX_TimingContextOf(camera);
  if (context == nullptr || which < 0 || which > 2) return nullptr;
  return &context->programs[which];
}
