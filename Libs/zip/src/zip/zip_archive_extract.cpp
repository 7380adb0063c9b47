// Zip archive wrapper: the further operations (entry details, adding a file,
// reading without allocation, extracting entries and whole archives,
// deleting entries, making an archive from files). See zip_archive.h.
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "Libs/zip/src/zip/zip_archive_internal.h"
#include "platform/write_all.h"

using namespace zip_code;
using namespace zip_internal;

namespace {

// Extracts, reads and deletes entries and makes archives, all through the shared zip_t handle.
// Whole-archive extraction takes two passes: Plan opens each entry and gathers names and link
// targets, so a refused name or link stops the work before the disk is touched; ExtractAll then
// makes folders, files and links in archive order. CheckLinks comes last, because links can be
// resolved through each other only once they are made. Helpers read zip->entry, which changes with
// each opening, so the right entry must be open before they are called.
constexpr size_t kFileBlock = 64 * 1024;
constexpr uint8_t kHostUnix = 3;
constexpr mode_t kPermissionBits = 0777;
constexpr mode_t kFolderMode = 0755;
constexpr mode_t kNewFileMode = 0644;
// Link targets longer than this are not restored.
constexpr uint64_t kMaxLinkTarget = PATH_MAX;

// IsWriting covers every mode but 'r', so a handle opened for deleting is answered as having no
// entry too. Callers test for a null handle first, because this dereferences it.
[[nodiscard]] int CheckReadableEntry(zip_t* zip) {
  if (IsWriting(zip) || !zip->entry.open) return kEntryNotFound;
  if (EntryIsFolder(zip)) return kInvalidEntryType;
  return 0;
}

// For a Unix host the upper 16 bits hold the file mode: 0x81A40000 gives 0x81A4, octal 100644, and
// the mask leaves 0644. An answer of 0 means there is nothing to apply, and WriteEntryTo then
// keeps the mode given at creation.
[[nodiscard]] mode_t EntryPermissions(const zip_t* zip) {
  if (zip->entry.host_system != kHostUnix) return 0;
  return mode_t(zip->entry.external_attributes >> 16) & kPermissionBits;
}

[[nodiscard]] bool EntryIsLink(const zip_t* zip) {
  return zip->entry.host_system == kHostUnix && S_ISLNK(mode_t(zip->entry.external_attributes >> 16));
}

// Writes the open entry into an open file and sets its permission bits.
[[nodiscard]] int WriteEntryTo(zip_t* zip, int fd) {
  int code = StreamEntry(zip, [fd](uint64_t, const uint8_t* data, size_t size) { return WriteAllToFd(fd, data, size); });
  if (code != 0) return code;
  // The mode passed to open is narrowed by the umask, so the stored bits need an fchmod of their
  // own.
  const mode_t permissions = EntryPermissions(zip);
  if (permissions != 0 && ::fchmod(fd, permissions) != 0) return kNoPermission;
  return 0;
}

// Drops empty and "." parts, so "a//./b/" gives "a" and "b". A ".." is kept, for Plan to refuse
// and LinkStaysInside to count.
std::vector<std::string> SplitName(const std::string& name) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    std::string part = name.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    start = end + 1;
  }
  return parts;
}

// Whether a link target, taken from the folder that holds the link (depth
// folders below the extraction folder), stays inside the extraction folder.
[[nodiscard]] bool LinkStaysInside(const std::string& target, size_t depth) {
  if (target.empty() || target[0] == '/') return false;
  // For a link at "a/l" the depth is 1: target "../b" goes 0, 1 and passes, while "../../b"
  // reaches -1 and fails. Testing after each part matters, as "../../x/y" would end at 1 despite
  // leaving the folder on its way.
  int64_t level = int64_t(depth);
  for (const std::string& part : SplitName(target)) {
    level += part == ".." ? -1 : 1;
    if (level < 0) return false;
  }
  return true;
}

enum class Kind { kFile, kFolder, kLink };

