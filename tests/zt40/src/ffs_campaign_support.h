// Helpers of the power-loss campaign, the damaged-image tests and the wear
// tests: a NOR chip with a volume of any block size and count behind a
// file-system instance built as the file-access layer builds it, a tree of
// what the volume holds (read back through the file interface, bounded), and
// a seeded workload through the file interface that keeps a shadow model of
// what a mount must find after the power fails at any point.
//
// Durability as the engine promises it: a new file exists once it is closed;
// each write or truncation of an existing file is durable at once; a rename,
// delete, mkdir or rmdir is all or nothing (a directory moved onto an empty
// directory may have removed only the target); a format cut short mounts
// empty or is refused.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/fake_hw/nor_flash.h"
#include "tests/support/soak.h"
#include "tests/support/fake_hw/nor_flash_ffs.h"
#include "tests/zt40/src/ffs_test_support.h"
#include "ffsroot/ffscore/mfm/external/src/mfm_fm_api.h"
#include "ffsroot/ffscore/mfm/internal/src/mfm_int_layout.h"
#include "zt40/src/ffs_api.h"
#include "zt40/src/mfm_low_zt40_volumes.h"
#include "zt40/src/os_api.h"

namespace kvtest::campaign {

constexpr uint32_t kOpenRead = FFS_O_READ;
constexpr uint32_t kOpenCreate = FFS_O_WRITE | FFS_O_CREATE;
constexpr uint32_t kOpenWrite = FFS_O_WRITE;
constexpr uint32_t kOpenAppend = FFS_O_WRITE | FFS_O_APPEND;

// Reads an unsigned number from the environment (fallback when unset).
inline uint64_t EnvNumber(const char* name, uint64_t fallback) {
  return kvtest::SoakEnvNumber(name, fallback);
}

// "mmf1" is `blocks` blocks at address 0; "mmf2" the two blocks after it.
struct Geometry {
  uint32_t block_size;
  uint32_t blocks;
  uint64_t chip_size() const { return uint64_t{block_size} * (blocks + 2); }
  uint64_t volume_size() const { return uint64_t{block_size} * blocks; }
};

// A NOR chip and, while booted, an instance over it with "mmf1" mounted.
// Every boot builds a fresh instance over the same cells, as a camera does
// after a power cycle.
class Rig {
 public:
  explicit Rig(Geometry g) : geometry_(g), flash_(g.chip_size(), g.block_size) {}
  ~Rig() { Drop(); }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  NorFlash& flash() { return flash_; }
  FFS_Instance* instance() { return instance_; }
  const Geometry& geometry() const { return geometry_; }
  // The mounted volume's context (null when not booted).
  MFM_Context* context() {
    return instance_ == nullptr ? nullptr : instance_->volumes[0].context;
  }

  // A fresh instance; true when "mmf1" mounts. `error` receives the last
  // FFS error of a refused mount.
  bool Boot(uint32_t* error = nullptr, uint64_t partition_size = 0) {
    Drop();
    instance_ = static_cast<FFS_Instance*>(OS_Malloc(sizeof(FFS_Instance)));
    std::memset(static_cast<void*>(instance_), 0, sizeof(*instance_));
    AttachNorFlash(instance_, &flash_);
    // Programs and erases pass through the rig, which notes their kinds.
    instance_->flash_write = TapWrite;
    instance_->flash_read = TapRead;
    instance_->flash_erase = TapErase;
    SetPartition(instance_, 0, "mmf1", 0,
                 partition_size != 0 ? partition_size : geometry_.volume_size());
    SetPartition(instance_, 1, "mmf2", geometry_.volume_size(), 2ull * geometry_.block_size);
    if (mmfsInitVolumes(this, instance_) != 0) {
      if (error != nullptr) *error = ~0u;
      return false;
    }
    FFS_SetLastError(0);
    const bool mounted = mfsMount(instance_, "mmf1") == 0;
    if (!mounted && error != nullptr) *error = FFS_GetLastError();
    return mounted;
  }
  // Formats "mmf1" (which leaves it mounted): true on success.
  bool Format() { return instance_ != nullptr && mfsFormat(instance_, "mmf1") == 0; }
  // Drops the instance without caring whether the flash still answers.
  void Drop() {
    if (instance_ != nullptr) mfsClose(instance_);
    instance_ = nullptr;
  }
  // Free, dirty and used bytes of "mmf1".
  bool Stat(uint64_t out[3]) {
    return instance_ != nullptr && mfsStat(instance_, "mmf1", out, 24) == 0;
  }

