// The PCIe driver model, driven through raw calls of the DAL driver seam the
// way the PCIe back end calls it.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>

#include <atomic>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Layers/DAL/DAL_PCIe_Driver.h"
#include "platform/os_layer.h"
#include "tests/support/fake_hw/pcie_driver_model.h"
#include "tests/support/pcie_host_buffer.h"

namespace {

namespace pcie = fakehw::pcie;
using fakehw::PcieDriverModel;

using pciehost::Build;
using pciehost::Buffer;
using pciehost::BusAddress;
using pciehost::GetReg;
using pciehost::Lock;
using pciehost::PieceLength;
using pciehost::PutDescriptor;
using pciehost::Queue;
using pciehost::Region;
using pciehost::Request;
using pciehost::Seam;
using pciehost::SetReg;
using pciehost::Unlock;

class PcieModel : public ::testing::Test {
 protected:
  void SetUp() override {
    camera_ = model_.AddCamera(0x2301);
    const std::string node = std::string(Seam()->dev_root) + "/kavri0";
    fd_ = Seam()->open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    if (fd_ >= 0) Seam()->close(fd_);
  }
  // Words waiting on the descriptor, read without blocking.
  int DrainWords() {
    int words = 0;
    uint32_t word;
    while (Seam()->read(fd_, &word, 4) == 4) ++words;
    return words;
  }
  // No notification comes for 50 ms.
  void ExpectQuiet() {
    pollfd quiet{fd_, POLLIN, 0};
    timespec fifty_ms{0, 50'000'000};
    EXPECT_EQ(0, Seam()->ppoll(&quiet, 1, &fifty_ms, nullptr));
  }
  // Waits (up to 5 s each) until `count` words have come.
  void AwaitWords(int count) {
    int words = 0;
    while (words < count) {
      pollfd p{fd_, POLLIN, 0};
      timespec limit{5, 0};
      ASSERT_EQ(1, Seam()->ppoll(&p, 1, &limit, nullptr));
      uint32_t word;
      if (Seam()->read(fd_, &word, 4) == 4) ++words;
    }
  }
  // A frame shape of a test geometry.
  static PcieDriverModel::Camera::FrameShape TestShape(bool sending, uint64_t bytes,
                                                       std::string fault = "") {
    PcieDriverModel::Camera::FrameShape shape;
    shape.sending = sending;
    shape.bytes = bytes;
    shape.made_of = "test geometry";
    shape.fault = std::move(fault);
    return shape;
  }
  PcieDriverModel model_;
  PcieDriverModel::Camera* camera_ = nullptr;
  int fd_ = -1;
};

TEST_F(PcieModel, InstalledTableNamesItsOwnRoots) {
  EXPECT_EQ(PcieDriverModel::Table(), Seam());
  EXPECT_STRNE("/dev", Seam()->dev_root);
  EXPECT_EQ(model_.dev_root(), Seam()->dev_root);
  model_.WriteSysFile("module/kavri_cam_pcie/parameters/MAX_NUM_BUF", "3000\n");
  const std::string path =
      std::string(Seam()->sys_root) + "/module/kavri_cam_pcie/parameters/MAX_NUM_BUF";
  int fd = Seam()->open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  char text[16] = {};
  EXPECT_EQ(5, Seam()->read(fd, text, sizeof(text) - 1));
  EXPECT_STREQ("3000\n", text);
  Seam()->close(fd);
}

TEST_F(PcieModel, RegistersRoundTripThroughTheRequests) {
  EXPECT_EQ(0x2301u, GetReg(fd_, 11));
  ASSERT_EQ(0, SetReg(fd_, 69, 0x15A));
  EXPECT_EQ(0x15Au, GetReg(fd_, 69));
  EXPECT_EQ((std::vector<uint32_t>{0x15A}), camera_->board.WritesTo(0, 69));
  // The write request's upper region bytes are ignored, as the product
  // leaves them unset.
  uint32_t record[5] = {0xABCDEF00u, 96 * 4, 4, 1, 0x11223344};
  ASSERT_EQ(0, Request(fd_, pcie::kSetReg, record, 20, nullptr));
  // Block read of consecutive registers, destination in the record and again
  // as user pointer.
  camera_->board.Set(0, 97, 0x55667788);
  uint32_t words[2] = {};
  uint8_t block[24] = {};
  const uint32_t head[4] = {0, 96 * 4, 4, 2};
  std::memcpy(block, head, 16);
  const uint64_t dest = reinterpret_cast<uintptr_t>(words);
  std::memcpy(block + 16, &dest, 8);
  ASSERT_EQ(0, Request(fd_, pcie::kReadRegBlock, block, 24, words));
  EXPECT_EQ(0x11223344u, words[0]);
  EXPECT_EQ(0x55667788u, words[1]);
}

TEST_F(PcieModel, MalformedRequestsAreRefusedAndRecorded) {
  struct Case {
    const char* name;
    unsigned long number;
    uint32_t record[5];
    size_t size;
    int error;
  } cases[] = {
      {"unknown number", 0xC0187899ul, {0, 4, 4, 1, 0}, 16, ENOTTY},
      {"register read number with another size", 0xC0207801ul, {0, 4, 4, 1, 0}, 16, ENOTTY},
      {"width other than 4", pcie::kSetReg, {0, 4, 2, 1, 0}, 20, EINVAL},
      {"count other than 1", pcie::kSetReg, {0, 4, 4, 3, 0}, 20, EINVAL},
      {"unaligned offset", pcie::kSetReg, {0, 6, 4, 1, 0}, 20, EINVAL},
  };
  for (const Case& c : cases) {
    errno = 0;
    EXPECT_EQ(-1, Request(fd_, c.number, c.record, c.size, nullptr)) << c.name;
    EXPECT_EQ(c.error, errno) << c.name;
  }
  EXPECT_EQ(std::size(cases), model_.faults().size());
  EXPECT_EQ(-1, Seam()->ioctl(12345, pcie::kSetReg, nullptr));
  EXPECT_EQ(EBADF, errno);
}

TEST_F(PcieModel, InterruptRequestIsChecked) {
  uint8_t request[32] = {};
  const uint32_t two = 2, four = 4, all = 0xFFFFFFFF;
  std::memcpy(request + 8, &two, 4);
  std::memcpy(request + 16, &four, 4);
  std::memcpy(request + 20, &all, 4);
  EXPECT_EQ(0, Request(fd_, pcie::kInitializeInterrupt, request, 32, request));
  EXPECT_TRUE(camera_->interrupt_initialised);
  request[8] = 3;
  EXPECT_EQ(-1, Request(fd_, pcie::kInitializeInterrupt, request, 32, request));
}

TEST_F(PcieModel, LockFillsPagesWithThemselvesAndUnlockMustNameThem) {
  Region r;
  r.length = 5000;  // two pages, the second a short piece
  r.memory = static_cast<uint8_t*>(PageAlloc(8192));
  ASSERT_TRUE(Lock(fd_, &r, 0));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(r.memory), BusAddress(r, 0));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(r.memory) + 4096, BusAddress(r, 1));
  EXPECT_EQ(4096u, PieceLength(r, 0));
  EXPECT_EQ(904u, PieceLength(r, 1));
  ASSERT_EQ(1u, model_.locked_regions().size());

  // Locking it again overlaps; a list not filled by a lock cannot be synced.
  Region again = r;
  EXPECT_FALSE(Lock(fd_, &again, 0));
  std::vector<uint8_t> blank(40, 0);
  EXPECT_EQ(-1, Request(fd_, pcie::kSyncForCpu, blank.data(), blank.size(), nullptr));
  // An unlock whose region record names other memory is refused.
  uint8_t wrong[24];
  std::memcpy(wrong, r.lock, 24);
  wrong[12] = 7;
  EXPECT_EQ(-1, Request(fd_, pcie::kUnlockMemory, r.list.data(), r.list.size(), wrong));
  EXPECT_EQ(0, Request(fd_, pcie::kSyncForCpu, r.list.data(), r.list.size(), nullptr));
  EXPECT_EQ(0, Unlock(fd_, &r));
  EXPECT_TRUE(model_.locked_regions().empty());
  EXPECT_EQ(-1, Request(fd_, pcie::kSyncForDevice, r.list.data(), r.list.size(), nullptr));
  EXPECT_EQ(-1, Unlock(fd_, &r));
  model_.FailNextLock(EOPNOTSUPP);
  EXPECT_FALSE(Lock(fd_, &r, 0));
  EXPECT_EQ(EOPNOTSUPP, errno);
  PageFree(r.memory, 8192);
}