// One entry to extract, kept by index so that ExtractFile can open it again. Plan stores at least
// one part and no ".."; link_target is filled for links only.
struct Planned {
  int64_t index = 0;
  Kind kind = Kind::kFile;
  std::vector<std::string> parts;
  std::string link_target;
};

// Checks every entry before anything is written: names that are absolute or
// climb with ".." refuse the archive, and so do link targets that leave the
// folder.
[[nodiscard]] int Plan(zip_t* zip, std::vector<Planned>* plan) {
  const int64_t count = zip_entry_count(zip);
  if (count < 0) return int(count);
  for (int64_t i = 0; i < count; ++i) {
    int code = zip_entry_open_by_index(zip, i);
    if (code != 0) return code;
    const std::string& name = zip->entry.name;
    if (name.empty() || name[0] == '/') return kInvalidEntryName;
    Planned item;
    item.index = i;
    item.parts = SplitName(name);
    for (const std::string& part : item.parts) {
      if (part == "..") return kInvalidEntryName;
    }
    // A name such as "./" means the extraction folder itself. Skipping it keeps parts non-empty,
    // which the size() - 1 below and back() in ExtractAll rely on.
    if (item.parts.empty()) continue;
    if (EntryIsFolder(zip)) {
      item.kind = Kind::kFolder;
    } else if (EntryIsLink(zip)) {
      item.kind = Kind::kLink;
      if (zip->entry.size == 0 || zip->entry.size > kMaxLinkTarget) return kSymlinkError;
      item.link_target.resize(size_t(zip->entry.size));
      if (!ReadWhole(zip, item.link_target.data())) return kReadError;
      // symlink() takes a C string and would stop at a NUL, making a link to a shorter target than
      // the one checked. The link's own name does not count towards its depth.
      if (item.link_target.find('\0') != std::string::npos ||
          !LinkStaysInside(item.link_target, item.parts.size() - 1)) {
        return kSymlinkError;
      }
    }
    plan->push_back(std::move(item));
  }
  // Finishing a read entry only releases it.
  (void)zip_entry_finish(zip);
  return 0;
}

// Makes a folder unless it is there; a link in its place is refused, so
// that nothing is ever written through a link.
[[nodiscard]] int EnsureFolder(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) return kSymlinkError;
    return S_ISDIR(st.st_mode) ? 0 : kMakeDirError;
  }
  // Only a missing path leads to mkdir. The test reads the errno that lstat left, so no other call
  // may come between.
  if (errno != ENOENT || ::mkdir(path.c_str(), kFolderMode) != 0) return kMakeDirError;
  return 0;
}

// Makes the extraction folder and its missing parents.
[[nodiscard]] int EnsureRoot(const std::string& root) {
  // Starting at 1 skips the leading '/' of an absolute path: "/a/b/c" tries "/a", then "/a/b".
  // Unlike EnsureFolder this uses stat, so links leading to the extraction folder are followed.
  for (size_t slash = root.find('/', 1); slash != std::string::npos; slash = root.find('/', slash + 1)) {
    const std::string parent = root.substr(0, slash);
    struct stat st;
    if (::stat(parent.c_str(), &st) == 0) continue;
    if (::mkdir(parent.c_str(), kFolderMode) != 0 && errno != EEXIST) return kMakeDirError;
  }
  struct stat st;
  if (::stat(root.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : kMakeDirError;
  return ::mkdir(root.c_str(), kFolderMode) == 0 ? 0 : kMakeDirError;
}

// Removes whatever file or link stands at path (a folder is refused).
[[nodiscard]] int ClearPlace(const std::string& path, int folder_code) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return 0;
  if (S_ISDIR(st.st_mode)) return folder_code;
  return ::unlink(path.c_str()) == 0 ? 0 : folder_code;
}

// The entry is opened before the path is cleared, so one that cannot be opened leaves an earlier
// file in place. Of two entries with one name, the later replaces the earlier.
[[nodiscard]] int ExtractFile(zip_t* zip, const Planned& item, const std::string& path) {
  int code = zip_entry_open_by_index(zip, item.index);
  if (code != 0) return code;
  code = ClearPlace(path, kFileNotFound);
  if (code != 0) return code;
  // O_EXCL makes the open fail if anything has appeared at path since ClearPlace, instead of
  // writing into it.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kNewFileMode);
  if (fd < 0) return kFileNotFound;
  code = WriteEntryTo(zip, fd);
  // close can report a delayed write error, but an earlier code is kept. A failed file is removed
  // so that no partial data stays.
  if (::close(fd) != 0 && code == 0) code = kWriteError;
  if (code != 0) ::unlink(path.c_str());
  return code;
}

// Compares whole path parts: for root "/out", "/out/a" is inside but "/out2" is not, as its
// character at index 4 is '2'. Root "/" already ends in the separator and needs its own case.
[[nodiscard]] bool IsInside(const std::string& path, const std::string& root) {
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                          (root == "/" || path[root.size()] == '/'));
}

