// Helpers for the zip wrapper tests: files, the archive tools, archives
// built byte by byte, and a look into the central directory.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "Libs/zip/src/zip/zip_archive.h"

namespace ziptest {

using Bytes = std::vector<uint8_t>;

// Gives zip tests their payloads, a path through the wrapper and two ways round it. Byte makers
// supply entry data, WriteEntries and MemoryArchive push it through a zip_t, and ReadOpenEntry
// pulls an entry back out. BuildArchive lays an archive out by hand with the Put helpers, so a
// test can choose attributes, host system and a claimed size. ReadCentral turns finished bytes
// into offsets that Set32 can patch, and RunTool gives the same files to an external program.
inline Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

inline Bytes ReadFile(const std::string& path) {
  // A path that cannot be opened leaves the stream without data, so the result is an empty vector,
  // the same as for an empty file.
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A failed ASSERT here returns from this helper alone; the calling test goes on unless it checks
// for a fatal failure itself.
inline void WriteFile(const std::string& path, const Bytes& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
  ASSERT_TRUE(out.good()) << path;
}

// Deterministic bytes that deflate cannot shrink.
inline Bytes NoiseBytes(size_t n, uint32_t seed) {
  Bytes out(n);
  // A xorshift state of 0 would stay 0 for good, so the + 1 makes seed 0 start from 1. Its first
  // round ends at 0x42021, whose top byte gives 0 as the first output.
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = uint8_t(x >> 24);
  }
  return out;
}

// Text that deflates well.
inline Bytes TextBytes(size_t n) {
  static const std::string kLine = "2024-05-01 12:00:00 CPU1 started, file digest 3f2a9c\n";
  Bytes out;
  // The line number in front keeps the lines from being identical. The loop may overshoot: for n =
  // 100 two lines of 55 bytes make 110, and the resize cuts the last one short.
  for (size_t i = 0; out.size() < n; ++i) {
    std::string line = std::to_string(i) + " " + kLine;
    out.insert(out.end(), line.begin(), line.end());
  }
  out.resize(n);
  return out;
}

struct ToolResult {
  // Stays -1 when the pipe could not be opened or the shell did not exit normally; otherwise it is
  // the exit status.
  int status = -1;
  std::string output;
};

inline std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so a quote closes the string, adds an escaped
      // quote and opens it again: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Runs an archive tool (standard error joined to the output), optionally in
// a folder.
inline ToolResult RunTool(const std::string& tool, const std::vector<std::string>& args,
                          const std::string& folder = "") {
  std::string command;
  // With && a failed cd keeps the tool from running in the wrong folder, and the status is then
  // that of cd.
  if (!folder.empty()) command = "cd " + Quote(folder) + " && ";
  command += Quote(tool);
  for (const std::string& a : args) command += " " + Quote(a);
  command += " 2>&1";
  ToolResult result;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  char block[4096];
  size_t n;
  while ((n = fread(block, 1, sizeof block, pipe)) > 0) result.output.append(block, n);
  // The pipe is read to its end first, since a tool with much output would otherwise block on a
  // full pipe or be cut off. pclose then waits for the shell and yields its wait status.
  const int status = pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Whether an archive tool found at configure time is still there.
inline bool HaveTool(const char* path) { return path[0] != '\0' && access(path, X_OK) == 0; }

// This is a macro because GTEST_SKIP returns from the function it stands in, which has to be the
// test itself. The name must be a string literal, as it is joined to its neighbours.
#define ZIPTEST_REQUIRE_TOOL(path, name)                                                  \
  do {                                                                                    \
    if (!ziptest::HaveTool(path)) {                                                       \
      GTEST_SKIP() << "the '" name "' tool is not installed (scripts/deps.sh installs it)"; \
    }                                                                                     \
  } while (0)

// One entry of an archive built byte by byte; the data is stored.
struct RawEntry {
  // The default attributes carry the Unix mode in their upper half: 0x81A4 is octal 100644, a
  // regular file with permissions 644.
  RawEntry(std::string name_, std::string data_, uint32_t external_attributes_ = 0x81A40000u,
           uint8_t host_system_ = 3, std::optional<uint64_t> claimed_size_ = std::nullopt)
      : name(std::move(name_)),
        data(std::move(data_)),
        external_attributes(external_attributes_),
        host_system(host_system_),
        claimed_size(claimed_size_) {}
  std::string name;
  std::string data;
  uint32_t external_attributes;
  uint8_t host_system;  // 3 = Unix
  // When set, the central directory claims this uncompressed size through
  // a zip64 extra field.
  std::optional<uint64_t> claimed_size;
};

// Zip fields are little-endian, so the low byte goes first and bits above 16 are dropped: 0x4B50
// becomes 50 4B.
inline void Put16(Bytes* out, uint32_t v) {
  out->push_back(uint8_t(v));
  out->push_back(uint8_t(v >> 8));
}
inline void Put32(Bytes* out, uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}
inline void Put64(Bytes* out, uint64_t v) {
  Put32(out, uint32_t(v));
  Put32(out, uint32_t(v >> 32));
}
// Neither reader checks bounds; the caller must know that the two or four bytes from this offset
// exist.
inline uint32_t Get16(const Bytes& b, size_t at) { return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8; }
inline uint32_t Get32(const Bytes& b, size_t at) { return Get16(b, at) | Get16(b, at + 2) << 16; }
inline void Set32(Bytes* b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*b)[at + size_t(i)] = uint8_t(v >> (8 * i));
}

// An archive of stored entries, written the way the zip format lays it out.
inline Bytes BuildArchive(const std::vector<RawEntry>& entries) {
  // The hour sits above bit 11: 12 << 11 is 0x6000.
  constexpr uint32_t kDosTime = 0x6000;  // 12:00:00
  // Years count from 1980: 44 << 9 | 5 << 5 | 1 is 0x58A1.
  constexpr uint32_t kDosDate = 0x58A1;  // 2024-05-01
  Bytes out;
  std::vector<uint32_t> offsets;
  for (const RawEntry& e : entries) {
    // Taken before the local header is written, because the central record must point at the
    // header's first byte.
    offsets.push_back(uint32_t(out.size()));
    const uint32_t crc = uint32_t(crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), uInt(e.data.size())));
    Put32(&out, 0x04034B50);
    Put16(&out, 20);
    Put16(&out, 0);
    Put16(&out, 0);
    Put16(&out, kDosTime);
    Put16(&out, kDosDate);
    Put32(&out, crc);
    // Stored data has equal compressed and uncompressed sizes. The local header keeps the true
    // size even when the entry claims another one.
    Put32(&out, uint32_t(e.data.size()));
    Put32(&out, uint32_t(e.data.size()));
    Put16(&out, uint32_t(e.name.size()));
    Put16(&out, 0);
    out.insert(out.end(), e.name.begin(), e.name.end());
    out.insert(out.end(), e.data.begin(), e.data.end());
  }
  const uint32_t central = uint32_t(out.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const RawEntry& e = entries[i];
    const uint32_t crc = uint32_t(crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), uInt(e.data.size())));
    Put32(&out, 0x02014B50);
    // The high byte names the host system that decides how the external attributes are read; Unix
    // gives 0x0314.
    Put16(&out, uint32_t(e.host_system) << 8 | 20);
    Put16(&out, e.claimed_size ? 45 : 20);
    Put16(&out, 0);
    Put16(&out, 0);
    Put16(&out, kDosTime);
    Put16(&out, kDosDate);
    Put32(&out, crc);
    Put32(&out, uint32_t(e.data.size()));
    // All ones sends a reader to the zip64 extra field for the real value. The compressed size
    // above stays valid, so the extra field holds just one 8-byte number: 2 + 2 + 8 = 12 bytes.
    Put32(&out, e.claimed_size ? 0xFFFFFFFFu : uint32_t(e.data.size()));
    Put16(&out, uint32_t(e.name.size()));
    Put16(&out, e.claimed_size ? 12 : 0);
    Put16(&out, 0);
    Put16(&out, 0);
    Put16(&out, 0);
    Put32(&out, e.external_attributes);
    Put32(&out, offsets[i]);
    out.insert(out.end(), e.name.begin(), e.name.end());
    if (e.claimed_size) {
      Put16(&out, 0x0001);
      Put16(&out, 8);
      Put64(&out, *e.claimed_size);
    }
  }
  // Must be measured before the end record is appended, or that record would be counted in.
  const uint32_t central_size = uint32_t(out.size()) - central;
  Put32(&out, 0x06054B50);
  Put16(&out, 0);
  Put16(&out, 0);
  Put16(&out, uint32_t(entries.size()));
  Put16(&out, uint32_t(entries.size()));
  Put32(&out, central_size);
  Put32(&out, central);
  Put16(&out, 0);
  return out;
}

