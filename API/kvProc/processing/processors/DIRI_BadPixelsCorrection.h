// The bad-pixel correction processor (type 23): replaces the samples of
// known sensor defects (single pixels, whole columns, whole rows) by the
// mean of same-colour neighbours, in place in its input image.
//
// The defects live in defect lists held by the processor, one list per
// readout mode (binning, decimation and subsampling at three stages, taps,
// mirroring) and per list selector (0 FACTORY, 4 USER0, 8 IN_CAMERA). A
// defect is stored once in absolute full-resolution sensor coordinates; a
// list of a reduced mode is derived from a list of a simpler mode and gets
// its coordinates in that mode and its chosen neighbours when it is brought
// up to date (UpdateBPL).
//
// Everything is driven through the stage's parameters: the readout
// parameters, the command pair image_correction_selector /
// image_correction_value and the text parameter BadPixelsCorrection.
//
// Locking: one recursive mutex of the environment (`busy`) is held by every
// parameter change of the stage, every list edit and UpdateBPL; the
// correction pass only tries it and refuses the image while an edit holds
// it. Functions below that change lists take it themselves, so they may be
// called with or without it held.
#pragma once

#include <cstddef>
#include <cstdint>

#include "API/kvProc/processing/ImageProcessor.h"
#include "platform/os_layer.h"

// List selectors.
constexpr uint32_t kBplSelectorFactory = 0;
constexpr uint32_t kBplSelectorUser0 = 4;
constexpr uint32_t kBplSelectorInCamera = 8;

// Defect types.
constexpr uint32_t kBplTypePoint = 0;  // KV_IMAGE_DEFECT_TYPE_PIXEL
constexpr uint32_t kBplTypeColumn = 1;
constexpr uint32_t kBplTypeRow = 2;

// The float binning fields hold the factor times this.
constexpr uint32_t kBplFloatScale = 10000;
// Largest full-resolution width and height the processor accepts; also the
// largest mode size the list operations work on.
constexpr uint32_t kBplFullSizeMax = 32768;
// Initial full-resolution size.
constexpr uint32_t kBplFullSizeInitial = 8192;
// Growth step of a pixel list.
constexpr uint32_t kBplPixelGrowth = 256;
// Neighbours of one defect pixel, and search steps to find them.
constexpr uint32_t kBplMaxNeighbours = 8;
constexpr uint32_t kBplMaxSearchSteps = 128;
// No list (an index of the list array that names none).
constexpr uint32_t kBplNoList = 0xFFFFFFFFu;
// Highest command selector.
constexpr uint32_t kBplCommandMax = 17;

// The binning and decimation of one of the three places where an image can
// be reduced: the sensor (S), the device (F) and the host (SW).
struct BPL_STAGE {
  uint32_t bin_h;
  uint32_t bin_v;
  uint32_t bin_h_float;  // BinningHorizontalFloat x 10000
  uint32_t bin_v_float;  // BinningVerticalFloat x 10000
  uint32_t bin_h_pattern;
  uint32_t bin_v_pattern;
  uint32_t dec_h;
  uint32_t dec_v;
  uint32_t dec_h_pattern;
  uint32_t dec_v_pattern;
  uint32_t sub_h_order;
  uint32_t sub_v_order;
};
static_assert(sizeof(BPL_STAGE) == 12 * sizeof(uint32_t));

// A readout mode.
struct BPL_MODE {
  uint32_t list_selector;  // 0, 4 or 8
  uint32_t taps;           // ProcessInputNumberImageTaps
  BPL_STAGE stage_s;       // binning / decimation selector value 0
  BPL_STAGE stage_f;       // selector value 1
  BPL_STAGE stage_sw;      // selector value 2
  uint32_t reverse_x;      // ReverseX while a decimation factor exceeds 1, else 0
  uint32_t reverse_y;
};
static_assert(sizeof(BPL_MODE) == 40 * sizeof(uint32_t));

// One defect pixel, the unit correction works on.
struct BADITEM {
  uint32_t type;  // kBplTypePoint, kBplTypeColumn (pixel of a column), kBplTypeRow
  uint32_t kind;  // 0, 1, 2: the letter D, B or H of the text key; carried only
  uint32_t id;    // defect id (a column's or row's pixels carry the line's id)
  int32_t x;      // absolute full-resolution sensor coordinates
  int32_t y;
  int32_t mode_x;  // coordinates in the list's mode
  int32_t mode_y;
  uint32_t neighbour_count;       // 0 to 8
  int32_t dx[kBplMaxNeighbours];  // neighbour offsets in mode pixels, in the order found
  int32_t dy[kBplMaxNeighbours];
  uint8_t used[kBplMaxNeighbours];  // direction k already holds a neighbour
};

