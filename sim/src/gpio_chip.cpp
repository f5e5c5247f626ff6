#include "gpio_chip.hpp"

#include <fcntl.h>
#include <linux/gpio.h>

#include <cstring>

#include "real_calls.hpp"
#include "simulator.hpp"

namespace devsim {

namespace {

constexpr uint32_t kDirectionFlags = GPIOHANDLE_REQUEST_INPUT | GPIOHANDLE_REQUEST_OUTPUT;
constexpr uint32_t kDriveFlags = GPIOHANDLE_REQUEST_OPEN_DRAIN | GPIOHANDLE_REQUEST_OPEN_SOURCE;
constexpr uint32_t kBiasFlags = GPIOHANDLE_REQUEST_BIAS_PULL_UP | GPIOHANDLE_REQUEST_BIAS_PULL_DOWN |
                                GPIOHANDLE_REQUEST_BIAS_DISABLE;
constexpr uint32_t kValidFlags = kDirectionFlags | GPIOHANDLE_REQUEST_ACTIVE_LOW | kDriveFlags | kBiasFlags;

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

void copy_name(char (&dst)[GPIO_MAX_NAME_SIZE], const std::string& src) {
    std::memset(dst, 0, sizeof dst);
    std::memcpy(dst, src.data(), std::min(src.size(), sizeof dst - 1));
}

uint32_t line_info_flags(const GpioLine& line) {
    uint32_t f = 0;
    if (line.requested) f |= GPIOLINE_FLAG_KERNEL;
    if (line.output) f |= GPIOLINE_FLAG_IS_OUT;
    if (line.active_low) f |= GPIOLINE_FLAG_ACTIVE_LOW;
    if (line.held_flags & GPIOHANDLE_REQUEST_OPEN_DRAIN) f |= GPIOLINE_FLAG_OPEN_DRAIN;
    if (line.held_flags & GPIOHANDLE_REQUEST_OPEN_SOURCE) f |= GPIOLINE_FLAG_OPEN_SOURCE;
    if (line.held_flags & GPIOHANDLE_REQUEST_BIAS_PULL_UP) f |= GPIOLINE_FLAG_BIAS_PULL_UP;
    if (line.held_flags & GPIOHANDLE_REQUEST_BIAS_PULL_DOWN) f |= GPIOLINE_FLAG_BIAS_PULL_DOWN;
    if (line.held_flags & GPIOHANDLE_REQUEST_BIAS_DISABLE) f |= GPIOLINE_FLAG_BIAS_DISABLE;
    return f;
}

}  // namespace

long GpioChipFile::ioctl(unsigned long request, void* arg, Simulator& sim) {
    switch (request) {
    case GPIO_GET_CHIPINFO_IOCTL: {
        if (!arg) return -EFAULT;
        auto* info = static_cast<gpiochip_info*>(arg);
        copy_name(info->name, chip_->name);
        copy_name(info->label, chip_->label);
        info->lines = static_cast<__u32>(chip_->lines.size());
        return 0;
    }
    case GPIO_GET_LINEINFO_IOCTL: {
        if (!arg) return -EFAULT;
        auto* info = static_cast<gpioline_info*>(arg);
        if (info->line_offset >= chip_->lines.size()) return -EINVAL;
        const GpioLine& line = chip_->lines[info->line_offset];
        info->flags = line_info_flags(line);
        copy_name(info->name, line.name);
        copy_name(info->consumer, line.consumer);
        return 0;
    }
    case GPIO_GET_LINEHANDLE_IOCTL:
        return line_handle(arg, sim);
    default:
        // The chip device answers requests it does not know with EINVAL.
        return -EINVAL;
    }
}

long GpioChipFile::line_handle(void* arg, Simulator& sim) {
    if (!arg) return -EFAULT;
    auto* req = static_cast<gpiohandle_request*>(arg);
    if (req->lines == 0 || req->lines > GPIOHANDLES_MAX) return -EINVAL;
    if (!valid_request_flags(req->flags)) return -EINVAL;
    // Offsets are checked and lines taken one by one, as the kernel does; a
    // line met twice in one request is busy the second time.
    std::vector<uint32_t> offsets;
    for (uint32_t i = 0; i < req->lines; ++i) {
        uint32_t off = req->lineoffsets[i];
        if (off >= chip_->lines.size()) return -EINVAL;
        if (chip_->lines[off].requested) return -EBUSY;
        for (uint32_t taken : offsets)
            if (taken == off) return -EBUSY;
        offsets.push_back(off);
    }
    // The handle is a descriptor of its own, read-only and close-on-exec.
    int fd = real::open("/dev/null", O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) return -errno;

    std::string consumer(req->consumer_label, strnlen(req->consumer_label, sizeof req->consumer_label));
    if (consumer.size() > GPIO_MAX_NAME_SIZE - 1) consumer.resize(GPIO_MAX_NAME_SIZE - 1);
    const bool want_active_low = req->flags & GPIOHANDLE_REQUEST_ACTIVE_LOW;
    for (uint32_t i = 0; i < offsets.size(); ++i) {
        GpioLine& line = chip_->lines[offsets[i]];
        line.requested = true;
        line.consumer = consumer;
        line.held_flags = req->flags & (kDriveFlags | kBiasFlags);
        if (line.request_clears_active_low) line.active_low = want_active_low;
        else line.active_low = line.active_low || want_active_low;
        if (req->flags & GPIOHANDLE_REQUEST_OUTPUT) {
            line.output = true;
            line.driven_level = (req->default_values[i] ? 1 : 0) ^ (line.active_low ? 1 : 0);
        } else if (req->flags & GPIOHANDLE_REQUEST_INPUT) {
            line.output = false;
        }
    }
    req->fd = fd;
    sim.register_descriptor(fd, chip_->path,
                            std::make_shared<GpioLineHandleFile>(chip_, std::move(offsets), req->flags));
    return 0;
}

GpioLineHandleFile::~GpioLineHandleFile() {
    for (uint32_t off : offsets_) {
        if (off >= chip_->lines.size()) continue;
        GpioLine& line = chip_->lines[off];
        line.requested = false;
        line.consumer.clear();
        line.held_flags = 0;
    }
}

long GpioLineHandleFile::ioctl(unsigned long request, void* arg, Simulator&) {
    switch (request) {
    case GPIOHANDLE_GET_LINE_VALUES_IOCTL: {
        if (!arg) return -EFAULT;
        auto* data = static_cast<gpiohandle_data*>(arg);
        std::memset(data->values, 0, sizeof data->values);
        // Values are logical: an active-low line reads 1 at the low level.
        for (size_t i = 0; i < offsets_.size(); ++i) {
            const GpioLine& line = chip_->lines[offsets_[i]];
            data->values[i] = static_cast<__u8>(line.physical_level() ^ (line.active_low ? 1 : 0));
        }
        return 0;
    }
    case GPIOHANDLE_SET_LINE_VALUES_IOCTL: {
        if (!arg) return -EFAULT;
        // Only outputs can be set.
        if (!chip_->lines[offsets_[0]].output) return -EPERM;
        auto* data = static_cast<const gpiohandle_data*>(arg);
        for (size_t i = 0; i < offsets_.size(); ++i) {
            GpioLine& line = chip_->lines[offsets_[i]];
            line.driven_level = (data->values[i] ? 1 : 0) ^ (line.active_low ? 1 : 0);
        }
        return 0;
    }
    default:
        return -EINVAL;
    }
}

}  // namespace devsim
