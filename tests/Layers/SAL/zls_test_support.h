// What the ZLS sensor-file tests (GSENSE6060 geometry and readout modes,
// GMAX4651) set up around a kit board with the camera CPU's window: the
// stream calls a sensor file makes while it changes the image, answered as
// the device access layer does, and the camera's attributes from its
// definition row.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/SAL/B/SAL_Context.h"
#include "Layers/SAL/B/SAL_ZLS_Handlers.h"
#include "Layers/DAL/DAL_Context.h"
#include "camera_models/CameraDeviceDefinitionTable.h"
#include "tests/Layers/SAL/sal_common_test_support.h"

namespace zls_test {

// The stream's image size is accepted as the device access layer does.
inline GC_ERROR AcceptImageSize(DAL_Context*, int32_t) { return GC_ERR_SUCCESS; }

inline GC_ERROR AcceptHeaderSize(DAL_Context* dal, int32_t size) {
  dal->actual_header_size = size;
  return GC_ERR_SUCCESS;
}

// The stream reports an idle transport (custom stream information 1004).
inline GC_ERROR TransportIdle(DAL_Context*, uint32_t info, int32_t*, void* buffer,
                              size_t* size) {
  if (info != 1004 || buffer == nullptr || size == nullptr || *size != sizeof(uint32_t)) {
    return GC_ERR_INVALID_PARAMETER;
  }
  const uint32_t idle = 1;
  std::memcpy(buffer, &idle, sizeof(idle));
  return GC_ERR_SUCCESS;
}

inline sal_common_test::Attributes AttributesOf(const CameraDeviceDefinition* row) {
  sal_common_test::Attributes a;
  if (row != nullptr) {
    a.sensor_type = row->attributes.sensor_type;
    a.digital_lines_type = row->attributes.digital_lines_type;
    a.interface_type = row->attributes.interface_type;
  }
  return a;
}

// What the PCIe close frees of a sensor context: the family record and the
// common initialisation's look-up table shadow.
inline void FreeWhatTheCloseFrees(SAL_Context* ctx) {
  for (SAL_SpecContext* spec :
       {&ctx->spec_contexts.spec_context1, &ctx->spec_contexts.spec_context2}) {
    std::free(spec->ptr);
    *spec = {nullptr, 0};
  }
}

// The family record and the ranges the family's data-path, gain and header
// words take, as Initialize leaves them.
inline void ReadyFamily(SAL_Context* ctx) {
  ctx->spec_contexts.spec_context2 = {std::calloc(1, sizeof(SAL_ZLS_SpecContext)),
                                      static_cast<uint32_t>(sizeof(SAL_ZLS_SpecContext))};
  SAL_CameraDefinition& d = ctx->definition;
  d.DPParamValue.min = 0.0f;
  d.DPParamValue.max = 11.0f;
  d.Gain.max = 40.0f;
  d.UserHeaderAddr.max = 1023;
  d.UserHeaderDat.max = 0xFFFFFFFFu;
}

// Readout mode, CMux variant and the two channel codes.
inline void SetMode(SAL_Context* ctx, uint32_t readout, uint32_t cmux, uint32_t code_a,
                    uint32_t code_b) {
  SAL_ZLS_SetDPValue(ctx, 0, 2, 4, readout);
  SAL_ZLS_SetDPValue(ctx, 1, 1, 1, cmux);
  SAL_ZLS_SetDPValue(ctx, 0, 3, 5, code_a);
  SAL_ZLS_SetDPValue(ctx, 0, 4, 5, code_b);
}

// The data-path selection through the camera's slots.
inline void SelectDP(SAL_Context* ctx, uint32_t unit, uint32_t proc, uint32_t param) {
  ASSERT_EQ(ctx->handlers.SetDPUnitSelector(ctx, unit), GC_ERR_SUCCESS);
  ASSERT_EQ(ctx->handlers.SetDPProcSelector(ctx, proc), GC_ERR_SUCCESS);
  ASSERT_EQ(ctx->handlers.SetDPParamSelector(ctx, param), GC_ERR_SUCCESS);
}

}  // namespace zls_test
