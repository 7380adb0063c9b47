// Long random sequences of file and directory calls against an in-memory
// model: contents, sizes and listings agree after every step, after clean
// remounts and, for what was committed, after the context is dropped
// without unmounting. Plus writers and a reader on several threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/soak.h"
#include "tests/zt40/src/ffs_table_support.h"
#include "tests/zt40/src/test_mfm_files_support.h"

namespace mfm_files_model_test {

namespace {

using kvtest::FileBytes;
using kvtest::LedgerHolds;
using kvtest::MountedVolume;
using kvtest::NoLockHeld;
using Listed = MountedVolume::Listed;

// A directory's `data` stays empty, so Children gives it size 0, and Verify expects the volume's
// listing to show the same.
struct Node {
  bool dir = false;
  FileBytes data;
};
// Full paths ("/a/b"); the root ("") is not held.
using Tree = std::map<std::string, Node>;

// A top-level path has the root as its parent: "/a" gives "", "/a/b" gives "/a". This is why the
// root can go unheld and still be listed.
std::string ParentOf(const std::string& path) { return path.substr(0, path.rfind('/')); }
std::string NameOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// What the volume should hold: `live` as the calls see it, `durable` as a
// mount after a power loss finds it (new files still open are missing).
class Model {
 public:
  Tree live;
  Tree durable;
  // A path in here is also in `live` and missing from `durable`. Create stops adding at two
  // entries, and an entry leaves by a close, a remount or a dropped context.
  std::map<std::string, uint16_t> pending;  // new files still open, with their stream

