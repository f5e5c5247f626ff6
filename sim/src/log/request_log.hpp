// The request log: one entry per request seen on a simulated device or on a
// traced real path, with the request's argument decoded under the names of
// the kernel's own structures. The entries of every process of the run go
// into one ring in the world file, in compact form: a record header (path
// and request by number, descriptor, process, time) and a body
//
//   zigzag varint result, flags byte (kInjected),
//   [varint length, path]            when the header's path is kInlinePath,
//   [varint number]                  for kRequestIoctlNumber/kRequestFcntlNumber,
//   the fields (log_fields.hpp).
//
// Nothing becomes text until the log is fetched (log_decode.hpp).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "log_fields.hpp"
#include "world_file.hpp"

namespace devsim {

// A snapshot of the log, what RequestLog::snapshot() copies out:
//   SnapshotHead,
//   uint32 offsets[entries] (of each record in the record bytes),
//   the path table: {uint16 slot, uint16 length, the path} for each path in use,
//   the records: each a LogRecordHeader and its body, one after the other.
inline constexpr uint32_t kSnapshotMagic = 0x676f6c44;  // "Dlog"

struct SnapshotHead {
  uint32_t magic;
  uint32_t entries;
  uint32_t paths_size;
  uint32_t records_size;
};


inline constexpr uint16_t kInlinePath = 0xFFFF;

// Where a path stands in the log's path table, as a request last found it:
// the next request of that path looks there first and hashes the path only
// when the slot holds another (the table was cleared meanwhile). Kept with
// the open file that its descriptors share.
struct LogPathSlot {
  mutable std::atomic<uint16_t> slot{kInlinePath};
};
inline constexpr uint8_t kInjected = 1;  // a planned fault answered

// Names the numbering of request names and field keys that records use.
uint64_t log_format_id();

// The log in the world file; every call runs with the world locked.
class RequestLog {
 public:
  explicit RequestLog(const WorldFile& world) : world_(world) {}
  // Whether the run's log settings keep a request of this name on `path`:
  // when not, the caller need not decode it.
  bool wants(std::string_view path, RequestId request) const {
    const LogSettings& s = world_.header().log_settings;
    if (s.mode == kLogOff) return false;
    if (s.by_request && s.request != request) return false;
    return !s.path[0] || std::string_view(s.path, strnlen(s.path, sizeof s.path)) == path;
  }
  void add(std::string_view path, RequestId request, int fd, long long result,
           const Fields& fields, bool injected, const LogPathSlot* found = nullptr) {
    if (wants(path, request)) add_wanted(path, request, fd, result, fields, injected, found);
  }
  // add() for a request that wants() has just said yes to; `found`, when
  // given, is where this path was last found in the path table.
  void add_wanted(std::string_view path, RequestId request, int fd, long long result,
                  const Fields& fields, bool injected, const LogPathSlot* found = nullptr);
  // Copies the entries (all, or those of `path`) out of the ring as a
  // snapshot (above): returns its size, and writes it to `out`
  // only when it fits in `cap`.
  size_t snapshot(const char* path, uint8_t* out, size_t cap) const;
  void clear();

  // The newest entries kept at most; older ones make room.
  static constexpr uint64_t kMaxEntries = 1000000;

 private:
  // The path's slot in the table, taking a free one for a new path;
  // kInlinePath when the table has no room near its hash.
  uint16_t path_slot(std::string_view path, bool take) const;
  // The same for a path of an open file, looked up first where it was found
  // last (`found`, brought up to date).
  uint16_t path_slot(std::string_view path, const LogPathSlot& found) const;
  void drop_oldest();
  const WorldFile& world_;
};

}  // namespace devsim
