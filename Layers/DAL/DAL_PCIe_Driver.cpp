// The operating-system entries of the PCIe driver seam.
#include "Layers/DAL/DAL_PCIe_Driver.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>

namespace {

// Plain functions give the table entries of the exact pointer types it declares; open and ioctl
// are variadic, so their addresses would not fit. Results and errno pass through unchanged.
[[nodiscard]] int OsOpen(const char* path, int flags) { return ::open(path, flags); }
[[nodiscard]] int OsClose(int fd) { return ::close(fd); }
[[nodiscard]] int OsIoctl(int fd, unsigned long request, void* argument) {
  return ::ioctl(fd, request, argument);
}
[[nodiscard]] ssize_t OsRead(int fd, void* buffer, size_t size) { return ::read(fd, buffer, size); }
[[nodiscard]] int OsPpoll(struct pollfd* fds, nfds_t count, const struct timespec* timeout,
            const sigset_t* mask) {
  return ::ppoll(fds, count, timeout, mask);
}

// Initialized by position, so the entries must follow the member order of DAL_PCIe_Driver.
const DAL_PCIe_Driver kOsDriver = {OsOpen, OsClose, OsIoctl, OsRead, OsPpoll, "/dev", "/sys"};

std::atomic<const DAL_PCIe_Driver*> g_driver{&kOsDriver};

}  // namespace

const DAL_PCIe_Driver* DAL_PCIe_GetDriver() { return g_driver.load(); }

// Only the pointer is stored, so the installed table must outlive its use. Swapping null for
// kOsDriver keeps g_driver non-null.
const DAL_PCIe_Driver* DAL_PCIe_SetDriver(const DAL_PCIe_Driver* driver) {
  return g_driver.exchange(driver != nullptr ? driver : &kOsDriver);
}

const DAL_PCIe_Driver* DAL_PCIe_OsDriver() { return &kOsDriver; }
