// The USB3 Vision device object over the kit's USB bus: Open with its
// endpoint association, the GenCP context on the control endpoints, the
// device description read through the manifest table, and the register list
// built from it reaching the camera's registers.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Include/kvFGenTL/FGenTL_FeatureIds.h"
#include "tests/support/fake_hw/virtual_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/usb3vision/u3v_test_common.h"
#include "tests/usb3vision/u3v_usb_harness.h"
#include "usb3vision/U3V_DevDescription.h"
#include "usb3vision/U3V_Handlers.h"

namespace u3v_handlers_test {

namespace {

using fakehw::U3vDevice;
using fakehw::U3vUsbCamera;
using Bytes = std::vector<uint8_t>;
using u3vtest::Config;
using u3vtest::Endpoint;
using u3vtest::Finish;
using u3vtest::Fixture;
using u3vtest::kOk;

// Status for a failed endpoint association. The tests below also expect it for a manifest file
// size out of range and for a description that cannot be written to a file, so it does not point
// to endpoints alone.
constexpr uint32_t kEndpointError = 0x4002;
constexpr uint32_t kManifestError = 0x4003;
constexpr uint16_t kReadMem = 0x0800;
constexpr uint16_t kWriteMem = 0x0802;

// ---- hand-made configuration descriptors ----
void AddInterface(Bytes& out, uint8_t number, uint8_t endpoints, uint8_t protocol) {
  // Nine bytes as the USB standard lays out an interface descriptor: length, type, number,
  // alternate setting 0, endpoint count, class 0xEF, subclass 0x05, protocol, no string. The
  // endpoint count is only announced here; the caller appends the endpoint descriptors itself.
  out.insert(out.end(), {9, LIBUSB_DT_INTERFACE, number, 0, endpoints, 0xEF, 0x05, protocol, 0});
}

// Builds text in which a lost, repeated or swapped 480-byte chunk shows. The i / 480 term shifts
// the pattern by one letter per chunk: index 0 gives 'a', index 480 gives (3360 + 1) % 26 = 7,
// 'h', and index 960 gives (6720 + 2) % 26 = 14, 'o'.
std::string Text(size_t size) {
  std::string text(size, ' ');
  for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 480) % 26);
  return text;
}

// Runs a U3V_Handlers object against the harness's simulated camera. Tests arrange the camera
// through regs_ (registers, planned answers, recorded commands) or device() (descriptors, claimed
// interfaces), then call handlers_ and compare both sides.
class HandlersTest : public u3vtest::UsbCameraHarness {
 protected:
  void SetUp() override {
    UsbCameraHarness::SetUp();
    handlers_ = std::make_unique<U3V_Handlers>();
    // The two objects are tied in both directions: usb_dev is linked to the harness's dal_, and
    // dal_ gets a raw pointer back to the handlers. dal_ does not own that pointer, so TearDown
    // has to clear it.
    handlers_->usb_dev.Link(dal_.get());
    dal_->u3v_handlers = handlers_.get();
  }
  void TearDown() override {
    // The order matters: first the raw pointer goes, so that dal_ never points to a freed object,
    // then the handlers, and the harness with its dal_ last, because usb_dev was linked to it.
    dal_->u3v_handlers = nullptr;
    handlers_.reset();
    UsbCameraHarness::TearDown();
  }

  // Replaces the configuration at index 1, the one the descriptor walk reads. It must be called
  // before Open to have an effect on it.
  void UseConfiguration(const Bytes& bytes) { device()->configurations[1] = bytes; }

  // Open and the bootstrap registers, as the back end does before the
  // description is read.
  void OpenWithBootstrap() {
    // A failing ASSERT leaves only this helper, not the calling test, which then goes on with an
    // object that is not open or has no registers.
    ASSERT_EQ(kOk, handlers_->Open());
    ASSERT_EQ(kOk, handlers_->genapi.AddAll_Registers());
  }

  uint32_t ReadDescription(std::string* log, const char* path = nullptr) {
    // The start value differs from the statuses the tests expect, so a call that never ran cannot
    // pass for a result. The log is overwritten on every call and holds only the messages of this
    // read.
    uint32_t status = 0xFFFFFFFF;
    *log = kvtest::LoggedAt(3, [&] {
      status = handlers_->Read_XML_Device_Description_from_Device_to_Buffer(path);
    });
    return status;
  }

