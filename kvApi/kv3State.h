// The third-generation API's state of one camera, kept inside the camera's
// shared context so that every handle of the camera sees the same settings,
// with its accessor, the per-camera API mutex and the process-wide data of
// the third-generation API.
//
// The block is a shared-memory format: fields sit at fixed offsets from the
// block's start (checked below), a new block is all zero. The two mutex
// handles and CallerBuffers are process-local values of the opening process.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Include/kvFAPI/kvApi.h"  // the image-format codes (KV_FRM)
#include "kvApi/kvApiEntry.h"
#include "legacy/w5api.h"

constexpr uint32_t kV3ApiMagic = 0x49505133;
// The block spans bytes 363016 to 398344, which makes 35328 bytes. The start is a multiple of 8,
// and so is Filter's offset 13712 within the block, so the filter's doubles stay 8-byte aligned
// whenever the enclosing memory starts on such a boundary.
constexpr uint32_t kV3StateOffset = 363016;
constexpr uint32_t kV3StateSize = 398344 - 363016;
constexpr uint32_t kV3SerialOverrideCount = 128;
constexpr uint32_t kV3EnhancedSerialStored = 32;
constexpr uint32_t kV3NameSize = 4096;

// Two 32-bit words come first so that the doubles begin at offset 8 without hidden padding;
// bit_depth and reserved_188 fill the last eight bytes. The white balance code writes
// white_balance, starting from factors scaled so that the smallest is 1.
struct Kv3Filter {
  int32_t mode;
  int32_t reserved_4;
  double white_balance[3];   // red, green, blue
  double color_matrix[16];   // row by row
  double sharpness;
  double gamma_y;
  double gamma_c;
  int32_t bit_depth;
  int32_t reserved_188;
};
static_assert(sizeof(Kv3Filter) == 192);

