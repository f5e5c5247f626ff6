#include "replay_file.hpp"

#include <asm/ioctls.h>
#include <fcntl.h>
#include <linux/gpio.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "device_host.hpp"
#include "device_nodes.hpp"
#include "log_decode.hpp"
#include "model_link.hpp"
#include "real_calls.hpp"
#include "request_decode.hpp"
#include "request_encode.hpp"
#include "request_log.hpp"
#include "request_names.hpp"
#include "termios_fields.hpp"

namespace devsim {

namespace {

constexpr uint32_t kReplayRequest = 1;
constexpr uint32_t kReplayRefused = 3;

// The answer to one request: the recorded result, the recording's entry
// that gave it (its line, 0 for none), and the output fields of that entry
// as the log shows them, a JSON object (recording.outputs).
struct Answer {
  long result;
  uint32_t entry;
  std::string_view outputs;
  std::vector<uint8_t> data;
};

// One request to the replay process: the path, the calling process, and the
// request's name and input fields as the log decodes them. The answer is
// the recorded result (or EIO for a request that is not the recorded one)
// and the fields the recorded request handed back.
Answer ask(const WorldFile& world, const std::string& path, const Fields& request) {
  std::string text = request.members();
  text.insert(text.begin(), '{');
  text += '}';
  ModelAnswer a = ask_helper(world.header().replay_socket, kReplayRequest, path,
                             static_cast<uint32_t>(getpid()),
                             reinterpret_cast<const uint8_t*>(text.data()),
                             static_cast<uint32_t>(text.size()), "the replay of " + path);
  if (!a.unanswered.empty()) {
    // The replay process may have answered too late or too much: it is
    // told, so that the run fails even when the program shrugs off the EIO.
    const std::string why = "{\"entry\": 0, \"field\": \"(answer)\", \"why\": " +
                            json_quote("did not reach the program: the replay " + a.unanswered) + "}";
    ask_helper(world.header().replay_socket, kReplayRefused, path, static_cast<uint32_t>(getpid()),
               reinterpret_cast<const uint8_t*>(why.data()), static_cast<uint32_t>(why.size()),
               "the replay of " + path);
  }
  Answer out{a.status, 0, {}, std::move(a.data)};
  if (out.data.size() >= sizeof out.entry) {
    std::memcpy(&out.entry, out.data.data(), sizeof out.entry);
    out.outputs = std::string_view(reinterpret_cast<const char*>(out.data.data()) + sizeof out.entry,
                                   out.data.size() - sizeof out.entry);
  }
  return out;
}

// A recorded field that does not fit the caller's memory: the replay process
// is told (it reports the entry and the field, and the run fails), and the
// request fails with EIO.
long refuse(const WorldFile& world, const std::string& path, const Answer& a, const Refusal& r) {
  const std::string text = "{\"entry\": " + std::to_string(a.entry) + ", \"field\": " + json_quote(r.field) +
                           ", \"why\": " + json_quote(r.why) + "}";
  ask_helper(world.header().replay_socket, kReplayRefused, path, static_cast<uint32_t>(getpid()),
             reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()),
             "the replay of " + path);
  return -EIO;
}

}  // namespace

long replay_open(const WorldFile& world, const std::string& path, int flags) {
  Fields f;
  f.text("request", "open");
  f.unum("flags", static_cast<unsigned>(flags));
  return ask(world, path, f).result;
}

bool replayed_pollable(const WorldFile& world, const std::string& path) {
  uint32_t major = 0, minor = 0;
  if (world.replayed_node(path.c_str(), major, minor)) return major != kI2cDevMajor;
  const size_t slash = path.rfind('/');
  return path.compare(slash + 1, 4, "i2c-") != 0;
}

int replay_descriptor(bool pollable, int flags) {
  if (!pollable) {
    const int keep = O_ACCMODE | O_CLOEXEC | O_NONBLOCK | O_APPEND | O_NOCTTY;
    return real::open("/dev/null", flags & keep, 0);
  }
  return timerfd_create(CLOCK_MONOTONIC, (flags & O_CLOEXEC ? TFD_CLOEXEC : 0) |
                                             (flags & O_NONBLOCK ? TFD_NONBLOCK : 0));
}

