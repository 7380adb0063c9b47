/*
 * Plays a PCIe camera driver inside the test process: an installed function table sends open,
 * close and ioctl to the one live model, while read and ppoll stay the system's and work on real
 * pipes. Requests lock memory and reach board registers, whose hooks turn register writes into
 * queued buffers. StepDma takes the oldest buffer, walks its descriptor chain through the locked
 * pages, fills in the frame, queues an event word and wakes the readers through their pipes. Wrong
 * requests and chains are kept as fault texts. The model's lock_ is taken before a camera's board
 * lock, and fill_lock_ guards just the hand-over of a transfer whose data is being written.
 */
#include "tests/support/fake_hw/pcie_driver_model.h"

#include <algorithm>

#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace fakehw {

namespace {

// The one model behind the installed table.
PcieDriverModel* g_model = nullptr;

// Bytes of a page entry that belong to the driver: the model keeps the
// region id and the page index there.
constexpr size_t kEntryRegion = 4;
// An entry also holds the page's byte count at offset 0 and its address at offset 8, both filled
// in by the lock request.
constexpr size_t kEntryIndex = 16;
constexpr size_t kEntryMagicAt = 20;
constexpr uint32_t kEntryMagic = 0x4B415652;

// Copies bytes, so the offset need not be aligned for T. The caller must make sure that sizeof(T)
// bytes are there.
template <typename T>
T Load(const void* base, size_t offset) {
  T value;
  std::memcpy(&value, static_cast<const uint8_t*>(base) + offset, sizeof(T));
  return value;
}
// The counterpart of Load. Alignment matters here too: the frame header's 64-bit timestamp goes to
// offset 20.
template <typename T>
void Store(void* base, size_t offset, T value) {
  std::memcpy(static_cast<uint8_t*>(base) + offset, &value, sizeof(T));
}

// Record size (without the appended user pointer) of each known request;
// 0 for numbers the driver does not know.
size_t RecordSize(unsigned long request) {
  // For the page-list requests this is the size of one entry, so the user pointer of a longer list
  // lies after all its entries and not at this offset.
  switch (request) {
    case pcie::kGetReg: return 16;
    case pcie::kSetReg: return 20;
    case pcie::kLockMemory: return 24;
    case pcie::kInitializeInterrupt: return 32;
    case pcie::kReadRegBlock: return 24;
    case pcie::kUnlockMemory:
    case pcie::kSyncForCpu:
    case pcie::kSyncForDevice: return pcie::kPageEntrySize;  // per page
    default: return 0;
  }
}

}  // namespace

uint8_t PciePatternByte(uint64_t frame_id, uint64_t offset) {
  // Only the low byte counts: frame 3 at offset 40 gives 283, stored as 27.
  return static_cast<uint8_t>(offset * 7u + frame_id);
}

namespace {

// The pattern repeats every 256 bytes (256 * 7 wraps to 0 in a byte): a
// window of a frame's pattern one page and one period long holds the bytes
// of any piece of up to a page, starting at its offset modulo 256.
constexpr uint32_t kPatternPeriod = 256;
static_assert(pcie::kPageSize % kPatternPeriod == 0, "a page holds whole periods");

}  // namespace

void PcieDriverModel::FillPattern(uint64_t frame, const Piece* pieces, size_t count,
                                  uint64_t bytes) {
  uint8_t window[pcie::kPageSize + kPatternPeriod];
  // Filled from offset 0, so window + p starts the pattern at phase p, and the extra period leaves
  // a full page readable from the highest phase, 255.
  for (uint32_t k = 0; k < sizeof(window); ++k) window[k] = PciePatternByte(frame, k);
  uint64_t offset = 0;
  for (size_t i = 0; i < count && offset < bytes; ++i) {
    auto* data = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(pieces[i].address));
    // The piece that reaches the end of the frame is cut to what remains, and memory after it is
    // left untouched. With 5000 bytes over two 4096-byte pieces, the second gets 904.
    const auto length = static_cast<uint32_t>(std::min<uint64_t>(pieces[i].length, bytes - offset));
    // Pieces longer than a page (none come from a locked page today) go in
    // page-sized copies, each starting at its own phase of the pattern.
    for (uint32_t done = 0; done < length;) {
      const uint32_t n = std::min(length - done, pcie::kPageSize);
      std::memcpy(data + done, window + (offset + done) % kPatternPeriod, n);
      done += n;
    }
    // Advances by the whole piece even if it was cut; the offset is then past `bytes` and the loop
    // ends.
    offset += pieces[i].length;
  }
}

