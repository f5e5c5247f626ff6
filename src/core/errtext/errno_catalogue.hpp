// Names and short descriptions of the Linux errno values.
//
// The texts are the module's own constant table, so that a message reads the
// same whatever locale or C library the process runs with. The names are the
// kernel's macro names; the descriptions are the comments the kernel's uAPI
// errno headers give each value.
#pragma once

#include <string>
#include <string_view>

namespace lorv {

struct ErrnoEntry {
  std::string_view name;
  std::string_view description;
};

// The entry for `value`. Linux numbers its errors 1 to 133 with two holes (41
// and 58, where the kernel only has the aliases EWOULDBLOCK and EDEADLOCK);
// any value without an entry gets {"UnknownErrno", "Unknown errno"}, and the
// number itself is deliberately not shown.
ErrnoEntry errno_entry(int value) noexcept;

// "ENOENT: No such file or directory".
std::string errno_text(int value);

}  // namespace lorv
