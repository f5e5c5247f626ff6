#include "i2c/adapter_handle.hpp"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <limits>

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

Result<Done, int> AdapterHandle::read_into(std::span<std::uint8_t> buffer) {
  if (buffer.size() > std::numeric_limits<std::uint16_t>::max()) return fail(EMSGSIZE);
  return transfer(I2C_M_RD, static_cast<std::uint16_t>(buffer.size()), buffer.data());
}

Result<Done, int> AdapterHandle::write_from(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > std::numeric_limits<std::uint16_t>::max()) return fail(EMSGSIZE);
  // The kernel only reads from a message without I2C_M_RD; the pointer is
  // non-const merely because struct i2c_msg serves both directions.
  return transfer(0, static_cast<std::uint16_t>(bytes.size()),
                  const_cast<std::uint8_t*>(bytes.data()));
}

Result<Done, int> AdapterHandle::transfer(std::uint16_t flags, std::uint16_t length,
                                          std::uint8_t* bytes) {
  if (!bound_) {
    auto rebound = open_bound(path_, address_);
    if (!rebound) return fail(rebound.error());
    fd_ = std::move(*rebound);  // closes the old file
    bound_ = true;
  }

  i2c_msg message{};
  message.addr = address_;
  message.flags = flags;
  message.len = length;
  message.buf = bytes;
  i2c_rdwr_ioctl_data request{};
  request.msgs = &message;
  request.nmsgs = 1;
  if (::ioctl(fd_.get(), I2C_RDWR, &request) == -1) return fail(errno);
  return Done{};
}

}  // namespace lorv