#pragma pack(push, 4)
// With 4-byte packing and the explicit reserved members the layout has no hidden gaps, and a
// reserved member's name gives its offset. Pointers and handles are stored as two 32-bit words,
// which gives them eight bytes whatever the pointer size of the build. To add a field, take its
// space from a reserved member and leave every later offset as it is.
struct kv3API_State {
  uint32_t OpenCount;                 // 0
  uint32_t Exposure;
  float Gain;
  float GainMax;
  float GainMin;
  uint32_t OffsetX, OffsetY, Width, Height;  // 20
  uint32_t SerialNumber;              // 36
  char EnhancedSerial[64];            // 40
  // Also steers the white balance of raw frames: for family 2 a frame marked BGGR is read with the
  // green-red order instead.
  uint32_t Family;                    // 104
  uint32_t ModelCode;
  uint32_t ModelId;
  uint32_t IsColor;
  uint32_t HdrSupported;              // 120
  uint8_t HdrMaxKneepoints;
  uint8_t reserved_125[3];
  uint32_t SensorMode;                // 128
  uint32_t ModeDescriptor[7];         // 132: width, height, ...
  uint32_t Downsampling;              // 160
  uint32_t DownsamplingMax;
  uint32_t BinningMax;
  uint32_t SkippingMax;
  // Read when the transport pixel format is chosen. Unpacked data have a code for 1, 2 and 4 taps;
  // other values, including the 0 of a new block, make that query fail. Packed data ignore the tap
  // count.
  uint32_t Taps;                      // 176
  uint32_t TapRows;
  uint32_t DownsamplingType;
  uint8_t DownsampleTable[12][9];     // 188
  uint8_t BayerKeptTable[5][9];       // 296
  uint8_t reserved_341[3];
  uint32_t LutEnable;                 // 344
  uint32_t LutIndex;                  // 348
  // 4096 entries of 2 bytes take 8192 bytes, so the table ends at 352 + 8192 = 8544, where the
  // reserved bytes begin.
  uint16_t LutTable[4096];            // 352: 8-bit entries use the low byte
  uint8_t reserved_8544[12664 - 8544];  // LUT record
  uint32_t ImageFormat;               // 12664
  uint32_t SensorClockIndex;          // 12668
  uint32_t SensorClockMaxIndex;       // 12672
  uint32_t SensorClocks[128];         // 12676
  uint8_t ImageDataBitDepth[3];       // 13188: value, minimum, maximum
  uint8_t SensorBitDepth[3];          // 13191
  // The depth from which the transport pixel format is derived. With DataPacking set, just 8, 10,
  // 12 and 14 have a code; the 0 of a new block has none.
  uint8_t OutputBitDepth;             // 13194
  uint8_t OutputBitDepth16;
  uint8_t OutputBitDepthMin;
  uint8_t OutputBitDepthMax;
  uint8_t reserved_13198[10];
  // Raw storage for a Kv3BitmapRecord, which the white balance code reads through a cast for the
  // image size, the line width, the black level and the data pointer. The offset 13208 is a
  // multiple of 8, as a record with a 64-bit pointer needs.
  uint8_t Bitmap[216];                // 13208
  uint32_t BufferPolicy;              // 13424
  uint32_t reserved_13428;
  uint32_t CallerBuffers[2];          // 13432: a process-local pointer
  uint32_t reserved_13440;
  uint32_t TriggerSource;             // 13444
  uint32_t TriggerSelector;           // 13448
  uint32_t reserved_13452;
  uint32_t AcquisitionTimingMode;     // 13456
  uint32_t FrameBurstCount;           // 13460
  uint32_t GpiSelector, GpoSelector, LedSelector;  // 13464
  uint32_t TimestampResetMode;        // 13476
  uint32_t TimestampResetSource;
  uint32_t GpiModes[16];              // 13484
  uint32_t GpoModes[16];              // 13548
  uint32_t LedModes[4];               // 13612
  uint8_t reserved_13628[13680 - 13628];
  uint32_t ApiMutex[2];               // 13680: HANDLE of this process
  uint32_t AcquisitionMutex[2];       // 13688
  uint32_t AcqBufferSize;             // 13696
  uint32_t TransferSize;
  uint32_t FieldBufferCount;          // 13704
  uint32_t reserved_13708;
  Kv3Filter Filter;                   // 13712
  // Nonzero asks for a single measurement. An automatic run clears the request as well, and so
  // does a one-shot run on a processed image even when it could not set factors. For raw frames it
  // stays set while ztGetMeans fails, so a later frame tries again.
  uint32_t ManualWbRequest;           // 13904
  uint32_t AutoWb;
  uint32_t AeAgEnable;                // 13912
  // GetTickCount value, in milliseconds, of the last automatic run on a processed image. Raw
  // frames are paced by their frame counter instead and leave this field alone.
  uint32_t LastAwbTick;
  uint32_t AeRoiX, AeRoiY, AeRoiWidth, AeRoiHeight;  // 13920
  float ExposurePriority;             // 13936
  uint32_t AeMaxExposure;
  float AgMaxGain;                    // 13944
  uint32_t AeAgLevel;
  // Any value but 0 holds AutomaticAEAG back for the processed image at hand, even with AeAgEnable
  // set.
  uint32_t AeSkipFrame;               // 13952
  uint32_t BadPixelCorrection;        // 13956
  char CmsInputProfile[kV3NameSize];  // 13960
  char CmsOutputProfile[kV3NameSize];  // 18056
  uint32_t CmsIntent;                 // 22152
  uint32_t CmsMode;
  uint32_t FlatFieldCorrection;       // 22160
  uint32_t BpcListSelector;
  uint32_t ApplyCms;                  // 22168
  char FlatFieldFile[kV3NameSize];    // 22172
  char DarkFieldFile[kV3NameSize];    // 26268
  uint32_t TriggerDelay;              // 30364
  uint32_t CounterOffset;
  uint32_t SoftwareTrigger;
  uint32_t RecentFrame;
  uint32_t DataPacking;               // 30380
  float LastTemperature;
  uint32_t DebounceEnable[16];        // 30388
  uint32_t DebounceT0;                // 30452
  uint32_t DebounceT1;
  // Eight entries against the sixteen of DebounceEnable, so an index that fits one array may lie
  // past the end of the other.
  uint32_t DebouncePolarity[8];       // 30460
  uint32_t RegisterSelector;          // 30492
  uint32_t FileIndex;
  uint32_t ExtFeatureValue;           // 30500
  uint32_t Cooling;                   // 30504
  float TargetTemperature;
  uint32_t TemperatureSelector;       // 30512
  uint32_t reserved_30516;
  uint32_t BandwidthMeasured;         // 30520
  uint32_t BandwidthAvailable;
  uint32_t BandwidthLimit;
  uint32_t BandwidthMax;
  uint32_t BandwidthMin;              // 30536
  uint32_t ModeResetPending;          // 30540
  uint32_t ModeListCount;
  uint32_t ModeListIndex;
  // Room for 16 rows of 4 words, 256 bytes up to 30808. A row index must stay below 16, or it
  // reaches into the fields behind, AcquisitionRunning among them.
  uint32_t ModeList[16][4];           // 30552
  uint32_t reserved_30808;
  uint32_t AcquisitionRunning;        // 30812
  char FileBuffer[4096];              // 30816
  uint32_t reserved_34912;
  uint32_t CounterSelector;           // 34916
  uint32_t SkippedFrames;
  uint32_t SensorFeatureSelector;     // 34924
  uint32_t SensorFeatureValue;
  uint32_t reserved_34932;
  uint8_t LastImage[312];             // 34936
  uint32_t DeviceUnitSelector;        // 35248
  uint32_t reserved_35252[2];
  uint32_t FrameNumberBase;           // 35260
  uint32_t LastFrameNumber;
  uint32_t ImageCorrectionSelector;   // 35268
  uint32_t ImageCorrectionMode;       // 35272
  float ImageCorrectionValue;         // 35276: value last set, as converted
  // The remaining 48 bytes of the block. The length follows from kV3StateSize, but a field added
  // in front must also move the 35280 here, or the size check below fails.
  uint8_t reserved_35280[kV3StateSize - 35280];
};
#pragma pack(pop)

