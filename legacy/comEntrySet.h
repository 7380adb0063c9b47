// The library's own common entry set: the functions the family initialisers
// install where the write matrix marks a common function. Frame retrieval,
// bitmap output and the bad-pixel list size are not among them yet (their
// entries stay empty).
#pragma once

#include "legacy/ztCameraFtbl.h"

const CameraFtbl* comEntrySet();
