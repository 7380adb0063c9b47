// The description tables of the named constants (data:
// kvAPIplus_Enumerations.csv and, for the return codes,
// kvAPIplus_ErrorTexts.csv). The rows name their constants, so a constant
// missing from the headers stops the build here.
#include "API/wrapper/kvAPIplus_Enumerations.gen.h"

#include "API/wrapper/kvAPIplus_EnumerationTables.gen.h"