  // Whether the chip's operation `index` (0 = its first program or erase)
  // was an erase; false for a program and for one not made yet.
  bool WasErase(uint64_t index) const { return index < erase_.size() && erase_[index] != 0; }

 private:
  // The flash callbacks of the instance: the chip's, noting which
  // operations that reached the cells were erases.
  static uint32_t TapWrite(void* owner, uint64_t address, uint32_t length, const uint8_t* source) {
    Rig* rig = static_cast<Rig*>(owner);
    const uint32_t result = NorFfsWrite(&rig->flash_, address, length, source);
    rig->Note(false);
    return result;
  }
  static uint32_t TapRead(void* owner, uint64_t address, uint32_t length, uint8_t* destination) {
    return NorFfsRead(&static_cast<Rig*>(owner)->flash_, address, length, destination);
  }
  static uint32_t TapErase(void* owner, uint64_t address, uint32_t length) {
    Rig* rig = static_cast<Rig*>(owner);
    const uint32_t result = NorFfsErase(&rig->flash_, address, length);
    rig->Note(true);
    return result;
  }
  void Note(bool erase) {
    const uint64_t made = flash_.operations();
    if (erase_.size() < made) erase_.resize(made, 0);
    if (made != 0 && erase) erase_[made - 1] = 1;
  }

