/*
 * Turns JSON text into values and back, and checks values as they are read into C++ types. The
 * compact, indented and streamed writers share encodeValue, so strings and numbers look the same
 * in each. Stream buffers its output and writes it in chunks, while Tree assembles nested values
 * in memory from open, place and close steps. On the reading side parser exceptions become error
 * results, the Decode overloads refuse values of the wrong type or range, and ObjectReader
 * remembers which keys were asked for so that Done can report the others.
 */
#include "base/json.hpp"

#include <sstream>

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "base/text.hpp"

namespace kirv::json {
namespace {

constexpr char hex[] = "0123456789abcdef";

// Go's encodeState.string with HTML escaping on.
void encodeString(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0, w = 0; i < s.size(); i += w) {
    // Unsigned, because a plain char may be negative for bytes from 0x80 up and would then pass
    // the ASCII test.
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      w = 1;
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          // Other controls, and the three characters that could end a
          // script or start a tag when JSON is pasted into HTML.
          if (b < 0x20 || b == '<' || b == '>' || b == '&') {
            out += "\\u00";
            out += hex[b >> 4];
            out += hex[b & 0xF];
          } else {
            out += static_cast<char>(b);
          }
      }
      continue;
    }
    char32_t r = text::DecodeRune(s.substr(i), &w);
    // A width of 1 marks an undecodable byte. A genuine U+FFFD takes three bytes in UTF-8 and is
    // copied unchanged below.
    if (r == 0xFFFD && w == 1) {
      out += "\\ufffd";
    } else if (r == 0x2028 || r == 0x2029) {
      // Line terminators to JavaScript, though not to JSON.
      out += "\\u202";
      out += hex[r & 0xF];
    } else {
      out += s.substr(i, w);
    }
  }
  out += '"';
}

// strconv.FormatFloat(f, 'f' or 'e', -1, 64) as encoding/json picks it.
// {fmt} finds the shortest digits that read back as f (as Go does); they are
// then laid out in Go's way. (std::to_chars would do both, but Apple's C++
// library offers it for floating point only from macOS 13.3.)
void encodeFloat(std::string& out, double f) {
  // JSON has no form for NaN or the infinities.
  if (!std::isfinite(f)) {
    out += "null";
    return;
  }
  // The shortest form: "-1.25e-07", "123.5", "1e+21", "0.0001", ...
  const std::string shortest = fmt::format("{}", f);
  std::string_view s = shortest;
  // signbit also sees the sign of negative zero, which a test for f < 0 would miss; it comes out
  // as "-0".
  if (std::signbit(f)) {
    out += '-';
    s.remove_prefix(1);
  }
  int exp10 = 0;
  if (size_t e = s.find('e'); e != std::string_view::npos) {
    // from_chars accepts a leading minus but no plus, so only the plus is stepped over: "e+21"
    // gives 21 and "e-07" gives -7.
    std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exp10);
    s = s.substr(0, e);
  }
  // digits with the decimal point dp places from their start: 0.digits * 10^dp.
  std::string digits;
  // "123.5" gives digits 1235 with dp 3. "0.0001" gives digit 1 with dp -3, as each zero between
  // the point and the first digit lowers dp by one.
  int dp = 0;
  bool point = false;
  for (char c : s) {
    if (c == '.') {
      point = true;
      continue;
    }
    if (digits.empty() && c == '0') {
      if (point) dp--;
      continue;
    }
    digits += c;
    if (!point) dp++;
  }
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  // Only zero has no digits left; the later steps need at least one.
  if (digits.empty()) {
    out += '0';
    return;
  }
  // For "1.25e-07" the digits are 125 and dp goes from 1 to -6.
  dp += exp10;
  const double abs = std::fabs(f);
  if (abs < 1e-6 || abs >= 1e21) {
    // One digit goes before the point here, not none, so the exponent is dp - 1: digits 125 with
    // dp -6 become "1.25e-7".
    out += digits[0];
    if (digits.size() > 1) out.append(".").append(digits, 1);
    // Go writes at least two exponent digits and the encoder shortens
    // "e-07" to "e-7"; a positive exponent here is 21 or more anyway.
    const int x = dp - 1;
    out += fmt::format("e{}{}", x < 0 ? '-' : '+', x < 0 ? -x : x);
    return;
  }
  if (dp <= 0) {
    // The value is below 1, so -dp zeros follow the point: digit 1 with dp -3 gives "0.0001".
    out.append("0.").append(static_cast<size_t>(-dp), '0').append(digits);
  } else if (static_cast<size_t>(dp) >= digits.size()) {
    // A whole number gets back the trailing zeros stripped above: digits 12 with dp 4 give "1200".
    out.append(digits).append(static_cast<size_t>(dp) - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(dp)).append(".").append(digits, static_cast<size_t>(dp));
  }
}

