// The set chain's handlers for defect and noise correction, image
// correction and flat-field correction of a third-generation camera.
//
// With the new processing chain they talk to the camera context's bad-pixel
// processor (fourth) and flat-field processor (fifth), taken in its blocking
// form; the FPN names reach the context's column and row FPN correctors.
// Each runs after the row's family test, reader and range (see
// kvApi/kv3SetChain.h) with the API mutex held.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kvApi/kv3SetChain.h"

// Allocation of the zeroed buffer the defect-list save writes into
// (calloc-like: count, size); replaceable for tests, null restores calloc.
// The buffer is released with free. Answers the previous allocator.
typedef void* (*Kv3DefectBufferAlloc)(size_t count, size_t size);
Kv3DefectBufferAlloc kv3API_SetDefectBufferAllocator(Kv3DefectBufferAlloc fn);

// The defect-list file on the camera's flash volume and its buffer size.
inline constexpr char kKv3DefectListFile[] = "bad_items_list.txt";
constexpr uint32_t kKv3DefectBufferSize = 1u << 20;

[[nodiscard]] int32_t kv3Set_BpcListSelector(Kv3SetCall& call);
[[nodiscard]] int32_t kv3Set_Bpc(Kv3SetCall& call);
[[nodiscard]] int32_t kv3Set_ColumnFpnCorrection(Kv3SetCall& call);
[[nodiscard]] int32_t kv3Set_RowFpnCorrection(Kv3SetCall& call);
// Before the value is read: the new processing chain is on and the current
// image-correction selector fits the current type (else 106).
[[nodiscard]] int32_t kv3Guard_ImageCorrection(Kv3SetCall& call);
[[nodiscard]] int32_t kv3Set_ImageCorrectionSelector(Kv3SetCall& call);
[[nodiscard]] int32_t kv3Set_ImageCorrectionValue(Kv3SetCall& call);
// Before the value is read: the new processing chain is on (else 12).
[[nodiscard]] int32_t kv3Guard_NewChain(Kv3SetCall& call);
[[nodiscard]] int32_t kv3Set_FlatField(Kv3SetCall& call);
[[nodiscard]] int32_t kv3Set_FlatFieldFileName(Kv3SetCall& call);
[[nodiscard]] int32_t kv3Set_DarkFieldFileName(Kv3SetCall& call);