  Geometry geometry_;
  NorFlash flash_;
  FFS_Instance* instance_ = nullptr;
  std::vector<uint8_t> erase_;  // per chip operation: 1 for an erase
};

// ---- what a volume holds ----

struct Node {
  bool dir = false;
  std::vector<uint8_t> data;
  bool operator==(const Node&) const = default;
};
// Paths below the volume ("/a", "/d/b"); the root is not held.
using Tree = std::map<std::string, Node>;

inline std::string ParentOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

inline std::string Describe(const Tree& tree) {
  std::ostringstream out;
  for (const auto& [path, node] : tree) {
    out << "  " << path << (node.dir ? "/" : "") << " " << node.data.size();
    if (!node.dir && !node.data.empty()) {
      uint32_t sum = 0;
      for (uint8_t b : node.data) sum = sum * 31 + b;
      out << " #" << std::hex << sum << std::dec;
    }
    out << "\n";
  }
  return out.str();
}

// Reads what the mounted "mmf1" holds: every listed entry, every file read
// to its end in odd-sized calls. Listings and reads are bounded (a loop
// without end, or a size beyond the volume, is a failure in `problem`).
inline bool ReadTree(FFS_Instance* instance, uint64_t volume_size, Tree* tree,
                     std::string* problem) {
  tree->clear();
  std::vector<std::string> dirs{""};
  size_t seen = 0;
  while (!dirs.empty()) {
    const std::string dir = dirs.back();
    dirs.pop_back();
    const std::string pattern = "/mmf1" + dir + "/*";
    FFS_Dir* listing = ffs_opendir(instance, pattern.c_str());
    if (listing == nullptr) {
      if (FFS_GetLastError() == FFS_ERR_NOT_FOUND) continue;
      *problem = "opendir " + pattern + " failed with " + std::to_string(FFS_GetLastError());
      return false;
    }
    while (FFS_DirEntry* e = ffs_readdir(instance, listing)) {
      if (++seen > 4096) {
        ffs_closedir(instance, listing);
        *problem = "the listing of " + pattern + " does not end";
        return false;
      }
      if (std::memchr(e->name, 0, sizeof(e->name)) == nullptr || e->name_length > 32) {
        ffs_closedir(instance, listing);
        *problem = "a listed name is not terminated";
        return false;
      }
      const std::string path = dir + "/" + e->name;
      Node node;
      node.dir = (e->attributes & FFS_ATTR_DIRECTORY) != 0;
      if (tree->count(path) != 0) {
        ffs_closedir(instance, listing);
        *problem = path + " is listed twice";
        return false;
      }
      if (node.dir) {
        dirs.push_back(path);
      } else {
        if (e->size > volume_size) {
          const auto listed_size = e->size;  // the entry goes with its listing
          ffs_closedir(instance, listing);
          *problem = path + " is listed with " + std::to_string(listed_size) + " bytes";
          return false;
        }
        node.data.resize(e->size);  // the listed size; checked against the read below
      }
      (*tree)[path] = node;
    }
    ffs_closedir(instance, listing);
  }
  for (auto& [path, node] : *tree) {
    if (node.dir) continue;
    const uint32_t listed = static_cast<uint32_t>(node.data.size());
    node.data.clear();
    const std::string full = "/mmf1" + path;
    FFS_File* f = ffs_open(instance, full.c_str(), kOpenRead, 0);
    if (f == nullptr) {
      *problem = "a listed file does not open: " + path + " error " +
                 std::to_string(FFS_GetLastError());
      return false;
    }
    uint8_t chunk[777];
    for (;;) {
      const int32_t n = ffs_read(instance, f, chunk, sizeof(chunk));
      if (n < 0) {
        ffs_close(instance, f);
        *problem = "reading " + path + " failed with " + std::to_string(FFS_GetLastError());
        return false;
      }
      if (n == 0) break;
      node.data.insert(node.data.end(), chunk, chunk + n);
      if (node.data.size() > volume_size) {
        ffs_close(instance, f);
        *problem = "reading " + path + " does not end";
        return false;
      }
    }
    ffs_close(instance, f);
    if (node.data.size() != listed) {
      *problem = path + " is listed with " + std::to_string(listed) + " bytes but reads " +
                 std::to_string(node.data.size());
      return false;
    }
  }
  return true;
}

// ---- the seeded workload ----

enum class Op : uint8_t {
  kCreate,
  kOverwrite,
  kAppend,
  kTruncate,
  kRename,
  kMoveDirOntoEmpty,
  kDelete,
  kMkdir,
  kRmdir,
  kFormat,
  kRemount,
};

inline const char* NameOf(Op op) {
  switch (op) {
    case Op::kCreate: return "create";
    case Op::kOverwrite: return "overwrite";
    case Op::kAppend: return "append";
    case Op::kTruncate: return "truncate";
    case Op::kRename: return "rename";
    case Op::kMoveDirOntoEmpty: return "move-dir-onto-empty";
    case Op::kDelete: return "delete";
    case Op::kMkdir: return "mkdir";
    case Op::kRmdir: return "rmdir";
    case Op::kFormat: return "format";
    case Op::kRemount: return "remount";
  }
  return "?";
}

// One step: what it did and the trees a mount may find if the power fails
// inside it (the tree before it first, the tree after it last; none when the
// workload does not record them).
struct Step {
  Op op = Op::kRemount;
  std::string what;
  std::vector<Tree> outcomes;
  bool format_refusable = false;  // a mount may refuse the volume
  bool ok = true;                 // every call succeeded (meaningful with the power on)
  std::string failure;            // the first failed call
  uint64_t first_operation = 0;   // the chip's operation count when the step began
};

struct WorkloadOptions {
  // The live tree's footprint (see Workload::Footprint) stays under this.
  uint64_t live_budget = 8000;
  // The budget holds the flash the live tree takes in the on-flash format
  // (Workload::FlashFootprint) instead of its bytes in whole pages.
  bool budget_on_flash = false;
  // Largest single write.
  uint32_t max_write = 1500;
  // Per mille of steps that format or remount the volume.
  uint32_t format_per_mille = 4;
  uint32_t remount_per_mille = 20;
  // Each step keeps the trees a mount may find after a cut inside it
  // (Step::outcomes); a run with the power on has no use for them.
  bool record_outcomes = true;
};

// The long churn of the wear and ledger tests: no format, a remount now and
// then, writes up to 1200 bytes, the live tree under `live_budget`.
inline WorkloadOptions ChurnOptions(uint64_t live_budget = 12000) {
  WorkloadOptions o;
  o.live_budget = live_budget;
  o.max_write = 1200;
  o.format_per_mille = 0;
  o.remount_per_mille = 5;
  o.record_outcomes = false;
  return o;
}

// Runs seeded steps through the file interface on the rig's "mmf1" and
// keeps `model`, the tree the volume holds when every call succeeds.
class Workload {
 public:
  Workload(Rig* rig, uint32_t seed, WorkloadOptions options)
      : rig_(rig), rng_(seed), options_(options) {}