void newline(std::string& out, int depth) {
  out += '\n';
  out.append(static_cast<size_t>(depth) * 2, ' ');
}

// indent < 0 writes the compact form.
void encodeValue(std::string& out, const Value& v, int indent) {
  // A non-negative indent is the depth of v itself; its elements go one level deeper. The compact
  // form passes -1 down, so no nested value turns indented.
  const bool pretty = indent >= 0;
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
    case Value::value_t::binary: out += "null"; return;
    case Value::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case Value::value_t::number_integer: out += std::to_string(v.get<int64_t>()); return;
    // Kept apart from the signed case, since values above the int64 maximum would not survive it.
    case Value::value_t::number_unsigned: out += std::to_string(v.get<uint64_t>()); return;
    case Value::value_t::number_float: encodeFloat(out, v.get<double>()); return;
    case Value::value_t::string: encodeString(out, v.get_ref<const std::string&>()); return;
    case Value::value_t::array: {
      out += '[';
      bool first = true;
      for (const Value& e : v) {
        if (!first) out += ',';
        first = false;
        if (pretty) newline(out, indent + 1);
        encodeValue(out, e, pretty ? indent + 1 : -1);
      }
      // Skipped when nothing was written, so an empty array stays "[]" on one line.
      if (pretty && !first) newline(out, indent);
      out += ']';
      return;
    }
    case Value::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, e] : v.items()) {
        if (!first) out += ',';
        first = false;
        if (pretty) newline(out, indent + 1);
        encodeString(out, key);
        out += pretty ? ": " : ":";
        encodeValue(out, e, pretty ? indent + 1 : -1);
      }
      if (pretty && !first) newline(out, indent);
      out += '}';
      return;
    }
  }
}

// nlohmann's message without its "[json.exception...]" tag and position, and
// without the "last read: '...'" part, which repeats raw input and could
// hold anything.
std::string parseMessage(const nlohmann::json::exception& e) {
  std::string m = e.what();
  if (size_t tag = m.find("] "); m.starts_with("[json.exception.") && tag != std::string::npos) m.erase(0, tag + 2);
  // Drops the parser's own position, up to the first colon; the callers give the byte offset
  // instead.
  if (m.starts_with("parse error at ")) {
    if (size_t colon = m.find(": "); colon != std::string::npos) m.erase(0, colon + 2);
  }
  if (size_t lr = m.find("; last read: '"); lr != std::string::npos) {
    // end is the index of the closing quote, and lr + 13 that of the opening one. Without an
    // "expected" part the cut runs to the end of the message; otherwise "; expected ..." is kept.
    size_t end = m.rfind("'; expected ");
    if (end == std::string::npos || end < lr + 13) end = m.size() - 1;
    m.erase(lr, end + 1 - lr);
  }
  return text::ReplaceControl(m);
}

std::string_view kindOf(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return "bool";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float: return "number";
    case Value::value_t::string: return "string";
    case Value::value_t::array: return "array";
    case Value::value_t::object: return "object";
    default: return "value";
  }
}

std::string where(const std::string& path) { return path.empty() ? "value" : "field " + text::Quote(path); }

}  // namespace

std::string Encode(const Value& v) {
  std::string out;
  encodeValue(out, v, -1);
  return out;
}

std::string EncodeIndent(const Value& v) {
  std::string out;
  encodeValue(out, v, 0);
  out += '\n';
  return out;
}

// --- Stream -------------------------------------------------------------------

namespace {
// 65536 bytes. This is a threshold and not a limit: one large Put can take the buffer well past
// it.
constexpr size_t kStreamChunk = size_t{1} << 16;
}  // namespace

