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

constexpr char kHex[] = "0123456789abcdef";

// Go's encodeState.string with HTML escaping on.
void EncodeString(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0, w = 0; i < s.size(); i += w) {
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
            out += kHex[b >> 4];
            out += kHex[b & 0xF];
          } else {
            out += static_cast<char>(b);
          }
      }
      continue;
    }
    char32_t r = text::DecodeRune(s.substr(i), &w);
    if (r == 0xFFFD && w == 1) {
      out += "\\ufffd";
    } else if (r == 0x2028 || r == 0x2029) {
      // Line terminators to JavaScript, though not to JSON.
      out += "\\u202";
      out += kHex[r & 0xF];
    } else {
      out += s.substr(i, w);
    }
  }
  out += '"';
}

// strconv.FormatFloat(f, 'f' or 'e', -1, 64) as encoding/json picks it.
void EncodeFloat(std::string& out, double f) {
  if (!std::isfinite(f)) {
    out += "null";
    return;
  }
  const double abs = std::fabs(f);
  const bool exp = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, f, exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, res.ptr);
  if (exp) {
    // Go's encoder shortens the exponent "e-07" to "e-7"; "e+21" stays.
    size_t n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  }
  out += s;
}

void Newline(std::string& out, int depth) {
  out += '\n';
  out.append(static_cast<size_t>(depth) * 2, ' ');
}

// indent < 0 writes the compact form.
void EncodeValue(std::string& out, const Value& v, int indent) {
  const bool pretty = indent >= 0;
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
    case Value::value_t::binary:
      out += "null";
      return;
    case Value::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Value::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      return;
    case Value::value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      return;
    case Value::value_t::number_float:
      EncodeFloat(out, v.get<double>());
      return;
    case Value::value_t::string:
      EncodeString(out, v.get_ref<const std::string&>());
      return;
    case Value::value_t::array: {
      out += '[';
      bool first = true;
      for (const Value& e : v) {
        if (!first) out += ',';
        first = false;
        if (pretty) Newline(out, indent + 1);
        EncodeValue(out, e, pretty ? indent + 1 : -1);
      }
      if (pretty && !first) Newline(out, indent);
      out += ']';
      return;
    }
    case Value::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, e] : v.items()) {
        if (!first) out += ',';
        first = false;
        if (pretty) Newline(out, indent + 1);
        EncodeString(out, key);
        out += pretty ? ": " : ":";
        EncodeValue(out, e, pretty ? indent + 1 : -1);
      }
      if (pretty && !first) Newline(out, indent);
      out += '}';
      return;
    }
  }
}

// nlohmann's message without its "[json.exception...]" tag and position, and
// without the "last read: '...'" part, which repeats raw input and could
// hold anything.
std::string ParseMessage(const nlohmann::json::exception& e) {
  std::string m = e.what();
  if (size_t tag = m.find("] "); m.starts_with("[json.exception.") && tag != std::string::npos) m.erase(0, tag + 2);
  if (m.starts_with("parse error at ")) {
    if (size_t colon = m.find(": "); colon != std::string::npos) m.erase(0, colon + 2);
  }
  if (size_t lr = m.find("; last read: '"); lr != std::string::npos) {
    size_t end = m.rfind("'; expected ");
    if (end == std::string::npos || end < lr + 13) end = m.size() - 1;
    m.erase(lr, end + 1 - lr);
  }
  return text::ReplaceControl(m);
}

std::string_view KindOf(const Value& v) {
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

std::string Where(const std::string& path) { return path.empty() ? "value" : "field " + text::Quote(path); }

}  // namespace

std::string Encode(const Value& v) {
  std::string out;
  EncodeValue(out, v, -1);
  return out;
}

std::string EncodeIndent(const Value& v) {
  std::string out;
  EncodeValue(out, v, 0);
  out += '\n';
  return out;
}

Result<Value> Parse(std::string_view text) {
  try {
    return Value::parse(text.begin(), text.end());
  } catch (const nlohmann::json::parse_error& e) {
    return Fail(Error::Newf("json: byte {}: {}", e.byte, ParseMessage(e)));
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error::Newf("json: {}", ParseMessage(e)));
  }
}

Result<Value> ParseFirst(std::string_view text) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return Fail(Error::New("EOF"));
  try {
    std::istringstream in{std::string(text)};
    Value v;
    in >> v;  // the stream form stops after the first value
    return v;
  } catch (const nlohmann::json::parse_error& e) {
    return Fail(Error::Newf("json: byte {}: {}", e.byte, ParseMessage(e)));
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error::Newf("json: {}", ParseMessage(e)));
  }
}

Error TypeError(const Value& v, const std::string& path, std::string_view type) {
  std::string kind(KindOf(v));
  // Like Go, a number that does not fit says which number it was.
  if (v.is_number()) kind += " " + Encode(v);
  return Error::Newf("json: cannot unmarshal {} into {} of type {}", kind, Where(path), type);
}

Status Decode(const Value& v, const std::string& path, bool* out) {
  if (!v.is_boolean()) return Fail(TypeError(v, path, "bool"));
  *out = v.get<bool>();
  return Ok();
}

Status Decode(const Value& v, const std::string& path, int64_t* out) {
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    *out = v.get<int64_t>();
    return Ok();
  }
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
  if (v.is_number_integer() && v.get<int64_t>() >= 0) {
    *out = static_cast<uint64_t>(v.get<int64_t>());
    return Ok();
  }
  return Fail(TypeError(v, path, "uint64"));
}

Status Decode(const Value& v, const std::string& path, uint32_t* out) {
  uint64_t wide = 0;
  if ((v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0)) &&
      (wide = v.is_number_unsigned() ? v.get<uint64_t>() : static_cast<uint64_t>(v.get<int64_t>())) <=
          std::numeric_limits<uint32_t>::max()) {
    *out = static_cast<uint32_t>(wide);
    return Ok();
  }
  return Fail(TypeError(v, path, "uint32"));
}

Status Decode(const Value& v, const std::string& path, double* out) {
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

Result<ObjectReader> ObjectReader::Open(const Value& v, std::string path) {
  if (!v.is_object()) return Fail(TypeError(v, path, "object"));
  return ObjectReader(&v, std::move(path));
}

const Value* ObjectReader::Find(std::string_view key) {
  known_.emplace_back(key);
  auto it = obj_->find(key);
  return it == obj_->end() ? nullptr : &*it;
}

Status ObjectReader::Done() const {
  for (const auto& [key, value] : obj_->items()) {
    bool known = false;
    for (const std::string& k : known_) known = known || k == key;
    if (!known) return Fail(Error::Newf("json: unknown field {}", QuotedPath(key)));
  }
  return Ok();
}

std::string ObjectReader::FieldPath(std::string_view key) const {
  return path_.empty() ? std::string(key) : fmt::format("{}.{}", path_, key);
}

std::string ObjectReader::QuotedPath(std::string_view key) const { return text::Quote(FieldPath(key)); }

}  // namespace kirv::json
