/*
 * Turns requests into JSON text and keeps them in a ring of bytes in the world file. A caller
 * collects the decoded arguments in a Fields, add() joins them to the path, request and result and
 * stores the text behind a LogRecordHeader, and json() walks the records from tail to head and
 * completes each object with pid and time. The ring's head, tail and last are byte counts that
 * keep growing and are reduced modulo kLogSize only to find a place in the area, so head minus
 * tail is the space in use.
 */
#include "request_log.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <unistd.h>

namespace devsim {

namespace {

// This is the top bit of a record's size word; the other bits then hold the length of the gap. A
// gap of 40 bytes is stored as 0x80000028.
constexpr uint32_t kPadding = 0x80000000u;  // the rest of the ring up to its end is unused

}  // namespace

std::string json_quote(const std::string& s) {
  std::string out = "\"";
  // The loop variable is unsigned so that bytes from 0x80 up, as in UTF-8 text, are copied as they
  // are; as negative chars they would pass the test for control characters.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// The value goes in as it stands, so it must already be valid JSON; only the key is quoted here.
void Fields::raw(const char* key, const std::string& json) {
  if (!members_.empty()) members_ += ',';
  members_ += json_quote(key);
  members_ += ':';
  members_ += json;
}

void Fields::num(const char* key, long long value) { raw(key, std::to_string(value)); }
void Fields::unum(const char* key, unsigned long long value) { raw(key, std::to_string(value)); }
void Fields::text(const char* key, const std::string& value) { raw(key, json_quote(value)); }

// Reads no further than `capacity`, so an array filled to its last byte is taken whole.
void Fields::cstr(const char* key, const char* chars, size_t capacity) {
  size_t n = 0;
  while (n < capacity && chars[n] != '\0') ++n;
  text(key, std::string(chars, n));
}

std::string bytes_json(const void* data, size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string out = "{\"__bytes__\":\"";
  const auto* p = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < size; ++i) {
    // The high half comes first: the byte 0xa5 becomes "a5".
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  out += "\"}";
  return out;
}

void Fields::bytes(const char* key, const void* data, size_t size) {
  raw(key, bytes_json(data, size));
}

void RequestLog::drop_oldest() {
  LogRing& ring = world_.header().log;
  if (ring.tail == ring.head) return;
  const auto* h =
      reinterpret_cast<const LogRecordHeader*>(world_.log_area() + ring.tail % kLogSize);
  // A gap is no entry, so skipping it leaves the count alone and the call goes on to drop the
  // record behind it.
  if (h->size & kPadding) {
    ring.tail += h->size & ~kPadding;  // the gap before the ring's end
    drop_oldest();
    return;
  }
  ring.tail += h->size;
  --ring.entries;
}

// An empty path or request in the settings matches everything; when both are set, both must match.
bool RequestLog::wants(const std::string& path, const std::string& request) const {
  const LogSettings& s = world_.header().log_settings;
  if (s.mode == kLogOff) return false;
  if (s.path[0] && !same_text(s.path, path.c_str())) return false;
  return !s.request[0] || same_text(s.request, request.c_str());
}

void RequestLog::add(const std::string& path, const std::string& request, int fd, long long result,
                     const Fields& fields, bool injected) {
  if (!wants(path, request)) return;
  const uint64_t keep = world_.header().log_settings.keep;
  // A keep of 0 means no limit of the run's own: 0 gives kMaxEntries, 500 gives 500, and anything
  // larger than kMaxEntries is cut to it.
  const uint64_t max_entries = keep && keep < kMaxEntries ? keep : kMaxEntries;
  // The body is a member list without its braces; json() adds them, so that pid, time and repeats
  // can still follow.
  std::string body = "\"path\":" + json_quote(path) + ",\"request\":" + json_quote(request);
  if (fd >= 0) body += ",\"descriptor\":" + std::to_string(fd);
  body += ",\"result\":" + std::to_string(result);
  if (injected) body += ",\"injected\":true";
  if (!fields.empty()) body += "," + fields.members();

  LogRing& ring = world_.header().log;
  uint8_t* area = world_.log_area();
  // A busy-waiting caller (a read loop polling an idle line) repeats the
  // same idle request without end; those fold into one entry with a repeat
  // count. Only the idle answers fold: a poll that found nothing ready, a
  // non-blocking read that found nothing to read.
  const bool idle = !injected && ((request == "ppoll" && result == 0) ||
                                  (request == "read" && result == -EAGAIN));
  // Only the newest record is compared, and only while entries is above 0, since after clear()
  // ring.last still points at an old one. The body holds path, descriptor and result, so equal
  // bodies mean the same request; the entry keeps the time of its first occurrence.
  if (idle && ring.entries > 0) {
    auto* last = reinterpret_cast<LogRecordHeader*>(area + ring.last % kLogSize);
    const char* text = reinterpret_cast<const char*>(last + 1);
    if (last->path_len == path.size() && last->body_len == body.size() &&
        std::memcmp(text + last->path_len, body.data(), body.size()) == 0) {
      ++last->repeats;
      return;
    }
  }
  // Rounding up keeps the next header aligned: 83 bytes take 88.
  const uint64_t size = align_up(sizeof(LogRecordHeader) + path.size() + body.size(), 8);
  if (size > kLogSize / 4) return;  // cannot happen for the requests the kernel allows
  // A record does not wrap: the space up to the ring's end is skipped.
  uint64_t room_to_end = kLogSize - ring.head % kLogSize;
  // A skipped gap uses space too: a record of 96 bytes with 40 left before the end needs 136. As
  // size is at most a quarter of the ring and the gap is smaller than size, dropping old records
  // always makes enough room.
  uint64_t need = size + (room_to_end < size ? room_to_end : 0);
  while (ring.head + need - ring.tail > kLogSize || ring.entries >= max_entries) drop_oldest();
  if (room_to_end < size) {
    // Records are multiples of 8, so the gap holds at least the size word.
    auto* pad = reinterpret_cast<uint32_t*>(area + ring.head % kLogSize);
    *pad = kPadding | static_cast<uint32_t>(room_to_end);
    // The head is now a multiple of kLogSize, so the record starts at the beginning of the area.
    ring.head += room_to_end;
  }
  auto* h = reinterpret_cast<LogRecordHeader*>(area + ring.head % kLogSize);
  // The size covers header, text and rounding, and is the step to the next record; the exact text
  // lengths are therefore kept apart.
  h->size = static_cast<uint32_t>(size);
  h->path_len = static_cast<uint32_t>(path.size());
  h->body_len = static_cast<uint32_t>(body.size());
  h->pid = static_cast<uint32_t>(getpid());
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  h->time_ns = static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
  h->repeats = 1;
  char* text = reinterpret_cast<char*>(h + 1);
  std::memcpy(text, path.data(), path.size());
  std::memcpy(text + path.size(), body.data(), body.size());
  ring.last = ring.head;
  ring.head += size;
  ++ring.entries;
}

std::string RequestLog::json(const char* path) const {
  const LogRing& ring = world_.header().log;
  const uint8_t* area = world_.log_area();
  const size_t want = path ? std::strlen(path) : 0;
  std::string out = "[";
  bool first = true;
  for (uint64_t pos = ring.tail; pos < ring.head;) {
    const auto* h = reinterpret_cast<const LogRecordHeader*>(area + pos % kLogSize);
    if (h->size & kPadding) {
      pos += h->size & ~kPadding;
      continue;
    }
    // The position moves on before the filter, so that a record of another path is passed over and
    // not read again without end.
    pos += h->size;
    const char* text = reinterpret_cast<const char*>(h + 1);
    // Lengths are compared first, so "/dev/i2c-1" does not match "/dev/i2c-10".
    if (path && (h->path_len != want || std::memcmp(text, path, want) != 0)) continue;
    if (!first) out += ',';
    first = false;
    out += '{';
    out.append(text + h->path_len, h->body_len);
    out += ",\"pid\":" + std::to_string(h->pid) + ",\"time_ns\":" + std::to_string(h->time_ns);
    if (h->repeats > 1) out += ",\"repeats\":" + std::to_string(h->repeats);
    out += '}';
  }
  out += ']';
  return out;
}

// The tail catches up with the head and neither goes back to 0; the old bytes stay in the area but
// are no longer reached.
void RequestLog::clear() {
  LogRing& ring = world_.header().log;
  ring.tail = ring.head;
  ring.entries = 0;
}

}  // namespace devsim
