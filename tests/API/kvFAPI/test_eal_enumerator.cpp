// Enumerator tree: device lists, settings down the tree, selection of the
// device to open, open counting and the lock that waits for opens.
#include <atomic>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "Include/kvFAPI/kvApiCodes.h"
#include "Layers/EAL/EAL_DeviceEnumerator.h"
#include "platform/os_layer.h"
#include "tests/API/kvFAPI/fake_enumerators.h"

namespace {

using fake_eal::Enumerator;
using fake_eal::Feature;
using fake_eal::Tree;

// Exercises the device enumerators with fakes arranged as a tree: the root holds fgentl and v3api,
// and fgentl holds the leaves CALSim, PCIe, U3V and USB3. Settings travel down this tree, while
// enumeration collects device entries upwards into the list of each parent. An open searches the
// list of the enumerator it is called on, then uses the interface name of the entry to reach the
// enumerator that opens it. While it runs, the open is counted, and Lock() waits for that count to
// drop. Enumerate() therefore has to come before any open, since the open looks only at the lists.
TEST(EalEnumerator, NewEnumeratorIsEmptyWithDefaultSettings) {
  Enumerator e("Name", false);
  EXPECT_EQ(0u, e.GetNumberOfEnumeratedDevices());
  EXPECT_FALSE(e.IsEnumerated());
  EXPECT_EQ(0, e.simulators());
  EXPECT_FALSE(e.sensor_init_disabled());
  EXPECT_TRUE(e.pcie_ioctl_lock());
  EXPECT_FALSE(e.tolerate_checksum());
  EXPECT_FALSE(e.tolerate_frame_buffer());
  // All 128 slots exist; 128 is past the end.
  EXPECT_NE(nullptr, e.GetEnumeratedDevice(0));
  EXPECT_NE(nullptr, e.GetEnumeratedDevice(127));
  EXPECT_EQ(nullptr, e.GetEnumeratedDevice(128));
}

// The base class supplies the lists and the search but no access to hardware, so a concrete
// enumerator has to override these three operations.
TEST(EalEnumerator, BaseOperationsAreNotImplemented) {
  EAL_DeviceEnumerator base;
  EXPECT_EQ(KV_NOT_IMPLEMENTED, base.Enumerate());
  EAL_Device device;
  void* handle = nullptr;
  EXPECT_EQ(KV_NOT_IMPLEMENTED, base.OpenDeviceHandler(&device, &handle));
  EXPECT_EQ(KV_NOT_IMPLEMENTED, base.CloseDeviceHandler(&handle));
}

// The name is cut once when stored, to 9 characters, and again when read, to the caller's size
// less one: 4 bytes give "ABC".
TEST(EalEnumerator, NameIsCutToNineCharacters) {
  Enumerator e("ABCDEFGHIJKL", false);
  char name[32] = {};
  e.GetName(name, sizeof(name));
  EXPECT_STREQ("ABCDEFGHI", name);
  char small[4] = {};
  e.GetName(small, sizeof(small));
  EXPECT_STREQ("ABC", small);
}

// The settings are made on the root alone, each to the opposite of its default or to a number
// other than 0, so an enumerator that was passed over would still show its default.
TEST(EalEnumerator, SettingsReachEveryEnumeratorOfTheTree) {
  Tree tree;
  ASSERT_EQ(KV_OK, tree.root->SetNumberOfSimulators(0x123));
  ASSERT_EQ(KV_OK, tree.root->SetSensorInitializationDisable(true));
  ASSERT_EQ(KV_OK, tree.root->SetGlobalPcieeIoctlLockEnabled(false));
  ASSERT_EQ(KV_OK, tree.root->SetTolerateInvalidSensorBoardIdChecksum(true));
  ASSERT_EQ(KV_OK, tree.root->SetTolerateFrameBufferInitError(true));
  for (int i = 0; i < Tree::kCount; ++i) {
    Enumerator* e = tree.all(i);
    EXPECT_EQ(0x123, e->simulators()) << i;
    EXPECT_TRUE(e->sensor_init_disabled()) << i;
    EXPECT_FALSE(e->pcie_ioctl_lock()) << i;
    EXPECT_TRUE(e->tolerate_checksum()) << i;
    EXPECT_TRUE(e->tolerate_frame_buffer()) << i;
  }
  // A setting made lower down stays below.
  tree.fgentl->SetNumberOfSimulators(2);
  EXPECT_EQ(0x123, tree.root->simulators());
  EXPECT_EQ(0x123, tree.v3api->simulators());
  EXPECT_EQ(2, tree.leaves[3]->simulators());
}

// A failed setting is not rolled back: the parent and the child before the gap already hold the
// new value 3 when the error is answered.
TEST(EalEnumerator, SettingWithMissingSubEnumeratorAnswers11) {
  Enumerator parent("P", true);
  parent.AddSubEnumerator(new Enumerator("A", false));
  parent.AddSubEnumerator(new Enumerator("B", false));
  EAL_DeviceEnumerator* second = parent.sub(1);
  parent.set_sub(1, nullptr);
  EXPECT_EQ(KV_INVALID_ARG, parent.SetNumberOfSimulators(3));
  EXPECT_EQ(3, parent.simulators());
  EXPECT_EQ(3, static_cast<Enumerator*>(parent.sub(0))->simulators());
  EXPECT_EQ(KV_INVALID_ARG, parent.SetTolerateFrameBufferInitError(true));
  // Puts the detached child back, so that the parent ends the test with both of its children.
  parent.set_sub(1, second);
}

// The order is depth first: all of fgentl's leaves come before v3api. With 2 CALSim, 1 U3V and 3
// V3API devices, slots 0 and 1 are CALSim, 2 is U3V, and 3 to 5 are V3API.
TEST(EalEnumerator, EnumerationCollectsEveryInterfaceInTreeOrder) {
  Tree tree;
  tree.leaves[0]->devices = 2;  // CALSim
  tree.leaves[2]->devices = 1;  // U3V
  tree.v3api->devices = 3;
  ASSERT_EQ(KV_OK, tree.root->Enumerate());
  EXPECT_TRUE(tree.root->IsEnumerated());
  ASSERT_EQ(6u, tree.root->GetNumberOfEnumeratedDevices());
  // The middle level keeps a list of its own, here the 2 + 1 devices of its leaves.
  EXPECT_EQ(3u, tree.fgentl->GetNumberOfEnumeratedDevices());
  const char* expected[] = {"CALSim-0", "CALSim-1", "U3V-0",
                            "V3API-0",  "V3API-1",  "V3API-2"};
  for (uint32_t i = 0; i < 6; ++i) {
    EXPECT_EQ(expected[i],
              Feature(tree.root->GetEnumeratedDevice(i), EAL_FEATURE_SERIAL_NUMBER));
  }
  // Only the enumeration features travel up.
  EAL_Device* top = tree.root->GetEnumeratedDevice(0);
  EXPECT_EQ("CALSim", Feature(top, EAL_FEATURE_INTERFACE));
  EXPECT_EQ("FakeModel", Feature(top, EAL_FEATURE_NAME));
  EXPECT_EQ("", Feature(top, EAL_FEATURE_MODEL_ID));

  // A second enumeration rebuilds the lists from empty.
  tree.leaves[0]->devices = 0;
  tree.v3api->devices = 1;
  ASSERT_EQ(KV_OK, tree.root->Enumerate());
  // One U3V and one V3API device remain. Lists that were appended to would hold 6 + 2 = 8.
  EXPECT_EQ(2u, tree.root->GetNumberOfEnumeratedDevices());
}

// An open stores a model or sensor id override and version texts on the
// listed device; the device listed in that slot by the next enumeration is
// another camera and must not inherit them (it would open as that model).
TEST(EalEnumerator, AReusedSlotCarriesNothingOfTheDeviceListedThereBefore) {
  Tree tree;
  tree.leaves[0]->devices = 1;
  ASSERT_EQ(KV_OK, tree.root->Enumerate());
  // This points into the root's list, so the features set below are stored in slot 0 itself.
  EAL_Device* slot = tree.root->GetEnumeratedDevice(0);
  ASSERT_EQ(KV_OK, slot->SetFeature(EAL_FEATURE_MODEL_ID, "914"));
  ASSERT_EQ(KV_OK, slot->SetFeature(EAL_FEATURE_SENSOR_ID, "7"));
  ASSERT_EQ(KV_OK, slot->SetFeature(EAL_FEATURE_MCU1_VERSION, "1.2"));
  ASSERT_EQ(KV_OK, slot->SetFeature(EAL_FEATURE_FACTORY_SET_VERSION, "3"));

  tree.leaves[0]->devices = 0;
  // With CALSim empty, the only device now comes from v3api and lands in the same slot 0 of the
  // root.
  tree.v3api->devices = 1;
  ASSERT_EQ(KV_OK, tree.root->Enumerate());
  ASSERT_EQ(1u, tree.root->GetNumberOfEnumeratedDevices());
  EAL_Device* now = tree.root->GetEnumeratedDevice(0);
  EXPECT_EQ("V3API-0", Feature(now, EAL_FEATURE_SERIAL_NUMBER));
  for (uint32_t id : {EAL_FEATURE_MODEL_ID, EAL_FEATURE_SENSOR_ID, EAL_FEATURE_MCU1_VERSION,
                      EAL_FEATURE_FACTORY_SET_VERSION}) {
    EXPECT_EQ("", Feature(now, id)) << id;
  }
}

// There are 128 slots, but a list takes 127 devices at most. Finding more does not fail the
// enumeration: the surplus is dropped and Enumerate() still answers KV_OK, whereas adding directly
// to a full list answers KV_TOOMANYDEVICES.
TEST(EalEnumerator, ListsHoldAtMost127Devices) {
  Tree tree;
  tree.leaves[1]->devices = 130;
  ASSERT_EQ(KV_OK, tree.root->Enumerate());
  EXPECT_EQ(127u, tree.leaves[1]->GetNumberOfEnumeratedDevices());
  EXPECT_EQ(127u, tree.fgentl->GetNumberOfEnumeratedDevices());
  EXPECT_EQ(127u, tree.root->GetNumberOfEnumeratedDevices());
  EXPECT_EQ("PCIe-126", Feature(tree.root->GetEnumeratedDevice(126),
                                EAL_FEATURE_SERIAL_NUMBER));
  // Slot 127 is never filled.
  EXPECT_EQ("", Feature(tree.root->GetEnumeratedDevice(127),
                        EAL_FEATURE_SERIAL_NUMBER));
  EAL_Device extra;
  EXPECT_EQ(KV_TOOMANYDEVICES, tree.root->AddNextEnumeratedDevice(&extra));

  // Two interfaces that together find more than 127 fill the upper list.
  Tree split;
  split.leaves[0]->devices = 100;
  split.v3api->devices = 100;
  ASSERT_EQ(KV_OK, split.root->Enumerate());
  EXPECT_EQ(100u, split.fgentl->GetNumberOfEnumeratedDevices());
  EXPECT_EQ(127u, split.root->GetNumberOfEnumeratedDevices());
  // The CALSim devices take slots 0 to 99 and the V3API devices the 27 slots that are left, 100 to
  // 126. Slot 126 therefore holds number 126 - 100 = 26.
  EXPECT_EQ("V3API-26", Feature(split.root->GetEnumeratedDevice(126),
                                EAL_FEATURE_SERIAL_NUMBER));
}

// An index without a child, a negative index and an index whose child pointer is null all get the
// same answer.
TEST(EalEnumerator, EnumerateSubenumeratorRefusesUnknownAndMissing) {
  Enumerator parent("P", true);
  EXPECT_EQ(KV_INVALID_ARG, parent.EnumerateSubenumerator(0));
  EXPECT_EQ(KV_INVALID_ARG, parent.EnumerateSubenumerator(-1));
  parent.AddSubEnumerator(new Enumerator("A", false));
  EAL_DeviceEnumerator* held = parent.sub(0);
  parent.set_sub(0, nullptr);
  EXPECT_EQ(KV_INVALID_ARG, parent.EnumerateSubenumerator(0));
  parent.set_sub(0, held);
  // The lock was given back: an enumeration still runs.
  static_cast<Enumerator*>(held)->devices = 1;
  EXPECT_EQ(KV_OK, parent.EnumerateSubenumerator(0));
  // Enumerating a single child also adds its devices to the parent's list.
  EXPECT_EQ(1u, parent.GetNumberOfEnumeratedDevices());
}

TEST(EalEnumerator, AtMostFourSubEnumerators) {
  Enumerator parent("P", true);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(KV_OK, parent.AddSubEnumerator(new Enumerator("S", false)));
  }
  // A fifth child gets the same code as a device added to a full list.
  EXPECT_EQ(KV_TOOMANYDEVICES, parent.AddSubEnumerator(new Enumerator("S", false)));
}

