// The plan: what every cleaning command produces and every apply reads. A
// list of candidate items, each with the identity its path had when it was
// found, and the paths that were left out with the reason. The same record is
// the plan file (JSON) that --plan writes, `kirv apply` reads and every run
// keeps a copy of.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.hpp"
#include "base/io.hpp"
#include "base/json.hpp"
#include "base/named.hpp"
#include "base/time.hpp"
#include "rules/rules.hpp"

namespace kirv::plan {

inline constexpr int SchemaVersion = 1;

// A path's identity at planning time, compared before and after every move.
struct Identity {
  uint64_t Dev = 0;  // a signed 32-bit device number is widened with its sign
  uint64_t Ino = 0;
  uint32_t Mode = 0;  // the raw mode, type bits included
  int64_t Size = 0;
  int64_t MtimeNs = 0;

  bool operator==(const Identity&) const = default;
};

// The copy that stays when a duplicate or look-alike moves.
struct KeepCopy {
  std::string Path;
  plan::Identity Identity;

  bool operator==(const KeepCopy&) const = default;
};

namespace detail {

// An owning pointer with the manners of a value: a copy copies what it points
// at, a move takes it over, and an empty one is null. Const reaches through
// it, as it does through the value it stands for.
template <typename T>
class DeepPtr {
 public:
  DeepPtr() = default;
  explicit DeepPtr(T v) : p_(std::make_unique<T>(std::move(v))) {}
  DeepPtr(const DeepPtr& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  DeepPtr(DeepPtr&&) noexcept = default;
  DeepPtr& operator=(const DeepPtr& o) {
    // The copy is made before the old value goes: a failed copy leaves it.
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  DeepPtr& operator=(DeepPtr&&) noexcept = default;
  ~DeepPtr() = default;

  explicit operator bool() const { return p_ != nullptr; }
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }
  void reset() { p_.reset(); }

 private:
  std::unique_ptr<T> p_;
};

}  // namespace detail

// An optional value kept on the heap, for what few items have: absent, it
// costs one pointer instead of the value's whole size in every item of a
// plan. Copies are deep; used like std::optional.
template <typename T>
class Boxed {
 public:
  Boxed() = default;
  Boxed(std::nullopt_t) {}          // NOLINT: as std::optional
  Boxed(T v) : p_(std::move(v)) {}  // NOLINT: as std::optional

  bool has_value() const { return static_cast<bool>(p_); }
  explicit operator bool() const { return has_value(); }
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.operator->(); }
  const T* operator->() const { return p_.operator->(); }
  void reset() { p_.reset(); }

  friend bool operator==(const Boxed& a, const Boxed& b) {
    return a.has_value() == b.has_value() && (!a.has_value() || *a == *b);
  }

 private:
  detail::DeepPtr<T> p_;
};

// A list or text most items leave empty, kept on the heap: empty, it costs
// one pointer instead of the value's whole size in every item of a plan.
// Reads as a const T (an empty one when unset); assigning an empty value
// frees it; edit() changes it in place. Copies are deep.
template <typename T>
class Rare {
 public:
  Rare() = default;
  Rare(T v) { set(std::move(v)); }  // NOLINT: reads and assigns like a T
  template <typename U>
    requires(!std::same_as<std::remove_cvref_t<U>, Rare> && !std::same_as<std::remove_cvref_t<U>, T> &&
             std::constructible_from<T, U &&>)
  Rare(U&& v) {  // NOLINT: reads and assigns like a T
    set(T(std::forward<U>(v)));
  }
  Rare(std::initializer_list<typename T::value_type> l) { set(T(l)); }

  const T& get() const {
    static const T none;
    return p_ ? *p_ : none;
  }
  operator const T&() const { return get(); }  // NOLINT: reads like a T
  operator std::string_view() const            // NOLINT: a text also reads as a view
    requires std::same_as<T, std::string>
  {
    return get();
  }
  T& edit() {
    if (!p_) p_ = detail::DeepPtr<T>(T());
    return *p_;
  }

  bool empty() const { return !p_ || p_->empty(); }
  size_t size() const { return get().size(); }
  auto begin() const { return get().begin(); }
  auto end() const { return get().end(); }
  decltype(auto) operator[](size_t i) const { return get()[i]; }

