/*
 * A recursive-descent JSON parser over a string, and the quoting of a string for output. Parsing
 * moves a single position through the text: value() picks a routine by the first character, and
 * that routine leaves the position just past what it read. A routine that fails records a message
 * and returns false, which each caller passes up at once, so the first error is the one reported,
 * with the offset reached.
 */
#include "json.hpp"

#include <cstdio>
#include <cstdlib>

namespace devsim::json {

// A linear search in the order of the text, so of duplicate names the first wins. A value that is
// not an object has no members and gives nullptr.
const Value* Value::find(const std::string& key) const {
    for (const auto& [k, v] : object)
        if (k == key) return &v;
    return nullptr;
}

namespace {

class Parser {
public:
    // Only a reference to the text is kept, so the text must outlive the parser.
    explicit Parser(const std::string& text) : s_(text) {}

    bool document(Value& out, std::string& error) {
        skip_space();
        if (!value(out, 0)) {
            error = error_ + " at offset " + std::to_string(pos_);
            return false;
        }
        skip_space();
        // One value must fill the whole text: "1 2" fails here at offset 2.
        if (pos_ != s_.size()) {
            error = "unexpected text after the value at offset " + std::to_string(pos_);
            return false;
        }
        return true;
    }

private:
    const std::string& s_;
    size_t pos_ = 0;
    std::string error_;

    bool fail(const char* what) {
        error_ = what;
        return false;
    }
    void skip_space() {
        while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
            ++pos_;
    }
    bool literal(const char* word) {
        size_t n = std::char_traits<char>::length(word);
        // compare() stops at the end of the text, so a cut-off "tru" is a mismatch and not a read
        // past the end. Letters after the word, as in "truex", are left for the caller to refuse.
        if (s_.compare(pos_, n, word) != 0) return fail("unknown literal");
        pos_ += n;
        return true;
    }

    bool value(Value& v, int depth) {
        // Bounds the recursion, and with it the stack that a hostile or broken text can use. The
        // outermost value has depth 0, so 65 nested arrays pass if the innermost is empty, and a
        // 66th fails.
        if (depth > 64) return fail("nesting too deep");
        if (pos_ >= s_.size()) return fail("unexpected end of text");
        char c = s_[pos_];
        switch (c) {
        case '{': return object(v, depth);
        case '[': return array(v, depth);
        case '"': v.kind = Value::Kind::String; return string(v.string);
        case 't': v.kind = Value::Kind::Bool; v.boolean = true; return literal("true");
        case 'f': v.kind = Value::Kind::Bool; v.boolean = false; return literal("false");
        case 'n': v.kind = Value::Kind::Null; return literal("null");
        default:
            if (c == '-' || (c >= '0' && c <= '9')) return number(v);
            return fail("unexpected character");
        }
    }

    bool object(Value& v, int depth) {
        v.kind = Value::Kind::Object;
        ++pos_;
        skip_space();
        // The empty object is handled before the loop, because the loop demands a member name
        // after each comma; that is also why {"a":1,} is refused.
        if (pos_ < s_.size() && s_[pos_] == '}') { ++pos_; return true; }
        for (;;) {
            skip_space();
            if (pos_ >= s_.size() || s_[pos_] != '"') return fail("expected a member name");
            std::string key;
            if (!string(key)) return false;
            skip_space();
            if (pos_ >= s_.size() || s_[pos_] != ':') return fail("expected ':'");
            ++pos_;
            skip_space();
            Value member;
            if (!value(member, depth + 1)) return false;
            // Duplicate names are all kept, in order.
            v.object.emplace_back(std::move(key), std::move(member));
            skip_space();
            if (pos_ < s_.size() && s_[pos_] == ',') { ++pos_; continue; }
            if (pos_ < s_.size() && s_[pos_] == '}') { ++pos_; return true; }
            return fail("expected ',' or '}'");
        }
    }

    bool array(Value& v, int depth) {
        v.kind = Value::Kind::Array;
        ++pos_;
        skip_space();
        // As for objects: "[]" ends here, while in "[1,]" the bracket after the comma reaches
        // value() and fails as an unexpected character.
        if (pos_ < s_.size() && s_[pos_] == ']') { ++pos_; return true; }
        for (;;) {
            skip_space();
            Value item;
            if (!value(item, depth + 1)) return false;
            v.array.push_back(std::move(item));
            skip_space();
            if (pos_ < s_.size() && s_[pos_] == ',') { ++pos_; continue; }
            if (pos_ < s_.size() && s_[pos_] == ']') { ++pos_; return true; }
            return fail("expected ',' or ']'");
        }
    }

