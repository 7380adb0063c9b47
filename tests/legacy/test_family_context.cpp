// The family context table: its places share no byte with one another, with
// the named fields of the context or with the blocks of the library; landed
// places reach the field that keeps their value; the moved identity and mode
// rows no longer sit under family fields; each family's acquisition objects;
// and a TG load held for seconds costs the field queue nothing.
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kvApi/kv3State.h"
#include "legacy/ztAcquisition.h"
#include "legacy/ztApi.h"
#include "legacy/ztFamilyContext.h"
#include "legacy/ztHardwareInit.h"
#include "legacy/ztProfile.h"
#include "legacy/ztSettings.h"
#include "tests/support/fake_hw/virtual_clock.h"
#include "tests/support/legacy_camera_harness.h"

namespace family_context_test {

using kvtest::LegacyCameraHarness;
using kvtest::LegacyHarnessCamera;
using kvtest::LegacyWorker;

// Gives each test a context of its own on the heap. The tests rely on places they have not written
// reading as 0.
std::unique_ptr<_CAMERA> ZeroedContext() { return std::make_unique<_CAMERA>(); }

// Gives a byte distance from the start of the context. The result is unsigned, so an address below
// the camera wraps to a huge value instead of going negative.
size_t OffsetIn(_CAMERA* camera, const void* address) {
  return static_cast<size_t>(static_cast<const uint8_t*>(address) -
                             reinterpret_cast<const uint8_t*>(camera));
}

// Tells rows that own bytes at their offset from the rest. Landed rows are left out because they
// share bytes with an existing field on purpose, and object rows are looked up by role and family.
bool IsPlace(const ZtCtxRow& row) {
  return row.kind == ZtCtxKind::kField || row.kind == ZtCtxKind::kBlock;
}

// ---------------------------------------------------------------------------
// The table as a layout.

TEST(FamilyContextTable, NoTwoPlacesShareAByteNorTouchNamedFieldsOrTheEnds) {
  // Collisions are gathered and printed together at the end, so one run names every clashing pair
  // instead of stopping at the first.
  std::vector<std::string> faults;
  size_t places = 0;
  for (size_t i = 0; i < kZtCtxRowCount; ++i) {
    const ZtCtxRow& a = kZtCtxRows[i];
    if (!IsPlace(a)) continue;
    ++places;
    // A place may end exactly at kCameraContextSize, since its last byte is then the last byte of
    // the context. An empty place is a fault too, because it could never be seen to overlap.
    if (a.size == 0 || a.offset + a.size > kCameraContextSize) {
      faults.push_back(std::string(a.name) + " lies beyond the context");
    }
    // Starting at i + 1 compares each pair once and keeps a row from being reported as overlapping
    // itself.
    for (size_t j = i + 1; j < kZtCtxRowCount; ++j) {
      const ZtCtxRow& b = kZtCtxRows[j];
      if (IsPlace(b) && !ztCtxDisjoint(a.offset, a.size, b.offset, b.size)) {
        faults.push_back(std::string(a.name) + " overlaps " + b.name);
      }
    }
    for (const ZtCtxNamedField& field : kZtCameraNamedFields) {
      if (!ztCtxDisjoint(a.offset, a.size, field.offset, field.size)) {
        faults.push_back(std::string(a.name) + " overlaps _CAMERA::" + field.name);
      }
    }
  }
  EXPECT_TRUE(faults.empty()) << ::testing::PrintToString(faults);
  // An empty table would produce no faults, so the number of places is checked as well.
  EXPECT_GT(places, 100u) << "the table lost its rows";
}

TEST(FamilyContextTable, NamesAreUniqueAndBlocksAreTheLibrarysBlocks) {
  for (size_t i = 0; i < kZtCtxRowCount; ++i) {
    for (size_t j = i + 1; j < kZtCtxRowCount; ++j) {
      EXPECT_STRNE(kZtCtxRows[i].name, kZtCtxRows[j].name);
    }
  }
  // The third-generation state block, placed by that API.
  EXPECT_EQ(size_t{kV3StateOffset}, ztctx::v3_state_offset);
  EXPECT_EQ(size_t{kV3StateSize}, ztctx::v3_state_size);
  // The moved blocks answer through their accessors at the table's places.
  auto camera = ZeroedContext();
  EXPECT_EQ(ztctx::camera_identity_offset, OffsetIn(camera.get(), ztCameraIdentityOf(camera.get())));
  EXPECT_EQ(ztctx::mode_rows_offset + kZtModeRowFlagsOffset,
            OffsetIn(camera.get(), ztModeRowFlagsOf(camera.get(), 0)));
  // Rows 0 and 63 together pin the row stride: a stride wrong by one byte would leave row 0 in
  // place but move row 63 by 63 bytes.
  EXPECT_EQ(ztctx::mode_rows_offset + 63 * kZtModeRowSize + kZtModeRowFlagsOffset,
            OffsetIn(camera.get(), ztModeRowFlagsOf(camera.get(), 63)));
  // Valid indexes are 0 to 63. The first one past them answers null, not an address behind the
  // table.
  EXPECT_EQ(nullptr, ztModeRowFlagsOf(camera.get(), 64));
}

// Where a landed row's accessor points, for every landed row.
struct LandedAccess {
  const char* name;
  // Each lambda captures nothing, so it converts to a plain function pointer that calls the row's
  // accessor on the given context.
  void* (*address)(_CAMERA*);
  // Width in bytes of the whole row, element size times element count.
  size_t size;
};
// Built from the same definition list as the accessors: defining only the landed macro before the
// include turns each landed row into one entry here.
const LandedAccess kLanded[] = {
#define ZT_CTX_LANDED(name, offset, type, count, families, target) \
  {#name, [](_CAMERA* c) -> void* { return ztctx::name(c); }, sizeof(type) * (count)},
#include "legacy/ztFamilyContext.def"
};

TEST(FamilyContextTable, EveryLandedRowReachesAnExistingFieldOfItsWidth) {
  auto camera = ZeroedContext();
  size_t landed_rows = 0;
  for (const ZtCtxRow& row : kZtCtxRows) landed_rows += row.kind == ZtCtxKind::kLanded;
  // The two lists must have equal length before the loop, or a landed row could go without a
  // check. Each comparison in the line above adds 0 or 1.
  ASSERT_EQ(landed_rows, std::size(kLanded));
  for (const LandedAccess& landed : kLanded) {
    SCOPED_TRACE(landed.name);
    // A width of 0 would pass the containment checks below without proving anything, so it is
    // reported by itself.
    if (landed.size == 0) ADD_FAILURE() << "no width";
    const size_t at = OffsetIn(camera.get(), landed.address(camera.get()));
    ASSERT_LE(at + landed.size, kCameraContextSize);
    // Inside one named field, or inside one of the library's blocks, and
    // never on a family place of its own.
    bool in_named = false;
    for (const ZtCtxNamedField& field : kZtCameraNamedFields) {
      // The whole range has to fit in a single field. With a field at 100 of 8 bytes, a row at 104
      // of 4 bytes fits (108 <= 108), while one at 104 of 8 bytes does not (112 > 108).
      in_named |= at >= field.offset && at + landed.size <= field.offset + field.size;
    }
    bool in_block = false;
    for (const ZtCtxRow& row : kZtCtxRows) {
      if (row.kind == ZtCtxKind::kBlock) {
        in_block |= at >= row.offset && at + landed.size <= row.offset + row.size;
      }
      if (row.kind == ZtCtxKind::kField) {
        // A landed value that touched a family place would be kept in two rows at once, and
        // writing one would change the other.
        EXPECT_TRUE(ztCtxDisjoint(at, landed.size, row.offset, row.size)) << row.name;
      }
    }
    EXPECT_TRUE(in_named || in_block) << "lands on no kept field, at " << at;
  }
}

// The kept fields of the values the issue names: a family write through the
// table reaches the state the acquisition, settings and profile API read.
TEST(FamilyContextTable, FamilyValuesAreTheStateTheApiKeeps) {
  auto owned = ZeroedContext();
  _CAMERA* camera = owned.get();
  *ztctx::worker_running(camera) = 1;
  *ztctx::ring_size(camera) = 4;
  *ztctx::current_mode(camera) = 7;
  *ztctx::current_exposure(camera) = 1234;
  *ztctx::trigger_option(camera) = 1;
  *ztctx::default_gain(camera) = -3;
  *ztctx::vsub(camera) = 2.5f;
  *ztctx::transfer_count(camera) = 126;
  *ztctx::transfer_in_flight(camera) = 46;
  // The writes above went through the table and these reads go through the state structures and
  // plain members, so the values agree only where both reach the same bytes.
  EXPECT_EQ(1u, ztAcquisitionStateOf(camera)->running);
  EXPECT_EQ(4u, ztAcquisitionStateOf(camera)->field_buffer_count);
  EXPECT_EQ(7u, ztSettingsStateOf(camera)->mode);
  EXPECT_EQ(1234u, ztSettingsStateOf(camera)->exposure);
  EXPECT_EQ(1u, ztSettingsStateOf(camera)->trigger_option);
  EXPECT_EQ(-3, ztProfileStateOf(camera)->default_gain);
  EXPECT_EQ(2.5f, ztProfileStateOf(camera)->vsub);
  EXPECT_EQ(126u, camera->stream_buffer_count);
  EXPECT_EQ(46u, camera->stream_in_flight_count);
  // Addresses are compared here because the handle is still zero, and two equal zeros would not
  // show that the places are one.
  EXPECT_EQ(&ztAcquisitionStateOf(camera)->wake_event, ztctx::wake_event(camera));
}

// ---------------------------------------------------------------------------
// The places that used to share bytes.

TEST(FamilyContextPlaces, ProfileFlagAndFactoryWordAreTwoValues) {
  auto owned = ZeroedContext();
  _CAMERA* camera = owned.get();
  // All bits set, so a flag sharing even one byte with this word would no longer read 0. The write
  // of 1 to the flag then tests the opposite direction.
  camera->factory_info_address[1] = 0xFFFFFFFFu;
  EXPECT_EQ(0u, *ztctx::profile_applied_once(camera));
  *ztctx::profile_applied_once(camera) = 1;
  EXPECT_EQ(0xFFFFFFFFu, camera->factory_info_address[1]);
  EXPECT_EQ(0u, camera->factory_info_address[0]);
}

TEST(FamilyContextPlaces, IdentityLeavesTheZfModeAndCoolingFieldsAlone) {
  auto owned = ZeroedContext();
  _CAMERA* camera = owned.get();
  ZtCameraIdentity* identity = ztCameraIdentityOf(camera);
  // No byte of the fill is zero, so a field overlapping the identity block would stop reading as 0
  // in the checks that follow.
  std::memset(identity, 0xAB, sizeof(ZtCameraIdentity));
  EXPECT_EQ(0.0, *ztctx::housing_max_temperature(camera));
  EXPECT_EQ(0.0, *ztctx::cooling_target_min(camera));
  EXPECT_EQ(0, *ztctx::chunk_select(camera));
  EXPECT_EQ(0.0, *ztctx::api_gain(camera));
  EXPECT_EQ(0u, *ztctx::gain_index(camera));
  EXPECT_EQ(0u, *ztctx::mode_count(camera));
  // And the other way round.
  std::memset(identity, 0, sizeof(ZtCameraIdentity));
  *ztctx::mode_count(camera) = 64;
  *ztctx::api_gain(camera) = 6.0;
  *ztctx::housing_max_temperature(camera) = 40.0;
  *ztctx::current_mode(camera) = 3;
  *ztctx::exposure_max(camera) = 900000000u;
  const auto* bytes = reinterpret_cast<const uint8_t*>(identity);
  // The identity was cleared before the field writes, so any nonzero byte here came from one of
  // them. The assertion stops at the first such byte and prints its index.
  for (size_t i = 0; i < sizeof(ZtCameraIdentity); ++i) ASSERT_EQ(0, bytes[i]) << i;
}

TEST(FamilyContextPlaces, ModeRowsLieOutsideTheDescriptorRing) {
  auto owned = ZeroedContext();
  _CAMERA* camera = owned.get();
  // The ring is filled first and the flags read, then the roles are swapped. Both directions start
  // from a known state, which is why the ring is cleared before the flags are set.
  std::memset(ztctx::descriptor_ring(camera), 0x5A, ztctx::descriptor_ring_size);
  for (uint32_t mode = 0; mode < kZtModeTableRows; ++mode) {
    ASSERT_EQ(0u, *ztModeRowFlagsOf(camera, mode)) << mode;
  }
  std::memset(ztctx::descriptor_ring(camera), 0, ztctx::descriptor_ring_size);
  for (uint32_t mode = 0; mode < kZtModeTableRows; ++mode) *ztModeRowFlagsOf(camera, mode) = ~0u;
  const uint8_t* ring = ztctx::descriptor_ring(camera);
  for (size_t i = 0; i < ztctx::descriptor_ring_size; ++i) ASSERT_EQ(0, ring[i]) << i;
}

// ---------------------------------------------------------------------------
// The objects the acquisition API waits on, per family.

struct FamilyObjects {
  const char* family_name;
  // The value stored in model_family, by which the lookups choose their object.
  uint32_t family;
  size_t field_ready;  // offsets in `_CAMERA`
  size_t new_mode;
};

// Makes a distinct handle value for each offset, for example 0x10100 for offset 0x100, and never
// null. The values stand for no real object and are only compared.
HANDLE FakeHandle(size_t offset) { return reinterpret_cast<HANDLE>(0x10000 + offset); }

TEST(FamilyContextObjects, EachFamilyWaitsOnItsOwnObjects) {
  const size_t frame_event = offsetof(_CAMERA, context_event);
  const size_t e63896 = offsetof(_CAMERA, event_63896);
  const size_t e359528 = offsetof(_CAMERA, event_359528);
  // Families differ in which event plays which part: event_359528 announces a new mode for
  // families 1 and 6 but a ready field for 2, 3 and 5. Number 9 covers the fallback for an
  // unlisted family, which gets the same pair as 2.
  const FamilyObjects cases[] = {
      {"zt", 0, frame_event, e63896},   {"zf/zl", 1, frame_event, e359528},
      {"za", 2, e359528, e63896},       {"zy", 3, e359528, e63896},
      {"zk", 5, e359528, e63896},       {"ze", 6, frame_event, e359528},
      {"unknown", 9, e359528, e63896},
  };
  auto owned = ZeroedContext();
  _CAMERA* camera = owned.get();
  // Every field holds a handle made from its own offset, so a returned handle shows which field it
  // was read from.
  for (HANDLE* field : {&camera->mutex_359504, &camera->mutex_359512, &camera->second_mutex,
                        &camera->context_event, &camera->event_63896, &camera->event_359528}) {
    *field = FakeHandle(OffsetIn(camera, field));
  }
  for (const FamilyObjects& c : cases) {
    SCOPED_TRACE(c.family_name);
    camera->model_family = c.family;
    EXPECT_EQ(camera->mutex_359512, ztFieldQueueMutex(camera));
    EXPECT_EQ(camera->mutex_359504, ztTgLoadLock(camera));
    // The two locks must differ, or a mode load holding its lock would also stop the field queue.
    EXPECT_NE(ztTgLoadLock(camera), ztFieldQueueMutex(camera));
    EXPECT_EQ(FakeHandle(c.field_ready), ztFieldReadyEvent(camera));
    EXPECT_EQ(FakeHandle(c.new_mode), ztNewModeEvent(camera));
  }
  // The zf line's set-mode completion keeps 63896.
  camera->model_family = 1;
  // For this family event_63896 does not announce a new mode, so its lookup by role has to be
  // checked separately.
  EXPECT_EQ(camera->event_63896, ztContextObject(camera, kZtRoleSetModeComplete));
}

TEST(FamilyContextObjects, NoFamilyHasTwoObjectsForOneRole) {
  // Family 4 is included here although the previous test has no case for it.
  for (uint32_t family : {0u, 1u, 2u, 3u, 5u, 6u, 4u}) {
    const uint32_t bit = ztFamilyBit(family);
    for (int role = 0; role < kZtRoleCount; ++role) {
      int objects = 0;
      for (const ZtCtxRow& row : kZtCtxRows) {
        // Adds 1 for each object row that carries this role and has the family's bit in its mask.
        objects += row.kind == ZtCtxKind::kObject && row.role == role && (row.families & bit) != 0;
      }
      // A family may lack an object for some roles, but two rows for one role would make the
      // lookup ambiguous. The three roles checked next must be filled exactly once.
      EXPECT_LE(objects, 1) << "family " << family << " role " << role;
      if (role == kZtRoleFieldQueue || role == kZtRoleFieldReady || role == kZtRoleNewMode) {
        EXPECT_EQ(1, objects) << "family " << family << " role " << role;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// A mode load holding the TG load lock while the worker publishes fields.

class TgLoadLockDuringAcquisition : public ::testing::TestWithParam<uint32_t> {
 protected:
  void SetUp() override {
    harness_ = std::make_unique<LegacyCameraHarness>(LegacyHarnessCamera::kVirtual, 0x5A4B3031);
    handle_ = harness_->Open();
    ASSERT_NE(nullptr, handle_);
    camera_ = handle_->camera;
    // The family is replaced after opening, so the open itself runs the same way for each
    // parameter.
    camera_->model_family = GetParam();
    // One buffer more than the fields the worker is given, 13 for 12, so the stream does not have
    // to reuse a buffer.
    harness_->InstallFieldRing(camera_, kFields + 1);
  }
  void TearDown() override {
    // GoogleTest runs TearDown even after a fatal failure in SetUp, so the handle may still be
    // null. The harness goes last because the camera is shut down while it still exists.
    if (handle_ != nullptr) {
      LegacyWorker().release = true;
      EXPECT_EQ(KV_OK, ztUninitialize(handle_));
    }
    harness_.reset();
  }

  static constexpr uint32_t kFields = 12;
  std::unique_ptr<LegacyCameraHarness> harness_;
  ZTDEVICEHANDLE* handle_ = nullptr;
  _CAMERA* camera_ = nullptr;
};

INSTANTIATE_TEST_SUITE_P(LockingFamilies, TgLoadLockDuringAcquisition,
                         ::testing::Values(1u, 2u, 5u),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                           // Supplies the suffix of the test name, so a failure names the family
                           // instead of a parameter index.
                           return std::string(info.param == 1   ? "zf"
                                              : info.param == 2 ? "za"
                                                                : "zk");
                         });

TEST_P(TgLoadLockDuringAcquisition, HoldingItThreeSecondsCostsNoField) {
  LegacyWorker().fields = kFields;
  // Set after the attempt to take the lock whether or not it worked, so the main thread's wait
  // ends in both cases and can then read taken.
  std::atomic<bool> held{false};
  std::atomic<bool> all_received{false};
  std::atomic<bool> released{false};
  std::atomic<uint32_t> held_ms{0};
  std::atomic<bool> taken{false};
  std::thread loader;
  // Ends the hold and joins the loader however the test leaves.
  struct JoinOnExit {
    std::atomic<bool>& done;
    std::thread& thread;
    // A failed ASSERT returns early, and destroying a joinable std::thread terminates the process.
    // This object is declared after the thread and the flags, so it is destroyed before them and
    // can still use both.
    ~JoinOnExit() {
      done = true;
      if (thread.joinable()) thread.join();
    }
  } join_on_exit{all_received, loader};
  // The set-mode side: takes the lock and holds it for 3 s of its clock,
  // pacing the first part on real time until the fields are through, so that
  // the whole field stream runs while it holds.
  loader = std::thread([&] {
    fakehw::VirtualClock clock(1000);
    // A timeout of 0 takes the mutex at once or gives up, and a result of 0 means it was taken.
    taken = WaitForSingleObject(ztTgLoadLock(camera_), 0) == 0;
    held = true;
    if (!taken) return;
    const DWORD start = GetTickCount();
    // Unsigned subtraction keeps the elapsed time right when the tick count wraps: from 0xFFFFFF00
    // to 0x100 gives 0x200, or 512 ms.
    while (GetTickCount() - start < 3000) {
      Sleep(1);
      // Gives the worker and the receiving thread real time to run. Once all fields are in, the
      // rest of the hold needs no real delay.
      if (!all_received) std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    held_ms = GetTickCount() - start;
    // Set before the mutex is released, so a field counted while this is still false was received
    // with the lock held.
    released = true;
    // A mutex belongs to the thread that took it, so the release has to happen in this thread.
    ReleaseMutex(ztTgLoadLock(camera_));
  });
  while (!held) std::this_thread::yield();
  ASSERT_TRUE(taken.load()) << "the lock was free";

  // Acquisition starts only after the loader owns the lock, so no field can slip through before
  // the hold begins.
  ASSERT_EQ(KV_OK, ztStartAcquisition(handle_));
  uint32_t received_while_held = 0;
  for (uint32_t expected = 1; expected <= kFields; ++expected) {
    ASSERT_EQ(KV_OK, ztWaitForField(handle_, 2000)) << expected;
    ZtFieldRecord* field = nullptr;
    ASSERT_EQ(KV_OK, ztAcquireField(handle_, &field)) << expected;
    ASSERT_NE(nullptr, field);
    // Counters run from 1 without gaps. If field 5 were dropped, the fifth pass would see 6.
    EXPECT_EQ(expected, field->field_counter) << "a field was lost";
    received_while_held += released ? 0 : 1;
  }
  all_received = true;
  // The final value of held_ms is written at the end of the hold, so the thread is joined before
  // it is read.
  loader.join();
  EXPECT_EQ(kFields, received_while_held) << "the lock was not held throughout";
  EXPECT_GE(held_ms.load(), 3000u);
  EXPECT_EQ(kFields, kvtest::LegacyQueuedFields(camera_));
  EXPECT_EQ(KV_OK, ztStopAcquisition(handle_));
}

}  // namespace family_context_test
