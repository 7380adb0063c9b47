// What the families' writers of the legacy bad-pixel list text share
// (WriteBadPixelsListText): a bounded text appender and the sections of the
// text (header, serial number, area line, points, columns, rows).
//
// Every writer appends to the text already in the caller's buffer and takes
// the buffer's size; a list that does not fit leaves the text as it was.
#pragma once

#include <cstddef>
#include <cstdint>

#include "legacy/BadPixels.h"

// Appends formatted text after the text already in a buffer of `size` bytes,
// never past it. Once some text does not fit, nothing more is appended, and
// Finish cuts the buffer back to the text it held at the start.
class BplTextAppender {
 public:
  BplTextAppender(char* text, size_t size);

  void Append(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // True while everything appended so far fits.
  [[nodiscard]] bool fits() const { return fits_; }
  // 0, or 58 (the text cut back to what it was) when the list did not fit.
  [[nodiscard]] int32_t Finish();

 private:
  char* text_;
  size_t size_;
  size_t start_;   // length of the text held at the start
  size_t length_;  // length of the text now
  bool fits_;
};

// The maker a header names for the sensor: "Kodak" for a "KAI-" sensor,
// "SONY" for an "ICX-" sensor, else null.
const char* bpl_SensorMaker(const char* sensor);

// "<maker> <sensor> CCD Image Sensor".
void bpl_WriteHeader(BplTextAppender* out, const char* maker, const char* sensor);
// "Serial Number <serial>", in decimal.
void bpl_WriteSerial(BplTextAppender* out, uint32_t serial);
// "Active area" when the list covers the active area only; else nothing.
void bpl_WriteAreaLine(BplTextAppender* out, bool active_area);

// The point lines the list gives: one per dark, HighDPIX and bright bit of
// each entry.
[[nodiscard]] uint32_t bpl_PointLineCount(const BADPIXELSTATISTICS* list);
// When the list gives point lines: "POINTS total : <lines>" and the lines,
// in entry order, dark before HighDPIX before bright. Answers the lines.
[[nodiscard]] uint32_t bpl_WritePoints(BplTextAppender* out, const BADPIXELSTATISTICS* list);
// "COLUMNS total : <columns>" and a "Column at <x>" line for every column
// entry whose x differs from the column line before it; the same for rows
// with "ROWS total", "Row at <y>".
void bpl_WriteColumns(BplTextAppender* out, const BADPIXELSTATISTICS* list);
void bpl_WriteRows(BplTextAppender* out, const BADPIXELSTATISTICS* list);

// The camera's list as text after what `text` holds (at most `size` bytes
// with the terminator): the header for the sensor, the serial number, the
// area line and the points, and with `columns_and_rows` the column and row
// sections after them. 0; 30 (nothing written) for a sensor named neither
// KAI nor ICX; the appender's answer when the text does not fit.
[[nodiscard]] int32_t bpl_WriteListText(_CAMERA* camera, char* text, size_t size, const char* sensor,
                          uint32_t serial, bool columns_and_rows);
