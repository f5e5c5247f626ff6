// The log taken out of the world: its snapshot (request_log.hpp) read, and
// the records decoded into what a reader wants (JSON, or a pickle of Python
// dicts for the devsim package), done only when the log is fetched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "request_log.hpp"

namespace devsim {

// Quotes `s` as a JSON string literal.
std::string json_quote(std::string_view s);

class Snapshot {
 public:
  // False when `data` is not a whole snapshot.
  bool parse(const uint8_t* data, size_t size);
  uint32_t entries() const { return entries_; }
  // Entry i: its header, and its body (h.body_len bytes); false when the
  // record does not lie within the snapshot.
  bool record(uint32_t i, LogRecordHeader& h, const uint8_t*& body) const;
  std::string_view path(uint16_t slot) const {
    return slot < paths_.size() ? paths_[slot] : std::string_view();
  }

 private:
  const uint8_t* offsets_ = nullptr;
  const uint8_t* records_ = nullptr;
  uint32_t entries_ = 0;
  uint32_t records_size_ = 0;
  std::vector<std::string_view> paths_;
};

// Entries [first, first + count) as a pickle (protocol 4) of a list of
// dicts: "path", "request", "descriptor", "result", "injected", the
// fields, "pid", "time_ns", "repeats"; bytes as bytes. Empty when a record
// does not decode.
std::string pickle_entries(const Snapshot& s, uint32_t first, uint32_t count);
// Every entry as one JSON object a line, bytes as hexadecimal text.
std::string json_lines(const Snapshot& s);
// A body's fields as a JSON member list, bytes as {"__bytes__": hex}.
std::string fields_json(const uint8_t* items, size_t size);

}  // namespace devsim
