// A legacy camera's bad-pixel list set up for tests of the list's text
// writers: the entries as the list keeps them and the active-area flag.
#pragma once

#include <cstdint>
#include <ostream>
#include <vector>

#include <gtest/gtest.h>

#include "Include/kvFAPI/kvApiCodes.h"
#include "legacy/BadPixels.h"
#include "legacy/ztProfile.h"

namespace kvtest {

struct LegacyBadPixel {
  uint32_t kind;
  int32_t x;
  int32_t y;
  bool operator==(const LegacyBadPixel& other) const {
    return kind == other.kind && x == other.x && y == other.y;
  }
};

inline std::ostream& operator<<(std::ostream& out, const LegacyBadPixel& p) {
  return out << "{0x" << std::hex << p.kind << std::dec << ", " << p.x << ", " << p.y << "}";
}

// Makes the camera's list hold exactly these entries, in this order.
inline ::testing::AssertionResult SetLegacyBadPixelList(ZTDEVICEHANDLE* handle, _CAMERA* camera,
                                                        const std::vector<LegacyBadPixel>& pixels,
                                                        bool active_area) {
  BADPIXELSTATISTICS* list = ztBadPixelsListOf(camera);
  ztReleaseBadPixelsList(handle, list);
  for (const LegacyBadPixel& p : pixels) {
    const int32_t added =
        ztAddBadPixelEntry(0, 0, &list->entry_count, &list->entries, p.x, p.y, p.kind);
    if (added != KV_OK) {
      return ::testing::AssertionFailure() << "entry (" << p.x << ", " << p.y << ") answered "
                                           << added;
    }
  }
  ztProfileStateOf(camera)->bpl_active_area = active_area ? 1 : 0;
  return ::testing::AssertionSuccess();
}

}  // namespace kvtest