long ReplayFile::hand_out(unsigned long request, void* arg, DeviceHost& sim) {
  // The new descriptor is played from the recording too, under its chip's
  // path. A v1 line handle has no poll in the kernel; line events and v2
  // line requests have.
  const bool pollable = request != GPIO_GET_LINEHANDLE_IOCTL;
  int fd = replay_descriptor(pollable, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -errno;
  sim.register_descriptor(fd, path_, std::make_shared<ReplayFile>(path_, true));
  switch (request) {
    case GPIO_GET_LINEHANDLE_IOCTL: static_cast<gpiohandle_request*>(arg)->fd = fd; break;
    case GPIO_GET_LINEEVENT_IOCTL: static_cast<gpioevent_request*>(arg)->fd = fd; break;
    default: static_cast<gpio_v2_line_request*>(arg)->fd = fd; break;
  }
  return 0;
}

long ReplayFile::ioctl(unsigned long request, void* arg, DeviceHost& sim) {
  Fields f;
  f.text("request", ioctl_name(request));
  decode_ioctl_input(request, arg, f);
  // A transfer's messages as the program hands them in: the buffers of its
  // read messages are not filled yet.
  if (request == I2C_RDWR) decode_ioctl_output(request, arg, -EIO, f);
  Answer a = sim.outside_world_lock([&] { return ask(sim.world(), path_, f); });
  if (a.result < 0) return a.result;
  switch (request) {
    case I2C_RDWR: {
      auto* set = static_cast<i2c_rdwr_ioctl_data*>(arg);
      if (!set || !set->msgs) return -EFAULT;
      break;
    }
    case GPIO_GET_LINEHANDLE_IOCTL:
    case GPIO_GET_LINEEVENT_IOCTL:
    case GPIO_V2_GET_LINE_IOCTL:
      if (!arg) return -EFAULT;
      if (long r = hand_out(request, arg, sim); r < 0) return r;
      return a.result;
    default: break;
  }
  if (auto e = encode_ioctl_output(request, arg, a.outputs); !e)
    return sim.outside_world_lock([&] { return refuse(sim.world(), path_, a, e.error()); });
  return a.result;
}

long ReplayFile::read(void* buf, size_t count, int /*fd*/, DeviceHost& sim) {
  Fields f;
  f.text("request", "read");
  f.unum("count", count);
  Answer a = sim.outside_world_lock([&] { return ask(sim.world(), path_, f); });
  if (a.result < 0) return a.result;
  if (auto e = encode_read(a.outputs, a.result, buf, count); !e)
    return sim.outside_world_lock([&] { return refuse(sim.world(), path_, a, e.error()); });
  return a.result;
}

long ReplayFile::write(const void* buf, size_t count, DeviceHost& sim) {
  Fields f;
  f.text("request", "write");
  f.unum("count", count);
  if (buf) f.bytes("buf", buf, count);
  Answer a = sim.outside_world_lock([&] { return ask(sim.world(), path_, f); });
  // A write takes at most what it was given.
  if (a.result > 0 && static_cast<unsigned long>(a.result) > count)
    return sim.outside_world_lock([&] {
      return refuse(sim.world(), path_, a,
                    Refusal{"result", "is " + std::to_string(a.result) + ", more than the " + std::to_string(count) +
                                          " bytes written"});
    });
  return a.result;
}

long ReplayFile::closing(DeviceHost& sim) {
  Fields f;
  f.text("request", "close");
  return sim.outside_world_lock([&] { return ask(sim.world(), path_, f); }).result;
}

bool ReplayFile::poll(RequestId request, uint32_t events, long long timeout_ns, short& revents,
                      long& result, DeviceHost& sim) {
  Fields f;
  f.text("request", request_name(request));
  f.num("events", static_cast<long long>(events));
  if (timeout_ns >= 0)
    f.num("timeout_ns", timeout_ns);
  else
    f.null("timeout_ns");
  Answer a = sim.outside_world_lock([&] { return ask(sim.world(), path_, f); });
  result = a.result;
  revents = 0;
  if (a.result < 0) return true;
  if (auto e = encode_revents(a.outputs, revents); !e)
    result = sim.outside_world_lock([&] { return refuse(sim.world(), path_, a, e.error()); });
  return true;
}

}  // namespace devsim
