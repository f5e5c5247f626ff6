// Decoding of bytes that ought to be UTF-8 but need not be.
#pragma once

#include <string>
#include <string_view>

namespace lorv {

// `bytes` as valid UTF-8: every well-formed sequence is kept, and every
// maximal ill-formed subpart (the longest prefix of a sequence that could
// still have become valid) is replaced by one U+FFFD, the practice Unicode
// recommends and most decoders follow.
std::string utf8_lossy(std::string_view bytes);

}  // namespace lorv
