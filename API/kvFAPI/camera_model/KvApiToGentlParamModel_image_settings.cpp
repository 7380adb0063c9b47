// Handlers of colour management, black level, lens texts, trigger delay, processing engine and the parameter-context list.
#include "API/kvFAPI/camera_model/kvfapi_get_table.h"
#include "API/kvFAPI/camera_model/kvfapi_set_table.h"

void KvModelGetters_Fill_ImageSettings(KvModelGetterTable*) {}
void KvModelSetters_Fill_ImageSettings(KvModelSetterTable*) {}