TEST_F(PcieModel, DmaFillsExactlyTheLockedPagesOfA256PageChain) {
  Buffer b;
  Build(fd_, &b, 256);
  ASSERT_EQ(2u * 4096u, b.descriptors.length);
  Queue(fd_, b, 5);
  EXPECT_EQ(0, DrainWords());
  ASSERT_TRUE(model_.StepDma(0));

  const auto records = model_.dma_records();
  ASSERT_EQ(1u, records.size());
  ASSERT_TRUE(records[0].ok) << records[0].fault;
  EXPECT_EQ(5u, records[0].slot);
  std::vector<uint64_t> expected{BusAddress(b.header, 0)};
  for (uint32_t i = 0; i < 256; ++i) expected.push_back(BusAddress(b.image, i));
  EXPECT_EQ(expected, records[0].pieces);

  uint64_t frame = 0;
  uint32_t width = 0;
  std::memcpy(&frame, b.header.memory + 8, 8);
  std::memcpy(&width, b.header.memory + 32, 4);
  EXPECT_EQ(1u, frame);
  EXPECT_EQ(camera_->header.width, width);
  size_t mismatches = 0;
  for (uint32_t k = 0; k < b.image.length; ++k) {
    if (b.image.memory[k] != fakehw::PciePatternByte(frame, k)) ++mismatches;
  }
  EXPECT_EQ(0u, mismatches);

  // The event: one pending in register 34, the slot in register 33, one word.
  EXPECT_EQ(1u, (GetReg(fd_, 34) >> 7) & 0x3FF);
  EXPECT_EQ(5u | 0x1000u, GetReg(fd_, 33));
  EXPECT_EQ(0u, (GetReg(fd_, 34) >> 7) & 0x3FF);
  EXPECT_EQ(1, DrainWords());
  EXPECT_FALSE(model_.StepDma(0));  // nothing queued any more
}