// Last check on the links made: one that resolves out of the folder (through
// other links) is removed.
[[nodiscard]] int CheckLinks(const std::vector<std::string>& links, const std::string& root) {
  char resolved_root[PATH_MAX];
  // The root is resolved too, as it may itself be reached through a link. If that fails, links
  // cannot be checked and count as an error.
  if (::realpath(root.c_str(), resolved_root) == nullptr) return links.empty() ? 0 : kSymlinkError;
  int code = 0;
  for (const std::string& link : links) {
    char resolved[PATH_MAX];
    if (::realpath(link.c_str(), resolved) == nullptr) continue;  // dangling: leads nowhere
    if (!IsInside(resolved, resolved_root)) {
      ::unlink(link.c_str());
      code = kSymlinkError;
    }
  }
  return code;
}

[[nodiscard]] int ExtractAll(zip_t* zip, const char* folder, zip_extract_callback on_extract, void* context) {
  if (folder == nullptr || folder[0] == '\0') return kMakeDirError;
  std::string root(folder);
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  std::vector<Planned> plan;
  int code = Plan(zip, &plan);
  if (code != 0) return code;
  code = EnsureRoot(root);
  if (code != 0) return code;
  std::vector<std::string> links;
  for (const Planned& item : plan) {
    std::string path = root;
    // A folder entry makes all its parts, other kinds all but the last: "a/b/c.txt" makes "a" and
    // "a/b" first, even when the archive has no entries for those folders.
    const size_t parents = item.kind == Kind::kFolder ? item.parts.size() : item.parts.size() - 1;
    for (size_t i = 0; i < parents && code == 0; ++i) {
      path += "/" + item.parts[i];
      code = EnsureFolder(path);
    }
    if (code != 0) break;
    if (item.kind == Kind::kFile) {
      path += "/" + item.parts.back();
      code = ExtractFile(zip, item, path);
    } else if (item.kind == Kind::kLink) {
      path += "/" + item.parts.back();
      code = ClearPlace(path, kSymlinkError);
      if (code == 0 && ::symlink(item.link_target.c_str(), path.c_str()) != 0) code = kSymlinkError;
      if (code == 0) links.push_back(path);
    }
    if (code != 0) break;
    // A non-zero answer from the callback ends the extraction early but is no failure: code stays
    // 0, and what was extracted remains.
    if (on_extract != nullptr && on_extract(path.c_str(), context) != 0) break;
  }
  // Runs after a failure or an early stop too, so that links made until then are still checked.
  const int link_code = CheckLinks(links, root);
  return code != 0 ? code : link_code;
}

// Takes over the handle and closes it whatever the extraction answered, so callers must not use
// zip afterwards. An extraction code wins over a close failure.
[[nodiscard]] int ExtractAndClose(zip_t* zip, const char* folder, zip_extract_callback on_extract, void* context) {
  const int code = ExtractAll(zip, folder, on_extract, context);
  const int close_code = zip_archive_close(zip);
  if (code != 0) return code;
  return close_code != 0 ? kCloseArchiveError : 0;
}

