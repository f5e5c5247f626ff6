#include "errtext/os_error.hpp"

#include <array>
#include <cstddef>
#include <cstring>

#include "errtext/utf8_lossy.hpp"

// The XSI flavour of strerror_r: it always writes into the caller's buffer,
// where the GNU flavour that <string.h> declares under _GNU_SOURCE may return
// a pointer to a static text instead. glibc exports it under this name.
extern "C" int __xpg_strerror_r(int errnum, char* buf, std::size_t buflen);

namespace lorv {

OsError OsError::from_errno(int value) { return OsError(value, std::string()); }

OsError OsError::with_message(std::string message) {
  return OsError(std::nullopt, std::move(message));
}

std::string c_library_message(int value) {
  std::array<char, 128> buffer{};
  // glibc fills the buffer for every number ("Unknown error N" for one it
  // does not know) and truncates with a terminating zero; the buffer starts
  // zeroed and strnlen is bounded, so even a lookup that wrote nothing reads
  // as an empty message rather than as stray memory.
  (void)__xpg_strerror_r(value, buffer.data(), buffer.size());
  return utf8_lossy(std::string_view(buffer.data(), ::strnlen(buffer.data(), buffer.size())));
}

std::string OsError::text() const {
  if (!errno_value_) return message_;
  return c_library_message(*errno_value_) + " (os error " + std::to_string(*errno_value_) + ")";
}

}  // namespace lorv
