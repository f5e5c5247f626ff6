#include "request_log.hpp"

#include <cerrno>
#include <cstring>
#include <ctime>

#include <pthread.h>
#include <unistd.h>

#include <atomic>

#include "request_names.hpp"

namespace devsim {

namespace {

constexpr uint32_t kPadding = 0x80000000u;  // the rest of the ring up to its end is unused
constexpr uint64_t kHeaderBytes = sizeof(LogRecordHeader);

const LogRecordHeader* record_at(const uint8_t* area, uint64_t pos) {
  return reinterpret_cast<const LogRecordHeader*>(area + pos % kLogSize);
}

// Calls `fn` with each record of the ring, oldest first, past the gaps.
template <class Fn>
void each_record(const LogRing& ring, const uint8_t* area, Fn fn) {
  for (uint64_t pos = ring.tail; pos < ring.head;) {
    const LogRecordHeader* h = record_at(area, pos);
    if (h->size & kPadding) {
      pos += h->size & ~kPadding;
      continue;
    }
    pos += h->size;
    fn(*h);
  }
}

// getpid() is a system call, as dear as the request it would stamp: the
// process's id is kept, and forgotten in a forked child.
std::atomic<uint32_t> g_pid{0};

void forget_pid() { g_pid.store(0, std::memory_order_relaxed); }

uint32_t this_pid() {
  static const bool watched = pthread_atfork(nullptr, nullptr, forget_pid) == 0;
  uint32_t pid = g_pid.load(std::memory_order_relaxed);
  if (!pid || !watched) {
    pid = static_cast<uint32_t>(getpid());
    g_pid.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

// The path a record carries in its body (kInlinePath).
std::string_view inline_path(const LogRecordHeader& h) {
  const auto* p = reinterpret_cast<const uint8_t*>(&h + 1);
  const uint8_t* end = p + h.body_len;
  auto varint = [&](uint64_t& v) {
    v = 0;
    for (int shift = 0; p < end && shift < 64; shift += 7) {
      uint8_t b = *p++;
      v |= uint64_t{b & 0x7Fu} << shift;
      if (!(b & 0x80)) return true;
    }
    return false;
  };
  uint64_t v;
  if (!varint(v) || p >= end) return {};
  ++p;  // the flags
  if (!varint(v) || v > static_cast<uint64_t>(end - p)) return {};
  return {reinterpret_cast<const char*>(p), static_cast<size_t>(v)};
}

}  // namespace

uint64_t log_format_id() {
  uint32_t keys = 0;
  for (std::string_view k : kKnownKeys) keys = keys * 31 + fnv1a(k);
  return (uint64_t{request_names_id()} << 32) | keys;
}

void RequestLog::drop_oldest() {
  LogRing& ring = world_.header().log;
  while (ring.tail != ring.head) {
    const LogRecordHeader* h = record_at(world_.log_area(), ring.tail);
    if (h->size & kPadding) {
      ring.tail += h->size & ~kPadding;  // the gap before the ring's end
      continue;
    }
    ring.tail += h->size;
    --ring.entries;
    return;
  }
}

uint16_t RequestLog::path_slot(std::string_view path, bool take) const {
  if (path.empty() || path.size() >= kPathCapacity) return kInlinePath;
  size_t slot = fnv1a(path) % kLogPathSlots;
  for (int probe = 0; probe < 32; ++probe, slot = (slot + 1) % kLogPathSlots) {
    char* entry = world_.log_path(slot);
    if (!entry[0]) {
      if (!take) return kInlinePath;
      std::memcpy(entry, path.data(), path.size());
      entry[path.size()] = '\0';
      return static_cast<uint16_t>(slot);
    }
    if (std::memcmp(entry, path.data(), path.size()) == 0 && entry[path.size()] == '\0')
      return static_cast<uint16_t>(slot);
  }
  return kInlinePath;
}

uint16_t RequestLog::path_slot(std::string_view path, const LogPathSlot& found) const {
  const uint16_t known = found.slot.load(std::memory_order_relaxed);
  if (known < kLogPathSlots) {
    const char* entry = world_.log_path(known);
    if (std::memcmp(entry, path.data(), path.size()) == 0 && entry[path.size()] == '\0') return known;
  }
  const uint16_t slot = path_slot(path, true);
  found.slot.store(slot, std::memory_order_relaxed);
  return slot;
}

void RequestLog::add_wanted(std::string_view path, RequestId request, int fd, long long result,
                            const Fields& fields, bool injected, const LogPathSlot* found) {
  const uint64_t keep = world_.header().log_settings.keep;
  const uint64_t max_entries = keep && keep < kMaxEntries ? keep : kMaxEntries;
  const uint16_t code = request.code;
  const uint16_t slot = found ? path_slot(path, *found) : path_slot(path, true);
  ByteBuffer<64> prefix;
  prefix.varint(zigzag(result));
  prefix.byte(injected ? kInjected : 0);
  if (slot == kInlinePath) {
    prefix.varint(path.size());
    prefix.append(path.data(), path.size());
  }
  if (code == kRequestIoctlNumber || code == kRequestFcntlNumber) prefix.varint(request.number);
  const uint64_t body_len = prefix.size() + fields.size();

  LogRing& ring = world_.header().log;
  uint8_t* area = world_.log_area();
  // A busy-waiting caller (a read loop polling an idle line) repeats the
  // same idle request without end; those fold into one entry with a repeat
  // count. Only the idle answers fold: a poll or an epoll wait that found
  // nothing ready, a non-blocking read that found nothing to read.
  auto is = [&](CallRequest call) { return request == call_request(call); };
  const bool idle =
      !injected && ((result == 0 && (is(CallRequest::kPpoll) || is(CallRequest::kEpollWait) ||
                                     is(CallRequest::kEpollPwait) || is(CallRequest::kEpollPwait2))) ||
                    (is(CallRequest::kRead) && result == -EAGAIN));
  if (idle && ring.entries > 0) {
    auto* last = reinterpret_cast<LogRecordHeader*>(area + ring.last % kLogSize);
    const auto* body = reinterpret_cast<const uint8_t*>(last + 1);
    if (last->path == slot && last->request == code && last->descriptor == fd &&
        last->body_len == body_len && std::memcmp(body, prefix.data(), prefix.size()) == 0 &&
        std::memcmp(body + prefix.size(), fields.data(), fields.size()) == 0) {
      if (last->repeats != UINT32_MAX) ++last->repeats;
      return;
    }
  }
  const uint64_t size = align_up(kHeaderBytes + body_len, 8);
  if (size > kLogSize / 4) return;  // cannot happen for the requests the kernel allows
  // A record does not wrap: the space up to the ring's end is skipped.
  uint64_t room_to_end = kLogSize - ring.head % kLogSize;
  uint64_t need = size + (room_to_end < size ? room_to_end : 0);
  while (ring.head + need - ring.tail > kLogSize || ring.entries >= max_entries) drop_oldest();
  if (room_to_end < size) {
    // Records are multiples of 8, so the gap holds at least the size word.
    auto* pad = reinterpret_cast<uint32_t*>(area + ring.head % kLogSize);
    *pad = kPadding | static_cast<uint32_t>(room_to_end);
    ring.head += room_to_end;
  }
  auto* h = reinterpret_cast<LogRecordHeader*>(area + ring.head % kLogSize);
  h->size = static_cast<uint32_t>(size);
  h->body_len = static_cast<uint32_t>(body_len);
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  h->time_ns = static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
  h->pid = this_pid();
  h->repeats = 1;
  h->path = slot;
  h->request = code;
  h->descriptor = fd;
  auto* body = reinterpret_cast<uint8_t*>(h + 1);
  std::memcpy(body, prefix.data(), prefix.size());
  if (fields.size()) std::memcpy(body + prefix.size(), fields.data(), fields.size());
  ring.last = ring.head;
  ring.head += size;
  ++ring.entries;
}

size_t RequestLog::snapshot(const char* path, uint8_t* out, size_t cap) const {
  const LogRing& ring = world_.header().log;
  const uint8_t* area = world_.log_area();
  const std::string_view want = path ? std::string_view(path) : std::string_view();
  const uint16_t want_slot = path ? path_slot(want, false) : kInlinePath;
  auto matches = [&](const LogRecordHeader& h) {
    if (!path) return true;
    if (h.path != kInlinePath) return h.path == want_slot;
    return inline_path(h) == want;
  };
  // First the sizes, then (when they fit) the copy.
  uint64_t entries = 0, records = 0, paths = 0;
  each_record(ring, area, [&](const LogRecordHeader& h) {
    if (!matches(h)) return;
    ++entries;
    records += kHeaderBytes + h.body_len;
  });
  for (size_t slot = 0; slot < kLogPathSlots; ++slot)
    if (const char* p = world_.log_path(slot); p[0]) paths += 4 + std::strlen(p);
  const uint64_t total = sizeof(SnapshotHead) + 4 * entries + paths + records;
  if (!out || total > cap) return static_cast<size_t>(total);

  SnapshotHead head{kSnapshotMagic, static_cast<uint32_t>(entries), static_cast<uint32_t>(paths),
                    static_cast<uint32_t>(records)};
  std::memcpy(out, &head, sizeof head);
  uint8_t* offsets = out + sizeof head;
  uint8_t* table = offsets + 4 * entries;
  for (size_t slot = 0; slot < kLogPathSlots; ++slot) {
    const char* p = world_.log_path(slot);
    if (!p[0]) continue;
    const uint16_t words[2] = {static_cast<uint16_t>(slot), static_cast<uint16_t>(std::strlen(p))};
    std::memcpy(table, words, 4);
    std::memcpy(table + 4, p, words[1]);
    table += 4 + words[1];
  }
  uint8_t* recs = table;
  uint32_t at = 0;
  each_record(ring, area, [&](const LogRecordHeader& h) {
    if (!matches(h)) return;
    std::memcpy(offsets, &at, 4);
    offsets += 4;
    const uint32_t n = static_cast<uint32_t>(kHeaderBytes + h.body_len);
    std::memcpy(recs + at, &h, n);
    at += n;
  });
  return static_cast<size_t>(total);
}

void RequestLog::clear() {
  LogRing& ring = world_.header().log;
  ring.tail = ring.head;
  ring.entries = 0;
  // No record names a path any more.
  for (size_t slot = 0; slot < kLogPathSlots; ++slot) world_.log_path(slot)[0] = '\0';
}

}  // namespace devsim