// A pixel list: array, count and capacity (grows by kBplPixelGrowth).
struct BADITEMS {
  BADITEM* items;
  uint32_t count;
  uint32_t capacity;
};

// The record of a defect column or row.
struct BADLINE {
  uint32_t type;  // kBplTypeColumn or kBplTypeRow
  uint32_t kind;
  uint32_t id;
  int32_t coordinate;       // absolute full-resolution x of a column, y of a row
  int32_t mode_coordinate;  // the same in the list's mode
  uint32_t pixel_count;     // pixels entered for it
};
static_assert(sizeof(BADLINE) == 6 * sizeof(uint32_t));

// One defect list.
struct BADITEMSLIST {
  int32_t azc_x;  // absolute sensor position of the full-resolution frame's first pixel
  int32_t azc_y;
  BADITEMS points;
  uint32_t rows_count;
  BADLINE* rows;
  BADITEMS row_pixels;
  uint32_t columns_count;
  BADLINE* columns;
  BADITEMS column_pixels;
  uint32_t offset_x;  // copies of OffsetX, OffsetY
  uint32_t offset_y;
  uint32_t mode_width;
  uint32_t mode_height;
  uint32_t full_width;
  uint32_t full_height;
  uint32_t active_x;  // copies of ACTIVE_X, ACTIVE_Y, ACTIVE_W, ACTIVE_H
  uint32_t active_y;
  uint32_t active_w;
  uint32_t active_h;
  uint8_t generated;
  uint8_t updated;
  uint8_t custom;
  uint32_t next_id;
  uint32_t index;  // own index in the list array
  BPL_MODE mode;
};

// The defect the commands 1 to 8 and 14 address.
struct BPL_CURSOR {
  uint32_t index;  // index or id
  uint32_t type;
  uint32_t kind;
  uint32_t x;
  uint32_t y;
};

// The key=value reader of the defect-list text; it belongs to the text
// interpreter.
struct KeyValueReader;

// The processor's private data.
struct BPL_ENV {
  BADITEMSLIST* lists;  // the list array; lists are only appended
  uint32_t list_count;
  uint32_t current;  // index of the current list, kBplNoList for none
  KeyValueReader* reader;
  BPL_CURSOR cursor;
  HANDLE busy;  // held by every edit and UpdateBPL; tried by the pass
  BPL_MODE current_mode;
  BPL_MODE saved_mode;  // "SaveSetup" / "LoadSetup"
  uint32_t saved_binning_selector;
  uint32_t saved_decimation_selector;
  uint32_t full_width;
  uint32_t full_height;
  uint32_t reverse_x;  // the current ReverseX, ReverseY
  uint32_t reverse_y;
  uint8_t enabled[3];      // correction on, per list selector 0, 4, 8
  uint32_t list_index[3];  // array index of the current mode's FACTORY, USER0, IN_CAMERA list
  // Sample layout of the input, from PrepareProcessing.
  uint8_t two_samples;             // two samples per pixel
  uint8_t two_samples_two_planes;  // two samples plus two in a second plane
  uint8_t four_samples;            // four samples per pixel
  uint8_t two_samples_cfa16;       // two samples by colour filter type 16
  uint8_t sample_bytes;            // 1, 2 or 4
};

void DIRI_BadPixelsCorrection_Fill(ImageProcessor* stage);

// The environment of a stage of this type (null before Initialize).
BPL_ENV* BPL_GetEnv(ImageProcessor* stage);
// The current list, or null.
BADITEMSLIST* BPL_CurrentList(BPL_ENV* env);
// Position 0, 1, 2 of a list selector 0, 4, 8 (3 for any other value).
[[nodiscard]] uint32_t BPL_SelectorPosition(uint32_t list_selector);

// ---- modes ----

