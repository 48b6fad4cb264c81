// Named values: the closed sets of words that files and other programs hand
// over as text (a rule's risk, a skip's reason, the type of a journal line).
//
// The text is parsed once, where it is read, and the code compares
// enumerators from then on, never texts. A word outside the set is kept as
// it was read: it equals no enumerator, and it is written back unchanged,
// so a file read and written again stays the same byte for byte. What such
// a word means is the reader's decision (a risk outside the set ranks last,
// a journal line of an unknown type is passed over).
//
// A set is a struct of an enum Value and its words (Words), in enumerator order:
//
//   struct RiskNames {
//     enum Value : uint8_t { kSafe, kModerate, kRisky };
//     static constexpr std::array<std::string_view, 3> Words = {"safe", "moderate", "risky"};
//   };
//   using Risk = Named<RiskNames>;
//
// and its values read Risk::kSafe, risk == Risk::kRisky, risk.Text().
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/yaml.hpp"

namespace kirv {

template <typename Names>
class Named : public Names {
 public:
  using Value = typename Names::Value;

  // Outside the set, with the empty text: what a missing key reads as.
  Named() = default;
  Named(Value v) : known_(true), value_(v) {}  // NOLINT: an enumerator is a Named

  // The value of a word; any other text is kept as it is.
  static Named Parse(std::string_view text) {
    for (size_t i = 0; i < Names::Words.size(); i++)
      if (Names::Words[i] == text) return Named(static_cast<Value>(i));
    Named n;
    if (!text.empty()) n.other_ = std::make_shared<const std::string>(text);
    return n;
  }

  // The word, or the text as it was read.
  std::string_view Text() const {
    return known_ ? Names::Words[value_] : (other_ ? std::string_view(*other_) : std::string_view());
  }

  // The enumerator; nullopt for a text outside the set.
  std::optional<Value> Known() const {
    if (!known_) return std::nullopt;
    return value_;
  }

  friend bool operator==(const Named& a, Value b) { return a.known_ && a.value_ == b; }
  // Equal texts.
  friend bool operator==(const Named& a, const Named& b) { return a.Text() == b.Text(); }
  // For test output.
  friend std::ostream& operator<<(std::ostream& os, const Named& n) { return os << n.Text(); }

 private:
  bool known_ = false;
  Value value_{};
  // Shared between copies and never changed: most values are words, and a
  // plan holds two of them for each of its many items.
  std::shared_ptr<const std::string> other_;
};

// JSON and YAML read a named value as a string (with the string's errors)
// and write it as its text.
template <typename Names>
Status Decode(const json::Value& v, const std::string& path, Named<Names>* out) {
  std::string text;
  KIRV_TRY(json::Decode(v, path, &text));
  *out = Named<Names>::Parse(text);
  return Ok();
}

template <typename Names>
Status Decode(const yaml::Node& n, Named<Names>* out) {
  std::string text;
  KIRV_TRY(yaml::Decode(n, &text));
  *out = Named<Names>::Parse(text);
  return Ok();
}

template <typename Names>
std::string TypeName(const Named<Names>*) {
  return "string";
}

template <typename Names>
void to_json(json::Value& v, const Named<Names>& n) {  // NOLINT: nlohmann's name
  v = std::string(n.Text());
}

}  // namespace kirv

template <typename Names>
struct fmt::formatter<kirv::Named<Names>> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const kirv::Named<Names>& n, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(n.Text(), ctx);
  }
};