static_assert(sizeof(kv3API_State) == kV3StateSize);
// Ties this view to the member that the camera context sets aside for it: if either changes size
// alone, the build stops instead of the block overlapping its neighbours.
static_assert(sizeof(kv3API_State) == sizeof(_CAMERA::v3api_state));
// These checks catch a field that was inserted, resized or moved. Fields without a check of their
// own are covered through the next checked one, so two changes that cancel out in between, such as
// swapping two fields of equal size, pass unnoticed.
static_assert(offsetof(kv3API_State, SerialNumber) == 36);
static_assert(offsetof(kv3API_State, EnhancedSerial) == 40);
static_assert(offsetof(kv3API_State, Family) == 104);
static_assert(offsetof(kv3API_State, HdrMaxKneepoints) == 124);
static_assert(offsetof(kv3API_State, SensorMode) == 128);
static_assert(offsetof(kv3API_State, Downsampling) == 160);
static_assert(offsetof(kv3API_State, DownsampleTable) == 188);
static_assert(offsetof(kv3API_State, BayerKeptTable) == 296);
static_assert(offsetof(kv3API_State, LutEnable) == 344);
static_assert(offsetof(kv3API_State, ImageFormat) == 12664);
static_assert(offsetof(kv3API_State, SensorClocks) == 12676);
static_assert(offsetof(kv3API_State, ImageDataBitDepth) == 13188);
static_assert(offsetof(kv3API_State, SensorBitDepth) == 13191);
static_assert(offsetof(kv3API_State, OutputBitDepth) == 13194);
static_assert(offsetof(kv3API_State, OutputBitDepthMin) == 13196);
static_assert(offsetof(kv3API_State, Bitmap) == 13208);
static_assert(offsetof(kv3API_State, BufferPolicy) == 13424);
static_assert(offsetof(kv3API_State, CallerBuffers) == 13432);
static_assert(offsetof(kv3API_State, TriggerSource) == 13444);
static_assert(offsetof(kv3API_State, AcquisitionTimingMode) == 13456);
static_assert(offsetof(kv3API_State, FrameBurstCount) == 13460);
static_assert(offsetof(kv3API_State, GpiSelector) == 13464);
static_assert(offsetof(kv3API_State, TimestampResetMode) == 13476);
static_assert(offsetof(kv3API_State, GpiModes) == 13484);
static_assert(offsetof(kv3API_State, GpoModes) == 13548);
static_assert(offsetof(kv3API_State, LedModes) == 13612);
static_assert(offsetof(kv3API_State, ApiMutex) == 13680);
static_assert(offsetof(kv3API_State, AcquisitionMutex) == 13688);
static_assert(offsetof(kv3API_State, AcqBufferSize) == 13696);
static_assert(offsetof(kv3API_State, FieldBufferCount) == 13704);
static_assert(offsetof(kv3API_State, Filter) == 13712);
static_assert(offsetof(kv3API_State, ManualWbRequest) == 13904);
static_assert(offsetof(kv3API_State, AeRoiX) == 13920);
static_assert(offsetof(kv3API_State, ExposurePriority) == 13936);
static_assert(offsetof(kv3API_State, AeSkipFrame) == 13952);
static_assert(offsetof(kv3API_State, BadPixelCorrection) == 13956);
static_assert(offsetof(kv3API_State, ApplyCms) == 22168);
static_assert(offsetof(kv3API_State, ExtFeatureValue) == 30500);
static_assert(offsetof(kv3API_State, Cooling) == 30504);
static_assert(offsetof(kv3API_State, TemperatureSelector) == 30512);
static_assert(offsetof(kv3API_State, BandwidthMeasured) == 30520);
static_assert(offsetof(kv3API_State, BandwidthMin) == 30536);
static_assert(offsetof(kv3API_State, ModeResetPending) == 30540);
static_assert(offsetof(kv3API_State, ModeList) == 30552);
static_assert(offsetof(kv3API_State, AcquisitionRunning) == 30812);
static_assert(offsetof(kv3API_State, FileBuffer) == 30816);
static_assert(offsetof(kv3API_State, CounterSelector) == 34916);
static_assert(offsetof(kv3API_State, SensorFeatureValue) == 34928);
static_assert(offsetof(kv3API_State, LastImage) == 34936);
static_assert(offsetof(kv3API_State, DeviceUnitSelector) == 35248);
static_assert(offsetof(kv3API_State, FrameNumberBase) == 35260);
static_assert(offsetof(kv3API_State, ImageCorrectionMode) == 35272);
static_assert(offsetof(kv3API_State, ImageCorrectionValue) == 35276);