PcieDriverModel::PcieDriverModel() : root_("kvpcie") {
  dev_root_ = root_.Path("dev");
  sys_root_ = root_.Path("sys");
  std::filesystem::create_directories(dev_root_);
  std::filesystem::create_directories(sys_root_);
  const DAL_PCIe_Driver* os = DAL_PCIe_OsDriver();
  // The table points into this object's strings and is itself a member, so neither may change or
  // move while it is installed. The system's read and ppoll serve because the descriptors handed
  // out are pipes.
  table_ = {Open, Close, Ioctl, os->read, os->ppoll, dev_root_.c_str(), sys_root_.c_str()};
  // Set before the table is installed, so the first call through it finds the model.
  g_model = this;
  previous_ = DAL_PCIe_SetDriver(&table_);
}

PcieDriverModel::~PcieDriverModel() {
  // The pacer thread uses the cameras and lock_, so it has to end before anything is torn down.
  StopPacer();
  DAL_PCIe_SetDriver(previous_);
  g_model = nullptr;
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // Closes what the host left open; the write ends follow below, as they are held by the cameras
  // and not in this map.
  for (auto& entry : fds_) ::close(entry.first);
  fds_.clear();
  for (auto& camera : cameras_) {
    for (int fd : camera->write_ends) ::close(fd);
    camera->write_ends.clear();
  }
}

const DAL_PCIe_Driver* PcieDriverModel::Table() { return g_model ? &g_model->table_ : nullptr; }

PcieDriverModel::Camera* PcieDriverModel::AddCamera(uint32_t firmware_version) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // Cameras are held by pointer, so the addresses given to callers, to fds_ and to the register
  // hooks stay valid as the list grows.
  auto camera = std::make_unique<Camera>();
  camera->index = static_cast<int>(cameras_.size());
  camera->node = dev_root_ + "/kavri" + std::to_string(camera->index);
  // An ordinary file that makes the node visible in a directory listing. DoOpen matches the path
  // and hands out a pipe, so this file is not what the host reads.
  std::ofstream(camera->node).put('\n');
  camera->board.Set(0, 11, firmware_version);
  InstallDialect(camera.get());
  cameras_.push_back(std::move(camera));
  return cameras_.back().get();
}

PcieDriverModel::Camera* PcieDriverModel::camera(int index) {
  // Callers inside the model already hold this lock, which is why it is recursive.
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (index < 0 || index >= static_cast<int>(cameras_.size())) return nullptr;
  return cameras_[index].get();
}