    // The lead byte carries the top bits and each following byte six more: 0x20AC becomes E2 82
    // AC.
    static void put_utf8(std::string& out, unsigned cp) {
        if (cp < 0x80) {
            out += char(cp);
        } else if (cp < 0x800) {
            out += char(0xC0 | (cp >> 6));
            out += char(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += char(0xE0 | (cp >> 12));
            out += char(0x80 | ((cp >> 6) & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        } else {
            out += char(0xF0 | (cp >> 18));
            out += char(0x80 | ((cp >> 12) & 0x3F));
            out += char(0x80 | ((cp >> 6) & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        }
    }

    bool hex4(unsigned& cp) {
        // Checked once for all four digits, so the loop can read without looking for the end.
        if (pos_ + 4 > s_.size()) return fail("short \\u escape");
        cp = 0;
        for (int i = 0; i < 4; ++i) {
            char h = s_[pos_++];
            // The first digit is the most significant: "00e9" gives 0xE9.
            cp <<= 4;
            if (h >= '0' && h <= '9') cp |= unsigned(h - '0');
            else if (h >= 'a' && h <= 'f') cp |= unsigned(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F') cp |= unsigned(h - 'A' + 10);
            else return fail("bad \\u escape");
        }
        return true;
    }

    // Starts on the opening quote and ends past the closing one. It appends to `out`, so callers
    // pass an empty string.
    bool string(std::string& out) {
        ++pos_;  // opening quote
        while (pos_ < s_.size()) {
            char c = s_[pos_++];
            if (c == '"') return true;
            // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative
            // and be taken for control characters.
            if (static_cast<unsigned char>(c) < 0x20) return fail("control character in string");
            if (c != '\\') { out += c; continue; }
            // A backslash that ends the text leaves the loop and is reported as an unterminated
            // string.
            if (pos_ >= s_.size()) break;
            char e = s_[pos_++];
            switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                unsigned cp;
                if (!hex4(cp)) return false;
                if (cp >= 0xD800 && cp < 0xDC00 && s_.compare(pos_, 2, "\\u") == 0) {
                    pos_ += 2;
                    unsigned low;
                    if (!hex4(low)) return false;
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                put_utf8(out, cp);
                break;
            }
            default: return fail("bad escape");
            }
        }
        return fail("unterminated string");
    }

    // First finds how far the number reaches, then converts that piece with the C library. A
    // fraction or an exponent makes it non-integral even when its value is whole, as in 1e3.
    bool number(Value& v) {
        size_t start = pos_;
        bool integral = true;
        if (s_[pos_] == '-') ++pos_;
        while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
        if (pos_ < s_.size() && s_[pos_] == '.') {
            integral = false;
            ++pos_;
            while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
        }
        if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
            integral = false;
            ++pos_;
            if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
            while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
        }
        std::string text = s_.substr(start, pos_ - start);
        if (text == "-" || text.empty()) return fail("bad number");
        v.kind = Value::Kind::Number;
        v.number = std::strtod(text.c_str(), nullptr);
        v.integral = integral;
        // Set only for integral numbers, so check `integral` before using it. strtoll stops at the
        // limits of long long: a number of 20 digits gives the limit here, while `number` holds
        // its approximate value.
        if (integral) v.integer = std::strtoll(text.c_str(), nullptr, 10);
        return true;
    }
};

}  // namespace

bool parse(const std::string& text, Value& out, std::string& error) {
    // Clears what the caller's value held, as members and items are appended. After a failure
    // `out` may hold the part parsed so far.
    out = Value{};
    return Parser(text).document(out, error);
}

std::string quote(const std::string& s) {
    std::string out = "\"";
    // Unsigned, so that bytes from 0x80 up fail the test for control characters below and go out
    // unchanged.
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
                out += char(c);
            }
        }
    }
    out += '"';
    return out;
}

}  // namespace devsim::json
