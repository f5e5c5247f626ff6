// Decoding of ioctl arguments into log fields, under the names of the
// kernel's structures. Used for simulated and for traced real descriptors.
#pragma once

#include <asm/ioctls.h>
#include <time.h>

#include "fault_plan.hpp"
#include "request_log.hpp"

struct i2c_smbus_ioctl_data;

namespace devsim {

// What the caller hands in, read before the request runs.
void decode_ioctl_input(unsigned long request, const void* arg, Fields& f);
// What the request hands back, read after it ran with `result`.
void decode_ioctl_output(unsigned long request, const void* arg, long result, Fields& f);
// Whether the request writes terminal attributes / reads struct termios
// (asked of every ioctl by its stand-in).
inline bool writes_termios(unsigned long request) {
  return request == TCSETS || request == TCSETSW || request == TCSETSF;
}
inline bool is_tcgets(unsigned long request) { return request == TCGETS; }
// Flips bits of a struct termios that TCGETS filled in.
void flip_kernel_termios(void* arg, const FlagMasks& flip);
// The descriptor that a successful request handed out (a GPIO line handle,
// event or line request), or -1 for a request that hands out none.
int handed_out_descriptor(unsigned long request, const void* arg);
// The bytes of the SMBus data block that i2c-dev copies back after the
// transaction `s` (none for a write).
size_t smbus_reply_size(const i2c_smbus_ioctl_data& s);

// One descriptor's line of a poll or an epoll wait: the events asked for,
// those reported, and the wait's timeout (null: none, it waits for ever).
void decode_wait(long long events, long long revents, const timespec* timeout, Fields& f);

}  // namespace devsim