  Tree model;

  uint32_t Pick(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng_); }

  // Flash the live tree takes at least: every file and directory is its
  // 48-byte information and its bytes in whole pages.
  uint64_t Footprint() const {
    uint64_t total = 0;
    for (const auto& [path, node] : model) {
      total += (MFM_FILE_INFO_SIZE + node.data.size() + MFM_PAGE_SIZE - 1) / MFM_PAGE_SIZE *
               MFM_PAGE_SIZE;
    }
    return total;
  }

  // Flash the live tree takes at the least in the on-flash format: every
  // file and directory keeps its information in a fragment of its own (a
  // header and a page), and a file's bytes take a fragment of whole pages
  // with a header of its own.
  uint64_t FlashFootprint() const {
    uint64_t total = 0;
    for (const auto& [path, node] : model) {
      total += MFM_FRAG_HEADER_SIZE + MFM_PAGE_SIZE;
      if (!node.data.empty()) {
        total += MFM_FRAG_HEADER_SIZE +
                 (node.data.size() + MFM_PAGE_SIZE - 1) / MFM_PAGE_SIZE * MFM_PAGE_SIZE;
      }
    }
    return total;
  }

  // One seeded step. Stops at the first failed call.
  Step Next() {
    Step s;
    s.first_operation = rig_->flash().operations();
    if (options_.record_outcomes) s.outcomes.push_back(model);
    const uint32_t roll = Pick(1000);
    const std::vector<std::string> files = Paths(false);
    const std::vector<std::string> dirs = Paths(true);
    // A new file or a write may add a page more than its bytes.
    // (On flash, a new file also takes its information fragment and a
    // data header.)
    const uint64_t taken =
        options_.budget_on_flash
            ? FlashFootprint() + 3 * MFM_PAGE_SIZE + 2 * MFM_FRAG_HEADER_SIZE
            : Footprint() + 2 * MFM_PAGE_SIZE;
    const uint64_t room = taken < options_.live_budget ? options_.live_budget - taken : 0;
    if (roll < options_.format_per_mille) {
      DoFormat(&s);
    } else if (roll < options_.format_per_mille + options_.remount_per_mille) {
      DoRemount(&s);
    } else {
      const uint32_t kind = Pick(100);
      if (kind < 22 || files.empty()) {
        if (room > 0) {
          DoCreate(&s, room);
        } else if (!files.empty()) {
          DoDelete(&s, files[Pick(static_cast<uint32_t>(files.size()))]);
        } else {
          DoMkdir(&s);
        }
      } else if (kind < 40) {
        DoOverwrite(&s, files[Pick(static_cast<uint32_t>(files.size()))], room);
      } else if (kind < 50) {
        DoAppend(&s, files[Pick(static_cast<uint32_t>(files.size()))], room);
      } else if (kind < 60) {
        DoTruncate(&s, files[Pick(static_cast<uint32_t>(files.size()))]);
      } else if (kind < 72) {
        DoRename(&s, files[Pick(static_cast<uint32_t>(files.size()))]);
      } else if (kind < 86) {
        DoDelete(&s, files[Pick(static_cast<uint32_t>(files.size()))]);
      } else if (kind < 92) {
        DoMkdir(&s);
      } else if (kind < 96) {
        if (dirs.empty()) {
          DoMkdir(&s);
        } else {
          DoRmdirOrMove(&s, dirs[Pick(static_cast<uint32_t>(dirs.size()))]);
        }
      } else {
        DoRemount(&s);
      }
    }
    return s;
  }

