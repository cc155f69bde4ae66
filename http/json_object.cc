/*
 * Parses one flat JSON object in a single forward pass, without going back. A Parser lives for one
 * call and keeps a position that every step moves on; Parse loops over the members, value picks
 * the kind from the first byte, and strings are decoded by the reader in http/json.h. The first
 * error ends the parse and is returned with the byte position reached, so no partly filled object
 * gets out.
 */
#include "http/json_object.h"

#include <limits>

#include "http/json.h"

namespace vantor::http {

using platform::Error;
using platform::Result;

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class Parser {
 public:
  Parser(std::string_view in, size_t max_items) : in_(in), max_items_(max_items) {}

  Result<JSONObject> Parse() {
    JSONObject obj;
    space();
    // Only white space was found, which counts as an object without fields.
    if (pos_ == in_.size()) return obj;
    if (!take('{')) return fail("a JSON object was expected");
    space();
    if (!take('}')) {
      for (;;) {
        space();
        std::string name;
        if (Error err = string(name); !err.ok()) return err;
        // Checked before the value is read, so a repeated name is refused whatever its value; this
        // keeps the names in `fields` unique.
        if (obj.Find(name) != nullptr) return fail("\"" + name + "\" is given twice");
        space();
        if (!take(':')) return fail("':' was expected");
        space();
        Result<JSONValue> v = value();
        if (!v) return v.error();
        obj.fields.emplace_back(std::move(name), std::move(*v));
        space();
        if (take('}')) break;
        // After a comma the loop demands another name, so a trailing comma as in {"a":1,} is
        // refused at the brace.
        if (!take(',')) return fail("',' or '}' was expected");
      }
    }
    space();
    if (pos_ != in_.size()) return fail("unexpected bytes after the object");
    return obj;
  }

 private:
  Error fail(const std::string& why) const { return Error::New(why + " at byte " + std::to_string(pos_)); }

  void space() {
    while (pos_ < in_.size() &&
           (in_[pos_] == ' ' || in_[pos_] == '\t' || in_[pos_] == '\n' || in_[pos_] == '\r')) {
      ++pos_;
    }
  }

  bool take(char c) {
    if (pos_ < in_.size() && in_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  // Consumes `word` only on a full match. What follows is not looked at here: in "truex" the 'x'
  // is refused by the caller, which expects a comma or a closing bracket.
  bool literal(std::string_view word) {
    if (in_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  Result<JSONValue> value() {
    JSONValue v;
    if (pos_ >= in_.size()) return fail("a value was expected");
    char c = in_[pos_];
    if (c == '"') {
      v.kind = JSONValue::kString;
      if (Error err = string(v.text); !err.ok()) return err;
      return v;
    }
    if (literal("true") || literal("false")) {
      v.kind = JSONValue::kBool;
      // `c` was read before literal moved the position, so it still holds the word's first letter.
      v.flag = c == 't';
      return v;
    }
    if (c == '[') {
      ++pos_;
      v.kind = JSONValue::kInts;
      space();
      if (take(']')) return v;
      for (;;) {
        space();
        // items_ is not reset between arrays, so the bound covers the whole body. With a limit of
        // 2, [17,18] passes and a third element anywhere is refused before it is parsed.
        if (items_ == max_items_) return fail("more than " + std::to_string(max_items_) + " array elements");
        Result<int64_t> n = integer();
        if (!n) return n.error();
        v.ints.push_back(*n);
        ++items_;
        space();
        if (take(']')) return v;
        if (!take(',')) return fail("',' or ']' was expected");
      }
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      Result<int64_t> n = integer();
      if (!n) return n.error();
      v.kind = JSONValue::kInt;
      v.number = *n;
      return v;
    }
    return fail("a string, an integer, true, false or an array of integers was expected");
  }

  Result<int64_t> integer() {
    bool negative = take('-');
    size_t start = pos_;
    // Accumulated as a negative number, whose range includes int64's minimum.
    int64_t v = 0;
    while (pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9') {
      int d = in_[pos_] - '0';
      // Tests before multiplying, so that the signed arithmetic cannot overflow. With v at
      // -922337203685477580 a next digit 8 reaches int64's minimum exactly, while for 9 the bound
      // is -922337203685477579 and the number is refused.
      if (v < (std::numeric_limits<int64_t>::min() + d) / 10) return fail("integer out of range");
      v = v * 10 - d;
      ++pos_;
    }
    if (pos_ == start) return fail("an integer was expected");
    // A lone 0 passes; 007 does not.
    if (pos_ - start > 1 && in_[start] == '0') return fail("an integer with a leading zero");
    if (pos_ < in_.size() && (in_[pos_] == '.' || in_[pos_] == 'e' || in_[pos_] == 'E')) {
      return fail("only whole numbers are taken");
    }
    if (negative) return v;
    // The minimum has no positive counterpart in int64, so without a minus sign it is out of range
    // and must not be negated.
    if (v == std::numeric_limits<int64_t>::min()) return fail("integer out of range");
    return -v;
  }

  bool hex4(uint32_t* out) {
    if (in_.size() - pos_ < 4) return false;
    uint32_t r = 0;
    for (size_t i = 0; i < 4; ++i) {
      int h = hexDigit(in_[pos_ + i]);
      if (h < 0) return false;
      r = r * 16 + static_cast<uint32_t>(h);
    }
    pos_ += 4;
    *out = r;
    return true;
  }

  Error string(std::string& out) {
    if (!take('"')) return fail("a string was expected");
    // The reader moves pos_ itself, so the error names the byte where decoding stopped.
    if (const char* why = ReadJSONStringBody(in_, &pos_, out)) return fail(why);
    return Error();
  }

  std::string_view in_;
  const size_t max_items_;
  size_t items_ = 0;
  size_t pos_ = 0;
};

}  // namespace

const JSONValue* JSONObject::Find(std::string_view name) const {
  for (const auto& [k, v] : fields) {
    // The pointer leads into `fields` and holds only while that vector is unchanged.
    if (k == name) return &v;
  }
  return nullptr;
}

Result<JSONObject> ParseJSONObject(std::string_view body, size_t max_items) {
  return Parser(body, max_items).Parse();
}

}  // namespace vantor::http
