// Camera profiles of legacy cameras: the per-camera settings (gain offset,
// default gain, temperature coefficients and the family's own keys) kept as
// the text file "<serial>.txt" on the camera's flash volume "mmf1", beside
// the camera's bad-pixel list "bad_pixel_list.txt".
//
// - ztParseProfile reads profile text: the common keys itself, every other
//   key line through the family's ParseProfileKeys entry;
// - ztApplyCameraProfile reads the bad-pixel list and the camera profile once
//   per camera context and applies them;
// - ztSaveCameraProfile writes the text of the family's SaveCameraProfile
//   entry to the flash, and a time-stamped copy on the host when the
//   configuration's "ife" switch is set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "legacy/w5api.h"
#include "legacy/ztAcquisition.h"
#include "legacy/BadPixels.h"
#include "legacy/ztSettings.h"

// The profile values and flags kept in the camera context.
struct ZtProfileState {
  uint32_t applied;         // set by the first successful apply
  uint32_t profile_enable;  // the camera profile is on the flash (zk family)
  int32_t gain_offset;      // "GainOffset"
  int32_t default_gain;     // "DefGain"
  float tc_a;               // "TCa"
  float tc_b;               // "TCb"
  float th_a;               // "THa"
  float th_b;               // "THb"
  float vsub;               // "VSUB"
  uint32_t bpl_active_area;  // the list covers the active area only ("Active area")
  BADPIXELSTATISTICS bad_pixels;  // the camera's current bad-pixel list
};
// Where the state sits in the context.
constexpr size_t kZtProfileStateOffset = 63000;
static_assert(kZtProfileStateOffset >= kZtAcquisitionStateOffset + sizeof(ZtAcquisitionState));
static_assert(kZtProfileStateOffset >= kZtSettingsStateOffset + sizeof(ZtSettingsState));
static_assert(kZtProfileStateOffset + sizeof(ZtProfileState) <= offsetof(_CAMERA, event_63896));
ZtProfileState* ztProfileStateOf(_CAMERA* camera);

// Longest profile line the parser looks at (longer lines are cut).
constexpr size_t kZtProfileLineMax = 255;
// Room the bad-pixel list entry and the profile writer get.
constexpr size_t kZtBadPixelsTextSize = 524288;
constexpr size_t kZtProfileTextSize = 655360;
// The files on the flash volume.
inline constexpr char kZtBadPixelsFileName[] = "bad_pixel_list.txt";
// The family number of the zk family, whose camera profile is not a file.
constexpr uint32_t kZtFamilyZk = 5;

// Folder of the host copy ("/tmp" unless replaced; null restores it) and
// the previous one; the text must outlive its use.
const char* ztSetProfileCopyDirectory(const char* directory);
// The host copy's path for a camera serial code at a local time.
void ztProfileCopyPath(uint32_t serial, const struct tm& local, char* path, size_t size);
// The folder of the host copies now.
const char* ztProfileCopyDirectory();
// Writes a host copy at `path`: opened without following a link (and
// without waiting on a pipe), created private to this user (0600), and
// refused unless it is a regular file of this user; `replace` empties a file
// that is there, else the text is appended. False when it cannot be opened
// or not all was written.
[[nodiscard]] bool ztWriteHostCopy(const char* path, const char* text, size_t length, bool replace);

// The camera's flash file system with volume "mmf1" mounted: unmounted and
// closed on every path once the instance exists.
struct FFS_Instance;
class ZtMountedVolume {
 public:
  ZtMountedVolume() = default;
  ZtMountedVolume(const ZtMountedVolume&) = delete;
  ZtMountedVolume& operator=(const ZtMountedVolume&) = delete;
  ~ZtMountedVolume();
  // 0, or 33 ("mfsInit failed\n" or "mfsMount failed (%d)\n" logged).
  [[nodiscard]] int32_t Open(ZTDEVICEHANDLE* handle);
  FFS_Instance* get() const { return instance_; }

 private:
  FFS_Instance* instance_ = nullptr;
};

extern "C" {

// 0 when the text was read to its end; the family key parser's non-zero
// answer when it stopped the parse; 20 without a camera context.
[[nodiscard]] int32_t ztParseProfile(ZTDEVICEHANDLE* handle, const char* text);

// 0 applied or nothing to apply; 1 invalid handle; 52 not the owner; 20 no
// context; 15 no memory; 30 a bad-pixel list or camera profile that does not
// parse; 33 no flash or a failed read; or the code of the family's
// ParseProfileNFFS.
[[nodiscard]] int32_t ztApplyCameraProfile(ZTDEVICEHANDLE* handle);

// 0 saved; 1; 52; 20; 33 no profile writer or no flash; 15 no memory for
// the text; 40 the profile file cannot be created or is written short, or
// the host copy failed (the flash is then not written).
[[nodiscard]] int32_t ztSaveCameraProfile(ZTDEVICEHANDLE* handle);

}  // extern "C"
