// Defect-list texts and files of the bad-pixel correction processor.
//
// A defect list travels as key=value text, one "\n"-ended line per key. The
// processor reads such a text (its BadPixelsCorrection parameter) line by
// line with ParseKeyValueLine and executes the keys against its lists;
// CreateDefectCorrectionFile writes the lists of one list selector as such a
// text. The IN_CAMERA lists go to the camera in a compact form of 16-bit
// codes instead (CreateDefectCorrectionFileBinary), and a compact list read
// from the camera becomes text again through
// CreateDefectCorrectionFileFromBorinFormat.
//
// The file functions answer camera API codes (Include/kvFAPI/kvApiCodes.h),
// or the processor's code of a failing parameter call.
#pragma once

#include <cstddef>
#include <cstdint>

#include "API/kvProc/processing/ImageProcessor.h"

// Longest key and value of one entry; a line of this length or longer ends
// the text.
constexpr uint32_t kKeyValueTextMax = 200;

struct KeyValueEntry {
  char key[kKeyValueTextMax + 1];
  char value[kKeyValueTextMax + 1];
  uint8_t coordinate;  // both integers of "%d,%d" were read
  int32_t x;
  int32_t y;
};

struct KeyValueReader {
  const char* text;  // text start
  size_t length;     // text length in bytes
  const char* position;
  KeyValueEntry entry;
};

// Results of ParseKeyValueLine.
constexpr int32_t kKeyValueEnd = 0;
constexpr int32_t kKeyValueEntry = 1;
constexpr int32_t kKeyValueNoKey = 2;

// Points the reader at a text of `length` bytes.
void KeyValueReaderStart(KeyValueReader* reader, const char* text, size_t length);
// Reads the next line into reader->entry: kKeyValueEnd at the end of the
// text (or at a line of 200 characters or more, or a last line without
// "\n"), kKeyValueEntry for an entry, kKeyValueNoKey for a line that starts
// with "=".
[[nodiscard]] int32_t ParseKeyValueLine(KeyValueReader* reader);

// The reader of a processor's environment.
KeyValueReader* KeyValueReaderCreate();
void KeyValueReaderDestroy(KeyValueReader* reader);

// Writes the lists of one list selector (0 FACTORY, 4 USER0; 8 gives the
// compact form) as text into *buffer. size: in the capacity, out the text
// length (without the NUL). The buffer must come from malloc when
// mib_blocks is not 0: it then grows by whole MiB and *buffer may move.
[[nodiscard]] int32_t CreateDefectCorrectionFile(char** buffer, ImageProcessor* processor, uint32_t* size,
                                   uint32_t list_selector, const char* camera_model,
                                   const char* serial, const char* tool_version,
                                   bool include_generated, uint32_t mib_blocks);

// Encodes the IN_CAMERA lists into the compact form (buffer of 4096 words,
// written in place). size: in the capacity in bytes, out the bytes written.
[[nodiscard]] int32_t CreateDefectCorrectionFileBinary(uint8_t* buffer, ImageProcessor* processor,
                                         uint32_t* size);

// Turns the compact form held in *buffer (length bytes, also the capacity)
// into defect-list text in the same buffer, NUL-terminated. The buffer must
// come from malloc: it grows to whole MiB when needed (*buffer may move and
// *length then holds the new capacity).
[[nodiscard]] int32_t CreateDefectCorrectionFileFromBorinFormat(uint8_t** buffer, uint32_t* length,
                                                  uint16_t width, uint16_t height, int32_t azc_x,
                                                  int32_t azc_y);
