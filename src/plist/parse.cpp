// The XML reader. pugixml builds the element tree; it is asked to keep
// entity references as written (no parse_escapes) and to pass over the
// document type declaration (no parse_doctype), so that nothing a document
// declares is ever expanded or loaded. The five predefined entities and
// character references are then resolved here, and any other reference is
// refused.
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include <pugixml.hpp>

#include "base/text.hpp"
#include "plist/plist.hpp"

namespace kirv::plist {
namespace {

Error notPlist(std::string_view why) { return Error::Newf("not a property list: {}", why); }

std::string_view localName(const pugi::xml_node& n) {
  std::string_view name = n.name();
  if (size_t colon = name.rfind(':'); colon != std::string_view::npos) name.remove_prefix(colon + 1);
  return name;
}

// Whether XML allows the code point in a document.
bool xmlChar(uint32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

// Character data with its references resolved.
Result<std::string> unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s[i] != '&') {
      out += s[i++];
      continue;
    }
    size_t semi = s.find(';', i);
    if (semi == std::string_view::npos) return Fail(notPlist("unterminated entity reference"));
    std::string_view name = s.substr(i + 1, semi - i - 1);
    if (name == "lt") {
      out += '<';
    } else if (name == "gt") {
      out += '>';
    } else if (name == "amp") {
      out += '&';
    } else if (name == "apos") {
      out += '\'';
    } else if (name == "quot") {
      out += '"';
    } else if (name.starts_with('#')) {
      std::string_view digits = name.substr(1);
      int base = 10;
      if (digits.starts_with('x')) {
        digits.remove_prefix(1);
        base = 16;
      }
      uint32_t c = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), c, base);
      if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || !xmlChar(c))
        return Fail(notPlist(fmt::format("invalid character entity &{};", name)));
      out += text::FromRunes(std::u32string(1, static_cast<char32_t>(c)));
    } else {
      return Fail(notPlist(fmt::format("invalid character entity &{};", name)));
    }
    i = semi + 1;
  }
  return out;
}

// The element's own character data: its text and CDATA children, in order,
// references resolved. Elements, comments and processing instructions inside
// are passed over with all they hold.
Result<std::string> plistText(const pugi::xml_node& n) {
  std::string out;
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_pcdata)
      out += KIRV_TRY(unescape(c.value()));
    else if (c.type() == pugi::node_cdata)
      out += c.value();
  }
  return out;
}

Result<int64_t> parseInteger(const std::string& s) {
  std::string_view digits = s;
  if (digits.starts_with('+') && digits.size() > 1 && digits[1] != '-') digits.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec == std::errc::result_out_of_range)
    return Fail(Error::Newf("parse integer {}: value out of range", text::Quote(s)));
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
    return Fail(Error::Newf("parse integer {}: invalid syntax", text::Quote(s)));
  return v;
}

Result<double> parseReal(const std::string& s) {
  // strtod takes what Go's ParseFloat takes here (decimal and hexadecimal
  // forms, inf, nan); the reader's own trimming left no white space.
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(s.c_str(), &end);
  if (s.empty() || end != s.c_str() + s.size() || s.front() == ' ')
    return Fail(Error::Newf("parse real {}: invalid syntax", text::Quote(s)));
  if (errno == ERANGE && (v == HUGE_VAL || v == -HUGE_VAL))
    return Fail(Error::Newf("parse real {}: value out of range", text::Quote(s)));
  return v;
}

bool nests(const pugi::xml_node& n) {
  if (n.type() != pugi::node_element) return false;
  std::string_view name = localName(n);
  return name == "dict" || name == "array";
}

// Whether the dicts and arrays of the value at top nest deeper than
// MaxDepth. Found by a loop, so that a hostile document is refused before
// the reading recurses into it: the recursion then never goes deeper than
// MaxDepth, whatever stack the caller runs on.
bool tooDeep(const pugi::xml_node& top) {
  int depth = 0;  // the dicts and arrays open above n, below top
  pugi::xml_node n = top;
  for (;;) {
    if (nests(n)) {
      if (depth >= MaxDepth) return true;
      if (pugi::xml_node c = n.first_child()) {
        depth++;
        n = c;
        continue;
      }
    }
    // Only dicts and arrays are entered, so every parent passed on the way
    // up is one.
    while (n != top && !n.next_sibling()) {
      n = n.parent();
      depth--;
    }
    if (n == top) return false;
    n = n.next_sibling();
  }
}

Result<Value> plistValue(const pugi::xml_node& n) {
  std::string_view name = localName(n);
  if (name == "dict" || name == "array") {
    if (name == "array") {
      Value list = Value::array();
      for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling())
        if (c.type() == pugi::node_element) list.push_back(KIRV_TRY(plistValue(c)));
      return list;
    }
    Value map = Value::object();
    std::string key;
    for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
      if (c.type() != pugi::node_element) continue;
      if (localName(c) == "key") {
        key = KIRV_TRY(plistText(c));
        continue;
      }
      map[key] = KIRV_TRY(plistValue(c));
    }
    return map;
  }
  if (name == "string" || name == "data" || name == "date") return Value(KIRV_TRY(plistText(n)));
  if (name == "integer") return Value(KIRV_TRY(parseInteger(text::TrimSpace(KIRV_TRY(plistText(n))))));
  if (name == "real") return Value(KIRV_TRY(parseReal(text::TrimSpace(KIRV_TRY(plistText(n))))));
  if (name == "true") return Value(true);
  if (name == "false") return Value(false);
  return Fail(Error::New("unknown property list element " + std::string(name)));
}

// The element that follows n's start tag in document order: its first
// child element, else the next element after its end.
pugi::xml_node nextElement(pugi::xml_node n) {
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element) return c;
  for (; n; n = n.parent())
    for (pugi::xml_node s = n.next_sibling(); s; s = s.next_sibling())
      if (s.type() == pugi::node_element) return s;
  return {};
}

}  // namespace

Result<Value> ParsePlist(std::string_view doc) {
  if (doc.find('\0') != std::string_view::npos) return Fail(notPlist("the document holds a NUL byte"));
  if (!text::ValidUTF8(doc)) return Fail(notPlist("the document is not valid UTF-8"));
  pugi::xml_document tree;
  // Whitespace-only text is kept: a string of blanks is a value.
  const unsigned opts = pugi::parse_cdata | pugi::parse_eol | pugi::parse_ws_pcdata;
  pugi::xml_parse_result r = tree.load_buffer(doc.data(), doc.size(), opts, pugi::encoding_utf8);
  if (!r) return Fail(notPlist(fmt::format("{} at offset {}", r.description(), r.offset)));
  pugi::xml_node top =
      tree.find_node([](const pugi::xml_node& n) { return n.type() == pugi::node_element && localName(n) == "plist"; });
  pugi::xml_node value = top ? nextElement(top) : pugi::xml_node();
  if (!value) return Fail(notPlist("unexpected end of document"));
  if (tooDeep(value)) return Fail(Error::Newf("property list nested deeper than {} levels", MaxDepth));
  return plistValue(value);
}

}  // namespace kirv::plist