  // The read commands at or after the address, in order.
  std::vector<U3vDevice::Command> ReadsFrom(uint64_t address) {
    // There is no upper bound, so the result counts description chunks only while nothing else
    // above the address is read. Commands the camera refused are in the record too.
    std::vector<U3vDevice::Command> out;
    for (const auto& command : regs_.commands()) {
      if (command.command_id == kReadMem && command.address >= address) out.push_back(command);
    }
    return out;
  }

  std::unique_ptr<U3V_Handlers> handlers_;
};

// ---------------------------------------------------------------- Open

TEST_F(HandlersTest, OpenFindsTheControlAndStreamEndpointsAndClaimsTheInterfaces) {
  ASSERT_EQ(kOk, handlers_->Open());
  EXPECT_EQ(U3vUsbCamera::kControlOut, handlers_->GetOutEndpoint());
  EXPECT_EQ(U3vUsbCamera::kControlIn, handlers_->GetInEndpoint());
  EXPECT_EQ(U3vUsbCamera::kStreamIn, handlers_->ep_streaming_in);
  EXPECT_EQ(1, handlers_->ep_streaming_in_found);
  EXPECT_EQ(U3vUsbCamera::kStreamIn, handlers_->stream.Get_Endpoint());
  // The stream's pipe carries the endpoint address in one of its bytes, and the asynchronous bulk
  // read takes its endpoint from there. Get_Endpoint alone would not show that the pipe was
  // filled.
  EXPECT_EQ(U3vUsbCamera::kStreamIn, handlers_->stream.pipe.bytes[HA_USB_PIPE_ENDPOINT_BYTE]);
  // The index is the interface protocol (0 control, 1 event, 2 streaming) and the value is the
  // interface. This camera numbers its interfaces in protocol order, so the two agree here.
  EXPECT_EQ(0u, handlers_->interface_by_protocol[0]);
  EXPECT_EQ(1u, handlers_->interface_by_protocol[1]);
  EXPECT_EQ(2u, handlers_->interface_by_protocol[2]);
  // The endpoint tables: control OUT in slot 2, control IN and stream IN in slot 1.
  const HA_USB_InterfaceEntry* entries = handlers_->usb_dev.interface_entries;
  EXPECT_EQ(1, entries[0].slots[2].valid);
  EXPECT_EQ(U3vUsbCamera::kControlOut, entries[0].slots[2].endpoint_address);
  EXPECT_EQ(U3vUsbCamera::kControlIn, entries[0].slots[1].endpoint_address);
  EXPECT_EQ(U3vUsbCamera::kStreamIn, entries[2].slots[1].endpoint_address);
  EXPECT_EQ(0, entries[1].slots[1].valid) << "event endpoints are not recorded";
  // The event interface is claimed as well, although its endpoint was not recorded above.
  EXPECT_EQ((std::set<int>{0, 1, 2}), device()->claimed);

  // GenCP goes through the control endpoints: the bootstrap registers read.
  ASSERT_EQ(kOk, handlers_->genapi.AddAll_Registers());
  // One byte more than the 64 passed as the size, and zeroed, so the text is terminated even if
  // the register fills all 64 bytes.
  char model[65] = {};
  uint64_t size = 0;
  ASSERT_EQ(kOk, handlers_->genapi.GetValueString(U3V_ABRM_MODEL_NAME, model, 64, &size));
  EXPECT_STREQ("U3V model", model);

  EXPECT_EQ(kOk, handlers_->Close());
  EXPECT_TRUE(device()->claimed.empty());
}

TEST_F(HandlersTest, OpenStartsTheRegisterListAfresh) {
  OpenWithBootstrap();
  ASSERT_GT(handlers_->genapi.Count(), 0);
  // Opened again without a Close in between. The list comes back empty, so the bootstrap registers
  // have to be added again after every Open, before anything looks them up.
  ASSERT_EQ(kOk, handlers_->Open());
  EXPECT_EQ(0, handlers_->genapi.Count());
}

