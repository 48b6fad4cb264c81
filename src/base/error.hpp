// Errors as values.
//
// An Error is an immutable, cheaply copied chain: each link has its full text
// and may point at the errors it wraps. Callers never compare texts; they ask
// the chain whether it holds a sentinel Kind (Is), an errno (Errno) or a
// typed payload (As). Wrapping keeps the chain, so a wrapped error still
// matches its sentinel, the way Go's errors.Is works.
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace kirv {

// A sentinel error kind. Define each as a long-lived object; identity is its
// address, the text is what the error says.
struct Kind {
  std::string_view Text;
};

class Error {
 public:
  // A sentinel used as an error: its text is the kind's text.
  Error(const Kind& kind);  // NOLINT: a Kind converts to its error on purpose

  // A plain error with this text (Go's errors.New).
  static Error New(std::string text);
  template <typename... Args>
  static Error Newf(fmt::format_string<Args...> f, Args&&... args) {
    return New(fmt::format(f, std::forward<Args>(args)...));
  }

  // "context: cause", keeping the cause in the chain.
  Error Wrap(std::string_view context) const;
  template <typename... Args>
  Error Wrapf(fmt::format_string<Args...> f, Args&&... args) const {
    return Wrap(fmt::format(f, std::forward<Args>(args)...));
  }

  // "kind: detail", matching the kind (Go's fmt.Errorf("%w: %s", kind, d)).
  static Error Of(const Kind& kind, std::string_view detail);

  // Any text, wrapping the given causes (fmt.Errorf with %w in any place).
  static Error WithCauses(std::string text, std::vector<Error> causes);

  // Several failures as one: texts joined by newlines, each still matches.
  static Error Join(std::vector<Error> errs);

  // An operating-system error: the errno's text the way Go words it.
  static Error FromErrno(int errnum);
  // Go's *PathError: "op path: <errno text>".
  static Error Path(std::string_view op, std::string_view path, int errnum);

  // An error that carries a typed payload. When opaque is true the chain
  // stops here: tests for sentinels or errnos do not see through it.
  enum class Chain { kOpen, kOpaque };
  // The causes of an opaque error only lend it the places where their joins
  // split the text (see Lines).
  template <typename T>
  static Error WithPayload(std::string text, T payload, Chain chain, std::vector<Error> causes = {}) {
    return withAny(std::move(text), std::any(std::move(payload)), chain, std::move(causes));
  }

  const std::string& Message() const { return node_->text; }

  // The text cut where Join put its newlines, however deep the join lies
  // under wrapping: one entry per joined failure ("move: a", "b" for a join
  // of a and b wrapped in "move"). A newline inside one failure's own text
  // (a file name, say) stays inside its entry.
  std::vector<std::string> Lines() const;

  bool Is(const Kind& kind) const;
  // The first errno in the chain, or 0.
  int Errno() const;
  // The first payload of type T in the chain, or nullptr.
  template <typename T>
  const T* As() const {
    if (const T* p = std::any_cast<T>(&node_->payload)) return p;
    for (const auto& c : node_->causes)
      if (const T* p = c.As<T>()) return p;
    return nullptr;
  }

  const std::vector<Error>& Causes() const { return node_->causes; }

 private:
  struct Node {
    std::string text;
    const Kind* sentinel;
    int errnum;
    std::vector<Error> causes;
    std::any payload;
    // Offsets in text of the newlines that separate joined failures.
    std::vector<size_t> breaks;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  static Error withAny(std::string text, std::any payload, Chain chain, std::vector<Error> causes);
  // The breaks of the first cause whose text ends this text, moved to where
  // that cause's text sits in it.
  static std::vector<size_t> breaksFrom(const std::string& text, const std::vector<Error>& causes);
  std::shared_ptr<const Node> node_;
};

// The platform's errno text in Go's words: lower case, no final period.
std::string ErrnoText(int errnum);

// Error kinds of the operating system that callers often test for.
bool IsNotExist(const Error& e);
bool IsExist(const Error& e);
bool IsPermission(const Error& e);

// Result<T>: a value or an Error. Marked [[nodiscard]] so that no caller can
// drop a failure by accident.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result(Base b) : Base(std::move(b)) {}  // NOLINT: plain expected converts
};
using Status = Result<void>;

inline Status Ok() { return {}; }
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace kirv

// KIRV_TRY(expr): evaluates a Result; returns its error from the enclosing
// function, else yields the value. KIRV_TRYC(expr, "context") wraps the error
// with the context first.
#define KIRV_TRY(expr)                                                     \
  ({                                                                       \
    auto&& kirv_try_r_ = (expr);                                           \
    if (!kirv_try_r_) return ::kirv::Fail(std::move(kirv_try_r_).error()); \
    std::move(kirv_try_r_).value();                                        \
  })

#define KIRV_TRYC(expr, context)                                              \
  ({                                                                          \
    auto&& kirv_try_r_ = (expr);                                              \
    if (!kirv_try_r_) return ::kirv::Fail(kirv_try_r_.error().Wrap(context)); \
    std::move(kirv_try_r_).value();                                           \
  })
