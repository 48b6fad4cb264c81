/*
 * Builds errors as immutable shared nodes and answers questions about them by walking the causes
 * depth first. A node carries its full text, so wrapping copies text but shares the causes. Where
 * Join puts texts together, the offsets of its newlines travel along as breaks, through later
 * wrapping too, and Lines cuts the text there.
 */
#include "base/error.hpp"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace kirv {

// Keeps the address of kind as well as a copy of its text, so the Kind must outlive the error.
Error::Error(const Kind& kind) : node_(std::make_shared<Node>(Node{std::string(kind.Text), &kind, 0, {}, {}, {}})) {}

Error Error::New(std::string text) {
  return Error(std::make_shared<Node>(Node{std::move(text), nullptr, 0, {}, {}, {}}));
}

Error Error::Wrap(std::string_view context) const {
  std::string text;
  text.reserve(context.size() + 2 + Message().size());
  text.append(context).append(": ").append(Message());
  return WithCauses(std::move(text), {*this});
}

Error Error::Of(const Kind& kind, std::string_view detail) {
  std::string text(kind.Text);
  text.append(": ").append(detail);
  // The kind goes in as a cause, not as this node's sentinel; Is finds it one level down.
  return Error(std::make_shared<Node>(Node{std::move(text), nullptr, 0, {Error(kind)}, {}, {}}));
}

Error Error::WithCauses(std::string text, std::vector<Error> causes) {
  std::vector<size_t> breaks = breaksFrom(text, causes);
  return Error(std::make_shared<Node>(Node{std::move(text), nullptr, 0, std::move(causes), {}, std::move(breaks)}));
}

Error Error::withAny(std::string text, std::any payload, Chain chain, std::vector<Error> causes) {
  // Must come before the causes are cleared: an opaque error still takes its breaks from them.
  std::vector<size_t> breaks = breaksFrom(text, causes);
  if (chain == Chain::kOpaque) causes.clear();
  return Error(std::make_shared<Node>(
      Node{std::move(text), nullptr, 0, std::move(causes), std::move(payload), std::move(breaks)}));
}

// For the cause "a\nb" with a break at 1, wrapped as "move: a\nb", the cause starts at 9 - 3 = 6,
// so the break moves to 7.
std::vector<size_t> Error::breaksFrom(const std::string& text, const std::vector<Error>& causes) {
  for (const Error& c : causes) {
    const Node& n = *c.node_;
    if (n.breaks.empty() || !text.ends_with(n.text)) continue;
    size_t at = text.size() - n.text.size();
    std::vector<size_t> out;
    for (size_t b : n.breaks) out.push_back(at + b);
    return out;
  }
  return {};
}

Error Error::Join(std::vector<Error> errs) {
  if (errs.size() == 1) return errs.front();
  std::string text;
  std::vector<size_t> breaks;
  for (size_t i = 0; i < errs.size(); ++i) {
    if (i) {
      breaks.push_back(text.size());
      text += '\n';
    }
    // text.size() is where this error's text is about to start, so its breaks are shifted before
    // the text is appended.
    for (size_t b : errs[i].node_->breaks) breaks.push_back(text.size() + b);
    text += errs[i].Message();
  }
  return Error(std::make_shared<Node>(Node{std::move(text), nullptr, 0, std::move(errs), {}, std::move(breaks)}));
}

std::vector<std::string> Error::Lines() const {
  const std::string& text = node_->text;
  std::vector<std::string> out;
  size_t from = 0;
  for (size_t b : node_->breaks) {
    out.push_back(text.substr(from, b - from));
    // Skips the newline itself. Without breaks the whole text is the one entry.
    from = b + 1;
  }
  out.push_back(text.substr(from));
  return out;
}

Error Error::FromErrno(int errnum) {
  return Error(std::make_shared<Node>(Node{ErrnoText(errnum), nullptr, errnum, {}, {}, {}}));
}

Error Error::Path(std::string_view op, std::string_view path, int errnum) {
  Error cause = FromErrno(errnum);
  std::string text;
  text.append(op).append(" ").append(path).append(": ").append(cause.Message());
  return WithCauses(std::move(text), {cause});
}

bool Error::Is(const Kind& kind) const {
  // Compares addresses: two Kinds with equal text do not match each other.
  if (node_->sentinel == &kind) return true;
  for (const auto& c : node_->causes)
    if (c.Is(kind)) return true;
  return false;
}

int Error::Errno() const {
  // 0 stands for no errno here, so the search goes on into the causes.
  if (node_->errnum) return node_->errnum;
  for (const auto& c : node_->causes)
    if (int e = c.Errno()) return e;
  return 0;
}

std::string ErrnoText(int errnum) {
  char buf[256] = {};
  std::string text;
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
  // The GNU variant returns the text, which need not be in buf; the other one returns a status and
  // fills buf.
  text = strerror_r(errnum, buf, sizeof buf);
#else
  if (strerror_r(errnum, buf, sizeof buf) != 0) return "errno " + std::to_string(errnum);
  text = buf;
#endif
  // The C library capitalises its texts; Go's tables are the same words in
  // lower case, except where a name follows (RPC, Mach-O, ...).
  if (text.size() >= 2 && std::isupper(static_cast<unsigned char>(text[0])) &&
      std::islower(static_cast<unsigned char>(text[1])))
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// These tests see only the first errno of the chain: a join of ENOENT and then EACCES is "not
// exist" but not "permission".
bool IsNotExist(const Error& e) { return e.Errno() == ENOENT; }
bool IsExist(const Error& e) {
  int n = e.Errno();
  // Renaming onto a folder that is not empty may give either code.
  return n == EEXIST || n == ENOTEMPTY;
}
bool IsPermission(const Error& e) {
  int n = e.Errno();
  return n == EACCES || n == EPERM;
}

}  // namespace kirv
