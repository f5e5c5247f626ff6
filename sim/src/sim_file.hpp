// What a simulated descriptor is: the kernel side of one open file of a
// simulated device. Each call returns a result >= 0 or a negative errno.
#pragma once

#include <cerrno>
#include <cstddef>

namespace devsim {

class Simulator;

class SimFile {
public:
    virtual ~SimFile() = default;
    virtual const char* kind() const = 0;
    virtual long ioctl(unsigned long request, void* arg, Simulator& sim) = 0;
    virtual long read(void*, size_t) { return -EINVAL; }
    virtual long write(const void*, size_t) { return -EINVAL; }
};

}  // namespace devsim
