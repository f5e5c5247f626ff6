#include "request_log.hpp"

#include "json.hpp"

#include <cerrno>

namespace devsim {

void Fields::raw(const char* key, const std::string& json) {
    if (!members_.empty()) members_ += ',';
    members_ += json::quote(key);
    members_ += ':';
    members_ += json;
}

void Fields::num(const char* key, long long value) { raw(key, std::to_string(value)); }
void Fields::unum(const char* key, unsigned long long value) { raw(key, std::to_string(value)); }
void Fields::text(const char* key, const std::string& value) { raw(key, json::quote(value)); }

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
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    out += "\"}";
    return out;
}

void Fields::bytes(const char* key, const void* data, size_t size) { raw(key, bytes_json(data, size)); }

void RequestLog::add(const std::string& path, const std::string& request, int fd, long long result,
                     const Fields& fields, bool injected) {
    std::string body = "\"path\":" + json::quote(path) + ",\"request\":" + json::quote(request);
    if (fd >= 0) body += ",\"descriptor\":" + std::to_string(fd);
    body += ",\"result\":" + std::to_string(result);
    if (injected) body += ",\"injected\":true";
    if (!fields.empty()) body += "," + fields.members();
    // Only the idle answers of a busy-wait loop fold: a poll that found
    // nothing ready, a non-blocking read that found nothing to read.
    const bool idle = !injected && ((request == "ppoll" && result == 0) || (request == "read" && result == -EAGAIN));
    if (idle && !entries_.empty() && entries_.back().body == body) {
        ++entries_.back().repeats;
        return;
    }
    if (entries_.size() >= kMaxEntries) {
        entries_.pop_front();
        ++dropped_;
    }
    entries_.push_back(Entry{path, std::move(body), 1});
}

std::string RequestLog::json(const char* path) const {
    std::string out = "[";
    bool first = true;
    for (const auto& e : entries_) {
        if (path && e.path != path) continue;
        if (!first) out += ',';
        first = false;
        out += '{';
        out += e.body;
        if (e.repeats > 1) out += ",\"repeats\":" + std::to_string(e.repeats);
        out += '}';
    }
    out += ']';
    return out;
}

void RequestLog::clear() {
    entries_.clear();
    dropped_ = 0;
}

}  // namespace devsim
