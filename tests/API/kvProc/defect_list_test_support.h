// Helpers of the defect-list file tests: writing a processor's lists as
// text or compact form, handing texts over, and comparing lists.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "API/kvProc/processing/processors/DIRI_BadPixelsCorrection_files.h"
#include "Include/kvFAPI/kvApiCodes.h"
#include "tests/API/kvProc/bad_pixels_test_support.h"

namespace kvtest {

// A malloc'd buffer the file functions may move.
struct MallocBuffer {
  // The file functions get the address of this pointer and may replace it, so the destructor frees
  // whatever block it holds at the end, not necessarily the one first allocated.
  char* data = nullptr;
  explicit MallocBuffer(size_t bytes) : data(static_cast<char*>(std::malloc(bytes))) {
    std::memset(data, 0, bytes);
  }
  ~MallocBuffer() { std::free(data); }
  // Copying is ruled out because two owners would free the same block.
  MallocBuffer(const MallocBuffer&) = delete;
  MallocBuffer& operator=(const MallocBuffer&) = delete;
};

struct WrittenText {
  int32_t result;
  std::string text;
  uint32_t size;
};

inline WrittenText WriteText(ImageProcessor& stage, uint32_t list_selector,
                             bool include_generated = false, uint32_t capacity = 4096,
                             uint32_t blocks = 1, const char* model = nullptr,
                             const char* serial = nullptr, const char* version = nullptr) {
  MallocBuffer buffer(capacity);
  // Goes in as the capacity of the buffer and comes back as the length of the text.
  uint32_t size = capacity;
  const int32_t result = CreateDefectCorrectionFile(&buffer.data, &stage, &size, list_selector,
                                                    model, serial, version, include_generated,
                                                    blocks);
  // Built from the reported length rather than up to the first NUL, so a stray NUL inside the text
  // stays visible to the caller. The length leaves out the terminator, which is expected at index
  // `size`.
  WrittenText out{result, std::string(buffer.data, size), size};
  EXPECT_EQ(buffer.data[size], '\0') << "text not NUL-terminated";
  return out;
}

// The compact form of the stage's IN_CAMERA lists as words.
inline std::vector<uint16_t> WriteCompact(ImageProcessor& stage, int32_t* result = nullptr) {
  // The non-zero fill makes bytes that are counted in the size but never written show up as 0xAB
  // instead of passing for zeros.
  std::vector<uint8_t> buffer(8192, 0xAB);
  uint32_t size = static_cast<uint32_t>(buffer.size());
  const int32_t code = CreateDefectCorrectionFileBinary(buffer.data(), &stage, &size);
  if (result != nullptr) *result = code;
  // Halving truncates, so an odd last byte would be dropped.
  std::vector<uint16_t> words(size / 2);
  for (size_t i = 0; i < words.size(); ++i) {
    // Words are stored low byte first: bytes 0x34, 0x12 give 0x1234.
    words[i] = static_cast<uint16_t>(buffer[2 * i] | (buffer[2 * i + 1] << 8));
  }
  return words;
}

struct ConvertedText {
  int32_t result;
  std::string text;
  uint32_t length;
};

// Converts a compact form held in a malloc'd buffer of exactly its bytes.
inline ConvertedText ConvertCompact(const std::vector<uint8_t>& bytes, uint16_t width,
                                    uint16_t height, int32_t azc_x = 0, int32_t azc_y = 0) {
  // An empty input still gets one byte, since malloc(0) may return null.
  uint8_t* buffer = static_cast<uint8_t*>(std::malloc(bytes.empty() ? 1 : bytes.size()));
  if (!bytes.empty()) std::memcpy(buffer, bytes.data(), bytes.size());
  uint32_t length = static_cast<uint32_t>(bytes.size());
  const int32_t result =
      CreateDefectCorrectionFileFromBorinFormat(&buffer, &length, width, height, azc_x, azc_y);
  ConvertedText out{result, std::string(), length};
  // Read only on success, and up to the first NUL, so `text` does not depend on the returned
  // `length`; after a failure it stays empty.
  if (result == KV_OK) out.text = std::string(reinterpret_cast<char*>(buffer));
  // The call takes the address of `buffer`, so this frees the block it points to afterwards.
  std::free(buffer);
  return out;
}

// Inverse of the word assembly in WriteCompact: 0x1234 becomes 0x34, 0x12.
inline std::vector<uint8_t> Bytes(const std::vector<uint16_t>& words) {
  std::vector<uint8_t> bytes;
  for (uint16_t w : words) {
    bytes.push_back(static_cast<uint8_t>(w & 0xFF));
    bytes.push_back(static_cast<uint8_t>(w >> 8));
  }
  return bytes;
}

inline int32_t HandText(ImageProcessor& stage, const std::string& text) {
  return stage.SetParamPointer("BadPixelsCorrection", text.c_str());
}

// Every defect of a list as (type, kind, id, x, y); lines give their
// coordinate in x (columns) or y (rows).
using DefectRecord = std::tuple<uint32_t, uint32_t, uint32_t, int32_t, int32_t>;

// Covers points, columns and rows, but not the pixel lists `column_pixels` and `row_pixels`.
// Sorting by type, kind, id, x and y lets lists compare equal whatever order their entries are
// stored in; duplicates are kept.
inline std::vector<DefectRecord> DefectsOf(const BADITEMSLIST& list) {
  std::vector<DefectRecord> out;
  for (uint32_t i = 0; i < list.points.count; ++i) {
    const BADITEM& p = list.points.items[i];
    out.emplace_back(kBplTypePoint, p.kind, p.id, p.x, p.y);
  }
  for (uint32_t i = 0; i < list.columns_count; ++i) {
    out.emplace_back(kBplTypeColumn, list.columns[i].kind, list.columns[i].id,
                     list.columns[i].coordinate, 0);
  }
  for (uint32_t i = 0; i < list.rows_count; ++i) {
    out.emplace_back(kBplTypeRow, list.rows[i].kind, list.rows[i].id, 0,
                     list.rows[i].coordinate);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The first list of a mode in the environment, or null.
inline const BADITEMSLIST* ListOfMode(ImageProcessor& stage, const BPL_MODE& mode) {
  BPL_ENV* env = EnvOf(stage);
  for (uint32_t i = 0; i < env->list_count; ++i) {
    // The result points into the environment's own array, not to a copy.
    if (BPL_ModesEqual(env->lists[i].mode, mode)) return &env->lists[i];
  }
  return nullptr;
}

// The search resumes one character after each match, so overlapping matches count: "aa" occurs
// twice in "aaa". An empty `what` matches at every position including the end, giving the text
// length plus one.
inline uint32_t CountOccurrences(const std::string& text, const std::string& what) {
  uint32_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++count;
  }
  return count;
}

}  // namespace kvtest
