// What the ZLS sensor-file tests (GSENSE6060 geometry and readout modes,
// GMAX4651) set up around a kit board with the camera CPU's window: the
// stream calls a sensor file makes while it changes the image, answered as
// the device access layer does, and the camera's attributes from its
// definition row.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/SAL/B/SAL_Context.h"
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

}  // namespace zls_test
