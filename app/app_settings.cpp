/*
 * Keeps one shared settings object and creates the private folder and files the tool works in.
 * ScopedAppSettings swaps that object's contents and puts them back when it ends, so nested scopes
 * must end in reverse order. The folder and file functions use only the path passed in and return
 * false on failure.
 */
#include "app/app_settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

std::string AppSettings::WorkingFile(const std::string& name) const {
  return working_dir + "/" + name;
}

AppSettings& Settings() {
  static AppSettings settings;
  return settings;
}

ScopedAppSettings::ScopedAppSettings(AppSettings settings) : previous_(Settings()) {
  Settings() = std::move(settings);
}

ScopedAppSettings::~ScopedAppSettings() { Settings() = std::move(previous_); }

bool CreateWorkingDirectory(const std::string& path, std::string* why) {
  const auto refuse = [why](const std::string& reason) {
    if (why != nullptr) *why = reason;
    return false;
  };
  // An existing entry is not a failure yet; the checks below decide whether it will do.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return refuse(std::strerror(errno));
  }
  // Someone else may have put the name there first: only our own private
  // folder will do, never a link or a folder others can write to. The checks
  // are made on the folder itself, opened without following a link.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) return refuse("the path is a symbolic link");
    if (errno == ENOTDIR) return refuse("the path exists and is not a folder");
    return refuse(std::strerror(errno));
  }
  struct stat status {};
  const bool stated = ::fstat(fd, &status) == 0;
  // Saved before close, which may overwrite errno.
  const int stat_error = errno;
  ::close(fd);
  if (!stated) return refuse(std::strerror(stat_error));
  if (!S_ISDIR(status.st_mode)) return refuse("the path exists and is not a folder");
  if (status.st_uid != ::geteuid()) return refuse("the folder belongs to another user");
  // Mode 0755 passes, while 0775 is refused for its group write bit.
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return refuse("the folder is writable by other users");
  }
  return true;
}

bool WriteWorkingFile(const std::string& path, const std::string& content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    return false;
  }
  // The mode given to open applies only to a new file; this narrows an existing 0644 file before
  // content goes in.
  if (::fchmod(fd, 0600) != 0) {
    ::close(fd);
    return false;
  }
  size_t written = 0;
  // A write may be partial: after 4 of 10 bytes, the next starts at offset 4 with 6 left.
  while (written < content.size()) {
    const ssize_t count = ::write(fd, content.data() + written, content.size() - written);
    if (count < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return false;
    }
    written += static_cast<size_t>(count);
  }
  return ::close(fd) == 0;
}