// Writes whatever separates the next item from the last one. empty_ holds one flag per open
// container, true until its first item, and its size is the current depth. A value right after its
// key needs no separator, and neither does one at top level.
void Stream::before() {
  if (keyed_) {
    keyed_ = false;
    return;
  }
  if (empty_.empty()) return;
  if (!empty_.back()) buf_ += ',';
  empty_.back() = false;
  newline(buf_, static_cast<int>(empty_.size()));
}

void Stream::open(char c) {
  before();
  buf_ += c;
  empty_.push_back(true);
}

// Needs an open container. The parent's flag was already cleared by open, so nothing is marked
// here.
void Stream::close(char c) {
  const bool wasEmpty = empty_.back();
  empty_.pop_back();
  // Done after the pop, so the bracket lines up with the line that opened the container.
  if (!wasEmpty) newline(buf_, static_cast<int>(empty_.size()));
  buf_ += c;
  flushIfFull();
}

void Stream::Key(std::string_view key) {
  before();
  encodeString(buf_, key);
  buf_ += ": ";
  // The next value or open uses this up and stays on the key's line.
  keyed_ = true;
}

void Stream::Put(const Value& v) {
  before();
  // Passing the current depth makes nested lines continue the stream's own indentation.
  encodeValue(buf_, v, static_cast<int>(empty_.size()));
  flushIfFull();
}

void Stream::flushIfFull() {
  if (buf_.size() < kStreamChunk) return;
  // After a failed write nothing more is sent, but the buffer is still emptied, so it does not
  // grow. The first failure stays in err_ until Finish returns it.
  if (err_) err_ = w_.Write(buf_);
  buf_.clear();
}

// Has to be called at the end: output below the threshold is written only here.
Status Stream::Finish() {
  buf_ += '\n';
  if (err_) err_ = w_.Write(buf_);
  buf_.clear();
  return err_;
}

// --- Tree ---------------------------------------------------------------------

void Tree::open(bool object) {
  Building b;
  b.object = object;
  // Sets the key this container will be stored under aside, because keys met inside it reuse key_.
  b.key = std::move(key_);
  open_.push_back(std::move(b));
}

void Tree::close() {
  Building b = std::move(open_.back());
  open_.pop_back();
  // Restored before place runs, which files the finished container under key_ in its parent.
  key_ = std::move(b.key);
  if (!b.object) {
    place(std::move(b.elements));
    return;
  }
  Value v = Value::object();
  Reserve(v, b.members.size());
  // For a duplicate key the last value wins.
  for (auto& [k, e] : b.members) v[k] = std::move(e);
  place(std::move(v));
}

// With nothing open the value becomes the root, replacing any earlier one.
void Tree::place(Value v) {
  if (open_.empty())
    root_ = std::move(v);
  else if (open_.back().object)
    open_.back().members.emplace_back(key_, std::move(v));
  else
    open_.back().elements.push_back(std::move(v));
}

// The whole text must be one value; anything but whitespace after it is an error. parse_error is
// caught first because it derives from the general exception and alone carries a byte offset.
Result<Value> Parse(std::string_view text) {
  try {
    return Value::parse(text.begin(), text.end());
  } catch (const nlohmann::json::parse_error& e) {
    return Fail(Error::Newf("json: byte {}: {}", e.byte, parseMessage(e)));
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error::Newf("json: {}", parseMessage(e)));
  }
}

Error ParseFailure(const nlohmann::json::exception& e) {
  if (const auto* pe = dynamic_cast<const nlohmann::json::parse_error*>(&e))
    return Error::Newf("json: byte {}: {}", pe->byte, parseMessage(e));
  return Error::Newf("json: {}", parseMessage(e));
}

// Unlike Parse, this accepts text after the first value and ignores it. Blank input gives the
// plain error "EOF", so a caller can tell it from malformed JSON.
Result<Value> ParseFirst(std::string_view text) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return Fail(Error::New("EOF"));
  try {
    std::istringstream in{std::string(text)};
    Value v;
    in >> v;  // the stream form stops after the first value
    return v;
  } catch (const nlohmann::json::parse_error& e) {
    return Fail(Error::Newf("json: byte {}: {}", e.byte, parseMessage(e)));
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error::Newf("json: {}", parseMessage(e)));
  }
}