TEST_F(HandlersTest, EndpointAssociationFailures) {
  struct Case {
    const char* what;
    Bytes config;
    const char* line;
  };
  // Builds a configuration with a single control interface (protocol 0) that has exactly the given
  // endpoints, so the missing direction is the only thing wrong with it.
  auto control_only = [](std::initializer_list<uint8_t> endpoints) {
    Bytes config = Config(1);
    AddInterface(config, 0, static_cast<uint8_t>(endpoints.size()), 0);
    for (uint8_t address : endpoints) Endpoint(config, address);
    return Finish(config);
  };
  // The control interface is complete here, with OUT 0x01 and IN 0x81, so the failure can come
  // only from the second interface's protocol 4.
  Bytes protocol4 = Config(2);
  AddInterface(protocol4, 0, 2, 0);
  Endpoint(protocol4, 0x01);
  Endpoint(protocol4, 0x81);
  AddInterface(protocol4, 1, 1, 4);
  Endpoint(protocol4, 0x82);
  Bytes no_endpoints = Config(1);
  AddInterface(no_endpoints, 0, 0, 0);
  Bytes interrupt_out = Config(1);
  AddInterface(interrupt_out, 0, 2, 0);
  // The address is a valid OUT address and only the transfer type is wrong. A search by direction
  // alone would accept this endpoint.
  Endpoint(interrupt_out, 0x01, LIBUSB_TRANSFER_TYPE_INTERRUPT);
  Endpoint(interrupt_out, 0x81);
  // The streaming interface comes first and holds the only OUT endpoint, while the control
  // interface has just IN 0x81. The search must therefore look at the interface's protocol and not
  // take the first OUT endpoint it meets.
  Bytes out_on_stream = Config(2);
  AddInterface(out_on_stream, 0, 1, 2);
  Endpoint(out_on_stream, 0x01);
  AddInterface(out_on_stream, 1, 1, 0);
  Endpoint(out_on_stream, 0x81);
  const Case cases[] = {
      {"a control interface with only an IN endpoint", control_only({0x81}),
       "U3V_Consumer Error:\"U3V_Handlers::AssociateEndpoints - control endpoint OUT not "
       "found\"\n"},
      {"a control interface with only an OUT endpoint", control_only({0x01}),
       "U3V_Consumer Error:\"U3V_Handlers::AssociateEndpoints - control endpoint IN not found\"\n"},
      {"interface protocol 4", Finish(protocol4),
       "U3V_Consumer Error:\"AssociateEndpoints: Unknown interface protocol\"\n"},
      {"an interface without endpoints", Finish(no_endpoints),
       "U3V_Consumer Error:\"U3V_Handlers::AssociateEndpoints - no control endpoints found\"\n"},
      {"an interrupt OUT endpoint is not a control endpoint", Finish(interrupt_out),
       "control endpoint OUT not found"},
      {"an OUT endpoint of the streaming interface is not a control endpoint",
       Finish(out_on_stream), "control endpoint OUT not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new object for each case, so that endpoints found in one case cannot satisfy the next.
    auto handlers = std::make_unique<U3V_Handlers>();
    handlers->usb_dev.Link(dal_.get());
    UseConfiguration(c.config);
    uint32_t status = 0;
    const std::string log = kvtest::LoggedAt(3, [&] { status = handlers->Open(); });
    EXPECT_EQ(kEndpointError, status);
    EXPECT_NE(std::string::npos, log.find(c.line)) << log;
    // Two messages are expected: the reason from the association itself, checked above, and this
    // one from Open, which names the step that failed.
    EXPECT_NE(std::string::npos,
              log.find("U3V_Consumer Error:\"Error on function (\" \"AssociateEndpoints()\" "
                       "\")\"\n"))
        << log;
    handlers->Close();
  }
}

TEST_F(HandlersTest, AFailedUsbOpenIsReported) {
  // A configuration that announces no interfaces makes the USB device's own Open fail, before the
  // endpoint association starts. The log therefore names usb_dev.Open() and not
  // AssociateEndpoints().
  device()->configurations[1] = Finish(Config(0));
  uint32_t status = 0;
  const std::string log = kvtest::LoggedAt(3, [&] { status = handlers_->Open(); });
  EXPECT_NE(kOk, status);
  EXPECT_NE(std::string::npos,
            log.find("U3V_Consumer Error:\"Error on function (\" \"usb_dev.Open()\" \")\"\n"))
      << log;
}

// Open is left out on purpose: the control endpoints are unknown until the association has run,
// and both raw calls have to notice that themselves.
TEST_F(HandlersTest, TheControlChannelNeedsItsEndpoints) {
  const uint8_t bytes[4] = {1, 2, 3, 4};
  std::string log = kvtest::LoggedAt(3, [&] {
    EXPECT_EQ(kEndpointError, handlers_->ControlSend_Raw(bytes, 4));
  });
  EXPECT_NE(std::string::npos,
            log.find("U3V_Consumer Error:\"ControlSend_Raw error - ep_control_out - not "
                     "found\"\n"));
  uint8_t buffer[16];
  uint32_t received = 0;
  log = kvtest::LoggedAt(3, [&] {
    EXPECT_EQ(kEndpointError, handlers_->ControlReceive_Raw(buffer, 16, 10, &received));
  });
  EXPECT_NE(std::string::npos,
            log.find("U3V_Consumer Error:\"ControlReceive_Raw error - ep_control_in - not "
                     "found\"\n"));
  // The endpoint is still missing here, yet the answer is the status for a bad parameter: the null
  // check comes before the endpoint check.
  EXPECT_EQ(0x8002u, handlers_->ControlReceive_Raw(buffer, 16, 10, nullptr));
  // Nothing reached the camera, and the engine sees a failed send.
  EXPECT_EQ(0, regs_.send_calls());
  uint32_t value = 0;
  fakehw::VirtualClock clock;  // the engine's waits cost no real time
  kvtest::LoggedAt(4, [&] {
    EXPECT_NE(kOk, GetCP_Register_Value32(&handlers_->u3v_gencp_ctx, 0, &value));
  });
  EXPECT_EQ(0, regs_.send_calls());
}

TEST_F(HandlersTest, ReadDeviceMemoryReadsTheCameraAndReportsFailures) {
  ASSERT_EQ(kOk, handlers_->Open());
  regs_.WriteString(0x5000, "camera bytes", 16);
  // The text has 12 characters and the read takes 16 bytes, so the bytes after the text end the
  // string for the comparison.
  char buffer[16] = {};
  ASSERT_EQ(kOk, handlers_->ReadDeviceMemory(0x5000, buffer, 16));
  EXPECT_STREQ("camera bytes", buffer);

  U3vDevice::AnswerPlan refused;
  refused.status = 0x8003;
  // The plan applies to the next command only. The camera's status 0x8003 has to come back to the
  // caller unchanged, not turned into one of the 0x4000 codes.
  regs_.PlanNext(refused);
  uint32_t status = 0;
  const std::string log =
      kvtest::LoggedAt(3, [&] { status = handlers_->ReadDeviceMemory(0x5000, buffer, 16); });
  EXPECT_EQ(0x8003u, status);
  // The log quotes the failing call as it is written in the source, so renaming an argument in
  // that call also changes the text expected here.
  EXPECT_NE(std::string::npos,
            log.find("GenCP_Read_Mem_Wait(&u3v_gencp_ctx, 0, addr, (u3v_data8*)data_buff, "
                     "data_buff_req_size, &result_count)"))
      << log;
}

// ---------------------------------------------------------------- description

TEST_F(HandlersTest, TheDescriptionIsReadIn480ByteChunksIntoAZeroTerminatedBuffer) {
  const std::string text = Text(1000);
  regs_.SetDeviceDescription(text);
  OpenWithBootstrap();
  std::string log;
  ASSERT_EQ(kOk, ReadDescription(&log)) << log;

  const auto reads = ReadsFrom(U3vDevice::kDescriptionAddress);
  ASSERT_EQ(3u, reads.size());
  // 1000 bytes split into 480 + 480 + 40. The last request is cut to what remains, since a full
  // chunk would read past the file and past the end of the buffer.
  const uint32_t lengths[] = {480, 480, 40};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(U3vDevice::kDescriptionAddress + 480 * i, reads[i].address) << i;
    EXPECT_EQ(lengths[i], reads[i].read_length) << i;
  }
  // The size includes the terminating zero, so it is one more than the file size in the manifest.
  EXPECT_EQ(1001u, handlers_->GetDeviceDescriptionBufferSize());
  const char* data = handlers_->GetDeviceDescriptionData();
  ASSERT_NE(nullptr, data);
  EXPECT_EQ(text, std::string(data, 1000));
  EXPECT_EQ('\0', data[1000]);
  // The manifest file version, as the enumerator shows it.
  char version[16];
  std::snprintf(version, sizeof version, "%02d.%02d.%02d", handlers_->manifest_file_version_major,
                handlers_->manifest_file_version_minor, handlers_->manifest_file_version_subminor);
  EXPECT_STREQ("01.02.03", version);
}

