// The zf family's function table after hardware initialisation of a kit USB
// 3.0 camera whose model-table row names the zf family: each of the 87
// entries holds the zf handler, the common handler or nothing, slot by slot.
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "Include/kvFAPI/kvApiCodes.h"
#include "legacy/BadPixels.h"
#include "legacy/comEntrySet.h"
#include "legacy/comFrames.h"
#include "legacy/comProfileParser.h"
#include "legacy/comStuff.h"
#include "legacy/w5api.h"
#include "legacy/zfEntrySet.h"
#include "legacy/zfFamily.h"
#include "legacy/zfModeQueue.h"
#include "legacy/ztApi.h"
#include "legacy/ztCameraFtbl.h"
#include "legacy/ztHardwareInit.h"
#include "tests/support/legacy_camera_harness.h"
#include "tests/support/legacy_zf_profile.h"

namespace zf_entry_set_test {

// Builds by hand the function table the zf family should have, initialises a simulated kit camera
// and compares the two. ExpectedEntries is the reference, and a slot it does not name has to be
// null, so a handler that is missing, swapped or unexpected makes the test fail. The order
// matters: the model row, entry sets, profile and direct port go to the harness before Open, and
// the table is read after ztInitializeHardware and before ztUninitialize.
constexpr uint32_t kZfCode = ('Z' << 24) | ('F' << 16) | ('0' << 8) | '1';

// The handlers have different signatures, so each address is cast to the one function pointer type
// the map can hold and compare. The result serves for comparing addresses only; calling through it
// would need a cast back to the handler's real type.
template <typename Fn>
ZtAnyEntry Entry(Fn* fn) {
  return reinterpret_cast<ZtAnyEntry>(fn);
}

// What the zf initialiser puts in each slot (the bad-pixel list save is
// the zt family's); every slot not named stays empty (CalculateBlackLevel,
// ParseProfileNFFS, ReadBadPixelsListText and SetAcquisitionBufferSize among
// them, and the slots the family does not write).
std::map<uint32_t, ZtAnyEntry> ExpectedEntries() {
  // A std::map built from a list keeps the first of two pairs with the same key and drops the
  // other without a word. A slot entered twice therefore shows only in the count the test checks.
  // When the family gains or loses a handler, change this list and that count together.
  return {
      {kFtbl_PollStatus, Entry(&zf_LoadTG)},
      {kFtbl_SaveCameraProfile, Entry(&zf_SaveCameraProfile)},
      {kFtbl_ParseProfileKeys, Entry(&com_ParseModeTable)},
      {kFtbl_ParseTGProfileText, Entry(&zf_ParseTGProfileText)},
      {kFtbl_ParseProfile, Entry(&zf_ParseProfile)},
      {kFtbl_ResetHardware, Entry(&zf_ResetHardware)},
      {kFtbl_GetGainInfo, Entry(&com_GetGainInfo)},
      {kFtbl_SetLED, Entry(&zf_SetLED)},
      {kFtbl_PingTrigger, Entry(&zf_PingTrigger)},
      {kFtbl_ResetCamera, Entry(&zf_ResetCamera)},
      {kFtbl_SetExtention, Entry(&zf_SetExtention)},
      {kFtbl_GetExtention, Entry(&zf_GetExtention)},
      {kFtbl_GetExtentionDouble, Entry(&zf_GetExtentionDouble)},
      {kFtbl_GetModeDescriptor, Entry(&com_GetModeDescriptor)},
      {kFtbl_GetModeDescriptorEx, Entry(&com_GetModeDescriptorEx)},
      {kFtbl_GetCurrentModeDescriptorEx, Entry(&com_GetCurrentModeDescriptorEx)},
      {kFtbl_GetModeSkipping, Entry(&com_GetModeSkipping)},
      {kFtbl_SetMode, Entry(&zf_SetMode)},
      {kFtbl_SetModeEx, Entry(&zf_SetModeEx)},
      {kFtbl_GetModeEx, Entry(&zf_GetModeEx)},
      {kFtbl_IsSetModeComplete, Entry(&com_IsSetModeComplete)},
      {kFtbl_IsReady, Entry(&zf_IsReady)},
      {kFtbl_Process, Entry(&zf_Process)},
      {kFtbl_GetInputImageFeatures, Entry(&zf_GetInputImageFeatures)},
      {kFtbl_UpdateFrame, Entry(&zf_UpdateFrame)},
      {kFtbl_UpdateBayerFrame, Entry(&zf_UpdateBayerFrame)},
      {kFtbl_UpdateFrameShading, Entry(&zf_UpdateFrameShading)},
      {kFtbl_ProcessFrame, Entry(&zf_ProcessFrame)},
      {kFtbl_RetrieveBitmapAdv, Entry(&com_RetrieveBitmapAdv)},
      {kFtbl_RetrieveBitmapDn, Entry(&zf_RetrieveBitmapDn)},
      {kFtbl_PollCooler, Entry(&zf_PollCooler)},
      {kFtbl_SetCooling, Entry(&zf_SetCooling)},
      {kFtbl_GetTemperature, Entry(&zf_GetTemperature)},
      {kFtbl_GetTemperatureEx, Entry(&zf_GetTemperatureEx)},
      {kFtbl_CalibrateTemperature, Entry(&zf_CalibrateTemperature)},
      {kFtbl_CalibrateTemperature2P, Entry(&zf_CalibrateTemperature2P)},
      {kFtbl_IsFrameComplete, Entry(&com_IsFrameComplete)},
      {kFtbl_RetrieveFrame, Entry(&com_RetrieveFrame)},
      {kFtbl_RetrieveFrameEx, Entry(&com_RetrieveFrameEx)},
      {kFtbl_RetrieveFrameBayerEx, Entry(&com_RetrieveFrameBayerEx)},
      {kFtbl_RetrieveFramePlaneEx, Entry(&com_RetrieveFramePlaneEx)},
      {kFtbl_GetFieldInfo, Entry(&com_GetFieldInfo)},
      {kFtbl_GetRawPixel, Entry(&zf_GetRawPixel)},
      {kFtbl_GetRawPixelEx, Entry(&zf_GetRawPixelEx)},
      {kFtbl_GetMeans, Entry(&zf_GetMeans)},
      {kFtbl_GetTimestamp, Entry(&zf_GetTimestamp)},
      {kFtbl_ParseProfileFFS, Entry(&zf_ParseProfileFFS)},
      {kFtbl_WriteBadPixelsListText, Entry(&zf_WriteBadPixelsListText)},
      {kFtbl_WorkerFrameHook, Entry(&zf_WorkerFrameHook)},
      {kFtbl_GetFactoryInfo, Entry(&zf_GetFactoryInfo)},
      {kFtbl_SetGPIO, Entry(&zf_SetGPIO)},
      {kFtbl_GetGPIO, Entry(&zf_GetGPIO)},
      {kFtbl_WorkerThread, Entry(&zf_WorkerThread)},
      {kFtbl_CorrectBadPixels, Entry(&zf_CorrectBadPixels)},
      {kFtbl_SaveBadPixelsList, Entry(&zt_SaveBadPixelsList)},
  };
}

// The synthetic profile the family's parse loads (so that the
// initialisation succeeds as a camera's would).
std::string ProfileText() {
  // The keys of the single 640 x 100 mode stand between a mode count of 0 and the closing count of
  // 1.
  std::string t = "-NCR = 1\n-Vfield = 300\n-MinGain = 6\n-MaxGain = 45\n:ModeCnt = 0\n";
  t += ":dwCx = 640\n:dwCy = 100\n:dwFields = 1\n:HW_BinX = 1\n:HW_BinY = 1\n:Htotal = 100\n";
  t += ":TG_Freq = 1000000\n:RD = RDL\n:RP0 = RPA\n:RP1 = RPB\n:RP2 = RPC\n:HSWP = HSWP\n";
  t += kvtest::kZfTestBlocks;
  t += kvtest::ZfProgramLines({"RDS"});
  return t + ":ModeCnt = 1\n";
}

// Walks the whole table in place of the expected map, because a walk over the map would miss a
// handler sitting in a slot that ought to be empty.
TEST(ZfEntrySet, EverySlotHoldsWhatTheFamilyTableNames) {
  kvtest::LegacyCameraHarness harness(kvtest::LegacyHarnessCamera::kKitUsb3, kZfCode);
  harness.UseRealFamily(
      ZtModelRow{{kZfCode, 0, 0}, "ZF01.TM", 0, zf_InitFtbl, 1, kZtModelChoiceNone});
  // The library's common and zt sets (the zt set lends the zf column its
  // SaveBadPixelsList entry).
  harness.UseLibraryEntrySet(kEntrySetCommon);
  harness.UseLibraryEntrySet(kEntrySetZt);
  harness.AddFile("ZF01.TM", ProfileText());
  harness.UseDirectPort();
  ZTDEVICEHANDLE* handle = harness.Open();
  ASSERT_NE(nullptr, handle);
  // A failed initialisation is reported without ending the test, so the comparison below still
  // shows which slots were filled.
  EXPECT_EQ(KV_OK, ztInitializeHardware(handle));
  // Points into the open camera and is no copy, so each use of it has to come before
  // ztUninitialize.
  const CameraFtbl* table = &handle->camera->camera_ftbl;

  const std::map<uint32_t, ZtAnyEntry> expected = ExpectedEntries();
  // Of the 87 slots, 55 are named and the other 32 have to be null. A duplicate key in the list
  // would leave 54 here and stop the test before a misleading comparison.
  ASSERT_EQ(55u, expected.size());
  for (uint32_t slot = 0; slot < kCameraFtblSlots; ++slot) {
    const auto named = expected.find(slot);
    // A slot the map does not name is expected to be null, so nothing is skipped.
    const ZtAnyEntry want = named == expected.end() ? nullptr : named->second;
    EXPECT_EQ(want, ztFtblGetEntry(table, slot))
        << "slot " << slot << " (" << ztFtblEmptyAnswer(slot)->name << ")";
  }
  // The common entries are the common set's.
  for (uint32_t slot : {kFtbl_ParseProfileKeys, kFtbl_GetGainInfo, kFtbl_GetFieldInfo,
                        kFtbl_RetrieveBitmapAdv, kFtbl_IsSetModeComplete}) {
    // Compares with the set comEntrySet returns and not with function addresses taken in this
    // test, which ties these slots to the library's own common table.
    EXPECT_EQ(ztFtblGetEntry(comEntrySet(), slot), ztFtblGetEntry(table, slot)) << slot;
  }
  EXPECT_EQ(KV_OK, ztUninitialize(handle));
}

}  // namespace zf_entry_set_test