  friend bool operator==(const Rare& a, const Rare& b) { return a.get() == b.get(); }
  template <typename U>
    requires(!std::same_as<std::remove_cvref_t<U>, Rare> && std::equality_comparable_with<const T&, const U&>)
  friend bool operator==(const Rare& a, const U& b) {
    return a.get() == b;
  }

 private:
  void set(T v) {
    if (v.empty())
      p_.reset();
    else
      p_ = detail::DeepPtr<T>(std::move(v));
  }
  detail::DeepPtr<T> p_;
};

struct Item {
  std::string ID;      // "0001"..., given by the planning step
  std::string Source;  // the rule id or the dedicated command
  std::string Path;
  int64_t Bytes = 0;
  rules::Risk Risk;
  bool Regenerates = false;
  std::string Explain;
  rules::Action Action;
  // Only official commands, items with conditions, duplicates and what
  // depends on them have these.
  Rare<std::vector<std::string>> Command;
  Rare<std::vector<rules::Condition>> ProtectIf;
  Boxed<plan::KeepCopy> KeepCopy;
  Rare<std::string> CloneFrom;
  Rare<std::string> Requires;
  plan::Identity Identity;
  bool Selected = false;
};

// Why a path was left out, as a short code. The planning step's gates give
// "protected", "whitelisted", "in_use" and "duplicate"; the apply step adds
// "requires", "unreadable", "changed" and "gone"; "invalid_name" is a name
// that cannot be recorded; "no_clone" a duplicate whose place a clone cannot
// take. A plan file may hold other codes: they are kept.
struct SkipReasonNames {
  enum Value : uint8_t {
    kProtected,
    kWhitelisted,
    kInUse,
    kDuplicate,
    kRequires,
    kUnreadable,
    kChanged,
    kGone,
    kInvalidName,
    kNoClone,
  };
  static constexpr std::array<std::string_view, 10> Words = {"protected",    "whitelisted", "in_use",  "duplicate",
                                                             "requires",     "unreadable",  "changed", "gone",
                                                             "invalid_name", "no_clone"};
};
using SkipReason = Named<SkipReasonNames>;
using enum SkipReasonNames::Value;

// A path left out of a plan or of a run.
struct Skip {
  std::string Path;
  std::string Source;
  SkipReason Reason;
  std::string Detail;
};

struct Plan {
  int64_t SchemaVersion = plan::SchemaVersion;
  std::string Kind;
  Time CreatedAt{};
  std::string Home;
  std::vector<Item> Items;
  std::vector<Skip> Skipped;
};

// The path's own identity; a symbolic link is not followed.
Result<plan::Identity> IdentityOf(const std::string& path);

// The plan as JSON: two-space indentation, HTML characters escaped, one final
// newline.
Status Write(Writer& w, const Plan& p);
// The most a plan file is read of: a million items take about half of it.
inline constexpr size_t MaxFileBytes = size_t{1} << 30;

// Reads one plan strictly: unknown keys and other schema versions are
// refused; missing keys keep their zero values. Nothing after the plan's
// JSON value is read, and no more than maxBytes in all: an endless stream
// fails once it has given that much.
Result<Plan> Read(Reader& r, size_t maxBytes = MaxFileBytes);
Result<Plan> Read(std::string_view text);

// The JSON forms, for envelopes and files.
json::Value ToJSON(const Plan& p);
json::Value ToJSON(const Item& it);
json::Value ToJSON(const Skip& s);
json::Value ToJSON(const plan::Identity& id);

// Decoding, used by Read and by formats that embed plan records.
//
// What a record does with keys it does not know: a plan refuses them; a
// format that newer programs may extend (a journal line) passes them over.
enum class UnknownKeys { kRefuse, kSkip };
Status Decode(const json::Value& v, const std::string& path, plan::Identity* out,
              UnknownKeys unknown = UnknownKeys::kRefuse);
Status Decode(const json::Value& v, const std::string& path, plan::KeepCopy* out);
Status Decode(const json::Value& v, const std::string& path, Item* out);
Status Decode(const json::Value& v, const std::string& path, Skip* out);
Status Decode(const json::Value& v, const std::string& path, Plan* out);

}  // namespace kirv::plan