// A read the camera acknowledges with success but fewer bytes than asked
// leaves part of the destination unwritten: the manifest entry, a chunk of
// the description and a device memory read each fail then.
TEST_F(HandlersTest, AShortAcknowledgeFailsTheRead) {
  const std::string text = Text(1000);
  regs_.SetDeviceDescription(text);
  OpenWithBootstrap();
  // The position of the manifest reads is measured on a good run instead of being fixed, so the
  // cases below still hit the right command if the number of reads before the description changes.
  const size_t mark = regs_.commands().size();
  std::string log;
  ASSERT_EQ(kOk, ReadDescription(&log)) << log;
  const size_t per_read = regs_.commands().size() - mark;
  const size_t chunks = ReadsFrom(U3vDevice::kDescriptionAddress).size();
  ASSERT_EQ(3u, chunks);
  // Keeps the unsigned subtraction below from wrapping round.
  ASSERT_GE(per_read, chunks + 1);
  // Zero-based index of the command that reads the manifest entry, the last one before the chunks.
  // With reads for offset, count, entry and three chunks, per_read is 6 and the index is 6 - 3 - 1
  // = 2. The second chunk is then command 2 + 2 = 4.
  const size_t entry_read = per_read - chunks - 1;

  struct Case {
    const char* what;
    size_t command;  // the command of the description read answered short
    const char* call;
  };
  const Case cases[] = {
      {"manifest entry", entry_read, "manif_table_offset + 8, (u3v_data8 *)&manifest_entry"},
      {"second chunk", entry_read + 2, "device_description_data+read_addr, chunk_size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A default plan is an ordinary answer. Queuing one for each earlier command moves the short
    // answer to the command under test.
    for (size_t i = 0; i < c.command; ++i) regs_.PlanNext(U3vDevice::AnswerPlan{});
    U3vDevice::AnswerPlan short_answer;
    short_answer.missing_bytes = 8;
    regs_.PlanNext(short_answer);
    EXPECT_EQ(0x8005u, ReadDescription(&log));
    EXPECT_NE(std::string::npos, log.find(c.call)) << log;
    // The same read works straight afterwards, so the failed one left no state behind and used up
    // the planned answers.
    ASSERT_EQ(kOk, ReadDescription(&log)) << log;
    EXPECT_EQ(text, std::string(handlers_->GetDeviceDescriptionData(), 1000));
  }

  regs_.WriteString(0x5000, "camera bytes", 16);
  char buffer[16] = {};
  U3vDevice::AnswerPlan short_answer;
  // The camera answers 12 of the 16 bytes with a success status. The caller gets 0x8005 because
  // the received count is compared with the requested one.
  short_answer.missing_bytes = 4;
  regs_.PlanNext(short_answer);
  uint32_t status = 0;
  log = kvtest::LoggedAt(3, [&] { status = handlers_->ReadDeviceMemory(0x5000, buffer, 16); });
  EXPECT_EQ(0x8005u, status);
  EXPECT_NE(std::string::npos, log.find("data_buff_req_size, &result_count)")) << log;
}

TEST_F(HandlersTest, ManifestTableChecks) {
  struct Case {
    const char* what;
    uint64_t count;
    uint64_t size;
    uint32_t status;
    const char* line;
  };
  // The limits from both sides: 16 entries pass and 17 do not, and a size must lie between 1 and
  // 0xA00000 (10 x 1024 x 1024). The size 0x100000010 would become a plausible 16 if it were cut
  // to 32 bits, so the check has to use the full 64-bit value.
  const Case cases[] = {
      {"no entries", 0, 100, kManifestError, "No manifest table entries\n"},
      {"17 entries", 17, 100, kManifestError, "Too many Entries 17\n"},
      {"16 entries", 16, 100, kOk, nullptr},
      {"one entry of one byte", 1, 1, kOk, nullptr},
      {"a file of size 0", 1, 0, kEndpointError,
       "U3V_Consumer Error:\"Invalid manifest xml size\"\n"},
      {"a file one byte over 10 MiB", 1, 0xA00001, kEndpointError,
       "U3V_Consumer Error:\"Invalid manifest xml size\"\n"},
      {"a file size beyond 32 bits", 1, 0x100000010, kEndpointError,
       "U3V_Consumer Error:\"Invalid manifest xml size\"\n"},
  };
  // 200 bytes cover the largest accepted size in the table, 100, so an accepted case never reads
  // outside the mapped region.
  regs_.MapRegion(0x800000, Bytes(200, 'x'));
  OpenWithBootstrap();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    U3vDevice::ManifestEntry entry;
    entry.file_address = 0x800000;
    entry.file_size = c.size;
    regs_.WriteManifest(0xA000, c.count, entry);
    // The command record grows over the whole test, so a refused case is judged by the difference:
    // the checks must fail before the first byte of the file is requested.
    const auto before = ReadsFrom(0x800000).size();
    std::string log;
    EXPECT_EQ(c.status, ReadDescription(&log));
    if (c.line != nullptr) {
      EXPECT_NE(std::string::npos, log.find(c.line)) << log;
      EXPECT_EQ(before, ReadsFrom(0x800000).size()) << "the file was read";
    } else {
      EXPECT_EQ(c.size + 1, handlers_->GetDeviceDescriptionBufferSize());
      EXPECT_EQ(std::string(c.size, 'x'), handlers_->GetDeviceDescriptionData());
    }
  }
}

