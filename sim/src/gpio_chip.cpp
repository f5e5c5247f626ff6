#include "gpio_chip.hpp"

#include <fcntl.h>
#include <linux/gpio.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "model_link.hpp"
#include "process_start.hpp"
#include "real_calls.hpp"
#include "simulator.hpp"

namespace devsim {

namespace {

constexpr uint32_t kDirectionFlags = GPIOHANDLE_REQUEST_INPUT | GPIOHANDLE_REQUEST_OUTPUT;
constexpr uint32_t kDriveFlags = GPIOHANDLE_REQUEST_OPEN_DRAIN | GPIOHANDLE_REQUEST_OPEN_SOURCE;
constexpr uint32_t kBiasFlags = GPIOHANDLE_REQUEST_BIAS_PULL_UP |
                                GPIOHANDLE_REQUEST_BIAS_PULL_DOWN | GPIOHANDLE_REQUEST_BIAS_DISABLE;
constexpr uint32_t kValidFlags =
    kDirectionFlags | GPIOHANDLE_REQUEST_ACTIVE_LOW | kDriveFlags | kBiasFlags;

bool more_than_one(uint32_t bits) { return (bits & (bits - 1)) != 0; }

// The configuration rules of a v1 line request.
bool valid_request_flags(uint32_t flags) {
  if (flags & ~kValidFlags) return false;
  uint32_t direction = flags & kDirectionFlags;
  if (more_than_one(direction)) return false;
  // As-is (no direction): only ACTIVE_LOW may come along.
  if (!direction && (flags & ~GPIOHANDLE_REQUEST_ACTIVE_LOW)) return false;
  // Drive flags need an output, and only one of them.
  if ((flags & kDriveFlags) && !(flags & GPIOHANDLE_REQUEST_OUTPUT)) return false;
  if (more_than_one(flags & kDriveFlags)) return false;
  // One bias flag at most, and only with a direction.
  if (more_than_one(flags & kBiasFlags)) return false;
  return true;
}

template <size_t N, size_t M>
void copy_name(char (&dst)[N], const char (&src)[M]) {
  std::memset(dst, 0, N);
  size_t n = 0;
  while (n < M && n + 1 < N && src[n]) ++n;
  std::memcpy(dst, src, n);
}

uint32_t line_info_flags(LineRecord& line) {
  uint32_t f = 0;
  if (line_held(line)) f |= GPIOLINE_FLAG_KERNEL;
  if (line.output) f |= GPIOLINE_FLAG_IS_OUT;
  if (line.active_low) f |= GPIOLINE_FLAG_ACTIVE_LOW;
  if (line.held_flags & GPIOHANDLE_REQUEST_OPEN_DRAIN) f |= GPIOLINE_FLAG_OPEN_DRAIN;
  if (line.held_flags & GPIOHANDLE_REQUEST_OPEN_SOURCE) f |= GPIOLINE_FLAG_OPEN_SOURCE;
  if (line.held_flags & GPIOHANDLE_REQUEST_BIAS_PULL_UP) f |= GPIOLINE_FLAG_BIAS_PULL_UP;
  if (line.held_flags & GPIOHANDLE_REQUEST_BIAS_PULL_DOWN) f |= GPIOLINE_FLAG_BIAS_PULL_DOWN;
  if (line.held_flags & GPIOHANDLE_REQUEST_BIAS_DISABLE) f |= GPIOLINE_FLAG_BIAS_DISABLE;
  return f;
}

void free_line(LineRecord& line) {
  line.requested = 0;
  line.holder_handle = 0;
  line.holder_pid = 0;
  line.holder_start = 0;
  line.held_flags = 0;
  std::memset(line.consumer, 0, sizeof line.consumer);
}

// A model hears of each level a watched output now drives (a wire drives
// its inputs from it), with the world let go meanwhile.
long tell_models(Simulator& sim, const std::string& path,
                 const std::vector<std::pair<uint32_t, uint8_t>>& changed) {
  const char* socket = sim.world().header().model_socket;
  return sim.outside_world_lock([&] {
    long status = 0;
    for (const auto& [offset, level] : changed) {
      ModelAnswer a = ask_model(socket, ModelRequest::kGpioOutput, path, offset, &level, 1);
      if (a.status < 0) status = a.status;
    }
    return status;
  });
}

}  // namespace

bool line_held(LineRecord& line) {
  if (!line.requested) return false;
  // Held by a kernel driver, or by a handle of a process that is still there.
  if (!line.holder_handle) return true;
  if (line.holder_pid == static_cast<uint32_t>(getpid())) return true;
  if (process_start(line.holder_pid) == line.holder_start) return true;
  free_line(line);
  return false;
}

long GpioChipFile::ioctl(unsigned long request, void* arg, Simulator& sim) {
  ChipRecord* chip = sim.world().chip_by_id(slot_, id_);
  // The chip was replaced or reset under the open file, as when its
  // driver is unbound: the kernel answers ENODEV from then on.
  if (!chip) return -ENODEV;
  switch (request) {
    case GPIO_GET_CHIPINFO_IOCTL: {
      if (!arg) return -EFAULT;
      auto* info = static_cast<gpiochip_info*>(arg);
      copy_name(info->name, chip->name);
      copy_name(info->label, chip->label);
      info->lines = chip->line_count;
      return 0;
    }
    case GPIO_GET_LINEINFO_IOCTL: {
      if (!arg) return -EFAULT;
      auto* info = static_cast<gpioline_info*>(arg);
      if (info->line_offset >= chip->line_count) return -EINVAL;
      LineRecord& line = sim.world().lines(*chip)[info->line_offset];
      info->flags = line_info_flags(line);
      copy_name(info->name, line.name);
      copy_name(info->consumer, line.consumer);
      return 0;
    }
    case GPIO_GET_LINEHANDLE_IOCTL: return line_handle(*chip, arg, sim);
    default:
      // The chip device answers requests it does not know with EINVAL.
      return -EINVAL;
  }
}

long GpioChipFile::line_handle(ChipRecord& chip, void* arg, Simulator& sim) {
  if (!arg) return -EFAULT;
  auto* req = static_cast<gpiohandle_request*>(arg);
  if (req->lines == 0 || req->lines > GPIOHANDLES_MAX) return -EINVAL;
  if (!valid_request_flags(req->flags)) return -EINVAL;
  LineRecord* lines = sim.world().lines(chip);
  // Offsets are checked and lines taken one by one, as the kernel does; a
  // line met twice in one request is busy the second time.
  std::vector<uint32_t> offsets;
  for (uint32_t i = 0; i < req->lines; ++i) {
    uint32_t off = req->lineoffsets[i];
    if (off >= chip.line_count) return -EINVAL;
    if (line_held(lines[off])) return -EBUSY;
    if (std::find(offsets.begin(), offsets.end(), off) != offsets.end()) return -EBUSY;
    offsets.push_back(off);
  }
  // The handle is a descriptor of its own, read-only and close-on-exec.
  int fd = real::open("/dev/null", O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return -errno;

  const uint64_t id = sim.world().next_id();
  const bool want_active_low = req->flags & GPIOHANDLE_REQUEST_ACTIVE_LOW;
  for (uint32_t i = 0; i < offsets.size(); ++i) {
    LineRecord& line = lines[offsets[i]];
    line.requested = 1;
    line.holder_handle = id;
    line.holder_pid = static_cast<uint32_t>(getpid());
    line.holder_start = own_start();
    copy_name(line.consumer, req->consumer_label);
    line.held_flags = req->flags & (kDriveFlags | kBiasFlags);
    if (line.request_clears_active_low)
      line.active_low = want_active_low;
    else
      line.active_low = line.active_low || want_active_low;
    if (req->flags & GPIOHANDLE_REQUEST_OUTPUT) {
      line.output = 1;
      line.driven_level = (req->default_values[i] ? 1 : 0) ^ (line.active_low ? 1 : 0);
    } else if (req->flags & GPIOHANDLE_REQUEST_INPUT) {
      line.output = 0;
    }
  }
  std::vector<std::pair<uint32_t, uint8_t>> changed;
  for (uint32_t off : offsets)
    if (lines[off].watched && lines[off].output) changed.emplace_back(off, lines[off].driven_level);
  req->fd = fd;
  if (!changed.empty()) tell_models(sim, text_of(chip.path), changed);
  sim.register_descriptor(fd, text_of(chip.path),
                          std::make_shared<GpioLineHandleFile>(slot_, id_, id, std::move(offsets)));
  return 0;
}

LineRecord* GpioLineHandleFile::lines(Simulator& sim) const {
  ChipRecord* chip = sim.world().chip_by_id(slot_, chip_id_);
  if (!chip) return nullptr;
  LineRecord* lines = sim.world().lines(*chip);
  for (uint32_t off : offsets_)
    if (off >= chip->line_count || lines[off].holder_handle != id_) return nullptr;
  return lines;
}

void GpioLineHandleFile::release(Simulator& sim) {
  ChipRecord* chip = sim.world().chip_by_id(slot_, chip_id_);
  if (!chip) return;
  LineRecord* lines = sim.world().lines(*chip);
  // A forked child closing the copy it inherited leaves the lines to the
  // parent, as the kernel's file stays open in the parent.
  const uint32_t pid = static_cast<uint32_t>(getpid());
  for (uint32_t off : offsets_)
    if (off < chip->line_count && lines[off].holder_handle == id_ && lines[off].holder_pid == pid)
      free_line(lines[off]);
}

long GpioLineHandleFile::ioctl(unsigned long request, void* arg, Simulator& sim) {
  LineRecord* lines = this->lines(sim);
  // The lines were taken from this handle by a reset of the world.
  if (!lines) return -ENODEV;
  switch (request) {
    case GPIOHANDLE_GET_LINE_VALUES_IOCTL: {
      if (!arg) return -EFAULT;
      auto* data = static_cast<gpiohandle_data*>(arg);
      std::memset(data->values, 0, sizeof data->values);
      // Values are logical: an active-low line reads 1 at the low level.
      for (size_t i = 0; i < offsets_.size(); ++i) {
        const LineRecord& line = lines[offsets_[i]];
        data->values[i] = static_cast<__u8>(physical_level(line) ^ (line.active_low ? 1 : 0));
      }
      return 0;
    }
    case GPIOHANDLE_SET_LINE_VALUES_IOCTL: {
      if (!arg) return -EFAULT;
      // Only outputs can be set.
      if (!lines[offsets_[0]].output) return -EPERM;
      auto* data = static_cast<const gpiohandle_data*>(arg);
      std::vector<std::pair<uint32_t, uint8_t>> changed;
      for (size_t i = 0; i < offsets_.size(); ++i) {
        LineRecord& line = lines[offsets_[i]];
        const uint8_t level =
            static_cast<uint8_t>((data->values[i] ? 1 : 0) ^ (line.active_low ? 1 : 0));
        if (line.watched && level != line.driven_level) changed.emplace_back(offsets_[i], level);
        line.driven_level = level;
      }
      ChipRecord* chip = sim.world().chip_by_id(slot_, chip_id_);
      return changed.empty() ? 0 : tell_models(sim, text_of(chip->path), changed);
    }
    default: return -EINVAL;
  }
}

}  // namespace devsim