// Each call goes one level down only. For "PCIe" the root answers fgentl, not the leaf, and fgentl
// then answers the leaf. A name that belongs to no child gives null, as "V3API" does when asked of
// fgentl.
TEST(EalEnumerator, InterfaceNamesRouteThroughTheTree) {
  Tree tree;
  EAL_Device device;
  const struct {
    const char* interface_name;
    EAL_DeviceEnumerator* from_root;
    EAL_DeviceEnumerator* from_fgentl;
  } cases[] = {
      {"CALSim", tree.fgentl, tree.leaves[0]},
      {"PCIe", tree.fgentl, tree.leaves[1]},
      {"U3V", tree.fgentl, tree.leaves[2]},
      {"USB3", tree.fgentl, tree.leaves[3]},
      {"V3API", tree.v3api, nullptr},
      {"GigE", nullptr, nullptr},
      {"", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    device.SetFeature(EAL_FEATURE_INTERFACE, c.interface_name);
    EXPECT_EQ(c.from_root, tree.root->GetSubEnumeratorByDeviceInterface(&device))
        << c.interface_name;
    EXPECT_EQ(c.from_fgentl,
              tree.fgentl->GetSubEnumeratorByDeviceInterface(&device))
        << c.interface_name;
    // A leaf selects nothing.
    EXPECT_EQ(nullptr, tree.leaves[0]->GetSubEnumeratorByDeviceInterface(&device));
  }
  EXPECT_EQ(nullptr, tree.root->GetSubEnumeratorByDeviceInterface(nullptr));
}

TEST(EalEnumerator, ApiMagicIsTheFirstWord) {
  // The second word is a guard: it must still be 0x55 after the magic has been written.
  uint32_t object[2] = {0, 0x55};
  EAL_DeviceEnumerator::SetAPIMagic(object, kApiMagicKv3Api);
  EXPECT_EQ(kApiMagicKv3Api, object[0]);
  EXPECT_EQ(0x55u, object[1]);
  EXPECT_EQ(kApiMagicKv3Api, EAL_DeviceEnumerator::GetAPIMagic(object));
  // A null object reads as magic 0 instead of being dereferenced.
  EXPECT_EQ(0u, EAL_DeviceEnumerator::GetAPIMagic(nullptr));
  EAL_DeviceEnumerator::SetAPIMagic(nullptr, 1);  // logged, nothing written
}

// Fixture with 14 listed devices: root slots 0 to 11 are PCIe-0 to PCIe-11, and slots 12 and 13
// are V3API-0 and V3API-1. More than ten are needed to tell hexadecimal index texts from decimal
// ones.
class EalOpen : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_.leaves[1]->devices = 12;  // PCIe-0 .. PCIe-11
    tree_.v3api->devices = 2;
    ASSERT_EQ(KV_OK, tree_.root->Enumerate());
    ASSERT_EQ(14u, tree_.root->GetNumberOfEnumeratedDevices());
  }
  // Runs after every test of this fixture, so an exit path of OpenDevice on the root that leaves
  // the open counted fails the test that took it.
  void TearDown() override { EXPECT_EQ(0, tree_.root->opening_count()); }
  Tree tree_;
  void* handle_ = nullptr;
};

