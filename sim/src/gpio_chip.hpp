// A GPIO chip behind the character device, uAPI v1: chip and line
// information, line requests, and the line handles they return.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim_file.hpp"

namespace devsim {

struct GpioLine {
    std::string name;
    std::string consumer;         // who holds the line, empty when free
    bool requested = false;       // held by a kernel driver or a line handle
    bool output = false;
    bool active_low = false;
    // Kernels differ on whether a request without ACTIVE_LOW clears the
    // line's active-low flag; this says which kind this line behaves like.
    bool request_clears_active_low = false;
    uint32_t held_flags = 0;      // drive and bias flags of the holding request
    int driven_level = 0;         // physical level an output drives
    int input_level = 0;          // physical level the outside world puts on an input

    int physical_level() const { return output ? driven_level : input_level; }
};

class GpioChip {
public:
    std::string path, name, label;
    std::vector<GpioLine> lines;
};

class GpioChipFile : public SimFile {
public:
    explicit GpioChipFile(std::shared_ptr<GpioChip> chip) : chip_(std::move(chip)) {}
    const char* kind() const override { return "gpio-chip"; }
    long ioctl(unsigned long request, void* arg, Simulator& sim) override;

private:
    std::shared_ptr<GpioChip> chip_;
    long line_handle(void* arg, Simulator& sim);
};

class GpioLineHandleFile : public SimFile {
public:
    GpioLineHandleFile(std::shared_ptr<GpioChip> chip, std::vector<uint32_t> offsets, uint32_t flags)
        : chip_(std::move(chip)), offsets_(std::move(offsets)), flags_(flags) {}
    // Closing the handle gives the lines back.
    ~GpioLineHandleFile() override;
    const char* kind() const override { return "gpio-linehandle"; }
    long ioctl(unsigned long request, void* arg, Simulator& sim) override;

private:
    std::shared_ptr<GpioChip> chip_;
    std::vector<uint32_t> offsets_;
    uint32_t flags_;
};

}  // namespace devsim
