// The mode descriptor of the timing-generator families: one mode as the
// camera is asked to run it, a copy of the mode's row of the mode table and
// the values computed from the request. The same record is the mode record
// of the sensor-layer bridge, and every field record of a frame carries the
// descriptor of the mode the field was taken in.
#pragma once

#include <cstddef>
#include <cstdint>

#include "legacy/comModeRecord.h"
#include "legacy/comStuff.h"

// ---- the mode descriptor --------------------------------------------------------
struct TGModeDescriptor {
  TGModeDescriptor* next;      // pending list
  TGModeDescriptor* previous;
  uint32_t repeat;             // the loader keeps the descriptor at the head
  int32_t trigger_steps;       // low 12 bits of the trigger step's value word
  int32_t sequence_kind;       // 0 free-running, 1 triggered frame, 3 trigger arming
  uint32_t reserved_28;
  ZtModeRecord row;            // the mode's row of the mode table
  uint32_t mode_index;
  int32_t sequence;            // the camera's set-mode counter at queue time
  uint32_t reserved_680;
  uint8_t ring_slot;           // index in the context's ring of 256
  uint8_t reserved_685[3];
  double exposure_seconds;
  uint32_t exposure_us;
  uint32_t reserved_700;
  double gain_db;              // the row's gain of the gain index plus the API gain
  double vsub;
  double clamp;
  uint32_t multiplier;
  uint32_t no_flush;           // the previous frame is not flushed
  uint32_t trigger_wait;       // the sequence waits for a trigger
  int32_t output_bits_w;       // 0 or 0x0800: driven during the frame part
  int32_t output_bits_x;       // 0 or 0x0800: driven during the flush part
  uint32_t trigger_mode;
  uint32_t trigger_negative;
  uint32_t flash_mode;
  uint32_t tuning_reload;      // tuning reload enabled
  uint32_t pattern[6];         // vertical pattern positions p0 to p5
  uint32_t offset_x;           // the region as requested
  uint32_t width;
  uint32_t offset_y;
  uint32_t height;
  uint32_t requested_bits;
  uint32_t first_column;
  uint32_t columns;
  uint32_t first_row;
  uint32_t rows;
  uint32_t reserved_824;
  uint32_t effective_bits;
  uint32_t frame_lines;
  uint32_t lines_per_field;
  uint32_t max_bits;           // what the transfer chunk can carry
  uint32_t reserved_844;
  uint32_t reinitialise;       // the AFE is reloaded and no previous mode applies
  // Bytes 852 to 959 are not used by the timing-generator families. The
  // sensor-layer bridge keeps here: the flip flags the mosaic code was
  // corrected for, the rows above the sensor window, the sensor window
  // (x, width, y, height), sensor columns and rows per image step, the time
  // stamp of the latest frame taken with the record (the black-level
  // calculators pace their temperature reads by it), an exposure-only update
  // (window, read mode and trigger set-up stay), and a dropped frame-rate
  // limit (the record's own fastest rate becomes the requested rate).
  uint32_t horizontal_flip;
  uint32_t vertical_flip;
  uint32_t skipped_rows;
  uint32_t sensor_window[4];
  uint32_t h_unit;
  uint32_t v_unit;
  uint64_t frame_timestamp;
  uint32_t keep_geometry;
  uint32_t limit_reset;
  // The zk family marks the copy a frame's field record carries when the
  // frame came packed (its header's format bit 4).
  uint32_t packed_data;
  uint8_t reserved_908[960 - 908];
};
static_assert(sizeof(TGModeDescriptor) == 960);
static_assert(offsetof(TGModeDescriptor, next) == 0 && offsetof(TGModeDescriptor, previous) == 8 &&
              offsetof(TGModeDescriptor, repeat) == 16 &&
              offsetof(TGModeDescriptor, trigger_steps) == 20 &&
              offsetof(TGModeDescriptor, sequence_kind) == 24 &&
              offsetof(TGModeDescriptor, row) == 32);
static_assert(offsetof(TGModeDescriptor, mode_index) == 672 &&
              offsetof(TGModeDescriptor, sequence) == 676 &&
              offsetof(TGModeDescriptor, ring_slot) == 684 &&
              offsetof(TGModeDescriptor, exposure_seconds) == 688 &&
              offsetof(TGModeDescriptor, exposure_us) == 696 &&
              offsetof(TGModeDescriptor, gain_db) == 704 && offsetof(TGModeDescriptor, vsub) == 712 &&
              offsetof(TGModeDescriptor, clamp) == 720 &&
              offsetof(TGModeDescriptor, multiplier) == 728);
static_assert(offsetof(TGModeDescriptor, no_flush) == 732 &&
              offsetof(TGModeDescriptor, trigger_wait) == 736 &&
              offsetof(TGModeDescriptor, output_bits_w) == 740 &&
              offsetof(TGModeDescriptor, output_bits_x) == 744 &&
              offsetof(TGModeDescriptor, trigger_mode) == 748 &&
              offsetof(TGModeDescriptor, trigger_negative) == 752 &&
              offsetof(TGModeDescriptor, flash_mode) == 756 &&
              offsetof(TGModeDescriptor, tuning_reload) == 760 &&
              offsetof(TGModeDescriptor, pattern) == 764);
static_assert(offsetof(TGModeDescriptor, offset_x) == 788 && offsetof(TGModeDescriptor, width) == 792 &&
              offsetof(TGModeDescriptor, offset_y) == 796 &&
              offsetof(TGModeDescriptor, height) == 800 &&
              offsetof(TGModeDescriptor, requested_bits) == 804 &&
              offsetof(TGModeDescriptor, first_column) == 808 &&
              offsetof(TGModeDescriptor, columns) == 812 &&
              offsetof(TGModeDescriptor, first_row) == 816 &&
              offsetof(TGModeDescriptor, rows) == 820 &&
              offsetof(TGModeDescriptor, effective_bits) == 828 &&
              offsetof(TGModeDescriptor, frame_lines) == 832 &&
              offsetof(TGModeDescriptor, lines_per_field) == 836 &&
              offsetof(TGModeDescriptor, max_bits) == 840 &&
              offsetof(TGModeDescriptor, reinitialise) == 848);
// The bridge's own places in the unused tail.
static_assert(offsetof(TGModeDescriptor, horizontal_flip) == 852 &&
              offsetof(TGModeDescriptor, vertical_flip) == 856 &&
              offsetof(TGModeDescriptor, skipped_rows) == 860 &&
              offsetof(TGModeDescriptor, sensor_window) == 864 &&
              offsetof(TGModeDescriptor, h_unit) == 880 && offsetof(TGModeDescriptor, v_unit) == 884 &&
              offsetof(TGModeDescriptor, frame_timestamp) == 888 &&
              offsetof(TGModeDescriptor, keep_geometry) == 896 &&
              offsetof(TGModeDescriptor, limit_reset) == 900 &&
              offsetof(TGModeDescriptor, packed_data) == 904);
static_assert(sizeof(TGModeDescriptor) == kComModeRequestSize);

// The mode row's bytes (the bridge reads them by byte place).
inline uint8_t* tgRowBytes(TGModeDescriptor* descriptor) {
  return reinterpret_cast<uint8_t*>(&descriptor->row);
}
inline const uint8_t* tgRowBytes(const TGModeDescriptor* descriptor) {
  return reinterpret_cast<const uint8_t*>(&descriptor->row);
}
