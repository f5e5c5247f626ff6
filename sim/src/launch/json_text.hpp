// A strict reader of the JSON documents the native launcher takes itself.
// It reads a subset: what it does not take (a fraction or an exponent, an
// integer beyond 64 bits, NaN, a byte that is no UTF-8, a lone surrogate, a
// zero character, a key given twice, lists and objects more than `max_depth`
// deep) it refuses as a whole, and the launcher hands such a document to the
// Python launcher, whose reader and messages are the reference. So this
// reader never has to explain a refusal, only never take a document the
// Python one would refuse or read otherwise.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace devsim::launch {

struct Json {
  enum class Kind { null, boolean, integer, string, array, object };
  Kind kind = Kind::null;
  bool flag = false;
  int64_t number = 0;
  std::string text;
  std::vector<Json> items;
  std::vector<std::pair<std::string, Json>> members;  // in document order

  bool is(Kind k) const { return kind == k; }
  // The member `key` of an object, or null.
  const Json* find(std::string_view key) const;
};

std::optional<Json> read_json(std::string_view text, int max_depth);

}  // namespace devsim::launch