 private:
  std::vector<std::string> Paths(bool directories) const {
    std::vector<std::string> out;
    for (const auto& [path, node] : model) {
      if (node.dir == directories) out.push_back(path);
    }
    return out;
  }
  std::string FreePath() {
    static const char* kNames[] = {"a", "b", "c", "d", "e", "log.txt", "img", "cal.bin"};
    std::vector<std::string> parents{""};
    for (const std::string& d : Paths(true)) parents.push_back(d);
    for (int tries = 0; tries < 16; ++tries) {
      const std::string path = parents[Pick(static_cast<uint32_t>(parents.size()))] + "/" +
                               kNames[Pick(sizeof(kNames) / sizeof(kNames[0]))];
      if (model.count(path) == 0) return path;
    }
    return "";
  }
  std::vector<uint8_t> Data(uint64_t room) {
    const uint32_t cap =
        static_cast<uint32_t>(std::min<uint64_t>(options_.max_write, std::max<uint64_t>(room, 1)));
    std::vector<uint8_t> data(1 + Pick(cap));
    const uint8_t base = static_cast<uint8_t>(Pick(256));
    const uint8_t step = static_cast<uint8_t>(1 + 2 * Pick(64));
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(base + step * i);
    return data;
  }
  bool Fail(Step* s, const std::string& call) {
    s->ok = false;
    s->failure = call + " failed, error " + std::to_string(FFS_GetLastError());
    return false;
  }
  // A handle whose close failed stays the caller's.
  int32_t Close(FFS_File* f) {
    const int32_t result = ffs_close(I(), f);
    if (result != 0) OS_MemFree(f);
    return result;
  }
  static std::string Full(const std::string& path) { return "/mmf1" + path; }
  FFS_Instance* I() { return rig_->instance(); }

  bool WriteAll(Step* s, FFS_File* f, const std::vector<uint8_t>& data) {
    const int32_t n = ffs_write(I(), f, data.data(), static_cast<uint32_t>(data.size()));
    if (n != static_cast<int32_t>(data.size())) {
      if (n >= 0) FFS_SetLastError(FFS_ERR_NO_SPACE);
      return Fail(s, "write of " + std::to_string(data.size()) + " bytes (wrote " +
                         std::to_string(n) + ")");
    }
    return true;
  }

  // `candidate` is the tree if the next call lands: a mount after a cut
  // inside the call may find it, so it becomes an outcome before the call.
  // The model takes it when the call succeeds.
  template <typename Call>
  bool Land(Step* s, const Tree& candidate, const std::string& what, Call call) {
    if (options_.record_outcomes) s->outcomes.push_back(candidate);
    if (!call()) return Fail(s, what);
    model = candidate;
    return true;
  }

  void DoCreate(Step* s, uint64_t room) {
    s->op = Op::kCreate;
    const std::string path = FreePath();
    if (path.empty()) return DoRemount(s);
    s->what = "create " + path;
    FFS_File* f = ffs_open(I(), Full(path).c_str(), kOpenCreate, 0);
    if (f == nullptr) return void(Fail(s, "open " + path));
    Node node;
    const uint32_t pieces = 1 + Pick(3);
    for (uint32_t i = 0; i < pieces && node.data.size() < room; ++i) {
      const std::vector<uint8_t> data = Data(room - node.data.size());
      if (!WriteAll(s, f, data)) return void(Close(f));
      node.data.insert(node.data.end(), data.begin(), data.end());
    }
    // A new file exists from its close on.
    Tree candidate = model;
    candidate[path] = node;
    Land(s, candidate, "close " + path, [&] { return Close(f) == 0; });
  }