// Where an entry's fields and data lie in an archive without comment.
struct CentralRecord {
  std::string name;
  size_t record = 0;       // offset of the central-directory record
  size_t data = 0;         // offset of the entry's data
  uint32_t compressed = 0;
  uint32_t size = 0;
  uint32_t method = 0;
  static constexpr size_t kCrcAt = 16;
  static constexpr size_t kCompressedAt = 20;
  static constexpr size_t kSizeAt = 24;
  static constexpr size_t kLocalOffsetAt = 42;
};

inline std::vector<CentralRecord> ReadCentral(const Bytes& a) {
  std::vector<CentralRecord> records;
  // The end record is 22 bytes when there is no comment, so the archive must be at least that
  // long. A wrong signature there gives an empty list.
  const size_t end = a.size() - 22;
  if (Get32(a, end) != 0x06054B50) return records;
  size_t at = Get32(a, end + 16);
  const uint32_t count = Get16(a, end + 10);
  for (uint32_t i = 0; i < count; ++i) {
    CentralRecord r;
    r.record = at;
    r.method = Get16(a, at + 10);
    r.compressed = Get32(a, at + 20);
    // An entry with a claimed size shows 0xFFFFFFFF here, as the zip64 field is skipped and not
    // read.
    r.size = Get32(a, at + 24);
    const size_t name_len = Get16(a, at + 28);
    const size_t extra_len = Get16(a, at + 30);
    const size_t comment_len = Get16(a, at + 32);
    const size_t local = Get32(a, at + 42);
    r.name.assign(reinterpret_cast<const char*>(&a[at + 46]), name_len);
    // The lengths come from the local header, whose extra field may differ in size from the one in
    // the central record.
    r.data = local + 30 + Get16(a, local + 26) + Get16(a, local + 28);
    records.push_back(r);
    at += 46 + name_len + extra_len + comment_len;
  }
  return records;
}