// The index text is hexadecimal: "0000000a" is slot 10, which holds PCIe-10. OpenDeviceByIndex
// takes the number itself, and slot 13 is V3API-1 because v3api's devices start at slot 12.
TEST_F(EalOpen, ByIndexOpensThatSlotThroughItsInterface) {
  ASSERT_EQ(KV_OK, tree_.root->OpenDevice(EAL_OPEN_BY_INDEX, "0000000a", &handle_));
  // The handle that comes back is the fake enumerator that did the opening, which shows where the
  // request ended up.
  EXPECT_EQ(tree_.leaves[1], handle_);
  ASSERT_NE(nullptr, tree_.leaves[1]->opened);
  // The root hands its own list entry down.
  EXPECT_EQ(tree_.root->GetEnumeratedDevice(10), tree_.leaves[1]->opened);
  EXPECT_EQ("PCIe-10", Feature(tree_.leaves[1]->opened, EAL_FEATURE_SERIAL_NUMBER));
  // The open was counted while it ran.
  EXPECT_EQ(1, tree_.root->opening_count_seen);

  ASSERT_EQ(KV_OK, tree_.root->OpenDeviceByIndex(EAL_OPEN_BY_INDEX, 13, &handle_));
  EXPECT_EQ(tree_.v3api, handle_);
  EXPECT_EQ("V3API-1", Feature(tree_.v3api->opened, EAL_FEATURE_SERIAL_NUMBER));
}