void PcieDriverModel::WriteSysFile(const std::string& relative, const std::string& text) {
  std::filesystem::path path = std::filesystem::path(sys_root_) / relative;
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

void PcieDriverModel::SysLink(const std::string& relative, const std::string& target) {
  std::filesystem::path path = std::filesystem::path(sys_root_) / relative;
  std::filesystem::create_directories(path.parent_path());
  // The target is not checked, so it may be relative or not exist yet; a link already at this path
  // makes the call throw.
  std::filesystem::create_symlink(target, path);
}

// Gives the board's registers their behaviour. The hooks keep the raw camera pointer, and what a
// read hook returns is the value the reader gets.
void PcieDriverModel::InstallDialect(Camera* c) {
  Board& b = c->board;
  // DMA engine always idle; queue commands finish at once.
  b.OnRead(0, pcie::kRegDmaControl, [](Board&, uint32_t v) { return v | 0x400u; });
  // Bit 0x40 drops the pending events. Bit 0x80 is taken as the new enable state, so a write
  // without it turns interrupts off.
  b.OnWrite(0, pcie::kRegInterrupt, [c](Board&, uint32_t v) {
    if (v & 0x40u) c->events.clear();
    c->interrupts_enabled = (v & 0x80u) != 0;
  });
  b.OnRead(0, pcie::kRegInterrupt, [c](Board&, uint32_t) {
    // The count has ten bits, hence the cap at 0x3FF. Three pending events with interrupts enabled
    // read as 0x40180.
    const uint32_t pending = static_cast<uint32_t>(std::min<size_t>(c->events.size(), 0x3FF));
    return (pending << 7) | (c->interrupts_enabled ? 1u << 18 : 0u);
  });
  // Reading consumes the oldest event, so each word is delivered once; with none pending the
  // stored value comes back.
  b.OnRead(0, pcie::kRegEventInfo, [c](Board&, uint32_t stored) {
    if (c->events.empty()) return stored;
    const uint32_t word = c->events.front();
    c->events.pop_front();
    return word;
  });
  b.OnWrite(0, pcie::kRegQueue, [c](Board& board, uint32_t v) {
    // The clear is handled before the append, so a write with both bits leaves just the new buffer
    // queued.
    if (v & 0x10000000u) c->hw_queue.clear();
    if (v & 0x20000000u) {
      Camera::Queued q;
      // The descriptor and length registers are sampled at this moment, so the host must write
      // them before the queue command.
      q.descriptor = board.Get(0, pcie::kRegDescriptorLow) |
                     (static_cast<uint64_t>(board.Get(0, pcie::kRegDescriptorHigh)) << 32);
      q.length = board.Get(0, pcie::kRegLength8) * 8u;
      // The command 0x2000C005 queues slot 3 with 5 images.
      q.slot = (v >> 14) & 0xFFFu;
      q.images = v & 0x3FFFu;
      c->hw_queue.push_back(q);
    }
  });
  b.OnRead(0, pcie::kRegQueue, [c](Board&, uint32_t) {
    // Reads 1 when the queue has no room left. The append above does not check this, so it is up
    // to the host to look first.
    return c->hw_queue.size() >= c->pool_size ? 1u : 0u;
  });
  b.OnWrite(0, pcie::kRegHeaderData, [c](Board& board, uint32_t v) {
    // The address register picks the word, so it must be written before the data; a second write
    // of a word replaces the first.
    c->header_words[board.Get(0, pcie::kRegHeaderAddress) & pcie::kHeaderWordMask] = v;
  });
}

// Gives what the host last wrote to a header word, or power_up for a word it never wrote.
uint32_t PcieDriverModel::Camera::HeaderWord(uint32_t word, uint32_t power_up) {
  std::lock_guard<std::recursive_mutex> guard(board.lock());
  const auto found = header_words.find(word);
  return found == header_words.end() ? power_up : found->second;
}

int PcieDriverModel::Open(const char* path, int flags) {
  return g_model ? g_model->DoOpen(path, flags) : -1;
}
// Without a model the descriptor goes to the system's close, so one that outlived the model can
// still be closed.
int PcieDriverModel::Close(int fd) { return g_model ? g_model->DoClose(fd) : ::close(fd); }
int PcieDriverModel::Ioctl(int fd, unsigned long request, void* argument) {
  return g_model ? g_model->DoIoctl(fd, request, argument) : -1;
}

int PcieDriverModel::DoOpen(const char* path, int flags) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  for (auto& camera : cameras_) {
    if (camera->node != path) continue;
    if (camera->board.removed()) {
      errno = ENODEV;
      return -1;
    }
    // An exclusive camera takes one descriptor at a time; a second open fails with EBUSY until the
    // first is closed.
    if (camera->exclusive) {
      for (const auto& open : fds_) {
        if (open.second == camera.get()) {
          errno = EBUSY;
          return -1;
        }
      }
    }
    // The host gets the read end, which it can poll and read like a device, and the camera keeps
    // the write end for Notify.
    int ends[2];
    int pipe_flags = O_CLOEXEC | ((flags & O_NONBLOCK) ? O_NONBLOCK : 0);
    if (pipe2(ends, pipe_flags) != 0) return -1;
    fds_[ends[0]] = camera.get();
    // Remembers which write end belongs to which descriptor, as a camera may be open several
    // times.
    write_end_of_[ends[0]] = ends[1];
    camera->write_ends.push_back(ends[1]);
    return ends[0];
  }
  return ::open(path, flags);  // sysfs files and anything else are real
}

int PcieDriverModel::DoClose(int fd) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  const auto found = fds_.find(fd);
  if (found != fds_.end()) {
    // The descriptor takes its locked pages with it: a transfer into them
    // ends first.
    CompleteTransferInFlight();
    for (auto it = regions_.begin(); it != regions_.end();) {
      it = it->second.fd == fd ? regions_.erase(it) : std::next(it);
    }
    // The pipe's write end goes with it (a removal closed it already).
    std::vector<int>& ends = found->second->write_ends;
    // Looked up among the camera's ends first: after a removal the number is closed already and
    // may belong to another file by now.
    const auto end = std::find(ends.begin(), ends.end(), write_end_of_[fd]);
    if (end != ends.end()) {
      ::close(*end);
      ends.erase(end);
    }
    write_end_of_.erase(fd);
    fds_.erase(found);
  }
  // Reached by the model's descriptors and by ordinary files alike, since DoOpen passes other
  // paths to the system.
  return ::close(fd);
}

int PcieDriverModel::Refuse(int error, const std::string& reason) {
  // The text is stored before errno is set, since storing it may allocate and disturb errno.
  faults_.push_back(reason);
  errno = error;
  return -1;
}

// Says whether address is the start of a locked page of this kind: 0 for image memory, 1 for
// descriptors. The length reported is the part of the page inside the region, so a region of one
// page plus 904 bytes gives 904 for its second page.
bool PcieDriverModel::PageIsLocked(uint64_t address, uint8_t kind, uint32_t* length) const {
  for (const auto& entry : regions_) {
    const LockedRegion& r = entry.second;
    if (r.kind != kind || address < r.address || address >= r.address + r.length) continue;
    const uint64_t offset = address - r.address;
    if (offset % pcie::kPageSize != 0) return false;
    if (length != nullptr) {
      *length = static_cast<uint32_t>(std::min<uint64_t>(pcie::kPageSize, r.length - offset));
    }
    return true;
  }
  return false;
}