std::string LastPathPart(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const size_t slash = trimmed.rfind('/');
  return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

}  // namespace

int zip_archive_is_zip64(zip_t* zip) {
  if (zip == nullptr) return kNotInitialized;
  if (zip->archive == nullptr) return 0;
  return libzip_adapter::UsesZip64(zip->archive) ? 1 : 0;
}

int64_t zip_entry_get_index(zip_t* zip) {
  if (zip == nullptr) return kNotInitialized;
  if (!zip->entry.open) return kEntryNotFound;
  return zip->entry.index;
}

int zip_entry_is_directory(zip_t* zip) {
  if (zip == nullptr) return kNotInitialized;
  if (!zip->entry.open) return kEntryNotFound;
  return EntryIsFolder(zip) ? 1 : 0;
}

// The unsigned answer has no room for codes: 0 means no handle, no open entry or a checksum of 0.
uint32_t zip_entry_get_crc32(zip_t* zip) {
  if (zip == nullptr || !zip->entry.open) return 0;
  return zip->entry.crc32;
}

int zip_entry_put_file(zip_t* zip, const char* path) {
  if (zip == nullptr) return kNotInitialized;
  if (!IsWriting(zip)) return kInvalidMode;
  if (!zip->entry.open) return kEntryNotFound;
  struct stat st;
  if (path == nullptr || ::stat(path, &st) != 0) return kEntryNotFound;
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return kCannotOpenFile;
  std::vector<uint8_t> block(kFileBlock);
  int code = 0;
  // A short read ends the loop: 70000 bytes come as 65536 and 4464, while exactly 65536 need a
  // second read that gives 0. An error also shortens a read, hence the ferror test.
  for (;;) {
    const size_t n = std::fread(block.data(), 1, block.size(), f);
    if (n > 0) code = zip_entry_put_data(zip, block.data(), n);
    if (code != 0) break;
    if (n < block.size()) {
      if (std::ferror(f)) code = kReadError;
      break;
    }
  }
  std::fclose(f);
  if (code == 0) {
    // Puts the mode where EntryPermissions looks for it: permissions 0644 become 0x81A40000.
    zip->entry.external_attributes = uint32_t(S_IFREG | (st.st_mode & kPermissionBits)) << 16;
  }
  return code;
}

int64_t zip_entry_read_to_buffer(zip_t* zip, void* buffer, size_t capacity) {
  if (zip == nullptr) return kNotInitialized;
  const int code = CheckReadableEntry(zip);
  if (code != 0) return code;
  const uint64_t n = zip->entry.size;
  if (n > capacity || (buffer == nullptr && n > 0)) return kNoAllocationExtract;
  if (n == 0) {
    uint8_t none = 0;
    // An empty entry answers 0 bytes whether its check read succeeds or not, as a failed read of a
    // longer one does.
    (void)ReadWhole(zip, &none);
    return 0;
  }
  if (!ReadWhole(zip, buffer)) {
    // A failed read may have left part of the data in the buffer, so all n bytes are cleared.
    std::memset(buffer, 0, size_t(n));
    return 0;
  }
  return int64_t(n);
}

int zip_entry_extract_to_file(zip_t* zip, const char* path) {
  if (zip == nullptr) return kNotInitialized;
  int code = CheckReadableEntry(zip);
  if (code != 0) return code;
  if (path == nullptr || path[0] == '\0') return kFileNotFound;
  // Unlike ExtractFile, this follows a link at path and empties an existing file; a later failure
  // then removes what stands there.
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kNewFileMode);
  if (fd < 0) return kFileNotFound;
  code = WriteEntryTo(zip, fd);
  if (::close(fd) != 0 && code == 0) code = kWriteError;
  if (code != 0) ::unlink(path);
  return code;
}