// The whole text must consist of hexadecimal digits. A lenient conversion in the style of strtoul
// would skip the blank in " 1", accept the prefix of "0x1", stop at the g of "1g" and read "zz" as
// 0, and each of these would open a camera nobody asked for.
TEST_F(EalOpen, IndexTextThatIsNotANumberOpensNoCamera) {
  for (const char* id : {"zz", "", "-1", " 1", "0x1", "1g"}) {
    // Cleared on every round, so that an open made by an earlier text cannot be mistaken for one
    // made by this text.
    tree_.leaves[1]->opened = nullptr;
    EXPECT_EQ(KV_NO_DEVICES_FOUND,
              tree_.root->OpenDevice(EAL_OPEN_BY_INDEX, id, &handle_))
        << "'" << id << "'";
    EXPECT_EQ(nullptr, tree_.leaves[1]->opened) << id;
  }
}

TEST_F(EalOpen, IndexBeyondTheListIsNotFound) {
  // "e" is 14, the first index past the list; "0000007f" is 127, a slot that exists but is not
  // filled; "80" is 128, past the slots. The last text needs 72 bits and must not wrap round to a
  // valid index.
  for (const char* id : {"e", "0000007f", "80", "ffffffffffffffffff"}) {
    EXPECT_EQ(KV_NO_DEVICES_FOUND,
              tree_.root->OpenDevice(EAL_OPEN_BY_INDEX, id, &handle_))
        << id;
  }
}