// Accepts a page list only if it matches, entry by entry, what the lock request wrote. The first
// entry names the region, and the region gives the number of entries to read, as the list has no
// count of its own.
bool PcieDriverModel::CheckPageList(const uint8_t* entries, uint32_t* pages,
                                    const LockedRegion** region, std::string* why) const {
  // Checked first, so the region id of a list that no lock filled is not looked up.
  if (Load<uint32_t>(entries, kEntryMagicAt) != kEntryMagic) {
    *why = "page list not filled by a lock";
    return false;
  }
  auto it = regions_.find(Load<uint32_t>(entries, kEntryRegion));
  if (it == regions_.end()) {
    *why = "page list of a region that is not locked";
    return false;
  }
  const LockedRegion& r = it->second;
  for (uint32_t i = 0; i < r.pages; ++i) {
    const uint8_t* e = entries + i * pcie::kPageEntrySize;
    if (Load<uint32_t>(e, kEntryMagicAt) != kEntryMagic ||
        Load<uint32_t>(e, kEntryRegion) != r.id || Load<uint32_t>(e, kEntryIndex) != i ||
        Load<uint64_t>(e, 8) != r.address + static_cast<uint64_t>(i) * pcie::kPageSize) {
      *why = "page entry " + std::to_string(i) + " does not name a locked page";
      return false;
    }
  }
  *pages = r.pages;
  *region = &r;
  return true;
}

// Picks the requests that must not overtake a transfer in progress: those that unlock pages, touch
// DMA control, drop pending events (0x40) or clear the queue (0x10000000). It runs before the
// request is validated and so works on the raw fields.
bool PcieDriverModel::TransferMustFinish(unsigned long request, const void* argument) {
  if (request == pcie::kUnlockMemory) return true;
  if (request != pcie::kSetReg || argument == nullptr) return false;
  const uint32_t reg = Load<uint32_t>(argument, 4) / 4;
  const uint32_t value = Load<uint32_t>(argument, 16);
  return reg == pcie::kRegDmaControl || (reg == pcie::kRegInterrupt && (value & 0x40u) != 0) ||
         (reg == pcie::kRegQueue && (value & 0x10000000u) != 0);
}