// A whole camera sends the frame the host programmed in register 45 (64-bit
// words): that many bytes of the pattern, the rest of the buffer untouched;
// a frame size of 0 or one longer than the buffer is refused, and what fits
// goes in.
TEST_F(PcieModel, AWholeCameraWritesTheFrameTheHostProgrammed) {
  constexpr uint32_t kPages = 3;
  constexpr uint64_t kRoom = kPages * 4096u;
  const struct {
    uint32_t words;
    uint64_t written;
    const char* fault;  // empty: none
  } kCases[] = {
      {1, 8, ""},
      {1000, 8000, ""},
      {kRoom / 8, kRoom, ""},
      {0, 0, "frame size (register 45) is 0"},
      {kRoom / 8 + 1, kRoom, "buffer of 12288 bytes is shorter than the 12296-byte frame"},
  };
  camera_->frame_size_from_host = true;
  size_t faults = 0;
  uint32_t slot = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.words);
    Buffer b;
    Build(fd_, &b, kPages);
    std::memset(b.image.memory, 0xEE, b.image.length);
    ASSERT_EQ(0, SetReg(fd_, pcie::kRegFrameWords, c.words));
    Queue(fd_, b, ++slot);
    ASSERT_TRUE(model_.StepDma(0));
    const PcieDriverModel::DmaRecord record = model_.dma_records().back();
    ASSERT_TRUE(record.ok) << record.fault;
    EXPECT_EQ(c.written, record.bytes);
    uint64_t frame = 0;
    std::memcpy(&frame, b.header.memory + 8, 8);
    size_t wrong = 0, touched = 0;
    for (uint64_t k = 0; k < c.written; ++k) wrong += b.image.memory[k] != fakehw::PciePatternByte(frame, k);
    for (uint64_t k = c.written; k < kRoom; ++k) touched += b.image.memory[k] != 0xEE;
    EXPECT_EQ(0u, wrong);
    EXPECT_EQ(0u, touched) << "bytes after the frame written";
    const std::vector<std::string> seen = model_.faults();
    if (*c.fault == '\0') {
      EXPECT_EQ(faults, seen.size());
    } else {
      ASSERT_EQ(faults + 1, seen.size());
      EXPECT_NE(std::string::npos, seen.back().find(c.fault)) << seen.back();
    }
    faults = seen.size();
    DrainWords();
    ASSERT_EQ(0, Unlock(fd_, &b.image));
    ASSERT_EQ(0, Unlock(fd_, &b.header));
    ASSERT_EQ(0, Unlock(fd_, &b.descriptors));
  }
}