Error TypeError(const Value& v, const std::string& path, std::string_view type) {
  std::string kind(kindOf(v));
  // Like Go, a number that does not fit says which number it was.
  if (v.is_number()) kind += " " + Encode(v);
  return Error::Newf("json: cannot unmarshal {} into {} of type {}", kind, where(path), type);
}

Status Decode(const Value& v, const std::string& path, bool* out) {
  if (!v.is_boolean()) return Fail(TypeError(v, path, "bool"));
  *out = v.get<bool>();
  return Ok();
}

// The library's is_number_integer is true for unsigned values as well, hence the second test. A
// floating-point value is refused even when whole, such as 1.0.
Status Decode(const Value& v, const std::string& path, int64_t* out) {
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    *out = v.get<int64_t>();
    return Ok();
  }
  // Compared as unsigned, so 9223372036854775807 passes and the next number up is refused instead
  // of turning negative.
  if (v.is_number_unsigned() && v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    *out = static_cast<int64_t>(v.get<uint64_t>());
    return Ok();
  }
  return Fail(TypeError(v, path, "int64"));
}

Status Decode(const Value& v, const std::string& path, uint64_t* out) {
  if (v.is_number_unsigned()) {
    *out = v.get<uint64_t>();
    return Ok();
  }
  // The parser stores non-negative integers as unsigned, but a value built in code may hold one as
  // signed.
  if (v.is_number_integer() && v.get<int64_t>() >= 0) {
    *out = static_cast<uint64_t>(v.get<int64_t>());
    return Ok();
  }
  return Fail(TypeError(v, path, "uint64"));
}

Status Decode(const Value& v, const std::string& path, uint32_t* out) {
  uint64_t wide = 0;
  // The range is checked on the 64-bit value before narrowing; otherwise 4294967296 would become
  // 0.
  if ((v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0)) &&
      (wide = v.is_number_unsigned() ? v.get<uint64_t>() : static_cast<uint64_t>(v.get<int64_t>())) <=
          std::numeric_limits<uint32_t>::max()) {
    *out = static_cast<uint32_t>(wide);
    return Ok();
  }
  return Fail(TypeError(v, path, "uint32"));
}

Status Decode(const Value& v, const std::string& path, double* out) {
  // Integers are accepted too; beyond 2^53 they may be rounded.
  if (!v.is_number()) return Fail(TypeError(v, path, "float64"));
  *out = v.get<double>();
  return Ok();
}

Status Decode(const Value& v, const std::string& path, std::string* out) {
  if (!v.is_string()) return Fail(TypeError(v, path, "string"));
  *out = v.get<std::string>();
  return Ok();
}

std::string ElementPath(const std::string& path, size_t i) { return fmt::format("{}[{}]", path, i); }

// Keeps a pointer to v, which must outlive the reader.
Result<ObjectReader> ObjectReader::Open(const Value& v, std::string path) {
  if (!v.is_object()) return Fail(TypeError(v, path, "object"));
  return ObjectReader(&v, std::move(path));
}

// Records the key even when it is absent. A null pointer means absent; a JSON null comes back as a
// pointer to a null value.
const Value* ObjectReader::Find(std::string_view key) {
  known_.emplace_back(key);
  auto it = obj_->find(key);
  return it == obj_->end() ? nullptr : &*it;
}

// Call this after the last Find: a key not yet asked for counts as unknown, and the first such key
// is reported.
Status ObjectReader::Done() const {
  for (const auto& [key, value] : obj_->items()) {
    bool known = false;
    for (const std::string& k : known_) known = known || k == key;
    if (!known) return Fail(Error::Newf("json: unknown field {}", quotedPath(key)));
  }
  return Ok();
}

std::string ObjectReader::FieldPath(std::string_view key) const {
  // Key "b" under path "a" gives "a.b"; at top level it is just "b".
  return path_.empty() ? std::string(key) : fmt::format("{}.{}", path_, key);
}

std::string ObjectReader::quotedPath(std::string_view key) const { return text::Quote(FieldPath(key)); }

}  // namespace kirv::json