// Device n carries n in all four identifiers. The serial number is what gets checked after each
// open, as it names the entry found whichever feature was compared.
TEST_F(EalOpen, IdentifierSelectorsCompareTheirFeature) {
  struct Case {
    int32_t selector;
    const char* id;
    const char* serial;
  } cases[] = {
      {EAL_OPEN_BY_SN, "PCIe-3", "PCIe-3"},
      {EAL_OPEN_BY_INST_PATH, "inst4", "PCIe-4"},
      {EAL_OPEN_BY_USER_ID, "user5", "PCIe-5"},
      {EAL_OPEN_BY_LOC_PATH, "loc6", "PCIe-6"},
  };
  for (const Case& c : cases) {
    tree_.leaves[1]->opened = nullptr;
    ASSERT_EQ(KV_OK, tree_.root->OpenDevice(c.selector, c.id, &handle_)) << c.id;
    ASSERT_NE(nullptr, tree_.leaves[1]->opened);
    EXPECT_EQ(c.serial, Feature(tree_.leaves[1]->opened, EAL_FEATURE_SERIAL_NUMBER));
  }
  // Exact, case-sensitive matches only.
  EXPECT_EQ(KV_NO_DEVICES_FOUND, tree_.root->OpenDevice(EAL_OPEN_BY_SN, "pcie-3", &handle_));
  // Neither does a prefix of a listed serial number.
  EXPECT_EQ(KV_NO_DEVICES_FOUND, tree_.root->OpenDevice(EAL_OPEN_BY_SN, "PCIe-", &handle_));
  // Selector 2 compares the instance path, not the serial number.
  EXPECT_EQ(KV_NO_DEVICES_FOUND,
            tree_.root->OpenDevice(EAL_OPEN_BY_INST_PATH, "PCIe-3", &handle_));
}

