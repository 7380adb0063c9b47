// A userspace model of the PCIe camera kernel driver, installed behind the
// DAL PCIe driver seam for the life of the object.
//
// Device nodes ("<root>/dev/kavri<N>") and sysfs entries live in a private
// temporary folder that the installed table names as its roots. Opening a
// node gives the read end of a real pipe; the model writes one 4-byte word
// to the pipe per interrupt notification, so read and ppoll are the real
// calls. Requests are checked by number and record size; register requests
// reach the camera's Board (unit 0, register number as address). LOCK fills
// the page entries with the page itself as bus address; UNLOCK and SYNC must
// name pages that are locked. A DMA step takes the oldest queued buffer,
// walks its descriptor chain (a malformed chain is recorded, never
// followed), writes the image header (its power-up fields, over them the
// header words the host set through registers 36 and 37, then the frame id
// and timestamp) and a byte pattern (a whole camera's frame: the frame its
// sensor and logic shape, else the byte count the host programmed in
// register 45; the DMA engine alone: the buffer whole), posts the event in
// registers 33/34 and writes the notification word. The image data goes in
// without the driver's lock, so requests are served meanwhile; an unlock, a
// close, an engine reset, a queue or event clear, a removal or the next step
// waits for that data and posts the transfer's event before it acts. Steps
// are made by hand (StepDma) or by a pacing thread. Removal fails every request with
// ENODEV and hangs up the pipes. Closing a descriptor releases the pages
// still locked through it, as the driver's release of the file does, and no
// more notifications go to it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "Layers/DAL/DAL_PCIe_Driver.h"
#include "tests/support/fake_hw/board.h"
#include "tests/support/temp_dir.h"

namespace fakehw {

// Request numbers and record layouts of the driver.
namespace pcie {
constexpr unsigned long kGetReg = 0xC0187801ul;
constexpr unsigned long kSetReg = 0x40147802ul;
constexpr unsigned long kLockMemory = 0xC0207803ul;
constexpr unsigned long kUnlockMemory = 0x40287804ul;
constexpr unsigned long kInitializeInterrupt = 0x40207807ul;
constexpr unsigned long kReadRegBlock = 0xC0187809ul;
constexpr unsigned long kSyncForCpu = 0x4028780Aul;
constexpr unsigned long kSyncForDevice = 0x4028780Bul;

constexpr uint32_t kPageSize = 4096;
constexpr uint32_t kPageEntrySize = 40;
constexpr uint32_t kDescriptorSize = 16;
constexpr uint16_t kDescriptorLast = 1;
constexpr uint16_t kDescriptorLink = 2;

// Registers the DMA engine dialect uses.
constexpr uint32_t kRegDmaControl = 0;
constexpr uint32_t kRegEventInfo = 33;
constexpr uint32_t kRegInterrupt = 34;
constexpr uint32_t kRegDescriptorLow = 38;
constexpr uint32_t kRegDescriptorHigh = 39;
constexpr uint32_t kRegLength8 = 40;
constexpr uint32_t kRegQueue = 41;
constexpr uint32_t kRegDeliveredNew = 3;
constexpr uint32_t kRegDeliveredOld = 18;
constexpr uint32_t kRegUnderrun = 22;
constexpr uint32_t kRegStreamControl = 23;
// The frame size the host programs for the stream, in 64-bit words.
constexpr uint32_t kRegFrameWords = 45;
constexpr uint32_t kFrameWordBytes = 8;
// The image header words: register 36 names a 32-bit word of the header
// page (its low 10 bits), a write to register 37 sets that word.
constexpr uint32_t kRegHeaderAddress = 36;
constexpr uint32_t kRegHeaderData = 37;
constexpr uint32_t kHeaderWordMask = 0x3FF;
// Header words of the image format (byte offsets 28, 32 and 36).
constexpr uint32_t kHeaderWordPixelFormat = 7;
constexpr uint32_t kHeaderWordWidth = 8;
constexpr uint32_t kHeaderWordHeight = 9;
}  // namespace pcie

// What the camera writes into the header page of each image from power-up,
// until the host sets the header words of the format.
struct PcieImageHeader {
  uint64_t frame_id = 0;
  uint64_t timestamp = 0;  // units of 4 ns
  uint32_t pixel_format = 0x01080001;
  uint32_t width = 64;
  uint32_t height = 64;
};

// The byte the model writes at offset k of the image data of frame f.
uint8_t PciePatternByte(uint64_t frame_id, uint64_t offset);

class PcieDriverModel {
 public:
  // One camera behind a device node.
  struct Camera {
    int index = 0;
    Board board;
    std::string node;  // full path of the device node
    PcieImageHeader header;
    // The header words the host set (word -> value), which the camera puts
    // into every image header from then on; guarded by the board's lock.
    std::map<uint32_t, uint32_t> header_words;
    // Word `word` of the next image header when the host set it, else
    // `power_up`.
    uint32_t HeaderWord(uint32_t word, uint32_t power_up);
    uint32_t next_frame = 1;
    // Hardware queue and event FIFO of the DMA dialect.
    struct Queued {
      uint64_t descriptor;
      uint32_t length;
      uint32_t slot;
      uint32_t images;
    };
    std::deque<Queued> hw_queue;
    std::deque<uint32_t> events;  // register 33 words
    // Queue entries before "pool full": one per slot the queue command can
    // name (12 bits).
    size_t pool_size = 4096;
    bool fill_data = true;        // false: a step writes the header only
    // A whole camera sends frames of the size the host programmed in
    // register 45: a step writes that many bytes of image data, and a frame
    // size of 0 or a buffer shorter than the frame is refused (recorded in
    // faults(); what fits of the frame goes in). false: the DMA engine on
    // its own, which fills the buffer whole.
    bool frame_size_from_host = false;
    // What the camera's sensor and logic make of a frame as the host
    // programmed them: whether the sensor sends frames now, the bytes of
    // image data each frame holds and what they follow (for the fault of a
    // register 45 that disagrees). Asked by the frame clock under the
    // driver's lock. Unset: the sensor sends while register 23 has the
    // clock's bits set, and a frame is as long as register 45 says.
    struct FrameShape {
      bool sending = false;
      uint64_t bytes = 0;
      std::string made_of;  // the geometry the bytes follow, in words
      std::string fault;    // what the host programmed that makes no frame
    };
    std::function<FrameShape()> frame_shape;
    bool interrupts_enabled = false;
    bool interrupt_initialised = false;
    std::vector<int> write_ends;
    // A second open of the node while one is held fails with EBUSY, as the
    // driver does for an opened camera.
    bool exclusive = false;
  };
  // One step's result as the model saw it.
  struct DmaRecord {
    int camera;
    uint32_t slot;
    bool ok;
    std::string fault;  // empty when the chain was sound
    std::vector<uint64_t> pieces;  // bus addresses written, header first
    uint64_t bytes = 0;  // bytes of image data written (after the header)
  };
  struct LockedRegion {
    uint32_t id;
    uint64_t address;
    uint32_t length;
    uint32_t pages;
    uint8_t kind;
    int fd = -1;  // the descriptor it was locked through
  };