TEST_F(HandlersTest, ATenMebibyteDescriptionIsRead) {
  constexpr uint32_t kSize = 0xA00000;
  // Only the first and last bytes differ from the filler. This test is about size and both ends of
  // the buffer; the order of chunks is covered by the tests that use Text.
  std::string text(kSize, 'd');
  text[0] = '<';
  text[kSize - 1] = '>';
  regs_.SetDeviceDescription(text);
  OpenWithBootstrap();
  std::string log;
  ASSERT_EQ(kOk, ReadDescription(&log)) << log;
  EXPECT_EQ(kSize + 1, handlers_->GetDeviceDescriptionBufferSize());
  const char* data = handlers_->GetDeviceDescriptionData();
  EXPECT_EQ(0, std::memcmp(text.data(), data, kSize));
  EXPECT_EQ('\0', data[kSize]);
  // Rounded up: 10485760 / 480 gives 21845 full chunks and 160 bytes left over, so 21846 reads.
  EXPECT_EQ((kSize + 479) / 480, ReadsFrom(U3vDevice::kDescriptionAddress).size());
}

TEST_F(HandlersTest, AFailedChunkEndsTheReadAndKeepsWhatArrived) {
  const std::string text = Text(1000);
  regs_.SetDeviceDescription(text);
  OpenWithBootstrap();
  // Manifest offset, entry count, first entry, first chunk; the second chunk fails.
  for (int i = 0; i < 4; ++i) regs_.PlanNext(U3vDevice::AnswerPlan{});
  U3vDevice::AnswerPlan refused;
  refused.status = 0x8003;
  regs_.PlanNext(refused);
  std::string log;
  EXPECT_EQ(0x8003u, ReadDescription(&log));
  EXPECT_NE(std::string::npos,
            log.find("GenCP_Read_Mem_Wait(&u3v_gencp_ctx, 0, (u3v_data32)manifest_entry.Register_"
                     "Address + read_addr, device_description_data+read_addr, chunk_size, "
                     "&result_count)"))
      << log;
  // The refused read is counted, so two means the loop stopped there and the third chunk was never
  // requested.
  EXPECT_EQ(2u, ReadsFrom(U3vDevice::kDescriptionAddress).size());
  const char* data = handlers_->GetDeviceDescriptionData();
  ASSERT_NE(nullptr, data);
  EXPECT_EQ(text.substr(0, 480), std::string(data, 480));
  // The buffer has 1001 bytes, of which 480 arrived. The other 521 are zero, so they were cleared
  // before the read began and the partial text is still terminated.
  EXPECT_EQ(std::string(521, '\0'), std::string(data + 480, 521));

  // The next read replaces the partial buffer.
  ASSERT_EQ(kOk, ReadDescription(&log)) << log;
  EXPECT_EQ(text, handlers_->GetDeviceDescriptionData());
}