// A later match replaces an earlier one. The root's list reads SAME, OTHER, SAME, SAME, so slot 3
// wins, and that is the v3api device.
TEST(EalOpenDuplicates, TheLastMatchingDeviceIsOpened) {
  Tree tree;
  tree.leaves[1]->devices = 3;
  tree.leaves[1]->serials = {"SAME", "OTHER", "SAME"};
  tree.v3api->devices = 1;
  tree.v3api->serials = {"SAME"};
  ASSERT_EQ(KV_OK, tree.root->Enumerate());
  void* handle = nullptr;
  ASSERT_EQ(KV_OK, tree.root->OpenDevice(EAL_OPEN_BY_SN, "SAME", &handle));
  EXPECT_EQ(tree.v3api, handle);
  // The earlier matches are passed over, not opened and closed again.
  EXPECT_EQ(nullptr, tree.leaves[1]->opened);

  // Inside one interface's list too.
  ASSERT_EQ(KV_OK, tree.fgentl->OpenDevice(EAL_OPEN_BY_SN, "SAME", &handle));
  // The list of fgentl ends at slot 2, so the same serial number now selects the third PCIe
  // device.
  EXPECT_EQ(tree.fgentl->GetEnumeratedDevice(2), tree.leaves[1]->opened);
}

// OpenDevice raises the count before it does its work, so every way out has to lower it again. A
// count left above 0 would keep Lock() waiting.
TEST_F(EalOpen, OpenCountIsRestoredOnEveryExit) {
  // Wrong selector.
  EXPECT_EQ(KV_WRONG_PARAM_VALUE, tree_.root->OpenDevice(5, "1", &handle_));
  EXPECT_EQ(0, tree_.root->opening_count());
  EXPECT_EQ(KV_WRONG_PARAM_VALUE, tree_.root->OpenDevice(-1, "1", &handle_));
  EXPECT_EQ(0, tree_.root->opening_count());
  // Not found.
  EXPECT_EQ(KV_NO_DEVICES_FOUND, tree_.root->OpenDevice(EAL_OPEN_BY_SN, "none", &handle_));
  EXPECT_EQ(0, tree_.root->opening_count());
  // The interface refuses.
  tree_.leaves[1]->open_result = KV_UNKNOWN_HARDWARE;
  handle_ = nullptr;
  EXPECT_EQ(KV_UNKNOWN_HARDWARE, tree_.root->OpenDevice(EAL_OPEN_BY_INDEX, "1", &handle_));
  // A refused open leaves the caller's handle null.
  EXPECT_EQ(nullptr, handle_);
  EXPECT_EQ(0, tree_.root->opening_count());
  // A list whose enumerator has no open handler.
  EAL_DeviceEnumerator base;
  EAL_Device device;
  ASSERT_EQ(KV_OK, base.AddNextEnumeratedDevice(&device));
  // The entry in slot 0 is found, but the base has no child to pass it to, so its own handler
  // answers.
  EXPECT_EQ(KV_NOT_IMPLEMENTED, base.OpenDevice(EAL_OPEN_BY_INDEX, "0", &handle_));
}

// A null identifier and a null handle pointer share one code, while a pointer with all bits set
// has its own. All three are refused before any enumerator is asked to open.
TEST_F(EalOpen, ArgumentChecks) {
  EXPECT_EQ(KV_INVALID_ARG, tree_.root->OpenDevice(EAL_OPEN_BY_SN, nullptr, &handle_));
  EXPECT_EQ(KV_INVALID_ARG, tree_.root->OpenDevice(EAL_OPEN_BY_SN, "PCIe-1", nullptr));
  void** all_ones = reinterpret_cast<void**>(~uintptr_t{0});
  EXPECT_EQ(KV_INVALID_HANDLE, tree_.root->OpenDevice(EAL_OPEN_BY_SN, "PCIe-1", all_ones));
  EXPECT_EQ(nullptr, tree_.leaves[1]->opened);
}

// Slot 0 exists even when nothing is listed, so the search has to be bounded by the device count
// and not by whether a slot can be had.
TEST(EalOpenEmpty, EmptyListFindsNothing) {
  Tree tree;
  ASSERT_EQ(KV_OK, tree.root->Enumerate());
  void* handle = nullptr;
  EXPECT_EQ(KV_NO_DEVICES_FOUND, tree.root->OpenDevice(EAL_OPEN_BY_INDEX, "0", &handle));
  EXPECT_EQ(KV_NO_DEVICES_FOUND, tree.root->OpenDevice(EAL_OPEN_BY_SN, "", &handle));
}