  PcieDriverModel();
  ~PcieDriverModel();
  PcieDriverModel(const PcieDriverModel&) = delete;
  PcieDriverModel& operator=(const PcieDriverModel&) = delete;

  // Adds a camera with node "<root>/dev/kavri<index>" and the default DMA
  // dialect on its board; firmware_version goes to register 11.
  Camera* AddCamera(uint32_t firmware_version = 0x2301);
  Camera* camera(int index);
  // A file under the sysfs root (folders made), e.g.
  // "module/kavri_cam_pcie/parameters/MAX_NUM_BUF".
  void WriteSysFile(const std::string& relative, const std::string& text);
  void SysLink(const std::string& relative, const std::string& target);
  std::string dev_root() const { return dev_root_; }
  std::string sys_root() const { return sys_root_; }

  // Runs one DMA transfer for the camera; false when its queue is empty.
  // source 1 reports the buffer as lost (incomplete) and writes no data.
  bool StepDma(int camera = 0, uint32_t source = 0);
  // Posts an event that names no buffer (register 33 without bit 12).
  void PostBareEvent(int camera, uint32_t source);
  // Posts a raw register-33 word with its notification (an event out of the
  // order of the hardware queue, or one the camera should never send).
  void PostEvent(int camera, uint32_t word);
  // The camera's frame clock: a thread that, every period_ms, sends a
  // frame into the next queued buffer while register 23 has every bit of
  // `running` set (bit 4: the DMA stream runs; a camera's sensor adds bit 0,
  // acquisition started). Frames made while the bits are clear go nowhere,
  // as on the hardware. A frame that finds the hardware queue empty while
  // the bits are set counts an underrun in register 22. A camera with a
  // frame_shape makes a frame only while its sensor sends, of the bytes the
  // shape says: a register 45 that disagrees, or a shape with a fault, is
  // recorded in faults() (each text once).
  static constexpr uint32_t kStreamRunning = 0x10u;
  void StartPacer(int camera, uint32_t period_ms, uint32_t running = kStreamRunning);
  void StopPacer();