TEST_F(HandlersTest, TheDescriptionIsStoredToAFileOnRequest) {
  const std::string text = Fixture();
  regs_.SetDeviceDescription(text);
  OpenWithBootstrap();
  kvtest::TempDir dir;
  const std::string path = dir.Path("description.xml");
  std::string log;
  ASSERT_EQ(kOk, ReadDescription(&log, path.c_str())) << log;
  std::ifstream in(path, std::ios::binary);
  std::stringstream stored;
  stored << in.rdbuf();
  // The stored file has exactly the length of the text: the terminating zero counted in the buffer
  // size is not written. Binary mode keeps line ends unchanged for the comparison.
  EXPECT_EQ(text, stored.str());

  // The directory does not exist, so the file cannot be created. The camera's answers are good,
  // and the whole call still fails when only the storing goes wrong.
  const std::string unwritable = dir.Path("missing/description.xml");
  EXPECT_EQ(kEndpointError, ReadDescription(&log, unwritable.c_str()));
  EXPECT_NE(std::string::npos,
            log.find("U3V_Consumer Error:\"Error storing device description to file\"\n"))
      << log;
}

TEST_F(HandlersTest, AManifestOffsetWithoutTheBootstrapRegistersIsAnError) {
  regs_.SetDeviceDescription("<a/>");
  // Open alone leaves the register list empty, so the lookup of the manifest offset fails first
  // and no buffer is allocated.
  ASSERT_EQ(kOk, handlers_->Open());
  std::string log;
  EXPECT_NE(kOk, ReadDescription(&log));
  EXPECT_NE(std::string::npos,
            log.find("genapi.GetValue32(U3V_ABRM_MANIFEST_TABLE_OFFSET, &manif_table_offset)"))
      << log;
  EXPECT_EQ(nullptr, handlers_->GetDeviceDescriptionData());
}

