// Typed information value: the holder through which every buffer, stream and
// event information query answers its caller's (piType, pBuffer, piSize).
#pragma once

#include <cstddef>
#include <cstdint>

#include "API/kvGenTL/common/GenTL_types.h"
#include "Include/kvFGenTL/GenTL_codes.h"

// A local of the answering handler. It starts zeroed (type 0, unknown); one
// setter stores the value, CopyValue hands it out.
struct BufferCopy {
  int32_t type = INFO_DATATYPE_UNKNOWN;
  float value_float = 0.0f;  // FLOAT64 entries, held at single precision
  int64_t value_int = 0;     // INT16 .. UINT64 and SIZET entries
  uint8_t value_u8 = 0;      // BOOL8 entries
  void* value_ptr = nullptr; // PTR entries

  // For the integer codes 3 to 8 and 12.
  void SetInteger(int64_t value, int32_t type_code);
  // Stored as float32, type FLOAT64.
  void SetFloat(double value);
  void SetPointer(void* value);
  // The byte as given, type BOOL8.
  void SetBool8(uint8_t value);
  // 1 when flag equals 1, else 0; type BOOL8.
  void SetBool(uint8_t flag);

  // Bytes the held type occupies in the caller's buffer; 0 for an unknown
  // type.
  [[nodiscard]] size_t GetCurrBufferSize() const;

  // Writes the type, then (with pBuffer) the value and its size. A null
  // pBuffer asks for the size only.
  [[nodiscard]] GC_ERROR CopyValue(int32_t* piType, void* pBuffer, size_t* piSize) const;
};