int PcieDriverModel::DoIoctl(int fd, unsigned long request, void* argument) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // Done before the request changes anything, so the transfer's event is posted first and its
  // pages are still locked.
  if (TransferMustFinish(request, argument)) CompleteTransferInFlight();
  // Counted before any check, so refused requests are included.
  requests_[request] += 1;
  auto found = fds_.find(fd);
  if (found == fds_.end()) return Refuse(EBADF, "request on a descriptor the driver did not open");
  Camera* camera = found->second;
  if (camera->board.removed()) return Refuse(ENODEV, "request to a removed camera");
  const size_t record = RecordSize(request);
  // Numbers carry the size of their record: one with the right request
  // number but another size is unknown to the driver.
  if (record == 0) return Refuse(ENOTTY, "unknown request or record size");
  if (argument == nullptr) return Refuse(EFAULT, "no request block");
  const uint8_t* block = static_cast<const uint8_t*>(argument);
  Board& board = camera->board;
  {
    // Page-list requests carry a list of any length; keep their first entry.
    std::vector<uint8_t>& last = last_blocks_[request];
    // Keeps the record and the eight bytes after it, where the user pointer lies. Requests refused
    // further down are kept as well.
    last.assign(block, block + record + sizeof(uint64_t));
  }

  switch (request) {
    case pcie::kGetReg:
    case pcie::kSetReg:
    case pcie::kReadRegBlock: {
      // Offsets are in bytes and registers are four bytes wide, so byte offset 180 names register
      // 45.
      const uint32_t offset = Load<uint32_t>(block, 4);
      const uint32_t width = Load<uint32_t>(block, 8);
      const uint32_t count = Load<uint32_t>(block, 12);
      if ((block[0] != 0) || width != 4 || offset % 4 != 0) {
        return Refuse(EINVAL, "register request with bad region, width or offset");
      }
      const uint32_t reg = offset / 4;
      if (request == pcie::kSetReg) {
        if (count != 1) return Refuse(EINVAL, "register write with count other than 1");
        if (!board.WriteReg(0, reg, Load<uint32_t>(block, 16))) {
          return Refuse(EIO, "register write failed on the board");
        }
        return 0;
      }
      // The destination follows the record: at offset 16 for a single read and 24 for a block
      // read.
      const uint64_t user = Load<uint64_t>(block, record);
      if (user == 0) return Refuse(EFAULT, "register read without destination");
      if (request == pcie::kGetReg && count != 1) {
        return Refuse(EINVAL, "register read with count other than 1");
      }
      // A block read carries its destination twice, inside the record and after it, and both must
      // agree.
      if (request == pcie::kReadRegBlock && Load<uint64_t>(block, 16) != user) {
        return Refuse(EINVAL, "block read destination differs from the user pointer");
      }
      auto* out = reinterpret_cast<uint32_t*>(static_cast<uintptr_t>(user));
      // Registers are read one at a time in rising order, each through its own hook. If one fails,
      // the words before it have already been stored in the destination.
      for (uint32_t i = 0; i < count; ++i) {
        uint32_t value = 0;
        if (!board.Read(0, reg + i, &value)) return Refuse(EIO, "register read failed on the board");
        out[i] = value;
      }
      return 0;
    }
    case pcie::kInitializeInterrupt: {
      if (Load<uint64_t>(block, 32) == 0) {
        return Refuse(EFAULT, "interrupt request without its record pointer");
      }
      if (Load<uint32_t>(block, 8) != 2 || Load<uint32_t>(block, 16) != 4 ||
          Load<uint32_t>(block, 20) != 0xFFFFFFFFu) {
        return Refuse(EINVAL, "interrupt request with unexpected fields");
      }
      camera->interrupt_initialised = true;
      return 0;
    }
    case pcie::kLockMemory: {
      const uint64_t address = Load<uint64_t>(block, 0);
      const uint32_t length = Load<uint32_t>(block, 8);
      const uint32_t pages = Load<uint32_t>(block, 12);
      const uint8_t kind = block[16];
      auto* list = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(Load<uint64_t>(block, record)));
      // An injected failure hits one lock request, before its fields are looked at, and is then
      // used up. Nothing gets locked.
      if (lock_failure_ != 0) {
        const int error = lock_failure_;
        lock_failure_ = 0;
        return Refuse(error, "lock refused as injected");
      }
      // The page count must be the length rounded up: one page plus one byte needs 2.
      if (list == nullptr || address == 0 || address % pcie::kPageSize != 0 || length == 0 ||
          kind > 1 || pages != (length + pcie::kPageSize - 1) / pcie::kPageSize) {
        return Refuse(EINVAL, "lock request with bad address, length, page count or kind");
      }
      for (const auto& entry : regions_) {
        const LockedRegion& r = entry.second;
        // Both ranges exclude their end, so regions that merely touch are accepted.
        if (address < r.address + r.length && r.address < address + length) {
          return Refuse(EBUSY, "lock of memory that is locked already");
        }
      }
      // Keeps the descriptor, so that closing it releases the region.
      LockedRegion region{next_region_++, address, length, pages, kind, fd};
      regions_[region.id] = region;
      for (uint32_t i = 0; i < pages; ++i) {
        uint8_t* e = list + i * pcie::kPageEntrySize;
        const uint64_t page = address + static_cast<uint64_t>(i) * pcie::kPageSize;
        // The last entry may be shorter than a page, as it covers just what is left of the region.
        Store<uint32_t>(e, 0, static_cast<uint32_t>(std::min<uint64_t>(pcie::kPageSize,
                                                                        address + length - page)));
        Store<uint32_t>(e, kEntryRegion, region.id);
        Store<uint64_t>(e, 8, page);
        Store<uint32_t>(e, kEntryIndex, i);
        Store<uint32_t>(e, kEntryMagicAt, kEntryMagic);
      }
      return 0;
    }
    case pcie::kUnlockMemory:
    case pcie::kSyncForCpu:
    case pcie::kSyncForDevice: {
      uint32_t pages = 0;
      const LockedRegion* region = nullptr;
      std::string why;
      // For the two sync requests this check is the whole work; no data is copied.
      if (!CheckPageList(block, &pages, &region, &why)) return Refuse(EINVAL, why);
      if (request == pcie::kUnlockMemory) {
        // The pointer after the last entry leads back to the original lock request, whose address
        // (offset 0) and page count (offset 12) must match the region being released.
        const uint8_t* lock_request = reinterpret_cast<const uint8_t*>(
            static_cast<uintptr_t>(Load<uint64_t>(block, pages * pcie::kPageEntrySize)));
        if (lock_request == nullptr || Load<uint64_t>(lock_request, 0) != region->address ||
            Load<uint32_t>(lock_request, 12) != region->pages) {
          return Refuse(EINVAL, "unlock whose region record does not match its pages");
        }
        regions_.erase(region->id);
      }
      return 0;
    }
    default:
      return Refuse(ENOTTY, "unknown request");
  }
}