// ---------------------------------------------------------------- end to end

TEST_F(HandlersTest, TheFixtureDescriptionReachesTheCamerasRegisters) {
  regs_.SetDeviceDescription(Fixture());
  // The feature ids serve directly as addresses in the camera. Limits can be registers of their
  // own: the maximum of Width is at Width_Max and the minimum of ExposureTime at its id + 4.
  regs_.WriteU32(FGenTL_FID_Width, 1920);
  regs_.WriteU32(FGenTL_FID_Width_Max, 4096);
  regs_.WriteFloat(FGenTL_FID_ExposureTime, 12.5f);
  regs_.WriteFloat(FGenTL_FID_ExposureTime + 4, 4.0f);
  regs_.WriteU32(FGenTL_FID_PixelFormat, 0x01100007);
  regs_.WriteString(FGenTL_FID_DeviceModelName, "KV-U3V-1234", 64);
  // Needs more than 32 bits, so a read that drops the upper half would not match.
  regs_.WriteU64(FGenTL_FID_TimeStamp, 0x123456789ABCull);

  OpenWithBootstrap();
  std::string log;
  ASSERT_EQ(kOk, ReadDescription(&log)) << log;
  U3V_ConsumerRegisterList& list = handlers_->genapi;
  const int32_t bootstrap = list.Count();
  uint32_t status = 0xFFFFFFFF;
  log = kvtest::LoggedAt(2, [&] {
    status = list.AddAll_Registers_From_DevDescription_XML(handlers_->GetDeviceDescriptionData());
  });
  ASSERT_EQ(kOk, status) << log;
  // The fixture adds eight registers to the bootstrap ones, which stay in the list. A feature
  // added to the fixture changes this number.
  EXPECT_EQ(bootstrap + 8, list.Count());

  uint32_t width = 0;
  ASSERT_EQ(kOk, list.GetValue32(FGenTL_FID_Width, &width));
  EXPECT_EQ(1920u, width);
  // The constant minimum stays in the entry; the maximum is the camera's register.
  ASSERT_NE(nullptr, list.FindRegisterQuiet(FGenTL_FID_Width));
  EXPECT_EQ(16u, list.FindRegisterQuiet(FGenTL_FID_Width)->min_const);
  uint32_t limit = 0;
  ASSERT_EQ(kOk, list.GetMaxUint32(FGenTL_FID_Width, &limit));
  EXPECT_EQ(4096u, limit);
  float exposure = 0;
  ASSERT_EQ(kOk, list.GetValueFloat(FGenTL_FID_ExposureTime, &exposure));
  EXPECT_FLOAT_EQ(12.5f, exposure);
  ASSERT_EQ(kOk, list.GetMinFloat(FGenTL_FID_ExposureTime, &exposure));
  EXPECT_FLOAT_EQ(4.0f, exposure);
  uint32_t pixel_format = 0;
  ASSERT_EQ(kOk, list.GetValue32(FGenTL_FID_PixelFormat, &pixel_format));
  EXPECT_EQ(0x01100007u, pixel_format);
  // This is not the current value, which is 0x01100007: whether an entry is valid follows from the
  // list in the description, not from what the camera is set to.
  EXPECT_TRUE(list.IsEnumEntryValid(FGenTL_FID_PixelFormat, 0x01080009));
  char model[65] = {};
  uint64_t size = 0;
  ASSERT_EQ(kOk, list.GetValueString(FGenTL_FID_DeviceModelName, model, 64, &size));
  EXPECT_STREQ("KV-U3V-1234", model);
  uint64_t timestamp = 0;
  ASSERT_EQ(kOk, list.GetValue64(FGenTL_FID_TimeStamp, &timestamp));
  EXPECT_EQ(0x123456789ABCull, timestamp);

  // A settable probe writes the camera's register at the feature id + 14.
  ASSERT_EQ(kOk, list.SetSettable(FGenTL_FID_Width_Settable, 640, 0.0f));
  EXPECT_EQ(640u, regs_.ReadU32(FGenTL_FID_Width + 14));
  const auto commands = regs_.commands();
  ASSERT_FALSE(commands.empty());
  // The last command on the bus is the write itself, and its address is the settable id. Together
  // with the check above this shows that the id equals Width + 14.
  EXPECT_EQ(kWriteMem, commands.back().command_id);
  EXPECT_EQ(uint64_t{FGenTL_FID_Width_Settable}, commands.back().address);
  ASSERT_EQ(kOk, list.SetSettable(FGenTL_FID_PixelFormat_Settable, 0x01080001, 0.0f));
  EXPECT_EQ(0x01080001u, regs_.ReadU32(FGenTL_FID_PixelFormat + 14));
}

TEST_F(HandlersTest, DestroyReleasesTheDescriptionMutexAndList) {
  regs_.SetDeviceDescription(Fixture());
  OpenWithBootstrap();
  std::string log;
  ASSERT_EQ(kOk, ReadDescription(&log)) << log;
  ASSERT_NE(nullptr, handlers_->GetDeviceDescriptionData());
  // Released explicitly while the object still exists. The pointers must be null and the list
  // empty afterwards, because the same object is released again below and destroyed in TearDown.
  handlers_->U3V_Handlers_Destroy();
  EXPECT_EQ(nullptr, handlers_->GetDeviceDescriptionData());
  EXPECT_EQ(nullptr, handlers_->u3v_gencp_ctx.request_mutex);
  EXPECT_EQ(0, handlers_->genapi.Count());
  // The owner frees the object afterwards (TearDown); a second release is harmless.
  handlers_->U3V_Handlers_Destroy();
}

}  // namespace

}  // namespace u3v_handlers_test