// The DMA engine on its own (no whole camera around it) fills the buffer
// whole, whatever register 45 holds.
TEST_F(PcieModel, TheDmaEngineAloneFillsTheBufferWhole) {
  Buffer b;
  Build(fd_, &b, 2);
  ASSERT_EQ(0, SetReg(fd_, pcie::kRegFrameWords, 1));
  Queue(fd_, b, 1);
  ASSERT_TRUE(model_.StepDma(0));
  EXPECT_EQ(2u * 4096u, model_.dma_records().back().bytes);
  EXPECT_TRUE(model_.faults().empty());
}

// The image header carries the power-up format until the host sets header
// words (register 36 the word, register 37 its value): from then on every
// image carries them at 4 bytes per word, the frame id and timestamp stay
// the camera's own, and the camera answers the format it now sends.
TEST_F(PcieModel, ImagesCarryTheHeaderWordsTheHostSet) {
  camera_->header.width = 640;
  camera_->header.height = 480;
  auto word = [](const Buffer& b, uint32_t index) {
    uint32_t v = 0;
    std::memcpy(&v, b.header.memory + 4 * index, 4);
    return v;
  };
  Buffer first, second, third;
  Build(fd_, &first, 1);
  Build(fd_, &second, 1);
  Build(fd_, &third, 1);
  Queue(fd_, first, 0);
  ASSERT_TRUE(model_.StepDma(0));
  EXPECT_EQ(640u, word(first, 8));
  EXPECT_EQ(480u, word(first, 9));
  EXPECT_EQ(640u, camera_->HeaderWord(pcie::kHeaderWordWidth, 640));

  struct Set {
    uint32_t word, value;
  };
  // Width and height, the user word 24 and one word (2) where the camera
  // writes its frame id.
  for (const Set& set : {Set{8, 19776}, Set{9, 13120}, Set{24, 0xCAFE}, Set{2, 0xBAD}}) {
    ASSERT_EQ(0, SetReg(fd_, pcie::kRegHeaderAddress, set.word));
    ASSERT_EQ(0, SetReg(fd_, pcie::kRegHeaderData, set.value));
  }
  // Register 36 alone changes no word.
  ASSERT_EQ(0, SetReg(fd_, pcie::kRegHeaderAddress, 10));
  for (Buffer* b : {&second, &third}) {
    Queue(fd_, *b, 1);
    ASSERT_TRUE(model_.StepDma(0));
    EXPECT_EQ(19776u, word(*b, 8));
    EXPECT_EQ(13120u, word(*b, 9));
    EXPECT_EQ(0xCAFEu, word(*b, 24));
    EXPECT_EQ(0u, word(*b, 10));
    EXPECT_EQ(camera_->header.pixel_format, word(*b, 7));
  }
  uint64_t frame = 0;
  std::memcpy(&frame, third.header.memory + 8, 8);
  EXPECT_EQ(3u, frame);
  EXPECT_EQ(19776u, camera_->HeaderWord(pcie::kHeaderWordWidth, 640));
  EXPECT_EQ(13120u, camera_->HeaderWord(pcie::kHeaderWordHeight, 480));
}

TEST_F(PcieModel, PollAndReadSeeOneWordPerEvent) {
  Buffer a, b;
  Build(fd_, &a, 3);
  Build(fd_, &b, 1);
  Queue(fd_, a, 0);
  Queue(fd_, b, 1);
  pollfd p{fd_, POLLIN, 0};
  timespec zero{0, 0};
  EXPECT_EQ(0, Seam()->ppoll(&p, 1, &zero, nullptr));
  ASSERT_TRUE(model_.StepDma(0));
  ASSERT_TRUE(model_.StepDma(0, 1));  // the second is lost: event, no data
  EXPECT_EQ(1, Seam()->ppoll(&p, 1, &zero, nullptr));
  EXPECT_TRUE(p.revents & POLLIN);
  EXPECT_EQ(2u, (GetReg(fd_, 34) >> 7) & 0x3FF);
  EXPECT_EQ(0x1000u, GetReg(fd_, 33));
  EXPECT_EQ(1u | 0x1000u | (1u << 26), GetReg(fd_, 33));
  EXPECT_EQ(0u, b.header.memory[8]);  // nothing written for the lost one
  EXPECT_EQ(2, DrainWords());
  uint32_t word;
  errno = 0;
  EXPECT_EQ(-1, Seam()->read(fd_, &word, 4));
  EXPECT_EQ(EAGAIN, errno);
  // An event that names no buffer, and the event-queue reset.
  model_.PostBareEvent(0, 1);
  EXPECT_EQ(1u << 26, GetReg(fd_, 33));
  model_.PostBareEvent(0, 0);
  ASSERT_EQ(0, SetReg(fd_, 34, 0x40));
  EXPECT_EQ(0u, (GetReg(fd_, 34) >> 7) & 0x3FF);
  EXPECT_EQ(2, DrainWords());
}

