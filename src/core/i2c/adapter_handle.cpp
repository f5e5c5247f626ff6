/*
 * Opens an i2c-dev adapter in two stages that share open_bound. open() checks the adapter with
 * address 0, and the first transfer calls bind_to_peripheral to replace that file with one bound
 * to the real address.
 */
#include "i2c/adapter_handle.hpp"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>

#include <cerrno>

namespace lorv {

Result<OwnedFd, int> AdapterHandle::open_bound(const std::string& path, std::uint16_t binding) {
  int raw = -1;
  do {
    raw = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return fail(errno);
  OwnedFd fd(raw);

  // The request takes the address as an unsigned long in the argument slot.
  if (::ioctl(fd.get(), I2C_SLAVE, static_cast<unsigned long>(binding)) < 0) return fail(errno);
  if (::ioctl(fd.get(), I2C_PEC, 0UL) < 0) return fail(errno);
  return fd;
}

Result<AdapterHandle, int> AdapterHandle::open(std::string_view path, std::uint16_t address) {
  if (path.find('\0') != std::string_view::npos) return fail(EINVAL);
  std::string c_path(path);
  auto fd = open_bound(c_path, 0);
  if (!fd) return fail(fd.error());
  return AdapterHandle(std::move(c_path), std::move(*fd), address);
}

Result<Done, int> AdapterHandle::bind_to_peripheral() {
  // The new file is fully set up before fd_ changes. On failure bound_ stays false, so the next
  // transfer tries the binding again.
  auto rebound = open_bound(path_, address_);
  if (!rebound) return fail(rebound.error());
  fd_ = std::move(*rebound);  // closes the old file
  bound_ = true;
  return Done{};
}

}  // namespace lorv