int64_t zip_entry_extract_with_callback(zip_t* zip, zip_entry_data_callback on_data, void* context) {
  if (zip == nullptr || on_data == nullptr) return kNotInitialized;
  const int code = CheckReadableEntry(zip);
  if (code != 0) return code;
  const int streamed = StreamEntry(zip, [on_data, context](uint64_t offset, const uint8_t* data, size_t size) {
    // An answer other than the piece's size stops the stream, and the caller gets kWriteError.
    // Pieces handed over earlier are not taken back.
    return on_data(context, offset, data, size) == size;
  });
  if (streamed != 0) return streamed;
  return int64_t(zip->entry.size);
}

int64_t zip_entries_delete(zip_t* zip, const char* const names[], size_t count) {
  if (zip == nullptr) return kNotInitialized;
  if (zip->mode != 'd') return kInvalidMode;
  if (zip->archive == nullptr) return kNotInitialized;
  if (names == nullptr && count > 0) return kInvalidEntryName;
  // Wanted and stored names both pass through NormalName, so "a\b" matches "a/b". All names are
  // checked before the first deletion.
  std::set<std::string> wanted;
  for (size_t i = 0; i < count; ++i) {
    if (names[i] == nullptr || names[i][0] == '\0') return kInvalidEntryName;
    wanted.insert(NormalName(names[i]));
  }
  // Every entry of a wanted name goes, duplicates included. Entries deleted
  // before keep their indices until the close and are passed over.
  int64_t deleted = 0;
  const uint64_t end = libzip_adapter::IndexEnd(zip->archive);
  for (uint64_t index = 0; index < end; ++index) {
    std::string stored;
    if (libzip_adapter::GetName(zip->archive, index, &stored) != 0) continue;
    if (wanted.count(NormalName(stored.c_str())) == 0) continue;
    // Counts entries, not names: two entries of one name add 2, and a name that is not stored adds
    // nothing.
    if (libzip_adapter::Delete(zip->archive, index) == 0) ++deleted;
  }
  return deleted;
}

int zip_extract_archive_file(const char* archive_path, const char* folder, zip_extract_callback on_extract,
                             void* context) {
  struct stat st;
  if (archive_path == nullptr || ::stat(archive_path, &st) != 0) return kFileNotFound;
  zip_t* zip = zip_archive_open(archive_path, 0, 'r');
  if (zip == nullptr) return kCannotOpenFile;
  return ExtractAndClose(zip, folder, on_extract, context);
}

int zip_extract_archive_memory(const void* data, size_t size, const char* folder, zip_extract_callback on_extract,
                               void* context) {
  zip_t* zip = zip_memory_open(data, size, 0, 'r');
  if (zip == nullptr) return kCannotOpenFile;
  return ExtractAndClose(zip, folder, on_extract, context);
}

int zip_create_archive_file(const char* archive_path, const char* const files[], size_t count) {
  if (archive_path == nullptr || archive_path[0] == '\0') return kInvalidArchiveName;
  if (files == nullptr && count > 0) return kFileNotFound;
  zip_t* zip = zip_archive_open(archive_path, 6, 'w');
  if (zip == nullptr) return kCannotOpenFile;
  int code = 0;
  for (size_t i = 0; i < count && code == 0; ++i) {
    if (files[i] == nullptr || files[i][0] == '\0') {
      code = kFileNotFound;
      break;
    }
    const std::string name = LastPathPart(files[i]);
    // The order open, put, finish matters, and the first failure skips the rest. Whichever step
    // fails, the answer is kFileNotFound.
    if (zip_entry_open(zip, name.c_str()) != 0 || zip_entry_put_file(zip, files[i]) != 0 ||
        zip_entry_finish(zip) != 0) {
      code = kFileNotFound;
    }
  }
  // The archive is written aside and replaces the path only at a close
  // that succeeds: a failed add or close leaves an earlier archive whole.
  if (code != 0) {
    // Clean-up after a failure whose code is answered.
    (void)zip_memory_close(zip);
    return code;
  }
  if (zip_archive_close(zip) != 0) return kCloseArchiveError;
  return 0;
}
