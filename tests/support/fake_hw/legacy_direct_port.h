// The direct timing-generator and quadlet port of the legacy zt, zf and zl
// cameras, whose bus no transport of this system carries: static functions
// that fit the ReadTGMemory, WriteTGMemory, ReadQlet, WriteQlet and
// WriteTGBlock slots of a handle's ZTTRANSPORT, reaching a LegacyTgModel
// (the same one a kit USB 3.0 camera decodes its frames into, when shared).
//
// - TG writes and reads take whole TG addresses over the model's whole map
//   (legacy_tg_model.h); a status read at 0xFF0024 gives the full 12-byte
//   (zf) or 20-byte (cooler) view with the thermal model's temperatures.
// - WriteTGBlock writes its 32-bit words (little-endian bytes) as one TG
//   write of byte_count bytes.
// - Quadlets: WriteQlet stores the value, logs (id, value) in order and
//   hands it to the model's zt register map (legacy_tg_model.h);
//   ReadQlet answers the stored value; an id never set or written goes to
//   the quadlet read the handle had before the port came (the USB 3.0
//   transport's device information), or reads 0 without one.
// - Every TG access is logged with the handle it came on; the nth TG write
//   from now, or every TG read, can be made to fail (3, nothing lands); so
//   can the nth quadlet write.
//
// A port serves the handles it was installed on (a static table keyed by
// the handle); its destruction forgets them. A slot called with a handle no
// port serves answers 3.
//
// The camera's failure point (SetFailurePoint, access_failure_point.h; the
// one of the camera whose model the port reaches): each slot call enters
// the camera there as one legacy request (a quadlet read the handle's own
// transport answers is inside it). A call the point fails is logged, runs
// nothing and answers 3. The port's state (AddState, under "ldport:"): the
// quadlets it holds, "qlet:0x<id>"; the model's state is its owner's
// (LegacyUsb3Camera::AddState, or LegacyTgModel::AddState for a model of
// its own).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "legacy/w5api.h"
#include "tests/support/fake_hw/access_failure_point.h"
#include "tests/support/fake_hw/board.h"
#include "tests/support/fake_hw/legacy_tg_model.h"

namespace fakehw {

class LegacyDirectTgPort {
 public:
  static constexpr DWORD kFailed = 3;

  struct QletWrite {
    uint32_t id = 0;
    uint32_t value = 0;
    bool operator==(const QletWrite&) const = default;
  };
  struct TgAccess {
    bool write = false;
    bool block = false;  // through WriteTGBlock
    uint32_t address = 0;
    uint32_t length = 0;
    std::vector<uint8_t> data;  // a write's bytes
    const ZTDEVICEHANDLE* handle = nullptr;  // the handle the access came on
  };

  explicit LegacyDirectTgPort(std::shared_ptr<LegacyTgModel> model);
  ~LegacyDirectTgPort();
  LegacyDirectTgPort(const LegacyDirectTgPort&) = delete;
  LegacyDirectTgPort& operator=(const LegacyDirectTgPort&) = delete;

  // Puts the five slots into the handle's transport and serves it.
  void Install(ZTDEVICEHANDLE* handle);
  // Stops serving the handle (its slots stay; they then answer 3).
  void Uninstall(ZTDEVICEHANDLE* handle);

  static DWORD ReadTGMemory(ZTDEVICEHANDLE* h, int32_t channel, DWORD address, DWORD length,
                            void* out);
  static DWORD WriteTGMemory(ZTDEVICEHANDLE* h, int32_t channel, DWORD address, DWORD length,
                             const void* data);
  static DWORD WriteTGBlock(ZTDEVICEHANDLE* h, DWORD address, DWORD byte_count,
                            const DWORD* words);
  static DWORD ReadQlet(ZTDEVICEHANDLE* h, DWORD id, DWORD* value);
  static DWORD WriteQlet(ZTDEVICEHANDLE* h, DWORD id, DWORD value);

  LegacyTgModel& model() { return *model_; }
  void SetQlet(uint32_t id, uint32_t value);
  std::vector<QletWrite> qlet_writes() const;
  std::vector<TgAccess> tg_accesses() const;
  // The nth TG write (WriteTGMemory or WriteTGBlock) from now fails (0
  // disarms); TG reads fail while set.
  void FailTgWriteAt(int nth);
  void FailTgReads(bool fail);
  // The nth quadlet write from now fails (3: logged, but neither stored nor
  // handed to the model; 0 disarms).
  void FailQletWriteAt(int nth);
  // The point every slot call enters the camera through (see the top);
  // null (the default) counts and fails nothing.
  void SetFailurePoint(AccessFailurePoint* point);
  void AddState(DeviceState* state) const;

 private:
  static LegacyDirectTgPort* Serving(ZTDEVICEHANDLE* h);
  DWORD Write(const ZTDEVICEHANDLE* h, uint32_t address, uint32_t length, const uint8_t* data,
              bool block);
  DWORD Read(const ZTDEVICEHANDLE* h, uint32_t address, uint32_t length, uint8_t* out);

  std::shared_ptr<LegacyTgModel> model_;
  mutable std::mutex lock_;
  std::map<uint32_t, uint32_t> qlets_;
  std::vector<QletWrite> qlet_writes_;
  std::vector<TgAccess> accesses_;
  int write_failure_countdown_ = 0;
  int qlet_failure_countdown_ = 0;
  bool fail_reads_ = false;
  std::atomic<AccessFailurePoint*> failure_point_{nullptr};
};

}  // namespace fakehw
