/* A C program over the public constants header: a few constants checked at
 * compile time, and the constants and description tables printed so that the
 * C++ test compares them with what C++ sees. Output: one line per constant
 * asked for ("<name> <value>"), then one line per list
 * ("list <number> <count> <first name> <last name>"). */
#include <stdio.h>
#include <string.h>

#include "API/wrapper/kvAPIplus_Enumerations.gen.h"

_Static_assert(KV_DWN_16x16 == 16, "KV_DWN_16x16");
_Static_assert(KV_US_NONE == 999, "KV_US_NONE");
_Static_assert(KV_BPP_24 == 24 && KV_BPP_32 == 32, "KV_BPP_24, KV_BPP_32");
_Static_assert(KV_GPO_PORT12 == 12, "KV_GPO_PORT12");
_Static_assert(KV_MONO8 == 0 && KV_RAW16X3 == 18, "image formats of kvApi.h");
_Static_assert(kvTypeInteger64 == 6, "value types of kvApiTypes.h");
_Static_assert(KV_OPEN_BY_LOC_PATH == 3, "open selectors of kvApi.h");
_Static_assert(KVPR_IMAGE_CANT_PROCESSED_DUETO_WIDTH_ALIGNMENT == 1036, "KVPR codes");

#define PRINT(name) printf("%s %d\n", #name, (int)(name))

int main(void) {
  PRINT(KV_DWN_16x16);
  PRINT(KV_US_NONE);
  PRINT(KV_TAP_CNT_4);
  PRINT(KV_BPP_8);
  PRINT(KV_BPP_16);
  PRINT(KV_BPP_32);
  PRINT(KV_GPO_PORT1);
  PRINT(KV_GPO_PORT12);
  PRINT(KV_TRG_SOFTWARE);
  PRINT(KV_DL_DISABLED);
  PRINT(KV_TEMP_ELEM_FAN1_THRS_TEMP);
  PRINT(KV_OFF);
  PRINT(KV_ON);
  PRINT(KV_MONO8);
  PRINT(KV_OPEN_BY_SN);
  PRINT(kvTypeInteger64);
  PRINT(KV_DATA_SM_SIGNED_FLOATING);
  PRINT(KV_OUT_OF_RANGE);
  PRINT(KVPR_UNKNOWN_BPL_STRING);
  PRINT(KVAPIPLUS_ENUM_LIST_COUNT);
  for (int i = 0; i < KVAPIPLUS_ENUM_LIST_COUNT; ++i) {
    const kvAPIplus_EnumList* list = &kvAPIplus_EnumLists[i];
    printf("list %d %u %s %s\n", (int)list->number, (unsigned)list->count,
           list->constants[0].name, list->constants[list->count - 1].name);
  }
  if (strcmp(kvAPIplus_EnumUserSetPreset[3].name, "KV_US_NONE") != 0) return 1;
  return 0;
}