BPL_STAGE BPL_IdentityStage();
BPL_MODE BPL_IdentityMode(uint32_t list_selector);
[[nodiscard]] bool BPL_StageActive(const BPL_STAGE& stage);
[[nodiscard]] bool BPL_StageFractional(const BPL_STAGE& stage);
[[nodiscard]] bool BPL_StagesEqual(const BPL_STAGE& a, const BPL_STAGE& b);
[[nodiscard]] bool BPL_ModesEqual(const BPL_MODE& a, const BPL_MODE& b);
// Stage factors bin x dec x (float / 10000), single precision.
float BPL_StageFactorX(const BPL_STAGE& stage);
float BPL_StageFactorY(const BPL_STAGE& stage);
// The products of the three stages' factors.
float BPL_TotalFactorX(const BPL_MODE& mode);
float BPL_TotalFactorY(const BPL_MODE& mode);
// Recomputes a list's mode width and height from its full size and mode.
void BPL_ComputeModeSize(BADITEMSLIST* list);
// True when the list's mode can be worked on: both whole-number total
// factors at least 1 and both mode sizes 1 to kBplFullSizeMax. AddColumn,
// AddRow and UpdateBPL refuse other lists with KVPR_INVALID_REQUIREMENTS.
[[nodiscard]] bool BPL_ListOperable(const BADITEMSLIST& list);
// The message of that refusal.
void BPL_LogNotOperable();

// Maps one coordinate through one stage; false when decimation drops it.
[[nodiscard]] bool MapStageX(const BPL_STAGE& stage, uint32_t a, int32_t* result);
[[nodiscard]] bool MapStageY(const BPL_STAGE& stage, uint32_t a, int32_t* result);

// ---- lists ----

// The list of a mode (null when none): see the rules in the source.
BADITEMSLIST* Find_BADITEMSLIST(BPL_ENV* env, const BPL_MODE& mode);
// The list of a mode, created when missing (null when it cannot be). The
// list array may move: earlier list pointers are stale afterwards.
BADITEMSLIST* FindOrCreate_BADITEMSLIST(BPL_ENV* env, const BPL_MODE& mode);
// The current mode's list (created when missing), its FACTORY, USER0 and
// IN_CAMERA lists recorded in env->list_index; env->current set.
BADITEMSLIST* GetCurrent_BADITEMSLIST(BPL_ENV* env);

// Stores the processor's parameters into the current mode, and publishes
// the current mode as parameters.
void StoreProcessorParams(ImageProcessor* stage);
void UpdateProcessorParams(ImageProcessor* stage);
// The sync step run after every parameter change: current list, its AZC,
// offsets and active box, the three list flags as parameters.
[[nodiscard]] int32_t BPL_Sync(ImageProcessor* stage);

// Appends a pixel (mode coordinates = x, y; no neighbours); with check, a
// pixel at the same x, y fails with KVPR_DEFECT_ALREADY_IN_LIST.
[[nodiscard]] int32_t AddPixel(BADITEMS* pixels, uint32_t type, uint32_t kind, int32_t x, int32_t y, uint32_t id,
                 bool check);
[[nodiscard]] int32_t AddPoint(BPL_ENV* env, BADITEMSLIST* list, uint32_t kind, int32_t x, int32_t y);
[[nodiscard]] int32_t AddColumn(BPL_ENV* env, BADITEMSLIST* list, uint32_t kind, int32_t x);
[[nodiscard]] int32_t AddRow(BPL_ENV* env, BADITEMSLIST* list, uint32_t kind, int32_t y);
[[nodiscard]] int32_t RemovePoint(BPL_ENV* env, BADITEMSLIST* list, int32_t x, int32_t y);
[[nodiscard]] int32_t RemoveColumn(BPL_ENV* env, BADITEMSLIST* list, int32_t x);
[[nodiscard]] int32_t RemoveRow(BPL_ENV* env, BADITEMSLIST* list, int32_t y);
// Empties a list (mode, AZC, sizes, active box and custom stay).
void Release_BADITEMSLIST(BPL_ENV* env, BADITEMSLIST* list);
void ReleaseAll_BADITEMSLIST(BPL_ENV* env);
// Points + columns + rows.
[[nodiscard]] uint32_t BPL_DefectCount(const BADITEMSLIST& list);

// Brings one list, or every list, up to date for correction.
[[nodiscard]] int32_t UpdateBPL(ImageProcessor* stage, BADITEMSLIST* list);
[[nodiscard]] int32_t UpdateAllBPL(ImageProcessor* stage);

// Interprets a defect-list text handed over as BadPixelsCorrection (keys
// and their effects: the text interpreter); the caller holds env->busy and
// runs the sync step after a success.
[[nodiscard]] int32_t DIRI_BadPixelsCorrection_InterpretText(ImageProcessor* stage, const char* text);