struct NamedData {
  std::string name;
  Bytes data;
};

// Writes entries into an open writing archive; each entry's data goes in
// three pieces. Answers the first failing code, or 0.
inline int WriteEntries(zip_t* zip, const std::vector<NamedData>& entries) {
  for (const NamedData& e : entries) {
    int code = zip_entry_open(zip, e.name.c_str());
    if (code != 0) return code;
    const size_t third = e.data.size() / 3;
    // Ten bytes are cut at 0, 3, 6 and 10. Two bytes give pieces of 0, 0 and 2, so short entries
    // also exercise empty writes.
    const size_t cuts[] = {0, third, 2 * third, e.data.size()};
    for (int i = 0; i < 3; ++i) {
      code = zip_entry_put_data(zip, e.data.data() + cuts[i], cuts[i + 1] - cuts[i]);
      if (code != 0) return code;
    }
    code = zip_entry_finish(zip);
    if (code != 0) return code;
  }
  return 0;
}

// A memory archive of these entries at this level; empty on failure.
inline Bytes MemoryArchive(int level, const std::vector<NamedData>& entries) {
  zip_t* zip = zip_memory_open(nullptr, 0, level, 'w');
  if (zip == nullptr) return {};
  Bytes out;
  if (WriteEntries(zip, entries) == 0) {
    void* copy = nullptr;
    size_t size = 0;
    // The copy has to be taken while the archive is open, and it belongs to the caller, who frees
    // it.
    if (zip_memory_take_copy(zip, &copy, &size) > 0) {
      out.assign(static_cast<uint8_t*>(copy), static_cast<uint8_t*>(copy) + size);
      free(copy);
    }
  }
  zip_memory_close(zip);
  return out;
}

// The whole open entry through zip_entry_read_to_heap; nullopt when it
// answers anything but its size with a buffer.
inline std::optional<Bytes> ReadOpenEntry(zip_t* zip) {
  void* data = nullptr;
  size_t size = 0;
  const int64_t n = zip_entry_read_to_heap(zip, &data, &size);
  if (data == nullptr) return std::nullopt;
  Bytes out(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
  // Freed before the size check, so that a mismatch does not leak the buffer.
  free(data);
  if (n != int64_t(size)) return std::nullopt;
  return out;
}

}  // namespace ziptest
