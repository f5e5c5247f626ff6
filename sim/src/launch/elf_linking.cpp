/*
 * Reads a file's ELF header and program header table to tell whether a dynamic loader would run
 * for it. Both word sizes and both byte orders are handled, and a file without an interpreter
 * entry counts as static. Each read is followed by a check for an ending signal, since a read cut
 * short would otherwise pass for a short file.
 */
#include "elf_linking.hpp"

#include <unistd.h>

#include <cstdint>

#include "launch_signals.hpp"
#include "whole_file.hpp"

namespace devsim::launch {

Linked linking(const std::string& file) {
  const int fd = open_to_read(file);
  if (fd < 0) return Linked::dynamically;
  auto read_up_to = [&](std::string& out, size_t count) {
    out.resize(count);
    size_t got = 0;
    while (got < count) {
      ssize_t n = wait_readable(fd) ? read(fd, out.data() + got, count - got) : -1;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    out.resize(got);
  };
  struct Closing {
    int fd;
    ~Closing() { close(fd); }
  } closing{fd};
  std::string ident;
  read_up_to(ident, 64);
  if (stopped()) return Linked::stopped;
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(ident[i]); };
  if (ident.size() < 52 || ident.compare(0, 4, "\x7f" "ELF") != 0 || (byte(4) != 1 && byte(4) != 2) ||
      (byte(5) != 1 && byte(5) != 2))
    return Linked::dynamically;
  const bool wide = byte(4) == 2, little = byte(5) == 1;
  auto number = [&](const std::string& s, size_t at, size_t width) {
    uint64_t v = 0;
    for (size_t k = 0; k < width; ++k) {
      // Takes the lowest byte first: 03 00 from the front when little-endian, 00 03 from the back
      // when big-endian, both giving 3.
      const uint64_t b = static_cast<unsigned char>(s[at + (little ? k : width - 1 - k)]);
      v |= b << (8 * k);
    }
    return v;
  };
  // The entry count ends at byte 57 in a 64-bit header; the 52 bytes checked above cover the
  // 32-bit fields.
  if (wide && ident.size() < 58) return Linked::unsure;
  const uint64_t phoff = wide ? number(ident, 32, 8) : number(ident, 28, 4);
  const size_t entsize = number(ident, wide ? 54 : 42, 2), count = number(ident, wide ? 56 : 44, 2);
  if (entsize * count > (1u << 20) || phoff > static_cast<uint64_t>(INT64_MAX)) return Linked::unsure;
  if (lseek(fd, static_cast<off_t>(phoff), SEEK_SET) < 0) return Linked::dynamically;
  std::string table;
  read_up_to(table, entsize * count);
  if (stopped()) return Linked::stopped;
  // Keeps the division defined for an entry size of 0, where the table is empty.
  const size_t step = entsize ? entsize : 1;
  for (size_t i = 0; i < table.size() / step; ++i) {
    if (i * entsize + 4 > table.size()) return Linked::unsure;
    if (number(table, i * entsize, 4) == 3) return Linked::dynamically;  // PT_INTERP
  }
  return Linked::statically;
}

}  // namespace devsim::launch
