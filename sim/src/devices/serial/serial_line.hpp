// An open file of a serial peer's line: the program's end of a pty, which
// answers as a UART's tty does. Bytes go through the pty itself (reads and
// writes, polls, flushes and drains are the real descriptor's); the line
// settings the program gives are kept as it gave them (a pty forces 8 data
// bits and no parity), and the modem lines and their counts are the
// world's (SerialRecord), where the far end sets its own lines.
//
// The line's adapter can be pulled out and plugged back (the peer closes
// its pty and opens a new one): a file opened before the pull is hung up,
// as the kernel's tty of a device that has gone, and answers as the
// kernel's hung-up file does: reads end (0), writes and ioctls fail (EIO).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <vector>

#include "sim_file.hpp"
#include "world_file.hpp"

namespace devsim {

class SerialLineFile : public SimFile {
 public:
  SerialLineFile(uint32_t slot, uint32_t generation);
  const char* kind() const override { return "serial"; }
  long ioctl(unsigned long request, void* arg, DeviceHost& sim) override;
  long ioctl_on(int fd, unsigned long request, void* arg, DeviceHost& sim) override;
  bool real_io() const override { return true; }
  long real_io_done(bool read, long result, DeviceHost& sim) override;
  void release(DeviceHost& sim) override;

 private:
  uint32_t slot_;
  uint32_t generation_;  // of the line when it was opened
  pid_t opener_;         // a forked child's copy does not close the line's open
  SerialRecord* line(DeviceHost& sim) const;
  bool hung_up(const SerialRecord& line) const { return line.generation != generation_; }
  long wait_modem_change(unsigned long mask, DeviceHost& sim);
};

// An open of the line: as a tty port's open raises DTR and RTS (the line
// is not at speed 0), the program's lines go up.
void line_opened(SerialRecord& line);

// The far end's lines (CTS, DSR, CD, RI) set to `lines` where `mask` says,
// with the changes counted as a UART counts its modem interrupts.
void set_far_lines(SerialRecord& line, uint32_t mask, uint32_t lines);

// The adapter pulled out: every file open on the line is hung up from now
// on and its device path opens no more (ENOENT).
void unplug_line(SerialRecord& line);
// Plugged back, its peer's pty now at `pty`: a fresh line, as a new tty.
void plug_line(WorldState& state, SerialRecord& line, const char* pty);

// Where each line's pty is and whether it is plugged: the peer's, which a
// reset of the configured state leaves as they are.
using SerialPlug = SerialRecord;
std::vector<SerialPlug> serial_plugs(const WorldState& state);
void put_back(WorldState& state, const std::vector<SerialPlug>& plugs);

}  // namespace devsim
