// The request log: one JSON object per request seen on a simulated device or
// on a traced real path, with the request's argument decoded under the names
// of the kernel's own structures. The entries of every process of the run go
// into one ring in the world file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "world_file.hpp"

namespace devsim {

// Quotes `s` as a JSON string literal.
std::string json_quote(const std::string& s);

// The decoded fields of one request, kept as a JSON member list.
class Fields {
 public:
  void num(const char* key, long long value);
  void unum(const char* key, unsigned long long value);
  void text(const char* key, const std::string& value);
  // A C char array that may lack its terminating zero.
  void cstr(const char* key, const char* chars, size_t capacity);
  void bytes(const char* key, const void* data, size_t size);
  template <class T>
  void nums(const char* key, const T* values, size_t count) {
    std::string list = "[";
    for (size_t i = 0; i < count; ++i) {
      if (i) list += ',';
      list += std::to_string(values[i]);
    }
    list += ']';
    raw(key, list);
  }
  // A list of `count` objects, the fields of object i given by each(i, fields).
  template <class Each>
  void objects(const char* key, size_t count, Each each) {
    std::string list = "[";
    for (size_t i = 0; i < count; ++i) {
      Fields item;
      each(i, item);
      if (i) list += ',';
      list += "{" + item.members_ + "}";
    }
    list += ']';
    raw(key, list);
  }
  void null(const char* key) { raw(key, "null"); }
  void flag(const char* key, bool value) { raw(key, value ? "true" : "false"); }
  const std::string& members() const { return members_; }
  bool empty() const { return members_.empty(); }

 private:
  void raw(const char* key, const std::string& json);
  std::string members_;
};

// Bytes travel to Python as {"__bytes__": "<hex>"} and come out as bytes.
std::string bytes_json(const void* data, size_t size);

// The log in the world file; every call runs with the world locked.
class RequestLog {
 public:
  explicit RequestLog(const WorldFile& world) : world_(world) {}
  // Whether the run's log settings keep a request of this name on `path`:
  // when not, the caller need not decode it.
  bool wants(const std::string& path, const std::string& request) const;
  void add(const std::string& path, const std::string& request, int fd, long long result,
           const Fields& fields, bool injected);
  // All entries, or those of one path, as a JSON array.
  std::string json(const char* path) const;
  void clear();

  // The newest entries kept at most; older ones make room.
  static constexpr uint64_t kMaxEntries = 1000000;

 private:
  const WorldFile& world_;
  void drop_oldest();
};

}  // namespace devsim