// Wakes the readers of each open descriptor. The word written is only a wake-up; the event itself
// is fetched from the event register.
void PcieDriverModel::Notify(Camera* camera) {
  const uint32_t word = 1;
  for (int fd : camera->write_ends) {
    // A full non-blocking pipe refuses the write, but its unread words already wake the reader, so
    // the result does not matter.
    ssize_t ignored = ::write(fd, &word, sizeof(word));
    (void)ignored;
  }
}

// Runs one transfer from the head of the queue. False means there was nothing to run: no such
// camera, a removed one or an empty queue.
bool PcieDriverModel::StepDma(int index, uint32_t source) {
  // Lives on this stack while in_flight_ points at it, so the function must not return before that
  // pointer is cleared.
  Transfer t;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    Camera* c = camera(index);
    if (c == nullptr) return false;
    // One transfer at a time, so events keep the order of the hardware queue.
    CompleteTransferInFlight();
    std::lock_guard<std::recursive_mutex> board_guard(c->board.lock());
    if (!StartTransfer(c, source, &t)) return false;
    if (!t.record.ok) return true;  // a malformed chain: recorded, nothing written
    // Nothing has to be written, so the transfer ends under the locks already held.
    if (!t.fill) {
      FinishTransfer(&t);
      return true;
    }
    in_flight_ = &t;
  }
  // The image data goes in without the driver's lock (unless the caller
  // holds it), so requests are served meanwhile. A request that needs the
  // transfer ended waits for the data and posts the event itself.
  FillPattern(t.frame, t.pieces.data() + 1, t.pieces.size() - 1, t.bytes);
  {
    // This flag has its own lock because a thread waiting for it in CompleteTransferInFlight holds
    // lock_ all the while; setting it under lock_ would deadlock.
    std::lock_guard<std::mutex> hold(fill_lock_);
    t.filled = true;
  }
  filled_.notify_all();
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // If another thread finished the transfer in the meantime, in_flight_ no longer points here and
  // a second event must not be posted. That thread held lock_ until it was done with t, so t could
  // not go away under it.
  if (in_flight_ == &t) {
    in_flight_ = nullptr;
    FinishTransfer(&t);
  }
  return true;
}

// The caller must hold lock_. It waits for the image data, then posts the event on behalf of the
// StepDma call that started the transfer.
void PcieDriverModel::CompleteTransferInFlight() {
  Transfer* t = in_flight_;
  if (t == nullptr) return;
  {
    std::unique_lock<std::mutex> hold(fill_lock_);
    filled_.wait(hold, [t] { return t->filled; });
  }
  // Cleared so that the StepDma call that owns the transfer sees it is done.
  in_flight_ = nullptr;
  FinishTransfer(t);
}

