#include "i2c/adapter_handle.hpp"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <limits>
#include <utility>

namespace lorv {

Result<AdapterHandle, int> AdapterHandle::open(std::string_view path, std::uint16_t address) {
  if (path.find('\0') != std::string_view::npos) return fail(EINVAL);
  std::string c_path(path);

  int raw = -1;
  do {
    raw = ::open(c_path.c_str(), O_RDWR | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return fail(errno);
  OwnedFd fd(raw);

  // The request takes the address as an unsigned long in the argument slot.
  if (::ioctl(fd.get(), I2C_SLAVE, static_cast<unsigned long>(address)) < 0) return fail(errno);
  if (::ioctl(fd.get(), I2C_PEC, 0UL) < 0) return fail(errno);
  return AdapterHandle(std::move(c_path), std::move(fd), address);
}

Result<Done, int> AdapterHandle::read_into(std::uint16_t address, std::span<std::uint8_t> buffer) {
  if (buffer.size() > std::numeric_limits<std::uint16_t>::max()) return fail(EMSGSIZE);
  return transfer(address, I2C_M_RD, static_cast<std::uint16_t>(buffer.size()), buffer.data());
}

Result<Done, int> AdapterHandle::write_from(std::uint16_t address,
                                            std::span<const std::uint8_t> bytes) {
  if (bytes.size() > std::numeric_limits<std::uint16_t>::max()) return fail(EMSGSIZE);
  // The kernel only reads from a message without I2C_M_RD; the pointer is
  // non-const merely because struct i2c_msg serves both directions.
  return transfer(address, 0, static_cast<std::uint16_t>(bytes.size()),
                  const_cast<std::uint8_t*>(bytes.data()));
}

Result<Done, int> AdapterHandle::transfer(std::uint16_t address, std::uint16_t flags,
                                          std::uint16_t length, std::uint8_t* bytes) {
  i2c_msg message{};
  message.flags = flags;
  message.len = length;
  message.buf = bytes;

  if (bound_ != address) {
    auto rebound = open(path_, address);
    if (!rebound) return fail(rebound.error());
    fd_ = std::move(rebound->fd_);  // closes the old file
    slave_address_ = rebound->slave_address_;
    bound_ = address;
  }
  message.addr = slave_address_;

  i2c_rdwr_ioctl_data request{};
  request.msgs = &message;
  request.nmsgs = 1;
  if (::ioctl(fd_.get(), I2C_RDWR, &request) == -1) return fail(errno);
  return Done{};
}

}  // namespace lorv
