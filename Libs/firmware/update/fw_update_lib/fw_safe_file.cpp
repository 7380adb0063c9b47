/*
 * Replaces files as a whole and reads regular files as a whole. FwWriteFileReplacing puts the
 * bytes into a temporary file beside the target, syncs and closes it, renames it over the target
 * and then syncs the folder. A failed write throws FW_Exception with the caller's text, while a
 * failed read returns false. The two name helpers touch no file; FwOutputPath looks up the folder
 * in the process-wide settings on each call.
 */
#include "Libs/firmware/update/fw_update_lib/fw_safe_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <cstdio>

#include "Libs/firmware/update/fw_update_lib/fw_exception.h"
#include "Libs/firmware/update/fw_update_lib/fw_update_settings.h"
#include "platform/write_all.h"

namespace {

// "fw.bin" gives ".", "/fw.bin" gives "/" and "/tmp/fw.bin" gives "/tmp".
std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Makes the rename itself durable.
void SyncFolder(const std::string& path) {
  const int fd = ::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The rename has already happened by now, so a folder that cannot be opened or synced is not
  // reported as a failed write.
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// A new, empty, exclusively created 0600 file beside path; its name.
std::string CreateTemporary(const std::string& path, const char* error_text, int* fd_out) {
  // The temporary file shares the target's folder because rename cannot cross file systems.
  // mkostemp overwrites the six X characters in place, so pattern then holds the real name.
  std::string pattern = path + ".tmp.XXXXXX";
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) throw FW_Exception(error_text);
  // Sets the mode exactly, whatever the umask made of it at creation.
  if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) {
    ::close(fd);
    ::unlink(pattern.c_str());
    throw FW_Exception(error_text);
  }
  *fd_out = fd;
  // The caller now owns the open descriptor and the file, and must close the one and rename or
  // unlink the other.
  return pattern;
}

void CommitTemporary(const std::string& temporary, const std::string& path,
                     const char* error_text) {
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    throw FW_Exception(error_text);
  }
  SyncFolder(path);
}

}  // namespace

std::string FwSafeNamePart(const char* text) {
  // A null text counts as empty. Replacement is byte by byte, so "Cam 1/A" becomes "Cam_1_A" and a
  // two-byte UTF-8 character becomes two underscores.
  std::string part = text != nullptr ? text : "";
  for (char& c : part) {
    const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '_' || c == '-';
    if (!kept) c = '_';
  }
  return part;
}

std::string FwOutputPath(const std::string& name) {
  const std::string& folder = FwSettings().backup_folder;
  if (folder.empty()) return "./" + name;
  if (folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

void FwWriteFileReplacing(const std::string& path, const void* data, size_t size,
                          const char* error_text) {
  int fd = -1;
  const std::string temporary = CreateTemporary(path, error_text, &fd);
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  const bool ok = WriteAllToFd(fd, static_cast<const uint8_t*>(data), size) && ::fsync(fd) == 0;
  // Kept apart from the test above so that the descriptor is closed even after a failed write; an
  // error from close counts as a failure too.
  const bool closed = ::close(fd) == 0;
  if (!ok || !closed) {
    ::unlink(temporary.c_str());
    throw FW_Exception(error_text);
  }
  CommitTemporary(temporary, path, error_text);
}

bool FwReadRegularFile(const std::string& path, std::vector<uint8_t>& data) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return false;
  }
  // The size is fixed here: bytes appended later are not read, and a file that shrinks meanwhile
  // fails the length check below.
  std::vector<uint8_t> content(static_cast<size_t>(info.st_size));
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t got = ::read(fd, content.data() + done, content.size() - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<size_t>(got);
  }
  ::close(fd);
  if (done != content.size()) return false;
  // Assigned only after a complete read, so the caller's vector keeps its old content on failure.
  data = std::move(content);
  return true;
}
