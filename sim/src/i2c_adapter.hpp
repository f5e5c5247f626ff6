// An i2c-dev adapter: the bus with its peripherals, and the open files on
// it, each with its own I2C_SLAVE binding as the kernel keeps one per file.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "sim_file.hpp"

struct i2c_msg;

namespace devsim {

// A register-pointer memory such as a 24C02 EEPROM: a write message sets the
// pointer from its first byte(s) and stores the rest from there on; a read
// message returns bytes from the pointer on. The pointer wraps at the end.
struct I2cMemoryDevice {
    std::vector<uint8_t> memory;
    size_t pointer = 0;
    unsigned address_bytes = 1;

    void write(const uint8_t* data, size_t len);
    void read(uint8_t* data, size_t len);
};

class I2cAdapter {
public:
    std::map<unsigned, I2cMemoryDevice> devices;
    std::set<unsigned> nack;  // present but not acknowledging
    std::set<unsigned> busy;  // held by a kernel driver: I2C_SLAVE refuses them
    int nack_errno = ENXIO;
    unsigned long funcs;

    I2cAdapter();
    // Runs already validated messages on the bus, in order; stops at the first
    // address that is not acknowledged. Returns the message count or -errno.
    long transfer(i2c_msg* msgs, unsigned count);
};

class I2cAdapterFile : public SimFile {
public:
    explicit I2cAdapterFile(std::shared_ptr<I2cAdapter> bus) : bus_(std::move(bus)) {}
    const char* kind() const override { return "i2c-adapter"; }
    long ioctl(unsigned long request, void* arg, Simulator& sim) override;
    long read(void* buf, size_t count) override;
    long write(const void* buf, size_t count) override;

private:
    std::shared_ptr<I2cAdapter> bus_;
    unsigned address_ = 0;  // the client address of this open file
    bool tenbit_ = false;
    bool pec_ = false;

    long rdwr(void* arg);
    long smbus(void* arg);
    long plain(void* buf, size_t count, bool reading);
};

}  // namespace devsim
