// Stand-ins for an i2c-dev adapter and a GPIO chip, which this machine's
// kernel does not have.
//
// The test executable defines ioctl(2) itself (the device layers are linked
// into it statically, so their calls land here): a request on a file that
// belongs to a fake device is answered the way the kernel's i2c-dev and GPIO
// character-device documentation describe it, and recorded; every other
// request goes to the kernel unchanged. A fake device is an ordinary
// temporary file, recognised by its inode, so the code under test opens and
// closes it with the real system calls.
#pragma once

#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace testing_support {

class FakeFile {
 public:
  FakeFile();
  ~FakeFile();
  FakeFile(const FakeFile&) = delete;
  FakeFile& operator=(const FakeFile&) = delete;
  const std::string& path() const { return path_; }
  bool is(int fd) const;

 private:
  std::string path_;
  unsigned long device_ = 0;
  unsigned long inode_ = 0;
};

struct I2cBinding {
  int fd;
  unsigned long request;  // I2C_SLAVE or I2C_PEC
  unsigned long value;
};

struct I2cMessage {
  int fd;
  std::uint32_t nmsgs;
  std::uint16_t addr;
  std::uint16_t flags;
  std::uint16_t len;
  std::vector<std::uint8_t> written;  // for a write message
};

class FakeI2cAdapter {
 public:
  FakeI2cAdapter();
  ~FakeI2cAdapter();
  const std::string& path() const { return file_.path(); }

  std::vector<I2cBinding> bindings;
  std::vector<I2cMessage> messages;
  std::set<std::uint16_t> claimed_by_driver;  // I2C_SLAVE answers EBUSY
  int transfer_errno = 0;                     // nonzero: I2C_RDWR fails with it
  std::uint8_t first_read_byte = 0xA0;        // read messages count up from it

  int answer(int fd, unsigned long request, unsigned long arg);

 private:
  FakeFile file_;
};

struct GpioLineRequest {
  std::array<std::uint32_t, 64> offsets;
  std::uint32_t flags;
  std::array<std::uint8_t, 64> defaults;
  std::array<char, 32> label;
  std::uint32_t lines;
};

class FakeGpioChip {
 public:
  explicit FakeGpioChip(std::uint32_t lines);
  ~FakeGpioChip();
  const std::string& path() const { return chip_.path(); }

  std::uint32_t lines;
  std::set<std::uint32_t> active_low;
  std::set<std::uint32_t> held_elsewhere;     // line handle requests answer EBUSY
  std::set<std::uint32_t> line_info_refused;  // line information requests answer EIO
  std::vector<std::uint32_t> info_queries;
  std::vector<GpioLineRequest> requests;
  std::vector<std::uint8_t> written;  // values set through any handle
  std::uint8_t level = 0;             // what a value read answers

  int answer(int fd, unsigned long request, unsigned long arg);

 private:
  FakeFile chip_;
  FakeFile handle_;  // every granted request returns a new descriptor of it
};

}  // namespace testing_support
