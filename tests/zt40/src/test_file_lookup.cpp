// The file lookup table: the name hash and its table, entries in pages of
// 100 kept in hash order, lookups that read flash only for a candidate with
// the same hash in the same directory, directory listings in table order,
// and the rebuild from the data link table at mount.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "tests/zt40/src/ffs_table_support.h"
#include "tests/zt40/src/ffs_test_support.h"
#include "tests/zt40/src/ffs_volume_support.h"

namespace file_lookup_test {

namespace {

using kvtest::FfsLogOf;
using kvtest::FlashBench;
using kvtest::IsErrorLine;
using kvtest::NoLockHeld;
using kvtest::Volume;

constexpr uint32_t kRoot = MFM_ROOT_DIR_ID;

struct Entry {
  uint32_t hash;
  uint32_t parent;
  uint16_t dlt_id;
  bool operator==(const Entry&) const = default;
};

std::vector<Entry> TableOf(MFM_Context* context) {
  std::vector<Entry> entries;
  MFM_FLT_CURSOR cursor{};
  for (uint32_t i = 0; i < context->flt.entry_count; ++i) {
    const MFM_FLT_ENTRY* e = flt_entry_at(context, &cursor, i);
    entries.push_back({e->name_hash, e->parent_id, e->dlt_id});
  }
  return entries;
}

uint32_t PageCount(const MFM_Context* context) {
  uint32_t pages = 0;
  for (const MFM_FLT_PAGE* p = &context->flt.first_page; p != nullptr; p = p->next) ++pages;
  return pages;
}

// Every dlt_id of a directory, through a listing.
std::vector<uint16_t> Listing(MFM_Context* context, uint32_t dir_id) {
  std::vector<uint16_t> ids;
  MFM_SearchRecord search{};
  search.dir_id = dir_id;
  uint16_t id = 0;
  for (uint32_t s = INT_FLT_GetFirstEntryID(context, &id, &search); s == MFM_OK;
       s = INT_FLT_GetNextEntryID(context, &id, &search)) {
    EXPECT_EQ(search.next_index, search.last_index + 1);
    ids.push_back(id);
  }
  EXPECT_EQ(search.last_index, context->flt.entry_count);
  EXPECT_EQ(search.next_index, context->flt.entry_count);
  return ids;
}

// A context with just the lock the table needs.
struct TableOnly {
  MFM_Context context{};
  TableOnly() { OS_Mutex_Create(&context.flt_lock, 0, nullptr); }
  ~TableOnly() {
    INT_FLT_Clear(&context);
    OS_Mutex_Destroy(&context.flt_lock);
  }
};

// ---- the hash ----

TEST(FfsFileLookupHash, TheExamplesAndTheShortNameRule) {
  struct Case {
    const char* name;
    uint32_t hash;
  };
  const std::vector<Case> cases = {
      {"", 0},
      {"a", 0x61000000},
      {"ab", 0x61620062},
      {"abc", 0x616300C5},
      {"abcd", 0x61626364},
      {"abcde", 0x7BF0FF0E},
      {"\xFF\x80", 0xFF800080},  // bytes count unsigned: 0xFF000000 + 0x80, OR 0x80 << 16
  };
  for (const Case& k : cases) EXPECT_EQ(flt_name_hash(k.name), k.hash) << k.name;
}

// The table is the remainder of i * x^32 divided by the polynomial
// x^32 + 0x04C11DB7, each computed here by long division bit by bit.
TEST(FfsFileLookupHash, TheTableIsTheMsbFirstCrcTableOfThePolynomial) {
  constexpr uint64_t kPolynomial = 0x104C11DB7ull;
  const uint32_t* table = flt_crc_table();
  for (uint64_t i = 0; i < 256; ++i) {
    uint64_t r = i << 32;
    for (int bit = 39; bit >= 32; --bit) {
      if (((r >> bit) & 1) != 0) r ^= kPolynomial << (bit - 32);
    }
    ASSERT_EQ(table[i], static_cast<uint32_t>(r)) << "entry " << i;
  }
  EXPECT_EQ(table[1], 0x04C11DB7u);
}

// A name field read from flash may lack its NUL: it is hashed over its 33
// bytes, never past the end of its 48-byte record.
TEST(FfsFileLookupHash, ANameWithoutItsNulIsHashedWithinItsField) {
  std::vector<uint8_t> record(MFM_FILE_INFO_SIZE, 0);
  std::fill(record.begin() + MFM_FI_NAME, record.end(), 'x');
  const std::string thirty_three(33, 'x');
  EXPECT_EQ(flt_name_hash(reinterpret_cast<const char*>(record.data() + MFM_FI_NAME)),
            flt_name_hash(thirty_three.c_str()));
  EXPECT_EQ(flt_name_hash((thirty_three + "yz").c_str()), flt_name_hash(thirty_three.c_str()));
}

// ---- the table in memory ----

TEST(FfsFileLookupTable, EntriesStayInHashOrderInPagesThatAreKept) {
  TableOnly t;
  MFM_Context* c = &t.context;
  std::mt19937 rng(7);
  std::vector<std::pair<std::string, Entry>> inserted;
  for (uint16_t i = 0; i < 250; ++i) {
    // Some names repeat, so that equal hashes meet.
    const std::string name =
        i % 10 == 3 ? "same" : "n" + std::to_string(rng() % 100000) + "_" + std::to_string(i);
    const uint32_t parent = i % 3 == 0 ? kRoot + 1 : kRoot;
    ASSERT_EQ(INT_FLT_InsertEntry(c, name.c_str(), i, parent), 0u);
    inserted.push_back({name, {flt_name_hash(name.c_str()), parent, i}});
  }
  EXPECT_EQ(c->flt.entry_count, 250);
  EXPECT_EQ(PageCount(c), 3u);
  // Hash order; among equal hashes the order of insertion.
  std::vector<Entry> expected;
  for (const auto& [name, e] : inserted) expected.push_back(e);
  std::stable_sort(expected.begin(), expected.end(),
                   [](const Entry& a, const Entry& b) { return a.hash < b.hash; });
  EXPECT_EQ(TableOf(c), expected);
  // A listing returns a directory's entries in table order.
  for (uint32_t dir : {kRoot, kRoot + 1}) {
    std::vector<uint16_t> ids;
    for (const Entry& e : expected) {
      if (e.parent == dir) ids.push_back(e.dlt_id);
    }
    EXPECT_EQ(Listing(c, dir), ids) << "directory " << dir;
  }

  // Deleting moves later entries down and gives no page back.
  for (uint16_t id = 0; id < 250; id += 4) {
    ASSERT_EQ(INT_FLT_DeleteEntryByID(c, id), 0u);
    expected.erase(std::find_if(expected.begin(), expected.end(),
                                [id](const Entry& e) { return e.dlt_id == id; }));
  }
  EXPECT_EQ(TableOf(c), expected);
  EXPECT_EQ(PageCount(c), 3u);
  EXPECT_EQ(INT_FLT_DeleteEntryByID(c, 0), MFM_ERR_NOT_FOUND);
  // Growing again reuses the kept pages.
  for (uint16_t id = 300; id < 360; ++id) {
    ASSERT_EQ(INT_FLT_InsertEntry(c, ("again" + std::to_string(id)).c_str(), id, kRoot), 0u);
  }
  EXPECT_EQ(PageCount(c), 3u);
  const std::vector<Entry> table = TableOf(c);
  EXPECT_TRUE(std::is_sorted(table.begin(), table.end(),
                             [](const Entry& a, const Entry& b) { return a.hash < b.hash; }));
  EXPECT_TRUE(NoLockHeld(c));
}

TEST(FfsFileLookupTable, ListingsAtTheirEnds) {
  TableOnly t;
  MFM_Context* c = &t.context;
  MFM_SearchRecord search{};
  search.dir_id = kRoot;
  search.last_index = 9;
  search.next_index = 9;
  EXPECT_EQ(INT_FLT_GetFirstEntryID(c, nullptr, &search), MFM_ERR_NOT_FOUND);
  EXPECT_EQ(search.last_index, 0);
  EXPECT_EQ(search.next_index, 1);
  ASSERT_EQ(INT_FLT_InsertEntry(c, "abc", 4, kRoot), 0u);
  ASSERT_EQ(INT_FLT_InsertEntry(c, "abd", 5, kRoot + 7), 0u);
  search.dir_id = kRoot + 3;  // a directory without entries
  EXPECT_EQ(INT_FLT_GetFirstEntryID(c, nullptr, &search), MFM_ERR_NOT_FOUND);
  EXPECT_EQ(search.last_index, 0);
  EXPECT_EQ(search.next_index, 1);
  search.dir_id = kRoot + 7;
  uint16_t id = 0;
  ASSERT_EQ(INT_FLT_GetFirstEntryID(c, &id, &search), 0u);
  EXPECT_EQ(id, 5);
  EXPECT_EQ(search.last_index, 1);
  EXPECT_EQ(search.next_index, 2);
  EXPECT_EQ(INT_FLT_GetNextEntryID(c, &id, &search), MFM_ERR_NOT_FOUND);
  EXPECT_EQ(search.last_index, 2);
  EXPECT_EQ(search.next_index, 2);
}

TEST(FfsFileLookupTable, AFullTableAndAPageThatCannotBeAllocated) {
  TableOnly t;
  MFM_Context* c = &t.context;
  for (uint16_t i = 0; i < 100; ++i) {
    ASSERT_EQ(INT_FLT_InsertEntry(c, ("e" + std::to_string(i)).c_str(), i, kRoot), 0u);
  }
  const std::vector<Entry> before = TableOf(c);
  {
    kvtest::ScopedOsHooks hooks;
    g_OS_Hooks.allocate = [](uint32_t) -> void* { return nullptr; };
    EXPECT_EQ(INT_FLT_InsertEntry(c, "more", 100, kRoot), MFM_ERR_NO_MEMORY);
    EXPECT_EQ(INT_FLT_AppendEntry(c, "more", 100, kRoot), MFM_ERR_NO_MEMORY);
  }
  EXPECT_EQ(TableOf(c), before);
  EXPECT_EQ(PageCount(c), 1u);
  c->flt.entry_count = 0xFFFF;
  EXPECT_EQ(INT_FLT_InsertEntry(c, "more", 100, kRoot), MFM_ERR_TABLE_FULL);
  EXPECT_EQ(INT_FLT_AppendEntry(c, "more", 100, kRoot), MFM_ERR_TABLE_FULL);
  c->flt.entry_count = 100;
  EXPECT_TRUE(NoLockHeld(c));
}

TEST(FfsFileLookupTable, WithoutAContext) {
  MFM_SearchRecord search{};
  uint16_t id = 0;
  const std::vector<std::pair<const char*, std::function<uint32_t()>>> cases = {
      {"INT_FLT_Init", [] { return INT_FLT_Init(nullptr, nullptr); }},
      {"INT_FLT_AppendEntry", [] { return INT_FLT_AppendEntry(nullptr, "a", 0, kRoot); }},
      {"INT_FLT_InsertEntry", [] { return INT_FLT_InsertEntry(nullptr, "a", 0, kRoot); }},
      {"INT_FLT_GetEntryID",
       [&] { return INT_FLT_GetEntryID(nullptr, nullptr, &id, nullptr, "a", kRoot); }},
      {"INT_FLT_DeleteEntryByID", [] { return INT_FLT_DeleteEntryByID(nullptr, 0); }},
      {"INT_FLT_GetFirstEntryID", [&] { return INT_FLT_GetFirstEntryID(nullptr, &id, &search); }},
      {"INT_FLT_GetNextEntryID", [&] { return INT_FLT_GetNextEntryID(nullptr, &id, &search); }},
  };
  for (const auto& [call, run] : cases) {
    uint32_t status = 0;
    const std::string log = FfsLogOf([&] { status = run(); });
    EXPECT_EQ(status, MFM_ERR_NO_CONTEXT) << call;
    EXPECT_TRUE(IsErrorLine(log, MFM_INT_FLT_SOURCE, call, "MFM_Context is NULL."));
  }
}

// ---- lookups on a volume ----

// Two names of one hash, found by search among names of eight characters
// from '@' to '~'. (The hash is linear in the name's bits: names whose bytes
// differ only in a few bits, such as lower-case words of six letters, may
// never collide.)
std::pair<std::string, std::string> CollidingNames() {
  std::mt19937 rng(1);
  std::unordered_map<uint32_t, std::string> seen;
  for (uint32_t i = 0; i < 4000000; ++i) {
    std::string name(8, ' ');
    for (char& ch : name) ch = static_cast<char>('@' + rng() % 63);
    const auto [it, fresh] = seen.emplace(flt_name_hash(name.c_str()), name);
    if (!fresh && it->second != name) return {it->second, name};
  }
  return {};
}

// Two names with one hash in one directory, and the first of them again in
// another directory: each is found by its own name and directory, reading
// the file information only of candidates with that hash in that
// directory, once each, in table order.
TEST(FfsFileLookupVolume, CollidingNamesAreFoundWithOneReadPerCandidate) {
  const auto [a, b] = CollidingNames();
  ASSERT_FALSE(a.empty()) << "no two names of one hash found";
  ASSERT_NE(a, b);
  ASSERT_EQ(flt_name_hash(a.c_str()), flt_name_hash(b.c_str()));
  FlashBench bench;
  Volume v(&bench);
  constexpr uint32_t kOther = 1500;
  uint16_t id_a = 0;
  uint16_t id_b = 0;
  uint16_t id_c = 0;
  ASSERT_NE(v.CreateFile(a.c_str(), kRoot, 0x01A4, &id_a), nullptr);
  ASSERT_NE(v.CreateFile(b.c_str(), kRoot, MFM_ATTR_DIRECTORY | 0x01ED, &id_b), nullptr);
  ASSERT_NE(v.CreateFile(a.c_str(), kOther, 0x01A4, &id_c), nullptr);
  uint16_t id_d = 0;
  ASSERT_NE(v.CreateFile("unrelated", kRoot, 0, &id_d), nullptr);
  for (const auto& [name, id, parent] :
       {std::tuple{a, id_a, kRoot}, std::tuple{b, id_b, kRoot}, std::tuple{a, id_c, kOther},
        std::tuple{std::string("unrelated"), id_d, kRoot}}) {
    ASSERT_EQ(INT_FLT_InsertEntry(v.get(), name.c_str(), id, parent), 0u);
  }

  struct Case {
    std::string name;
    uint32_t parent;
    uint32_t status;
    uint16_t id;
    uint8_t directory;
    uint64_t reads;
  };
  const std::vector<Case> cases = {
      {a, kRoot, 0, id_a, 0, 1},
      {b, kRoot, 0, id_b, 1, 2},  // a's information is read first, then b's
      {a, kOther, 0, id_c, 0, 1},
      {b, kOther, MFM_ERR_NOT_FOUND, 0, 0, 1},
      {"nothing", kRoot, MFM_ERR_NOT_FOUND, 0, 0, 0},
      {a, kRoot + 1, MFM_ERR_NOT_FOUND, 0, 0, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name + " in " + std::to_string(k.parent));
    const uint64_t reads = v.flash().reads();
    uint16_t id = 0xABCD;
    uint8_t directory = 9;
    EXPECT_EQ(INT_FLT_GetEntryID(v.instance(), v.get(), &id, &directory, k.name.c_str(), k.parent),
              k.status);
    EXPECT_EQ(v.flash().reads() - reads, k.reads);
    if (k.status == MFM_OK) {
      EXPECT_EQ(id, k.id);
      EXPECT_EQ(directory, k.directory);
    }
    EXPECT_TRUE(NoLockHeld(v.get()));
  }
}

// A user file whose information is `info` (48 bytes as on flash).
uint16_t FileWithInfo(Volume& v, const uint8_t* info) {
  uint16_t id = MFM_DLT_NO_ID;
  MFM_DLT_ENTRY* entry = nullptr;
  EXPECT_EQ(INT_DLT_FindUnusedDLTId(v.get(), &id, &entry), 0u);
  entry->head_link = MFM_DLT_CLAIMED();
  entry->file_id = v->next_file_id++;
  MFM_LINK* link = nullptr;
  uint32_t written = 0;
  EXPECT_EQ(INT_AllocateFlash(v.instance(), v.get(), &link, &written, info, 0, MFM_FILE_INFO_SIZE,
                              entry, kvtest::kNewFileStream, mFRAG_INFO),
            0u);
  link->flags = mFRAG_INFO | mFRAG_VALID;
  entry->total_size = MFM_FILE_INFO_SIZE;
  return id;
}

// At mount the table is rebuilt from the link table: user files and
// directories with a head link are entered (not system files, deleted files
// or entries still being created), sorted by hash, and each is found by its
// name; a name field without its NUL is taken within its 33 bytes.
TEST(FfsFileLookupVolume, TheTableIsRebuiltFromTheLinkTable) {
  FlashBench bench;
  Volume v(&bench);
  std::map<uint16_t, std::pair<std::string, uint32_t>> files;
  for (int i = 0; i < 249; ++i) {
    char name[16];
    std::snprintf(name, sizeof(name), "file%03d.bin", i);
    const uint32_t parent = kRoot + static_cast<uint32_t>(i % 4);
    uint16_t id = 0;
    ASSERT_NE(v.CreateFile(name, parent, 0, &id), nullptr) << name;
    files[id] = {name, parent};
  }
  // A name of 33 characters without its NUL.
  uint8_t info[MFM_FILE_INFO_SIZE];
  std::memset(info, 0xFF, sizeof(info));
  std::memset(info, 0, 10);  // time, parent, attributes (a file)
  info[MFM_FI_PARENT_ID] = kRoot & 0xFF;
  info[MFM_FI_PARENT_ID + 1] = kRoot >> 8;
  std::memset(info + MFM_FI_NAME, 'q', MFM_FI_NAME_SIZE);
  const std::string long_name(MFM_FI_NAME_SIZE, 'q');
  files[FileWithInfo(v, info)] = {long_name, kRoot};
  // Not entered: a deleted file, an entry being created, a system file.
  uint16_t deleted_id = 0;
  MFM_DLT_ENTRY* deleted = v.CreateFile("deleted", kRoot, 0, &deleted_id);
  ASSERT_NE(deleted, nullptr);
  ASSERT_EQ(INT_DeAllocateFlash(v.instance(), v.get(), deleted, MFM_DEALLOC_WRITE_DELETE), 0u);
  ASSERT_NE(deleted->head_link, nullptr);
  uint16_t claimed_id = 0;
  MFM_DLT_ENTRY* claimed = nullptr;
  ASSERT_EQ(INT_DLT_FindUnusedDLTId(v.get(), &claimed_id, &claimed), 0u);
  claimed->head_link = MFM_DLT_CLAIMED();
  claimed->file_id = v->next_file_id++;
  const MFM_FragDesc system = kvtest::Header(5, 0, mFRAG_DATA | mFRAG_VALID, 100, 0);
  MFM_LINK* system_link = INT_DLT_NewLink();
  ASSERT_EQ(INT_DLT_AppendLink(v.get(), system_link, &system, 0x100, 0), 0u);

  ASSERT_EQ(INT_FLT_Init(v.instance(), v.get()), 0u);
  EXPECT_EQ(v->flt.entry_count, 250);
  EXPECT_EQ(PageCount(v.get()), 3u);
  std::vector<Entry> expected;
  for (const auto& [id, file] : files) {
    expected.push_back({flt_name_hash(file.first.c_str()), file.second, id});
  }
  std::vector<Entry> table = TableOf(v.get());
  EXPECT_TRUE(std::is_sorted(table.begin(), table.end(),
                             [](const Entry& a, const Entry& b) { return a.hash < b.hash; }));
  auto by_id = [](const Entry& a, const Entry& b) { return a.dlt_id < b.dlt_id; };
  std::sort(table.begin(), table.end(), by_id);
  std::sort(expected.begin(), expected.end(), by_id);
  EXPECT_EQ(table, expected);
  for (const auto& [id, file] : files) {
    uint16_t found = 0;
    uint8_t directory = 1;
    ASSERT_EQ(INT_FLT_GetEntryID(v.instance(), v.get(), &found, &directory, file.first.c_str(),
                                 file.second),
              0u)
        << file.first;
    EXPECT_EQ(found, id);
    EXPECT_EQ(directory, 0);
  }
  uint16_t found = 0;
  EXPECT_EQ(INT_FLT_GetEntryID(v.instance(), v.get(), &found, nullptr, "deleted", kRoot),
            MFM_ERR_NOT_FOUND);
  EXPECT_TRUE(NoLockHeld(v.get()));

  // A file information that cannot be read fails the rebuild.
  FlashDevClose(v.instance(), v->geometry.partition);
  EXPECT_EQ(INT_FLT_Init(v.instance(), v.get()), FLASH_DEV_ERR_NOT_OPEN);
  EXPECT_TRUE(NoLockHeld(v.get()));
}

}  // namespace

}  // namespace file_lookup_test