// An open that blocks inside its handler until released, and a second thread
// that wants the enumerator's lock meanwhile.
struct LockRace {
  // Both events are manual-reset and start unsignalled. Once set they stay set, so it does not
  // matter whether the wait or the SetEvent comes first.
  HANDLE entered = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  HANDLE release = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  Enumerator* root = nullptr;
  // Written by the locking thread while the test thread reads it, hence atomic.
  std::atomic<bool> locked{false};
  std::atomic<int32_t> open_result{-1};
  // Both threads use these events through a pointer to this object, so it has to outlive them.
  ~LockRace() {
    CloseHandle(entered);
    CloseHandle(release);
  }
};

// Runs as the hook of the fake, on the opening thread and in the middle of the open. It reports
// that the open has got this far, then holds it there until the test sets release.
void BlockInHandler(void* argument) {
  auto* race = static_cast<LockRace*>(argument);
  SetEvent(race->entered);
  WaitForSingleObject(race->release, INFINITE);
}

// Opens slot 0 on a thread of its own, as the hook blocks it. The result goes back through the
// shared struct, since the thread's return value is not used.
void* OpenThread(void* argument) {
  auto* race = static_cast<LockRace*>(argument);
  void* handle = nullptr;
  race->open_result = race->root->OpenDevice(EAL_OPEN_BY_INDEX, "0", &handle);
  return nullptr;
}

void* LockThread(void* argument) {
  auto* race = static_cast<LockRace*>(argument);
  race->root->Lock();
  // Set only once Lock() has returned, so the flag tells that the lock was obtained and not just
  // asked for.
  race->locked = true;
  race->root->Unlock();
  return nullptr;
}

// One thread is parked inside an open while a second asks for the lock. The second must get
// nothing until the open ends, and must then get the lock without further help.
TEST(EalLock, LockWaitsWhileAnOpenRuns) {
  Tree tree;
  tree.leaves[0]->devices = 1;
  ASSERT_EQ(KV_OK, tree.root->Enumerate());
  LockRace race;
  race.root = tree.root;
  tree.leaves[0]->hook = BlockInHandler;
  tree.leaves[0]->hook_argument = &race;

  HANDLE opener = CreateThread(nullptr, 0, OpenThread, &race, 0, nullptr);
  ASSERT_NE(nullptr, opener);
  // The locking thread may start only after this: earlier, the open might not be counted yet and
  // the lock would rightly be free.
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(race.entered, 10000));
  EXPECT_EQ(1, tree.root->opening_count());

  HANDLE locker = CreateThread(nullptr, 0, LockThread, &race, 0, nullptr);
  ASSERT_NE(nullptr, locker);
  // The open is still running, so the lock cannot be had.
  Sleep(300);
  EXPECT_FALSE(race.locked.load());

  // Has to come before the waits below, because the opening thread cannot end until it is
  // released.
  SetEvent(race.release);
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(opener, 10000));
  // That this thread ends shows that the end of the open also lets a waiting Lock() go on.
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(locker, 10000));
  EXPECT_EQ(KV_OK, race.open_result.load());
  EXPECT_TRUE(race.locked.load());
  EXPECT_EQ(0, tree.root->opening_count());
  CloseHandle(opener);
  CloseHandle(locker);
}

// The same thread takes the lock twice and clears the list while holding it. Each Lock() needs its
// own Unlock(), and a lock that is not recursive would hang at the second call.
TEST(EalLock, LockIsRecursiveForItsThread) {
  Enumerator e("E", false);
  e.Lock();
  e.Lock();
  e.ClearEnumeratedDevices();
  e.Unlock();
  e.Unlock();
  // Counting opens still works after the nested use.
  e.LockOpening("test");
  // Opens are counted apart from the lock: LockOpening raises this count, and both Unlock() calls
  // have been made by now.
  EXPECT_EQ(1, e.opening_count());
  e.UnLockOpening("test");
  e.UnLockOpening("test");  // never below 0
  EXPECT_EQ(0, e.opening_count());
}

}  // namespace