// The process-local handles kept in the block.
HANDLE kv3API_GetApiMutex(const kv3API_State* state);
void kv3API_SetApiMutex(kv3API_State* state, HANDLE mutex);
HANDLE kv3API_GetAcquisitionMutex(const kv3API_State* state);
void kv3API_SetAcquisitionMutex(kv3API_State* state, HANDLE mutex);

// Number of third-generation opens of this process not yet closed.
extern uint32_t kv3API_OpenCount;
// Serial numbers assigned by device-list index; cleared by every count.
extern uint32_t kv3API_DeviceSerialOverride[kV3SerialOverrideCount];

extern "C" {

// The answer can be null and has to be tested before use; the transport format query, for one,
// turns it into KV_INVALID_HANDLE.
kv3API_State* kv3API_GetState(ZTDEVICEHANDLE* handle);
[[nodiscard]] int32_t kv3API_BlockIt(int32_t flag, kv3API_State* state);
void kv3API_UnblockIt(int32_t flag, kv3API_State* state);
[[nodiscard]] int32_t kv3API_GetNumberDevices(uint32_t* count);
[[nodiscard]] int32_t kv3API_OpenDevice(uint32_t index, ZTDEVICEHANDLE** handle);
[[nodiscard]] int32_t kv3API_CloseDevice(ZTDEVICEHANDLE* handle);
[[nodiscard]] int32_t kv3API_GetDeviceTypeName(uint32_t type_code, void* value,
                                 uint32_t* size, uint32_t* type);
[[nodiscard]] uint32_t kv3API_BytesPerPixel(const kv3API_State* state);
[[nodiscard]] bool kv3API_IsRgbOutput(const kv3API_State* state);

}  // extern "C"

// The interface text of a family number ("1394", "USB2.0", ...).
const char* kv3API_FamilyTypeText(uint32_t family);