// Needs lock_ and the board's lock. It checks the chain, works out how many bytes to fill and
// writes the frame header; the image data is left to StepDma.
bool PcieDriverModel::StartTransfer(Camera* c, uint32_t source, Transfer* t) {
  if (c->board.removed() || c->hw_queue.empty()) return false;
  const Camera::Queued q = c->hw_queue.front();
  // The buffer leaves the queue even if its chain turns out to be bad.
  c->hw_queue.pop_front();
  t->camera = c;
  t->source = source;
  t->slot = q.slot;
  DmaRecord& rec = t->record;
  rec = DmaRecord{c->index, q.slot, false, {}, {}};

  // Walk the chain first; nothing is written unless it is sound.
  std::vector<Piece>& pieces = t->pieces;
  pieces.clear();
  uint64_t page = q.descriptor;
  uint32_t index = 0;
  bool last = false;
  std::string fault;
  if (!PageIsLocked(page, 1, nullptr)) fault = "first descriptor is not in locked descriptor memory";
  while (fault.empty() && !last) {
    // A page holds a fixed number of descriptors, so the last one must link onward or carry the
    // last flag.
    if (index == pcie::kPageSize / pcie::kDescriptorSize) {
      fault = "descriptor page ends without a link or the last flag";
      break;
    }
    const uint8_t* d = reinterpret_cast<const uint8_t*>(
        static_cast<uintptr_t>(page + index * pcie::kDescriptorSize));
    const uint64_t address = Load<uint32_t>(d, 0) | (static_cast<uint64_t>(Load<uint32_t>(d, 4)) << 32);
    const uint32_t length = Load<uint32_t>(d, 8);
    const uint16_t flags = Load<uint16_t>(d, 12);
    // A link moves the walk to the start of another descriptor page and adds no piece itself.
    if (flags & pcie::kDescriptorLink) {
      if (!PageIsLocked(address, 1, nullptr)) {
        fault = "link to memory that is not locked descriptor memory";
        break;
      }
      page = address;
      index = 0;
      continue;
    }
    uint32_t locked_length = 0;
    if (!PageIsLocked(address, 0, &locked_length)) {
      fault = "descriptor " + std::to_string(pieces.size()) + " names memory that is not locked";
      break;
    }
    // A piece starts at a page boundary and may not run past the locked part of that page.
    if (length == 0 || length > locked_length) {
      fault = "descriptor " + std::to_string(pieces.size()) + " has a bad length";
      break;
    }
    pieces.push_back({address, length});
    last = (flags & pcie::kDescriptorLast) != 0;
    ++index;
  }
  // The first piece takes the frame header, so a usable chain needs at least one more for the
  // image.
  if (fault.empty() && pieces.size() < 2) fault = "chain without image pieces";
  // A bad chain leaves a record and a fault, but posts no event and uses up no frame number.
  if (!fault.empty()) {
    rec.fault = fault;
    faults_.push_back("DMA: " + fault);
    records_.push_back(rec);
    return true;
  }

  rec.ok = true;
  t->frame = c->next_frame++;
  // Only source 0 gets image data; a transfer from another source goes through with 0 bytes.
  t->fill = source == 0 && c->fill_data;
  // The image data: the frame the host programmed (a whole camera), else
  // the buffer whole.
  uint64_t room = 0;
  for (size_t i = 1; i < pieces.size(); ++i) room += pieces[i].length;
  t->bytes = room;
  if (t->fill && c->frame_size_from_host) {
    // Widened to 64 bits before multiplying, so a large register value cannot wrap.
    const uint64_t programmed =
        uint64_t{c->board.Get(0, pcie::kRegFrameWords)} * pcie::kFrameWordBytes;
    uint64_t frame = programmed;
    if (c->frame_shape) {
      const Camera::FrameShape shape = c->frame_shape();
      if (!shape.fault.empty()) AddFaultOnce("DMA: " + shape.fault);
      // The size the camera really makes replaces the programmed one, and any difference between
      // them is recorded as a fault.
      frame = shape.bytes;
      if (programmed != frame) {
        AddFaultOnce("DMA: frame size (register 45) of " + std::to_string(programmed) +
                     " bytes disagrees with the " + std::to_string(frame) +
                     "-byte frame the camera makes (" + shape.made_of + ")");
      }
    }
    if (programmed == 0) {
      AddFaultOnce("DMA: frame size (register 45) is 0");
    } else if (frame > room) {
      AddFaultOnce("DMA: buffer of " + std::to_string(room) + " bytes is shorter than the " +
                   std::to_string(frame) + "-byte frame");
    }
    // Never writes past the buffer: a 10000-byte frame in 8192 bytes of room fills 8192 and leaves
    // a fault.
    t->bytes = std::min(frame, room);
  }
  if (!t->fill) t->bytes = 0;
  rec.bytes = t->bytes;
  if (source == 0) {
    auto* header = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(pieces[0].address));
    Store<uint32_t>(header, 4 * pcie::kHeaderWordPixelFormat, c->header.pixel_format);
    Store<uint32_t>(header, 4 * pcie::kHeaderWordWidth, c->header.width);
    Store<uint32_t>(header, 4 * pcie::kHeaderWordHeight, c->header.height);
    // Words written by the host replace the defaults above, and words that lie beyond the header
    // piece are dropped.
    for (const auto& [word, value] : c->header_words) {
      if (4u * word + 4u <= pieces[0].length) Store<uint32_t>(header, 4 * word, value);
    }
    // Stored last, so words from the host cannot replace the frame number or the timestamp. With a
    // base of 5000, frame 2 is stamped 7000.
    Store<uint64_t>(header, 8, t->frame);
    Store<uint64_t>(header, 20, c->header.timestamp + t->frame * 1000u);
  }
  return true;
}

void PcieDriverModel::AddFaultOnce(const std::string& fault) {
  // A stream would repeat the same fault with each frame, so a text already listed is not added
  // again.
  if (std::find(faults_.begin(), faults_.end(), fault) == faults_.end()) faults_.push_back(fault);
}

// Makes a transfer visible to the host: delivery counters, record, event, wake-up. The caller
// holds lock_ and must call it once for each transfer.
void PcieDriverModel::FinishTransfer(Transfer* t) {
  Camera* c = t->camera;
  const uint32_t source = t->source;
  std::lock_guard<std::recursive_mutex> board_guard(c->board.lock());
  DmaRecord& rec = t->record;
  rec.pieces.reserve(t->pieces.size());
  for (const Piece& p : t->pieces) rec.pieces.push_back(p.address);
  if (source == 0) {
    c->board.Set(0, pcie::kRegDeliveredNew, c->board.Get(0, pcie::kRegDeliveredNew) + 1);
    c->board.Set(0, pcie::kRegDeliveredOld, c->board.Get(0, pcie::kRegDeliveredOld) + 1);
  }
  records_.push_back(std::move(rec));
  // The low 12 bits carry the slot and the source starts at bit 26, so slot 3 from source 1 gives
  // 0x04001003. It is queued before Notify, so a woken reader finds it.
  c->events.push_back(t->slot | 0x1000u | (source << 26));
  Notify(c);
}

