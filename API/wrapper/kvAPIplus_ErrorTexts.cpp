// The return-code text table, generated from kvAPIplus_ErrorTexts.csv.
#include "API/wrapper/kvAPIplus_ErrorTexts.h"

#include "API/wrapper/kvAPIplus_ErrorTexts.gen.h"

// Expands the generated rows into the table and searches it linearly, with the build stopping if
// the row count differs.
static_assert(KVAPIPLUS_ERROR_TEXT_ROW_COUNT == kvAPIplus_ErrorTextCount,
              "the return-code text table has 118 rows");

const kvAPIplus_ErrorText kvAPIplus_ErrorTexts[kvAPIplus_ErrorTextCount] = {
    KVAPIPLUS_ERROR_TEXT_ROWS};

const char* kvAPIplus_FindErrorText(int32_t code) {
  // Table order decides between duplicates: code 0 yields its first row.
  for (const kvAPIplus_ErrorText& row : kvAPIplus_ErrorTexts) {
    if (row.code == code) return row.text;
  }
  return nullptr;
}