  // Each write of an existing file is durable by itself.
  void DoOverwrite(Step* s, const std::string& path, uint64_t room) {
    s->op = Op::kOverwrite;
    const uint32_t at = Pick(static_cast<uint32_t>(model[path].data.size()) + 1);
    s->what = "overwrite " + path + " at " + std::to_string(at);
    FFS_File* f = ffs_open(I(), Full(path).c_str(), kOpenWrite, 0);
    if (f == nullptr) return void(Fail(s, "open " + path));
    if (ffs_lseek(I(), f, static_cast<int32_t>(at), 0) != static_cast<int32_t>(at)) {
      Fail(s, "lseek " + path);
      return void(Close(f));
    }
    uint32_t position = at;
    const uint32_t pieces = 1 + Pick(2);
    for (uint32_t i = 0; i < pieces; ++i) {
      const std::vector<uint8_t>& content = model[path].data;
      const uint64_t grow_room = room + (content.size() - position);
      const std::vector<uint8_t> data = Data(grow_room);
      if (position + data.size() > content.size() + room) break;
      Tree candidate = model;
      std::vector<uint8_t>& next = candidate[path].data;
      if (next.size() < position + data.size()) {
        room -= position + data.size() - next.size();
        next.resize(position + data.size());
      }
      std::copy(data.begin(), data.end(), next.begin() + position);
      if (!Land(s, candidate, "write of " + std::to_string(data.size()) + " bytes",
                [&] { return WriteAll(s, f, data); })) {
        return void(Close(f));
      }
      position += static_cast<uint32_t>(data.size());
    }
    if (Close(f) != 0) return void(Fail(s, "close " + path));
  }

  void DoAppend(Step* s, const std::string& path, uint64_t room) {
    if (room == 0) return DoTruncate(s, path);
    s->op = Op::kAppend;
    s->what = "append " + path;
    FFS_File* f = ffs_open(I(), Full(path).c_str(), kOpenAppend, 0);
    if (f == nullptr) return void(Fail(s, "open " + path));
    const std::vector<uint8_t> data = Data(room);
    Tree candidate = model;
    candidate[path].data.insert(candidate[path].data.end(), data.begin(), data.end());
    if (!Land(s, candidate, "append", [&] { return WriteAll(s, f, data); })) {
      return void(Close(f));
    }
    if (Close(f) != 0) return void(Fail(s, "close " + path));
  }

  void DoTruncate(Step* s, const std::string& path) {
    s->op = Op::kTruncate;
    const uint32_t to = Pick(static_cast<uint32_t>(model[path].data.size()) + 1);
    s->what = "truncate " + path + " to " + std::to_string(to);
    FFS_File* f = ffs_open(I(), Full(path).c_str(), kOpenWrite, 0);
    if (f == nullptr) return void(Fail(s, "open " + path));
    Tree candidate = model;
    candidate[path].data.resize(to);
    if (!Land(s, candidate, "ftruncate " + path,
              [&] { return ffs_ftruncate(I(), f, to) == 0; })) {
      return void(Close(f));
    }
    if (Close(f) != 0) return void(Fail(s, "close " + path));
  }

  void DoRename(Step* s, const std::string& path) {
    s->op = Op::kRename;
    const std::string to = FreePath();
    if (to.empty()) return DoRemount(s);
    s->what = "rename " + path + " to " + to;
    Tree candidate = model;
    candidate[to] = candidate[path];
    candidate.erase(path);
    Land(s, candidate, s->what,
         [&] { return ffs_rename(I(), Full(path).c_str(), Full(to).c_str()) == 0; });
  }