void PcieDriverModel::PostBareEvent(int index, uint32_t source) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  Camera* c = camera(index);
  if (c == nullptr) return;
  std::lock_guard<std::recursive_mutex> board_guard(c->board.lock());
  // Carries the source alone, without a slot or the 0x1000 bit, and takes no buffer from the
  // queue.
  c->events.push_back(source << 26);
  Notify(c);
}

void PcieDriverModel::PostEvent(int index, uint32_t word) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  Camera* c = camera(index);
  if (c == nullptr) return;
  std::lock_guard<std::recursive_mutex> board_guard(c->board.lock());
  c->events.push_back(word);
  Notify(c);
}

void PcieDriverModel::StartPacer(int index, uint32_t period_ms, uint32_t running) {
  // Ends an earlier pacer first: assigning to a std::thread that is still joinable would terminate
  // the process.
  StopPacer();
  pacer_stop_ = false;
  pacer_ = std::thread([this, index, period_ms, running] {
    std::unique_lock<std::mutex> hold(pacer_lock_);
    while (!pacer_stop_) {
      // Sleeps for one period, but wakes at once when StopPacer sets the flag.
      pacer_cv_.wait_for(hold, std::chrono::milliseconds(period_ms),
                         [this] { return pacer_stop_.load(); });
      if (pacer_stop_) break;
      {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        Camera* c = camera(index);
        if (c == nullptr || c->board.removed()) continue;
        // Every bit of `running` must be set in the stream control register; until then the tick
        // passes without a frame.
        if ((c->board.Get(0, pcie::kRegStreamControl) & running) != running) continue;
        if (c->frame_shape && !c->frame_shape().sending) continue;  // the sensor sends nothing
      }
      // Called with lock_ released, so requests are served while the image data is written.
      if (!StepDma(index, 0)) {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        Camera* c = camera(index);
        // StepDma also answers false for a camera that has just gone, so an underrun is counted
        // only if it is still there: a frame was due and no buffer was queued.
        if (c != nullptr && !c->board.removed()) {
          c->board.Set(0, pcie::kRegUnderrun, c->board.Get(0, pcie::kRegUnderrun) + 1);
        }
      }
    }
  });
}

void PcieDriverModel::StopPacer() {
  if (!pacer_.joinable()) return;
  {
    std::lock_guard<std::mutex> hold(pacer_lock_);
    // Set under pacer_lock_, so the change cannot fall between the pacer's check of the flag and
    // its sleep, where the wake-up would be lost.
    pacer_stop_ = true;
  }
  pacer_cv_.notify_all();
  // The pacer may need lock_ to finish its step, so a caller holding that lock would wait here
  // forever.
  pacer_.join();
}

void PcieDriverModel::FailNextLock(int error) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  lock_failure_ = error;
}

void PcieDriverModel::Remove(int index) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  CompleteTransferInFlight();  // its event goes out before the hang-up
  Camera* c = camera(index);
  if (c == nullptr) return;
  c->board.Remove();
  for (int fd : c->write_ends) ::close(fd);  // readers see the hang-up
  // Emptied so that DoClose does not close these numbers again. The host's descriptors stay
  // registered, and requests on them answer ENODEV until it closes them.
  c->write_ends.clear();
  std::error_code ignored;
  std::filesystem::remove(c->node, ignored);
}

std::vector<PcieDriverModel::DmaRecord> PcieDriverModel::dma_records() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return records_;
}
std::vector<std::string> PcieDriverModel::faults() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return faults_;
}
std::vector<PcieDriverModel::LockedRegion> PcieDriverModel::locked_regions() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  std::vector<LockedRegion> out;
  // Copied out under the lock, so the list stays valid when regions are released later.
  for (const auto& entry : regions_) out.push_back(entry.second);
  return out;
}
size_t PcieDriverModel::RequestCount(unsigned long request) const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  auto it = requests_.find(request);
  return it == requests_.end() ? 0 : it->second;
}
std::vector<uint8_t> PcieDriverModel::LastBlock(unsigned long request) const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  auto it = last_blocks_.find(request);
  return it == last_blocks_.end() ? std::vector<uint8_t>{} : it->second;
}
int PcieDriverModel::open_count() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // Counts camera descriptors only, including those of a removed camera that the host has not
  // closed yet.
  return static_cast<int>(fds_.size());
}

}  // namespace fakehw
