// The one seam through which the PCIe back end and the PCIe enumerator reach
// the camera kernel driver and its device and sysfs entries.
//
// The default table calls the operating system. Tests install a table of
// their own that models the driver; the roots let a model place its device
// nodes and sysfs entries under a private folder.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <time.h>

struct DAL_PCIe_Driver {
  int (*open)(const char* path, int flags);
  int (*close)(int fd);
  // One driver request; argument is the request block.
  int (*ioctl)(int fd, unsigned long request, void* argument);
  ssize_t (*read)(int fd, void* buffer, size_t size);
  int (*ppoll)(struct pollfd* fds, nfds_t count, const struct timespec* timeout,
               const sigset_t* mask);
  // Roots of the device nodes ("/dev") and of the sysfs tree ("/sys"), used
  // for globbing the nodes and reading links and module parameters.
  const char* dev_root;
  const char* sys_root;
};

// The table in use; never null.
const DAL_PCIe_Driver* DAL_PCIe_GetDriver();
// Installs a table (null restores the operating-system one) and answers the
// previous.
const DAL_PCIe_Driver* DAL_PCIe_SetDriver(const DAL_PCIe_Driver* driver);
// The table whose entries call the operating system.
const DAL_PCIe_Driver* DAL_PCIe_OsDriver();