TEST_F(PcieModel, ChainWithoutItsLastFlagIsReportedNotFollowed) {
  Buffer b;
  Build(fd_, &b, 4, /*with_last=*/false);
  Queue(fd_, b, 2);
  ASSERT_TRUE(model_.StepDma(0));
  const auto records = model_.dma_records();
  ASSERT_EQ(1u, records.size());
  EXPECT_FALSE(records[0].ok);
  EXPECT_NE(std::string::npos, records[0].fault.find("not locked")) << records[0].fault;
  ASSERT_FALSE(model_.faults().empty());
  EXPECT_EQ(0, DrainWords());
  EXPECT_EQ(0u, (GetReg(fd_, 34) >> 7) & 0x3FF);
  for (uint32_t k = 0; k < b.image.length; ++k) ASSERT_EQ(0, b.image.memory[k]) << k;
  EXPECT_EQ(0, b.header.memory[8]);
}

TEST_F(PcieModel, QueueResetAndPoolFull) {
  Buffer b;
  Build(fd_, &b, 1);
  camera_->pool_size = 2;
  Queue(fd_, b, 0);
  EXPECT_EQ(0u, GetReg(fd_, 41) & 1u);
  Queue(fd_, b, 1);
  EXPECT_EQ(1u, GetReg(fd_, 41) & 1u);
  ASSERT_EQ(0, SetReg(fd_, 41, 0x10000000));
  EXPECT_EQ(0u, GetReg(fd_, 41) & 3u);
  EXPECT_FALSE(model_.StepDma(0));
  EXPECT_NE(0u, GetReg(fd_, 0) & 0x400u);  // engine idle
}

TEST_F(PcieModel, PacerSendsFramesOnlyWhileTheStreamRuns) {
  Buffer b[3];
  for (uint32_t i = 0; i < 3; ++i) {
    Build(fd_, &b[i], 2);
    Queue(fd_, b[i], i);
  }
  // Streaming is off: the frames of 50 periods go nowhere, the buffers stay
  // queued and no notification comes.
  model_.StartPacer(0, 1);
  ExpectQuiet();
  EXPECT_EQ(0u, GetReg(fd_, 22)) << "no underrun while the stream is off";
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(0u, b[i].header.memory[8]);

  ASSERT_EQ(0, SetReg(fd_, 23, 0x10));
  AwaitWords(3);
  model_.StopPacer();
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(i + 1, b[i].header.memory[8]);
}

