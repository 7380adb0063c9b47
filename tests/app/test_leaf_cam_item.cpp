// The camera item: bounded copies, named parameters, state and its lists.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/cam_item.h"

namespace {

// Pins down kvCam and the copy helpers CopyStr and CopyNodeText by what a caller can observe:
// return values, stored text, printed lines and exception texts. Parameter tests write through
// SetParamValue or a shortcut setter and usually read back through Value, which reports a failed
// lookup as "<absent>" so that it differs from a stored empty text. ThrownText does the same for
// exceptions, turning them into strings. The fixture gives each test a new kvCam, so slots fill
// from 0 each time, while checks inside one test build on the slots and values left by the lines
// before them.
std::string Value(kvCam* cam, const char* name) {
  char buffer[512];
  memset(buffer, '#', sizeof(buffer));
  if (!cam->GetParamValue(name, buffer, sizeof(buffer))) return "<absent>";
  return buffer;
}

// Turns the outcome of an action into text that one EXPECT_EQ can compare. An exception that does
// not derive from std::runtime_error passes through and fails the test, so the exception type is
// checked as well as its message.
std::string ThrownText(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  return "<nothing thrown>";
}

// ---- CopyStr ----

TEST(CopyStr, CopiesCutsAtControlCharactersAndRefusesWhatDoesNotFit) {
  // The size is the capacity told to CopyStr, not the real length of the array, and printed is the
  // exact stdout text, empty where the call must stay silent.
  struct Case {
    const char* name;
    std::string source;
    size_t size;
    bool result;
    std::string stored;
    std::string printed;
  };
  // Bytes below 32 end the copy, while 127 and the bytes from 128 up are kept; the latter are
  // negative in a signed char, so a plain signed comparison with 32 would cut them. The literals
  // are split after the hex escape because a following 'a' or 'b' would be read as another hex
  // digit. Size 10 holds 9 characters and the terminator, so ten characters are refused.
  const Case cases[] = {
      {"plain", "abc", 10, true, "abc", ""},
      {"trailing line feed", "abc\n", 10, true, "abc", ""},
      {"carriage return and line feed", "v1.2\r\n", 10, true, "v1.2", ""},
      {"tab in the middle", "left\tright", 20, true, "left", ""},
      {"control character first", "\x1f" "abc", 10, true, "", ""},
      {"byte 127 is kept", "a\x7f" "b", 10, true, "a\x7f" "b", ""},
      {"bytes from 128 kept", "caf\xc3\xa9", 10, true, "caf\xc3\xa9", ""},
      {"empty", "", 10, true, "", ""},
      {"fits with its terminator", "123456789", 10, true, "123456789", ""},
      {"one too long", "0123456789", 10, false, "old",
       "CopyStr: Source string 0123456789 is too big - max size 10\n"},
      {"size zero", "", 0, false, "old", "CopyStr: Source string  is too big - max size 0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char destination[32];
    // The fill makes a forgotten terminator visible: "v1.2" needs its zero at index 4, where a 'z'
    // stands, because "old" occupies indexes 0 to 3. A refused copy must leave "old" as it was.
    memset(destination, 'z', sizeof(destination));
    strcpy(destination, "old");
    testing::internal::CaptureStdout();
    bool result = CopyStr(destination, c.size, c.source.c_str());
    // Fetching the captured text also ends the capture, so it happens once per row and before the
    // other checks can print anything into it.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(std::string(destination), c.stored);
  }
}

TEST(CopyStr, NullPointersThrow) {
  char destination[8] = "old";
  // A null pointer is reported by exception and not by a false result, which is reserved for a
  // source that does not fit.
  EXPECT_EQ(ThrownText([&] { CopyStr(destination, sizeof(destination), nullptr); }),
            "CopyStr: Error src is zero");
  EXPECT_EQ(ThrownText([&] { CopyStr(nullptr, 8, "abc"); }), "CopyStr: Error dest is zero");
  // The call with the null source had a valid destination, so this shows that the pointer check
  // comes before any write.
  EXPECT_STREQ(destination, "old");
}

// ---- hardware path entries ----

TEST(CopyNodeText, CutsToTheFieldAndAlwaysTerminates) {
  struct Case {
    const char* text;
    std::string expected;
  };
  const Case cases[] = {
      {"x8", "x8"}, {"2.5GT/s", "2.5GT/s"}, {"12345678", "1234567"}, {"", ""}, {nullptr, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    nodeInfo node;
    memset(node.width, '#', sizeof(node.width));
    memset(node.max_width, '#', sizeof(node.max_width));
    // The limit of 8 is smaller than the field, which leaves byte 8 as a guard. "12345678" is cut
    // to seven characters because the terminator takes the eighth byte, and a null text is stored
    // as an empty one.
    CopyNodeText(node.width, 8, c.text);
    EXPECT_EQ(std::string(node.width), c.expected);
    EXPECT_EQ(node.width[8], '#') << "wrote beyond the size";
    CopyNodeText(node.max_width, c.text);  // the whole field
    // Without an explicit size "12345678" stays whole, unlike in the call above. The null row
    // needs its own expected value because a std::string cannot be built from a null pointer.
    EXPECT_EQ(std::string(node.max_width), c.text != nullptr ? c.text : "");
  }
  nodeInfo node;
  const std::string long_text(300, 'd');
  CopyNodeText(node.device, long_text.c_str());
  // The expected length is taken from sizeof, so the check follows the field if its size changes,
  // as long as the 300 characters remain too long for it.
  EXPECT_EQ(std::string(node.device), long_text.substr(0, sizeof(node.device) - 1));
}

// ---- parameters ----

class CamItemTest : public ::testing::Test {
 protected:
  kvCam cam_;
};

// The third call finds "model name" in slot 0 and replaces its value there, so slot 2 stays empty.
// Indexes on both sides of the valid range, -1 and MAX_PARAMS, answer an empty name just like a
// free slot.
TEST_F(CamItemTest, SettingANameTwiceKeepsOneSlotWithTheSecondValue) {
  EXPECT_TRUE(cam_.SetParamValue("model name", "ZK-100"));
  EXPECT_TRUE(cam_.SetParamValue("interface", "USB3"));
  EXPECT_TRUE(cam_.SetParamValue("model name", "ZK-200"));
  EXPECT_EQ(Value(&cam_, "model name"), "ZK-200");
  EXPECT_STREQ(cam_.GetParamName(0), "model name");
  EXPECT_STREQ(cam_.GetParamName(1), "interface");
  EXPECT_STREQ(cam_.GetParamName(2), "");
  EXPECT_STREQ(cam_.GetParamName(-1), "");
  EXPECT_STREQ(cam_.GetParamName(MAX_PARAMS), "");
  EXPECT_EQ(Value(&cam_, "never set"), "<absent>");
  EXPECT_EQ(cam_.FindParam("never set"), nullptr);
  // The fatal form of the check stops the test here, since the next line would otherwise read
  // through a null pointer.
  ASSERT_NE(cam_.FindParam("interface"), nullptr);
  EXPECT_STREQ(cam_.FindParam("interface")->value, "USB3");
}

// Values follow the same cut as in the CopyStr cases, so a trailing line feed disappears but text
// after an inner tab is lost too.
TEST_F(CamItemTest, StoredValuesAreCutAtControlCharacters) {
  cam_.SetParamValue("firmware CPU", "4.33.28\n");
  cam_.SetParamValue("device user id", "left\tright");
  EXPECT_EQ(Value(&cam_, "firmware CPU"), "4.33.28");
  EXPECT_EQ(Value(&cam_, "device user id"), "left");
}

TEST_F(CamItemTest, TooLongValueIsRefusedAndTheOldValueStays) {
  // A value field takes 400 bytes with its terminator: 399 characters fit exactly and 400 do not.
  const std::string longest(399, 'v');
  const std::string too_long(400, 'w');
  cam_.SetParamValue("format", longest.c_str());
  EXPECT_EQ(Value(&cam_, "format"), longest);

  testing::internal::CaptureStdout();
  cam_.SetParamValue("format", too_long.c_str());
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "CopyStr: Source string " + too_long + " is too big - max size 400\n");
  EXPECT_EQ(Value(&cam_, "format"), longest);
}

// Names have a limit of 30 bytes with the terminator, so 29 characters is the longest that can be
// stored. A refused name must not leave a half-filled slot behind.
TEST_F(CamItemTest, NewNameOfThirtyCharactersTakesNoSlot) {
  const std::string longest_name(29, 'n');
  const std::string too_long_name(30, 'm');

  testing::internal::CaptureStdout();
  cam_.SetParamValue(too_long_name.c_str(), "value");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "CopyStr: Source string " + too_long_name + " is too big - max size 30\n");
  EXPECT_STREQ(cam_.GetParamName(0), "");
  EXPECT_EQ(cam_.FindParam(too_long_name.c_str()), nullptr);
  // Free slots report an empty name, so a search for the empty name must not match one of them.
  EXPECT_EQ(cam_.FindParam(""), nullptr);

  // The slot stays free for the next name, and names after it are found.
  cam_.SetParamValue("interface", "PCIe");
  cam_.SetParamValue(longest_name.c_str(), "kept");
  EXPECT_STREQ(cam_.GetParamName(0), "interface");
  EXPECT_STREQ(cam_.GetParamName(1), longest_name.c_str());
  EXPECT_EQ(Value(&cam_, "interface"), "PCIe");
  EXPECT_EQ(Value(&cam_, longest_name.c_str()), "kept");
}

TEST_F(CamItemTest, TheHundredAndFirstNameThrowsAndIsNotStored) {
  for (int i = 0; i < MAX_PARAMS; ++i) {
    std::string name = "p" + std::to_string(i);
    // Each value repeats the number in its name, so reading 57 from "p57" later shows that names
    // and values were not mixed up between slots.
    cam_.SetParamValue(name.c_str(), std::to_string(i).c_str());
  }
  // With all MAX_PARAMS slots taken, a new name has nowhere to go and the call throws. Replacing
  // the value of a known name needs no free slot and still works.
  EXPECT_EQ(ThrownText([&] { cam_.SetParamValue("one too many", "x"); }),
            "SetParamValue - no empty space for new parameters - see MAX_PARAMS");
  EXPECT_EQ(Value(&cam_, "one too many"), "<absent>");
  // Existing names can still be changed, and every name stayed readable.
  EXPECT_TRUE(cam_.SetParamValue("p99", "changed"));
  EXPECT_EQ(Value(&cam_, "p99"), "changed");
  EXPECT_EQ(Value(&cam_, "p0"), "0");
  EXPECT_EQ(cam_.GetParamInt("p57"), 57);
}

TEST_F(CamItemTest, GetParamValueCopiesAtMostTheLengthAndTerminates) {
  cam_.SetParamValue("order_id", "abcdef");
  struct Case {
    size_t length;
    std::string expected;
  };
  // The length counts the terminator: 4 yields "abc", and 7 is the first length that holds all six
  // letters. The 80-byte buffer keeps the guard at buffer[length] in bounds even for 64.
  const Case cases[] = {{1, ""}, {2, "a"}, {4, "abc"}, {6, "abcde"}, {7, "abcdef"}, {64, "abcdef"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    char buffer[80];
    memset(buffer, '#', sizeof(buffer));
    EXPECT_TRUE(cam_.GetParamValue("order_id", buffer, c.length));
    EXPECT_EQ(std::string(buffer), c.expected);
    EXPECT_EQ(buffer[c.length], '#') << "wrote beyond the length";
  }
  char untouched[4] = {'#', '#', '#', '#'};
  // The result says whether the name exists, not whether anything was copied. Length 0 has no room
  // for a terminator, so nothing is written and the array must not be read as a string.
  EXPECT_TRUE(cam_.GetParamValue("order_id", untouched, 0));
  EXPECT_EQ(untouched[0], '#');
  EXPECT_FALSE(cam_.GetParamValue("absent", untouched, sizeof(untouched)));
  EXPECT_EQ(untouched[0], '#');
}

TEST_F(CamItemTest, NumericReadsConvertTheValue) {
  struct Case {
    const char* value;
    int32_t as_int;
    float as_float;
  };
  // The number may follow a space or one leading 'x', and text after it is ignored: "x4" gives 4
  // and "350 MB" gives 350. An integer read of "2.5" drops the fraction.
  const Case cases[] = {
      {"42", 42, 42.0f}, {"x4", 4, 4.0f},       {"-7", -7, -7.0f},
      {"2.5", 2, 2.5f},  {"350 MB", 350, 350.0f}, {" 12", 12, 12.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    cam_.SetParamValue("PCI Link Width", c.value);
    EXPECT_EQ(cam_.GetParamInt("PCI Link Width"), c.as_int);
    EXPECT_FLOAT_EQ(cam_.GetParamFloat("PCI Link Width"), c.as_float);
  }
}

// Numeric reads have no default value: an absent name and an unreadable value both throw, with
// different messages. "xx2" fails although "x4" converts, because one leading 'x' is the limit.
TEST_F(CamItemTest, NumericReadsThrowForAbsentOrNonNumericValues) {
  cam_.SetParamValue("bandwidth", "n/a");
  cam_.SetParamValue("PCI bus gen", "xx2");
  EXPECT_EQ(ThrownText([&] { cam_.GetParamInt("cooling"); }),
            "Error: could not find the parameter cooling");
  EXPECT_EQ(ThrownText([&] { cam_.GetParamFloat("cooling"); }),
            "Error: could not find the parameter cooling");
  EXPECT_EQ(ThrownText([&] { cam_.GetParamInt("bandwidth"); }),
            "Error: the value (n/a) of parameter bandwidth couldn't be converted to int");
  EXPECT_EQ(ThrownText([&] { cam_.GetParamFloat("bandwidth"); }),
            "Error: the value (n/a) of parameter bandwidth couldn't be converted to float");
  EXPECT_EQ(ThrownText([&] { cam_.GetParamInt("PCI bus gen"); }),
            "Error: the value (xx2) of parameter PCI bus gen couldn't be converted to int");
}

TEST_F(CamItemTest, VerifiedMarks) {
  cam_.SetParamValue("firmware CPU", "4.33");
  EXPECT_FALSE(cam_.IsParamVerified("firmware CPU"));
  EXPECT_TRUE(cam_.SetParamVerified("firmware CPU", true));
  EXPECT_TRUE(cam_.IsParamVerified("firmware CPU"));
  // A new value does not change the mark.
  cam_.SetParamValue("firmware CPU", "4.34");
  EXPECT_TRUE(cam_.IsParamVerified("firmware CPU"));
  EXPECT_TRUE(cam_.SetParamVerified("firmware CPU", false));
  EXPECT_FALSE(cam_.IsParamVerified("firmware CPU"));
  // Marking an unknown name answers false, and the query after it does so too, so a false from
  // IsParamVerified can mean either unmarked or absent.
  EXPECT_FALSE(cam_.SetParamVerified("absent", true));
  EXPECT_FALSE(cam_.IsParamVerified("absent"));
}

TEST_F(CamItemTest, ShortcutsReadAndWriteTheirParameters) {
  EXPECT_EQ(cam_.GetSerialNumber(), "");
  // An empty serial number is dropped before it reaches the parameters, which is why the next line
  // expects no entry at all and not an empty value.
  cam_.SetSerialNumber("");
  EXPECT_EQ(Value(&cam_, "serial number"), "<absent>");
  // These 23 characters are stored in full, but the getter returns the first 19 because its 20
  // bytes include the terminator. Value shows the whole text.
  cam_.SetSerialNumber("12345678901234567890123");
  EXPECT_EQ(Value(&cam_, "serial number"), "12345678901234567890123");
  EXPECT_EQ(cam_.GetSerialNumber(), "1234567890123456789");  // read into 20 bytes

  cam_.SetLocationPath("usb@2:1.3");
  cam_.SetInstancePath("/dev/bus/usb/002/005");
  EXPECT_EQ(cam_.GetLocationPath(), "usb@2:1.3");
  EXPECT_EQ(cam_.GetInstancePath(), "/dev/bus/usb/002/005");
  EXPECT_EQ(Value(&cam_, "deviceLocPath"), "usb@2:1.3");
  EXPECT_EQ(Value(&cam_, "devicePath"), "/dev/bus/usb/002/005");
}

TEST_F(CamItemTest, ProtocolSetsItsParameterText) {
  struct Case {
    int32_t protocol;
    const char* text;
  };
  const Case cases[] = {{1, "USB3 Vision Protocol"}, {2, "KAVRI ZK Protocol"}, {0, "<absent>"},
                        {7, "<absent>"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.protocol);
    // A new camera for each row keeps the text set for protocol 1 or 2 from showing up in the rows
    // that expect none. The number itself is kept even when it has no text, as with 7.
    kvCam cam;
    cam.SetProtocol(c.protocol);
    EXPECT_EQ(cam.GetProtocol(), c.protocol);
    EXPECT_EQ(Value(&cam, "protocol"), c.text);
  }
}

TEST_F(CamItemTest, ReleaseClearsParametersAndState) {
  cam_.SetSerialNumber("SN42");
  cam_.SetParamValue("model name", "ZK-1");
  cam_.SetParamVerified("model name", true);
  cam_.SetProtocol(2);
  // Any leftover of this state would keep IsUsed true after Release, so the test sets a state
  // other than free before clearing.
  cam_.SetState(kvCam::kStateDiagnosedIssue);
  EXPECT_TRUE(cam_.IsUsed());

  cam_.Release();
  EXPECT_EQ(cam_.GetState(), kvCam::kStateFree);
  EXPECT_FALSE(cam_.IsUsed());
  EXPECT_EQ(Value(&cam_, "serial number"), "<absent>");
  EXPECT_EQ(cam_.GetSerialNumber(), "");
  EXPECT_FALSE(cam_.IsParamVerified("model name"));
  EXPECT_EQ(cam_.GetProtocol(), 0);
  for (int i = 0; i < MAX_PARAMS; ++i) EXPECT_STREQ(cam_.GetParamName(i), "") << i;

  // The freed slots are taken again from the first.
  cam_.SetParamValue("interface", "USB3");
  EXPECT_STREQ(cam_.GetParamName(0), "interface");
  EXPECT_FALSE(cam_.IsParamVerified("interface"));
}

TEST_F(CamItemTest, ProgrammingWayFollowsTheCameraFamily) {
  struct Case {
    const char* family;
    int32_t way;
  };
  const Case cases[] = {{"ZK", 1}, {"ZE", 1}, {"ZN", 1}, {"ZV", 1},
                        {"ZA", 1}, {"ZI", 2}, {"ZO", 2}, {"ZL", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.family);
    cam_.SetParamValue("camera family", c.family);
    EXPECT_EQ(cam_.GetProgrammingWay(), c.way);
  }
  const char kUnknown[] =
      "kvCam::GetProgrammingWay cannot determine the camera programming way by the camera "
      "family name";
  // The family must match exactly: lower case, an extra letter and an empty value are all refused.
  // A camera without the parameter gives the same message, so callers cannot tell the cases apart
  // by the text.
  for (const char* family : {"ZX", "zk", "ZKA", ""}) {
    SCOPED_TRACE(family);
    cam_.SetParamValue("camera family", family);
    EXPECT_EQ(ThrownText([&] { cam_.GetProgrammingWay(); }), kUnknown);
  }
  kvCam no_family;
  EXPECT_EQ(ThrownText([&] { no_family.GetProgrammingWay(); }), kUnknown);
}

TEST_F(CamItemTest, MeasurementsAndBandwidth) {
  cam_.SetBandwidth(3200);
  cam_.SetUsbPathMeasurements(5.1f, 0.2f, 4.9f, 0.45f);
  EXPECT_EQ(cam_.GetBandwidth(), 3200u);
  // The four values come back in the order of the setter's arguments, and callers index them by
  // position.
  const float* path = cam_.GetUsbPathMeasurements();
  EXPECT_FLOAT_EQ(path[0], 5.1f);
  EXPECT_FLOAT_EQ(path[1], 0.2f);
  EXPECT_FLOAT_EQ(path[2], 4.9f);
  EXPECT_FLOAT_EQ(path[3], 0.45f);
}

// ---- lists ----

TEST_F(CamItemTest, ProgrammingStepLookupByFirmwareType) {
  FwProgrammingStep cpu;
  cpu.firmware_type = 1;
  cpu.description = "CPU firmware";
  cpu.item_parameter = "firmware CPU";
  // The copy keeps firmware type 1 and is added after the FPGA step, so two entries share a type.
  // The lookup must return the one added first, while the list keeps all three in order.
  FwProgrammingStep second_cpu = cpu;
  second_cpu.description = "second CPU step";
  FwProgrammingStep fpga;
  fpga.firmware_type = 10;
  fpga.item_parameter = "firmware FPGA";
  cam_.AddFwDefinition(cpu);
  cam_.AddFwDefinition(fpga);
  cam_.AddFwDefinition(second_cpu);

  ASSERT_EQ(cam_.GetFwDefinitions().size(), 3u);
  EXPECT_EQ(cam_.GetFwDefinitions()[1].item_parameter, "firmware FPGA");

  FwProgrammingStep found = cam_.GetFwDefinitionByType(1);
  EXPECT_TRUE(found.valid);
  EXPECT_EQ(found.description, "CPU firmware");
  EXPECT_TRUE(cam_.GetFwDefinitionByType(10).valid);

  // A failed lookup is told by valid being false, with the number zero and the texts empty, so
  // callers have to check valid before using the step.
  FwProgrammingStep missing = cam_.GetFwDefinitionByType(11);
  EXPECT_FALSE(missing.valid);
  EXPECT_EQ(missing.firmware_type, 0);
  EXPECT_EQ(missing.description, "");
  EXPECT_EQ(missing.item_parameter, "");
  EXPECT_EQ(missing.published_file, "");

  cam_.ClearFwDefinitions();
  EXPECT_TRUE(cam_.GetFwDefinitions().empty());
  EXPECT_FALSE(cam_.GetFwDefinitionByType(1).valid);
}

TEST_F(CamItemTest, FlashFileListing) {
  cam_.AddFlashFile("cpu.bin", 1024);
  cam_.AddFlashFile("rp.zip", 77);
  ASSERT_EQ(cam_.GetFlashFileCount(), 2u);
  std::string name = "unchanged";
  int32_t size = -1;
  cam_.GetFlashFile(1, &name, &size);
  EXPECT_EQ(name, "rp.zip");
  EXPECT_EQ(size, 77);
  // The outputs are set again to values that the list does not hold, which shows that index 2, one
  // past the end, leaves both untouched.
  name = "unchanged";
  size = -1;
  cam_.GetFlashFile(2, &name, &size);
  EXPECT_EQ(name, "unchanged");
  EXPECT_EQ(size, -1);
  cam_.ClearFlashFiles();
  EXPECT_EQ(cam_.GetFlashFileCount(), 0u);
}

TEST_F(CamItemTest, OperationLogKeepsLinesInOrder) {
  cam_.AddOperationLogLine("erase");
  cam_.AddOperationLogLine("write");
  ASSERT_EQ(cam_.GetOperationLogLineCount(), 2u);
  EXPECT_EQ(cam_.GetOperationLogLine(0), "erase");
  EXPECT_EQ(cam_.GetOperationLogLine(1), "write");
  // An index past the end answers an empty text instead of failing, so the line count is what
  // separates an empty line from no line.
  EXPECT_EQ(cam_.GetOperationLogLine(2), "");
  cam_.ClearOperationLog();
  EXPECT_EQ(cam_.GetOperationLogLineCount(), 0u);
}

// A reader never sees a value half written by another thread.
TEST_F(CamItemTest, ValueCopiesAreAtomicAgainstAWriter) {
  // The two values have the same full length and differ at every position, so a mixture of both
  // equals neither and is counted as torn.
  const std::string a(399, 'a');
  const std::string b(399, 'b');
  // The parameter exists before the thread starts, so the first read cannot meet an absent name
  // and leave its buffer unset.
  cam_.SetParamValue("link troughput", a.c_str());
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) cam_.SetParamValue("link troughput", (i % 2 ? a : b).c_str());
    stop = true;
  });
  int torn = 0;
  int reads = 0;
  // The second condition forces at least one read even if the writer finishes all 2000 writes
  // before this loop is reached.
  while (!stop || reads == 0) {
    char buffer[400];
    cam_.GetParamValue("link troughput", buffer, sizeof(buffer));
    std::string value = buffer;
    if (value != a && value != b) ++torn;
    ++reads;
  }
  // The thread uses locals and cam_ by reference and must be joined before they go away;
  // destroying a joinable std::thread ends the program.
  writer.join();
  EXPECT_EQ(torn, 0);
}

}  // namespace