  // The root always comes first, so the result is never empty. NewPath relies on the one and
  // RemoveDir, which skips index 0, on the other.
  std::vector<std::string> Dirs() const {
    std::vector<std::string> out{""};
    for (const auto& [path, node] : live) {
      if (node.dir) out.push_back(path);
    }
    return out;
  }
  // Callers that open a path for writing pass false to leave out files a pending stream still
  // holds. Reading, deleting and truncating pass true and cover them.
  std::vector<std::string> Files(bool with_pending) const {
    std::vector<std::string> out;
    for (const auto& [path, node] : live) {
      if (!node.dir && (with_pending || pending.count(path) == 0)) out.push_back(path);
    }
    return out;
  }
  // Only direct children count: for "/a", the path "/a/b" matches and "/a/b/c" does not. Sizes
  // come from `live`, so bytes written to a file that is still open show up at once.
  std::vector<Listed> Children(const std::string& dir) const {
    std::vector<Listed> out;
    for (const auto& [path, node] : live) {
      if (ParentOf(path) == dir) {
        out.push_back({NameOf(path), static_cast<uint32_t>(node.data.size()), node.dir});
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // Moves `from` and everything below it: "/a" to "/b" turns "/a/x.txt" into "/b/x.txt". Entries
  // are collected in `moved` first, because a new key inserted during the walk could sort after
  // the iterator and be visited again.
  static void Rename(std::map<std::string, Node>* tree, const std::string& from,
                     const std::string& to) {
    std::map<std::string, Node> moved;
    for (auto it = tree->begin(); it != tree->end();) {
      // The added "/" keeps a sibling whose name merely starts the same way, such as "/ab" beside
      // "/a", out of the move.
      if (it->first == from || it->first.rfind(from + "/", 0) == 0) {
        moved[to + it->first.substr(from.size())] = std::move(it->second);
        it = tree->erase(it);
      } else {
        ++it;
      }
    }
    for (auto& [path, node] : moved) (*tree)[path] = std::move(node);
  }
  // A file that is itself pending cannot be moved, but a directory above it can. Its stream then
  // stays open, so only the path it is filed under changes.
  void RenamePending(const std::string& from, const std::string& to) {
    std::map<std::string, uint16_t> next;
    for (const auto& [path, stream] : pending) {
      if (path == from || path.rfind(from + "/", 0) == 0) {
        next[to + path.substr(from.size())] = stream;
      } else {
        next[path] = stream;
      }
    }
    pending = next;
  }
};

// Models a write at `at`, which may lie past the end; the gap then reads as 0xFF. With 10 bytes
// held and 4 written at 15, the first resize fills 10 to 14 with 0xFF, the second grows to 19 and
// the copy sets 15 to 18.
void Overwrite(FileBytes* data, uint32_t at, const FileBytes& bytes) {
  // The max keeps a write that merely crosses the end from shrinking the data first: 10 bytes held
  // and 5 written at 8 stay at 10 here, then grow to 13.
  if (data->size() < at + bytes.size()) data->resize(std::max<size_t>(data->size(), at), 0xFF);
  if (data->size() < at + bytes.size()) data->resize(at + bytes.size());
  std::copy(bytes.begin(), bytes.end(), data->begin() + at);
}

class Runner {
 public:
  // Every choice of a run is drawn from this one generator, so a seed replays the same steps as
  // long as the order and number of the draws stay the same.
  explicit Runner(uint32_t seed) : v_(32, 3), rng_(seed) {}

  MountedVolume& volume() { return v_; }
  const Model& model() const { return m_; }

  // Gives 0 to n - 1. `n` must not be 0, since n - 1 would wrap to the largest uint32_t; callers
  // return early on empty lists or add to a size first.
  uint32_t Pick(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng_); }
  // Returns a reference into `items`, which must not be empty. A caller passing a temporary has to
  // copy the result in the same statement, as NewPath does.
  template <typename T>
  const T& PickOf(const std::vector<T>& items) {
    return items[Pick(static_cast<uint32_t>(items.size()))];
  }
  // Between 1 and `max` bytes, never none, so each write has something to store.
  FileBytes Bytes(uint32_t max) {
    FileBytes b(1 + Pick(max));
    for (uint8_t& x : b) x = static_cast<uint8_t>(Pick(256));
    return b;
  }
  // The parent always exists in `live`, but the path itself may be taken. With six names per
  // directory that happens often, which brings the error cases of Create, Rename and MakeDir into
  // play.
  std::string NewPath() {
    static const std::vector<std::string> kNames = {"a", "b", "c", "x.txt", "y.txt", "D"};
    const std::string dir = PickOf(m_.Dirs());
    return dir + "/" + PickOf(kNames);
  }

  // One random step; its description goes to `what`.
  void Step(std::string* what) {
    // The bounds are cumulative, so each kind's share is the distance to the bound before: 14 in
    // 100 create, 18 write an existing file, and the last 3 (97 to 99) drop the context. A kind
    // with nothing to work on returns and leaves `what` as it was.
    const uint32_t op = Pick(100);
    if (op < 14) {
      Create(what);
    } else if (op < 32) {
      WriteExisting(what);
    } else if (op < 42) {
      WritePending(what);
    } else if (op < 50) {
      Truncate(what);
    } else if (op < 56) {
      ClosePending(what);
    } else if (op < 66) {
      Rename(what);
    } else if (op < 73) {
      Delete(what);
    } else if (op < 80) {
      MakeDir(what);
    } else if (op < 85) {
      RemoveDir(what);
    } else if (op < 94) {
      ReadSome(what);
    } else if (op < 97) {
      *what = "clean remount";
      ASSERT_EQ(v_.Remount(), 0u);
      // A clean remount must keep new files that were still open, with all they held, so they
      // become durable here. Their stream numbers are then forgotten.
      for (const auto& [path, stream] : m_.pending) m_.durable[path] = m_.live[path];
      m_.pending.clear();
      // Apart from pending files, every step changes both trees alike, so they must hold equally
      // many paths now.
      ASSERT_EQ(m_.live.size(), m_.durable.size());
    } else {
      *what = "context dropped";
      ASSERT_EQ(v_.DropAndMount(), 0u);
      // Only pending files can differ between the trees, so this removes exactly those, whole,
      // from what is expected.
      m_.live = m_.durable;
      m_.pending.clear();
    }
  }

  // Listings of every directory and the contents of every file.
  void Verify() {
    for (const std::string& dir : m_.Dirs()) {
      SCOPED_TRACE("listing " + dir);
      uint32_t status = 0;
      std::vector<Listed> listed = v_.List(dir + "/*", &status);
      // The volume's order is not part of the check; both sides are sorted before they are
      // compared.
      std::sort(listed.begin(), listed.end());
      ASSERT_EQ(listed, m_.Children(dir));
      // A listing that ran to its end reports this status, for an empty directory too. Any other
      // value means it stopped early.
      ASSERT_EQ(status, MFM_ERR_NOT_FOUND);
    }
    // Pending files are read by path while their writing stream is still open, so their unclosed
    // bytes must already be visible.
    for (const std::string& path : m_.Files(true)) {
      SCOPED_TRACE("file " + path);
      uint32_t status = 0;
      ASSERT_EQ(v_.Slurp(path, &status), m_.live.at(path).data);
      ASSERT_EQ(status, 0u);
      MFM_FileStatus st{};
      ASSERT_EQ(v_.Stat(path, &st), 0u);
      ASSERT_EQ(st.size, m_.live.at(path).data.size());
    }
  }

 private:
  void Create(std::string* what) {
    // Keeps at most two new files open at a time.
    if (m_.pending.size() >= 2) return;
    // The model acts on two bits: 0x20, in 0x32 alone, refuses an existing path, and 0x40, in 0x52
    // and 0x5C, empties an existing file.
    static const std::vector<uint32_t> kFlags = {0x12, 0x14, 0x32, 0x52, 0x5C};
    const std::string path = NewPath();
    const uint32_t flags = PickOf(kFlags);
    const FileBytes data = Bytes(1500);
    *what = "create " + path + " flags " + std::to_string(flags) + " +" +
            std::to_string(data.size());
    const auto it = m_.live.find(path);
    uint32_t expected = 0;
    if (it != m_.live.end()) {
      // Tested before the open-file case, so a pending file opened with 0x32 is expected to give
      // MFM_ERR_EXISTS, not MFM_ERR_FILE_OPEN.
      if (it->second.dir || (flags & 0x20) != 0) {
        expected = MFM_ERR_EXISTS;
      } else if (m_.pending.count(path) != 0) {
        expected = MFM_ERR_FILE_OPEN;
      }
    }
    const uint16_t s = v_.Open(path, flags);
    if (expected != 0) {
      ASSERT_EQ(s, 0);
      ASSERT_EQ(v_.last_status(), expected);
      return;
    }
    ASSERT_NE(s, 0) << "status " << v_.last_status();
    ASSERT_EQ(v_.Write(s, data), 0u);
    if (it != m_.live.end()) {
      // An existing file: emptied by the truncating kinds, written from the
      // start, committed by the write.
      FileBytes& live = it->second.data;
      // Without 0x40 the old tail survives: 500 bytes written over a file of 2000 leave the last
      // 1500 in place.
      if ((flags & 0x40) != 0) live.clear();
      Overwrite(&live, 0, data);
      m_.durable[path].data = live;
      ASSERT_EQ(v_.Close(s), 0u);
      return;
    }
    m_.live[path] = Node{false, data};
    // Half of the new files stay open and are left out of `durable`, so a dropped context before
    // their close must lose them.
    if (Pick(2) == 0) {
      m_.pending[path] = s;
      *what += " (kept open)";
    } else {
      ASSERT_EQ(v_.Close(s), 0u);
      m_.durable[path] = m_.live[path];
    }
  }

  void WriteExisting(std::string* what) {
    const std::vector<std::string> files = m_.Files(false);
    if (files.empty()) return;
    static const std::vector<uint32_t> kFlags = {0x02, 0x04, 0x0A};
    const std::string path = PickOf(files);
    const uint32_t flags = PickOf(kFlags);
    FileBytes& live = m_.live[path].data;
    *what = "write " + path + " flags " + std::to_string(flags);
    const uint16_t s = v_.Open(path, flags);
    ASSERT_NE(s, 0) << "status " << v_.last_status();
    for (uint32_t n = 1 + Pick(2); n > 0; --n) {
      // For 0x0A there is no seek and the write must land at the end. `live` grows with each
      // write, so a second append starts where the first stopped.
      uint32_t at = static_cast<uint32_t>(live.size());
      if (flags != 0x0A) {
        // Reaches up to 63 bytes past the end, so some writes leave a gap that has to read back as
        // 0xFF.
        at = Pick(static_cast<uint32_t>(live.size()) + 64);
        ASSERT_EQ(v_.Seek(s, static_cast<int32_t>(at), 0), static_cast<int32_t>(at));
      }
      const FileBytes data = Bytes(1200);
      *what += " at " + std::to_string(at) + " +" + std::to_string(data.size());
      uint32_t written = 0;
      ASSERT_EQ(v_.Write(s, data, &written), 0u);
      ASSERT_EQ(written, data.size());
      Overwrite(&live, at, data);
    }
    m_.durable[path].data = live;
    ASSERT_EQ(v_.Close(s), 0u);
  }

  void WritePending(std::string* what) {
    if (m_.pending.empty()) return;
    auto it = m_.pending.begin();
    std::advance(it, Pick(static_cast<uint32_t>(m_.pending.size())));
    FileBytes& live = m_.live[it->first].data;
    const uint32_t at = Pick(static_cast<uint32_t>(live.size()) + 64);
    const FileBytes data = Bytes(1200);
    *what = "write new " + it->first + " at " + std::to_string(at) + " +" +
            std::to_string(data.size());
    ASSERT_EQ(v_.Seek(it->second, static_cast<int32_t>(at), 0), static_cast<int32_t>(at));
    ASSERT_EQ(v_.Write(it->second, data), 0u);
    // `durable` is left alone: a new file has no entry there until it is closed.
    Overwrite(&live, at, data);
  }

  void Truncate(std::string* what) {
    const std::vector<std::string> files = m_.Files(true);
    if (files.empty()) return;
    const std::string path = PickOf(files);
    FileBytes& live = m_.live[path].data;
    const auto pending = m_.pending.find(path);
    // New files still open are shrunk and grown too: a power loss before
    // their close must drop them whole.
    const uint32_t size = Pick(static_cast<uint32_t>(live.size()) + 300);
    *what = "truncate " + path + " to " + std::to_string(size);
    if (pending != m_.pending.end()) {
      ASSERT_EQ(MFM_Truncate(v_.instance(), v_.get(), pending->second, size), 0u);
      // Growth fills with 0xFF, like a gap left by a write; when shrinking, the fill value plays
      // no part.
      live.resize(size, 0xFF);
      return;
    }
    const uint16_t s = v_.Open(path, 0x02);
    ASSERT_NE(s, 0);
    ASSERT_EQ(MFM_Truncate(v_.instance(), v_.get(), s, size), 0u);
    live.resize(size, 0xFF);
    m_.durable[path].data = live;
    ASSERT_EQ(v_.Close(s), 0u);
  }

  void ClosePending(std::string* what) {
    if (m_.pending.empty()) return;
    auto it = m_.pending.begin();
    std::advance(it, Pick(static_cast<uint32_t>(m_.pending.size())));
    *what = "close " + it->first;
    ASSERT_EQ(v_.Close(it->second), 0u);
    // The close is what commits a new file, so its contents enter `durable` only now. The entry is
    // erased last because `it->first` is still needed here.
    m_.durable[it->first] = m_.live[it->first];
    m_.pending.erase(it);
  }

  void Rename(std::string* what) {
    if (m_.live.empty()) return;
    std::vector<std::string> all;
    for (const auto& [path, node] : m_.live) all.push_back(path);
    const std::string from = PickOf(all);
    const std::string to = NewPath();
    *what = "move " + from + " to " + to;
    // The expected status is worked out from the model before the call. The order of the tests
    // matters where several apply: an open source comes first, then a move into itself, then
    // whatever sits at the target.
    const Node& node = m_.live.at(from);
    uint32_t expected = 0;
    bool replace = false;
    const std::string to_dir = ParentOf(to);
    if (from == to) {
      // Moving a path onto itself succeeds and changes nothing, even for a file that is still
      // open.
      expected = 0;
    } else if (m_.pending.count(from) != 0) {
      expected = MFM_ERR_FILE_OPEN;
    } else if (node.dir && (to_dir == from || to_dir.rfind(from + "/", 0) == 0)) {
      // A directory cannot go below itself. "/a" to "/a/b" is caught by the equal parent, "/a" to
      // "/a/c/b" by the prefix "/a/".
      expected = MFM_ERR_ARGUMENT;
    } else if (m_.live.count(to) != 0) {
      const Node& target = m_.live.at(to);
      if (target.dir != node.dir) {
        expected = MFM_ERR_KIND_MISMATCH;
      } else if (!target.dir || !m_.Children(to).empty()) {
        // An existing file is never replaced, nor is a directory that has children; only an empty
        // directory gives way, and only to another directory.
        expected = MFM_ERR_EXISTS;
      } else {
        replace = true;
      }
    }
    ASSERT_EQ(v_.Move(from, to), expected);
    if (expected != 0 || from == to) return;
    if (replace) {
      m_.live.erase(to);
      m_.durable.erase(to);
      *what += " (replacing)";
    }
    Model::Rename(&m_.live, from, to);
    Model::Rename(&m_.durable, from, to);
    m_.RenamePending(from, to);
  }

  void Delete(std::string* what) {
    const std::vector<std::string> files = m_.Files(true);
    if (files.empty()) return;
    const std::string path = PickOf(files);
    *what = "delete " + path;
    if (m_.pending.count(path) != 0) {
      // A file still open for writing must refuse deletion and stay as it was. The second argument
      // is 0 for files and 1 for directories.
      ASSERT_EQ(v_.Delete(path, 0), MFM_ERR_FILE_OPEN);
      return;
    }
    ASSERT_EQ(v_.Delete(path, 0), 0u);
    m_.live.erase(path);
    m_.durable.erase(path);
  }

  void MakeDir(std::string* what) {
    // Dirs counts the root, so at most six directories exist beside it.
    if (m_.Dirs().size() > 6) return;
    const std::string path = NewPath();
    *what = "mkdir " + path;
    if (m_.live.count(path) != 0) {
      ASSERT_EQ(v_.MakeDir(path), MFM_ERR_EXISTS);
      return;
    }
    ASSERT_EQ(v_.MakeDir(path), 0u);
    m_.live[path] = Node{true, {}};
    m_.durable[path] = Node{true, {}};
  }

  void RemoveDir(std::string* what) {
    const std::vector<std::string> dirs = m_.Dirs();
    if (dirs.size() < 2) return;
    // Index 0 is the root, which must not be picked; the draw covers 1 to size - 1.
    const std::string path = dirs[1 + Pick(static_cast<uint32_t>(dirs.size() - 1))];
    *what = "rmdir " + path;
    // Children looks at `live`, so a directory whose only entry is a pending file counts as not
    // empty.
    if (!m_.Children(path).empty()) {
      ASSERT_EQ(v_.Delete(path, 1), MFM_ERR_DIR_NOT_EMPTY);
      return;
    }
    ASSERT_EQ(v_.Delete(path, 1), 0u);
    m_.live.erase(path);
    m_.durable.erase(path);
  }

  void ReadSome(std::string* what) {
    const std::vector<std::string> files = m_.Files(true);
    if (files.empty()) return;
    const std::string path = PickOf(files);
    const FileBytes& live = m_.live.at(path).data;
    // Up to 19 bytes past the end, where a read must succeed and return nothing.
    const uint32_t at = Pick(static_cast<uint32_t>(live.size()) + 20);
    const uint32_t length = 1 + Pick(900);
    *what = "read " + path + " at " + std::to_string(at);
    const uint16_t s = v_.Open(path, 0x01);
    ASSERT_NE(s, 0);
    ASSERT_EQ(v_.Seek(s, static_cast<int32_t>(at), 0), static_cast<int32_t>(at));
    // Starts non-zero so that a read which never sets it fails the check below.
    uint32_t status = 1;
    const FileBytes got = v_.Read(s, length, &status);
    ASSERT_EQ(status, 0u);
    // Both ends are clamped to the file. With 100 bytes, 20 read at 95 give 5 bytes and leave the
    // position at 100; a read at 110 gives none and leaves it at 110.
    const size_t from = std::min<size_t>(at, live.size());
    const size_t to = std::min<size_t>(at + length, live.size());
    ASSERT_EQ(got, FileBytes(live.begin() + from, live.begin() + to));
    ASSERT_EQ(MFM_Tell(v_.get(), s), static_cast<int32_t>(at + got.size()));
    ASSERT_EQ(v_.Close(s), 0u);
  }

  MountedVolume v_;
  std::mt19937 rng_;
  Model m_;
};

TEST(FfsFileModel, RandomSequencesAgreeWithTheModel) {
  // Three seeds of 320 steps under CTest take every kind of step many times
  // over; soaking runs twelve seeds per round.
  const uint64_t seeds = kvtest::SoakCount(3, 12, "KV_FFS_SOAK");
  for (uint32_t seed = 1; seed <= seeds; ++seed) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    Runner r(seed);
    ASSERT_EQ(r.volume().mount_status(), 0u);
    std::string last = "start";
    for (int step = 0; step < 320; ++step) {
      std::string what = "nothing";
      r.Step(&what);
      // KV_FFS_MODEL_TRACE=1 prints every step, to replay a failing seed.
      if (std::getenv("KV_FFS_MODEL_TRACE") != nullptr) std::printf("%d: %s\n", step, what.c_str());
      // A failed ASSERT inside Step or Verify only returns from that method, so the loop has to
      // stop here itself, or later steps would run on a model that no longer matches.
      ASSERT_FALSE(::testing::Test::HasFatalFailure())
          << "step " << step << ": " << what << " (before it: " << last << ")";
      r.Verify();
      ASSERT_FALSE(::testing::Test::HasFatalFailure())
          << "after step " << step << ": " << what << " (before it: " << last << ")";
      last = what;
      if (step % 20 == 0) {
        ASSERT_TRUE(LedgerHolds(r.volume().get()));
        ASSERT_TRUE(NoLockHeld(r.volume().get()));
      }
    }
    // The volume never needed a reclaim.
    uint64_t free_bytes = 0;
    uint64_t dirty = 0;
    uint64_t used = 0;
    ASSERT_EQ(MFM_Statistics(r.volume().get(), &free_bytes, &dirty, &used), 0u);
    EXPECT_GT(free_bytes, 64u * 1024u);
    // The state left by the last step must also mount after a drop.
    ASSERT_EQ(r.volume().DropAndMount(), 0u);
  }
}

// Two writers on two files and a reader of a third, each on its own
// thread, agree with what each wrote.
TEST(FfsFileModel, WritersAndAReaderOnSeveralThreads) {
  MountedVolume v(32, 4);
  ASSERT_EQ(v.mount_status(), 0u);
  const FileBytes third = kvtest::Pattern(6000, 7);
  ASSERT_EQ(v.MakeFile("/third", third), 0u);
  ASSERT_EQ(v.MakeFile("/one", {}), 0u);
  constexpr int kWrites = 60;
  // Each writer touches only its own slot, so no lock is needed; the main thread reads them after
  // the joins.
  FileBytes expected[2];
  std::atomic<int> failures{0};
  auto writer = [&](int index, const std::string& path, bool created) {
    // One generator per writer: sharing one between threads would be a data race and would make
    // the sequences depend on timing.
    std::mt19937 rng(100 + index);
    const uint16_t s = created ? v.Open(path, 0x14) : v.Open(path, 0x04);
    if (s == 0) {
      ++failures;
      return;
    }
    FileBytes& model = expected[index];
    for (int i = 0; i < kWrites; ++i) {
      // The offset is at most the current size, so these writes never leave a gap.
      const uint32_t at = std::uniform_int_distribution<uint32_t>(
          0, static_cast<uint32_t>(model.size()))(rng);
      FileBytes data(1 + rng() % 700);
      for (uint8_t& b : data) b = static_cast<uint8_t>(rng());
      if (v.Seek(s, static_cast<int32_t>(at), 0) != static_cast<int32_t>(at)) ++failures;
      uint32_t written = 0;
      if (v.Write(s, data, &written) != 0 || written != data.size()) ++failures;
      Overwrite(&model, at, data);
      if (i % 10 == 9) {
        // Read back through the writer's own stream.
        if (v.Seek(s, 0, 0) != 0) ++failures;
        // Asks for 10 bytes more than expected, so a file that grew too long is noticed as well.
        // The next write seeks again, so the position left here does not matter.
        const FileBytes got = v.Read(s, static_cast<uint32_t>(model.size()) + 10);
        if (got != model) ++failures;
      }
    }
    if (v.Close(s) != 0) ++failures;
  };
  auto reader = [&] {
    for (int round = 0; round < 25; ++round) {
      const uint16_t s = v.Open("/third", 0x01);
      if (s == 0) {
        ++failures;
        return;
      }
      FileBytes all;
      uint32_t status = 0;
      // 6000 bytes in parts of 333 take 18 full reads and one of 6 bytes; the empty read after
      // them ends the loop.
      for (;;) {
        FileBytes part = v.Read(s, 333, &status);
        if (status != 0 || part.empty()) break;
        all.insert(all.end(), part.begin(), part.end());
      }
      if (status != 0 || all != third) ++failures;
      v.Close(s);
    }
  };
  std::thread a(writer, 0, "/one", false);
  std::thread b(writer, 1, "/two", true);
  std::thread c(reader);
  a.join();
  b.join();
  c.join();
  EXPECT_EQ(failures.load(), 0);
  // Compared once on the running mount and again after the remount, so both the live view and what
  // was stored have to agree.
  EXPECT_EQ(v.Slurp("/one"), expected[0]);
  EXPECT_EQ(v.Slurp("/two"), expected[1]);
  EXPECT_TRUE(LedgerHolds(v.get()));
  EXPECT_TRUE(NoLockHeld(v.get()));
  ASSERT_EQ(v.Remount(), 0u);
  EXPECT_EQ(v.Slurp("/one"), expected[0]);
  EXPECT_EQ(v.Slurp("/two"), expected[1]);
  EXPECT_EQ(v.Slurp("/third"), third);
}

}  // namespace

}  // namespace mfm_files_model_test
