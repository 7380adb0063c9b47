// The common timing-profile line parser of the zf and za lines and the mode
// completion that derives the timing values a profile leaves out.
#pragma once

#include <cstdint>

struct _CAMERA;
struct ZTDEVICEHANDLE;

// The value of c as a digit of radix (10 or 16), or -1.
[[nodiscard]] int com_DigitValue(char c, unsigned radix);
// Leading blanks, an optional sign, (radix 16: an optional 0x) and at least
// one digit: the position after the digits, with the sign and the
// magnitude; null when no digit follows or the magnitude passes limit.
const char* com_ScanInteger(const char* p, unsigned radix, uint64_t limit, bool* negative,
                            uint64_t* magnitude);

extern "C" {

// Parses one profile line (its first character selects the kind) into the
// context's mode records, scalars and timing-generator tables. A null line
// starts a profile. Answers 0, 20 for a null context, or 22 for a line that
// is refused and wrote nothing: a program line with fewer than two fields,
// a name longer than 15 characters or a 33rd program; pulse words past the
// 640-word buffer; a row or description whose records lie outside 0..63; a
// table key whose index is outside 0..31.
[[nodiscard]] int32_t com_ParseModeTable(_CAMERA* camera, const char* line);

// Reads the stream chunk size into the context with its 16-byte header and
// the payload per chunk (chunk size - 16): 0, or the read's error.
[[nodiscard]] int32_t com_ReadChunkSize(ZTDEVICEHANDLE* handle, _CAMERA* camera);

// The za line's profile text handler: starts a profile, parses every line
// of the text that is not only blanks and tabs (results ignored), reads the
// stream chunk size into the context (an error of it is answered unchanged)
// and completes the mode table.
[[nodiscard]] int32_t com_ParseTGProfileText(ZTDEVICEHANDLE* handle, _CAMERA* camera, const char* text);

// Derives the values the profile leaves out in mode records 0 to ModeCnt - 1
// (at most the 64 records). With restore set, gain and Vsub are restored
// (DOTune 0) or the gain is raised by DefGainOffs (DOTune non-zero); with
// restore clear they are saved. Answers 0, or 20 for a null context.
[[nodiscard]] int32_t com_CompleteModeTable(ZTDEVICEHANDLE* handle, _CAMERA* camera, int32_t restore);

}  // extern "C"
