// An open file of a serial peer's line: the program's end of a pty, which
// answers as a UART's tty does. Bytes go through the pty itself (reads and
// writes, polls, flushes and drains are the real descriptor's); the line
// settings the program gives are kept as it gave them (a pty forces 8 data
// bits and no parity), and the modem lines and their counts are the
// world's (SerialRecord), where the far end sets its own lines.
#pragma once

#include <cstdint>

#include "sim_file.hpp"
#include "world_file.hpp"

namespace devsim {

class SerialLineFile : public SimFile {
 public:
  explicit SerialLineFile(uint32_t slot) : slot_(slot) {}
  const char* kind() const override { return "serial"; }
  long ioctl(unsigned long request, void* arg, DeviceHost& sim) override;
  long ioctl_on(int fd, unsigned long request, void* arg, DeviceHost& sim) override;
  bool real_io() const override { return true; }

 private:
  uint32_t slot_;
  SerialRecord* line(DeviceHost& sim) const;
};

// An open of the line: as a tty port's open raises DTR and RTS (the line
// is not at speed 0), the program's lines go up.
void line_opened(SerialRecord& line);

// The far end's lines (CTS, DSR, CD, RI) set to `lines` where `mask` says,
// with the changes counted as a UART counts its modem interrupts.
void set_far_lines(SerialRecord& line, uint32_t mask, uint32_t lines);

}  // namespace devsim