  void DoDelete(Step* s, const std::string& path) {
    s->op = Op::kDelete;
    s->what = "delete " + path;
    Tree candidate = model;
    candidate.erase(path);
    Land(s, candidate, s->what, [&] { return ffs_unlink(I(), Full(path).c_str()) == 0; });
  }

  void DoMkdir(Step* s) {
    s->op = Op::kMkdir;
    // Directories stay one level deep and few.
    if (Paths(true).size() >= 3) return DoRemount(s);
    // A directory's information fragment must fit the budget on flash too.
    if (options_.budget_on_flash &&
        FlashFootprint() + MFM_FRAG_HEADER_SIZE + MFM_PAGE_SIZE > options_.live_budget) {
      return DoRemount(s);
    }
    const std::string path = "/d" + std::to_string(Pick(6));
    if (model.count(path) != 0) return DoRemount(s);
    s->what = "mkdir " + path;
    Tree candidate = model;
    candidate[path] = Node{true, {}};
    Land(s, candidate, s->what, [&] { return ffs_mkdir(I(), Full(path).c_str(), 0) == 0; });
  }

  bool Empty(const std::string& dir) const {
    for (const auto& [path, node] : model) {
      if (ParentOf(path) == dir) return false;
    }
    return true;
  }

  // An empty directory is removed, or another directory is moved onto it;
  // a full one is renamed to a free name.
  void DoRmdirOrMove(Step* s, const std::string& dir) {
    if (Empty(dir) && Pick(2) == 0) {
      s->op = Op::kRmdir;
      s->what = "rmdir " + dir;
      Tree candidate = model;
      candidate.erase(dir);
      Land(s, candidate, s->what, [&] { return ffs_rmdir(I(), Full(dir).c_str()) == 0; });
      return;
    }
    std::string target;
    for (const std::string& d : Paths(true)) {
      if (d != dir && Empty(d)) target = d;
    }
    if (!target.empty()) {
      s->op = Op::kMoveDirOntoEmpty;
      s->what = "move " + dir + " onto " + target;
      // The target may be gone while the source has not moved yet.
      Tree half = model;
      half.erase(target);
      if (options_.record_outcomes) s->outcomes.push_back(half);
    } else {
      s->op = Op::kRename;
      target = "/d" + std::to_string(Pick(6));
      if (model.count(target) != 0) return DoRemount(s);
      s->what = "rename " + dir + " to " + target;
    }
    Tree candidate;
    for (auto& [path, node] : model) {
      if (path == target) continue;
      if (path == dir || path.rfind(dir + "/", 0) == 0) {
        candidate[target + path.substr(dir.size())] = node;
      } else {
        candidate[path] = node;
      }
    }
    Land(s, candidate, s->what,
         [&] { return ffs_rename(I(), Full(dir).c_str(), Full(target).c_str()) == 0; });
  }

  // The tree before it stays among the outcomes for a cut at the format's
  // first operation only (the checker decides); a mount may also refuse.
  void DoFormat(Step* s) {
    s->op = Op::kFormat;
    s->what = "format";
    s->format_refusable = true;
    Land(s, Tree{}, "format", [&] { return rig_->Format(); });
  }

  void DoRemount(Step* s) {
    s->op = Op::kRemount;
    s->what = "unmount and mount";
    if (mfsUnmount(I(), "mmf1") != 0) return void(Fail(s, "unmount"));
    if (mfsMount(I(), "mmf1") != 0) return void(Fail(s, "mount"));
  }

  Rig* rig_;
  std::mt19937 rng_;
  WorkloadOptions options_;
};

// The first outcome of `s` that `found` equals, or -1.
inline int MatchOutcome(const Step& s, const Tree& found) {
  for (size_t i = 0; i < s.outcomes.size(); ++i) {
    if (s.outcomes[i] == found) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace kvtest::campaign