  // The next LOCK fails with this errno.
  void FailNextLock(int error);
  void Remove(int camera);

  std::vector<DmaRecord> dma_records() const;
  std::vector<std::string> faults() const;  // refused requests, with reasons
  std::vector<LockedRegion> locked_regions() const;
  // Requests seen, by number.
  size_t RequestCount(unsigned long request) const;
  // The bytes of the last request block of that number as the driver
  // received it (record and user pointer; of a page-list request its first
  // entry and the 8 bytes after it); empty when none came.
  std::vector<uint8_t> LastBlock(unsigned long request) const;
  int open_count() const;

  // The installed seam table (for tests that call it raw).
  static const DAL_PCIe_Driver* Table();

 private:
  static int Open(const char* path, int flags);
  static int Close(int fd);
  static int Ioctl(int fd, unsigned long request, void* argument);

  int DoOpen(const char* path, int flags);
  int DoClose(int fd);
  int DoIoctl(int fd, unsigned long request, void* argument);
  int Refuse(int error, const std::string& reason);
  void InstallDialect(Camera* camera);
  bool PageIsLocked(uint64_t address, uint8_t kind, uint32_t* length) const;
  bool CheckPageList(const uint8_t* entries, uint32_t* pages, const LockedRegion** region,
                     std::string* why) const;
  // One piece of an image as the descriptor chain names it.
  struct Piece {
    uint64_t address;
    uint32_t length;
  };
  // A DMA transfer between taking its buffer off the hardware queue and
  // posting its event.
  struct Transfer {
    Camera* camera = nullptr;
    uint32_t source = 0;
    uint32_t slot = 0;
    uint64_t frame = 0;
    bool fill = false;    // image data to write
    uint64_t bytes = 0;   // how much of it
    bool filled = false;  // the data is in (under fill_lock_)
    std::vector<Piece> pieces;  // header first
    DmaRecord record;
  };
  void Notify(Camera* camera);
  // Under lock_: takes the oldest queued buffer, walks its chain and writes
  // its header (a malformed chain is recorded and t->record.ok stays false);
  // false when nothing is queued or the camera is gone.
  bool StartTransfer(Camera* camera, uint32_t source, Transfer* t);
  // Under lock_: records a fault unless the same text is recorded already.
  void AddFaultOnce(const std::string& fault);
  // Under lock_: counts the frame, records the transfer, posts its event.
  void FinishTransfer(Transfer* t);
  // Under lock_: waits until the data of the transfer in flight is in and
  // posts its event; nothing when no transfer is in flight.
  void CompleteTransferInFlight();
  // Writes the first `bytes` bytes of the frame's pattern across the pieces,
  // the image's offset running on from one piece to the next.
  static void FillPattern(uint64_t frame, const Piece* pieces, size_t count, uint64_t bytes);
  // Requests that release pages or reset the DMA engine or its queues: the
  // transfer in flight ends before them.
  static bool TransferMustFinish(unsigned long request, const void* argument);

  kvtest::TempDir root_;
  std::string dev_root_;
  std::string sys_root_;
  DAL_PCIe_Driver table_;
  const DAL_PCIe_Driver* previous_ = nullptr;

  mutable std::recursive_mutex lock_;
  // The transfer whose image data is being written without lock_ (the
  // pointer is read and changed under lock_); whoever needs it ended waits
  // on filled_ and finishes it.
  Transfer* in_flight_ = nullptr;
  std::mutex fill_lock_;
  std::condition_variable filled_;
  std::vector<std::unique_ptr<Camera>> cameras_;
  std::map<int, Camera*> fds_;  // read end -> camera
  std::map<int, int> write_end_of_;  // read end -> its pipe's write end
  std::map<uint32_t, LockedRegion> regions_;
  uint32_t next_region_ = 1;
  int lock_failure_ = 0;
  std::vector<DmaRecord> records_;
  std::vector<std::string> faults_;
  std::map<unsigned long, size_t> requests_;
  std::map<unsigned long, std::vector<uint8_t>> last_blocks_;

  std::thread pacer_;
  std::atomic<bool> pacer_stop_{false};
  std::mutex pacer_lock_;
  std::condition_variable pacer_cv_;
};

}  // namespace fakehw