// A camera whose sensor and logic shape its frames: each frame holds the
// shape's bytes whatever register 45 says; a register 45 that disagrees, or
// a shape the host programmed into nothing, is recorded (each text once,
// however many frames meet it).
TEST_F(PcieModel, AShapedFrameFollowsTheCameraAndADisagreeingRegister45IsRecorded) {
  constexpr uint32_t kPages = 4;
  const struct {
    const char* name;
    uint64_t shape_bytes;
    std::string shape_fault;
    uint32_t words;  // register 45
    uint64_t written;
    const char* fault;  // empty: none
  } kCases[] = {
      {"agrees", 9600, "", 1200, 9600, ""},
      {"one word short", 9600, "", 1199, 9600,
       "frame size (register 45) of 9592 bytes disagrees with the 9600-byte frame the camera "
       "makes (test geometry)"},
      {"one word long", 9600, "", 1201, 9600, "of 9608 bytes disagrees"},
      {"longer than the buffer", kPages * 4096u + 8, "", (kPages * 4096u + 8) / 8,
       kPages * 4096u, "shorter than the 16392-byte frame"},
      {"programmed into nothing", 0, "the crop holds no column", 0, 0,
       "DMA: the crop holds no column"},
  };
  camera_->frame_size_from_host = true;
  uint32_t slot = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    camera_->frame_shape = [&c] { return TestShape(true, c.shape_bytes, c.shape_fault); };
    ASSERT_EQ(0, SetReg(fd_, pcie::kRegFrameWords, c.words));
    const size_t before = model_.faults().size();
    for (int frame = 0; frame < 2; ++frame) {
      Buffer b;
      Build(fd_, &b, kPages);
      Queue(fd_, b, ++slot);
      ASSERT_TRUE(model_.StepDma(0));
      const PcieDriverModel::DmaRecord record = model_.dma_records().back();
      ASSERT_TRUE(record.ok) << record.fault;
      EXPECT_EQ(c.written, record.bytes);
      DrainWords();
      ASSERT_EQ(0, Unlock(fd_, &b.image));
      ASSERT_EQ(0, Unlock(fd_, &b.header));
      ASSERT_EQ(0, Unlock(fd_, &b.descriptors));
    }
    const std::vector<std::string> seen = model_.faults();
    if (*c.fault == '\0') {
      EXPECT_EQ(before, seen.size());
    } else {
      ASSERT_LE(before + 1, seen.size());
      size_t matching = 0;
      for (size_t k = before; k < seen.size(); ++k) {
        matching += seen[k].find(c.fault) != std::string::npos;
      }
      EXPECT_EQ(1u, matching) << "recorded once over two frames";
    }
  }
  camera_->frame_shape = nullptr;
}

// The frame clock makes no frame while the camera's sensor sends none: the
// buffers stay queued, no underrun is counted; once it sends, frames come.
TEST_F(PcieModel, ThePacerMakesNoFrameWhileTheSensorSendsNone) {
  std::atomic<bool> sending{false};
  camera_->frame_size_from_host = true;
  camera_->frame_shape = [&sending] { return TestShape(sending.load(), 4096); };
  ASSERT_EQ(0, SetReg(fd_, pcie::kRegFrameWords, 512));
  Buffer b[2];
  for (uint32_t i = 0; i < 2; ++i) {
    Build(fd_, &b[i], 1);
    Queue(fd_, b[i], i);
  }
  ASSERT_EQ(0, SetReg(fd_, 23, 0x10));  // the stream runs
  model_.StartPacer(0, 1);
  ExpectQuiet();
  EXPECT_TRUE(model_.dma_records().empty());
  EXPECT_EQ(0u, GetReg(fd_, 22)) << "no underrun while the sensor sends nothing";

  sending = true;
  AwaitWords(2);
  model_.StopPacer();
  for (const PcieDriverModel::DmaRecord& record : model_.dma_records()) {
    EXPECT_EQ(4096u, record.bytes);
  }
  EXPECT_TRUE(model_.faults().empty());
}

TEST_F(PcieModel, RemovalFailsRequestsAndHangsUpThePipe) {
  model_.Remove(0);
  errno = 0;
  int result = 0;
  GetReg(fd_, 11, &result);
  EXPECT_EQ(-1, result);
  EXPECT_EQ(ENODEV, errno);
  pollfd p{fd_, POLLIN, 0};
  timespec limit{1, 0};
  ASSERT_EQ(1, Seam()->ppoll(&p, 1, &limit, nullptr));
  EXPECT_TRUE(p.revents & POLLHUP);
  uint32_t word;
  EXPECT_EQ(0, Seam()->read(fd_, &word, 4));
  const std::string node = std::string(Seam()->dev_root) + "/kavri0";
  EXPECT_EQ(-1, Seam()->open(node.c_str(), O_RDWR));
}

TEST(PcieSeam, DefaultTableIsTheOperatingSystem) {
  EXPECT_EQ(DAL_PCIe_OsDriver(), DAL_PCIe_GetDriver());
  EXPECT_STREQ("/dev", DAL_PCIe_GetDriver()->dev_root);
  EXPECT_STREQ("/sys", DAL_PCIe_GetDriver()->sys_root);
  {
    PcieDriverModel model;
    EXPECT_NE(DAL_PCIe_OsDriver(), DAL_PCIe_GetDriver());
  }
  EXPECT_EQ(DAL_PCIe_OsDriver(), DAL_PCIe_GetDriver());
}

}  // namespace
