// A small JSON reader for the simulator's configuration file. It keeps
// objects in file order and reports the first syntax error with its offset.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace devsim::json {

struct Value {
    enum class Kind { Null, Bool, Number, String, Array, Object };
    Kind kind = Kind::Null;
    bool boolean = false;
    double number = 0;
    bool integral = false;  // the text was an integer without fraction or exponent
    long long integer = 0;
    std::string string;
    std::vector<Value> array;
    std::vector<std::pair<std::string, Value>> object;

    bool is_object() const { return kind == Kind::Object; }
    bool is_array() const { return kind == Kind::Array; }
    bool is_string() const { return kind == Kind::String; }
    bool is_integer() const { return kind == Kind::Number && integral; }
    const Value* find(const std::string& key) const;
};

// Parses `text`; on failure returns false and describes the error in `error`.
bool parse(const std::string& text, Value& out, std::string& error);

// Quotes `s` as a JSON string literal.
std::string quote(const std::string& s);

}  // namespace devsim::json
