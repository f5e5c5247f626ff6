// A device file played from a recording: every request on it goes to the
// replay process, which matches it against the next recorded request of
// its path and answers with the recorded result and output bytes; those
// bytes are written back into the caller's memory as the kernel would.
#pragma once

#include <string>

#include "sim_file.hpp"
#include "world_file.hpp"

namespace devsim {

// The recorded answer to an open of `path` with `flags`: >= 0 for success
// (the caller makes the descriptor), or a negative errno.
long replay_open(const WorldFile& world, const std::string& path, int flags);

// Whether the board's file at `path` has a poll of its own: a GPIO chip, a
// serial port do; i2c-dev has none (the kernel reports it always ready and
// epoll refuses it).
bool replayed_pollable(const WorldFile& world, const std::string& path);

// The real descriptor that stands for a replayed file (with the caller's
// flags): for a pollable one an unarmed timerfd, which epoll takes and which
// is never ready by itself (the recording says when the file is), else
// /dev/null, which epoll refuses as the kernel refuses i2c-dev.
int replay_descriptor(bool pollable, int flags);

class ReplayFile : public SimFile {
 public:
  // `handle`: a descriptor that a request on the device file handed out.
  ReplayFile(std::string path, bool handle) : path_(std::move(path)), handle_(handle) {}
  const char* kind() const override { return handle_ ? "replayed-handle" : "replayed"; }
  long ioctl(unsigned long request, void* arg, DeviceHost& sim) override;
  long read(void* buf, size_t count, int fd, DeviceHost& sim) override;
  long write(const void* buf, size_t count, DeviceHost& sim) override;
  long closing(DeviceHost& sim) override;
  bool poll(RequestId request, uint32_t events, long long timeout_ns, short& revents, long& result,
            DeviceHost& sim) override;

 private:
  std::string path_;  // a line handle's is its chip's, as in the recording
  bool handle_;
  long hand_out(unsigned long request, void* arg, DeviceHost& sim);
};

}  // namespace devsim
