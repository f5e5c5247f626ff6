// Encoding of recorded output fields back into the caller's memory: the
// inverse of request_decode.hpp, for the replay. A recording holds what a
// request handed back as the log decodes it (a JSON object of numbers, text,
// bytes as hexadecimal text and lists); these functions check every field
// against the type, the range and the room of the caller's structure, and
// only when all of them fit write them where the kernel would have.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace devsim {

// A recorded field that does not fit the caller's structure: the field as
// the log names it ("msgs[1].buf", "attrs[0].flags") and why.
struct Refusal {
  std::string field;
  std::string why;
};

using Encoded = std::expected<void, Refusal>;

// The outputs of ioctl `request` that succeeded, written into `arg` (left as
// it is when null). A request that hands back nothing takes nothing; a
// handed-out descriptor is not written here (the replay makes its own).
Encoded encode_ioctl_output(unsigned long request, void* arg, std::string_view outputs);
// The bytes a read handed back (`buf`): exactly `result` of them, at most `count`.
Encoded encode_read(std::string_view outputs, long result, void* buf, size_t count);
// The events a poll, select or epoll wait reported for the descriptor.
Encoded encode_revents(std::string_view outputs, short& revents);

}  // namespace devsim
