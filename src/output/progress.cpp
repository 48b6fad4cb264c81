/*
 * Turns progress reports into JSON event lines or into one status line that is overwritten in
 * place. Scan, Apply and Status each fill a Fields record and pass it, with the terminal text, to
 * emit, which picks the form by two flags fixed at construction. Calls may overlap, because the
 * mutex covers each write and the width remembered from the last one. Done belongs at the end,
 * since a later report draws the line again.
 */
#include "output/progress.hpp"

#include <string>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "output/output.hpp"

namespace kirv::output {

// The parts of one event; zero counts and empty texts are left out.
struct Progress::Fields {
  // The views borrow the caller's text; that holds because emit is finished with them before the
  // caller returns.
  std::string_view phase;
  int64_t files = 0;
  int64_t bytes = 0;
  int64_t done = 0;
  int64_t total = 0;
  std::string_view path;
  std::string_view text;
};

Progress::Progress(Writer& w, bool ndjson, bool terminal) : w_(w), ndjson_(ndjson), line_(terminal && !ndjson) {}

std::shared_ptr<Progress> NewProgress(Writer& w, bool ndjson, bool terminal) {
  return std::make_shared<Progress>(w, ndjson, terminal);
}

void Progress::Scan(std::string_view path, int64_t files, int64_t bytes) {
  if (!ndjson_ && !line_) return;
  // Formatted for the status line only; emit ignores this text when it writes events.
  std::string text = line_ ? fmt::format("Scanning\u2026 {}, {}", Plural(files, "file"), Bytes(bytes)) : "";
  Fields f;
  f.phase = "scan";
  f.files = files;
  f.bytes = bytes;
  f.path = path;
  emit(text, f);
}

void Progress::Apply(int64_t done, int64_t total, std::string_view path) {
  if (!ndjson_ && !line_) return;
  std::string text = line_ ? fmt::format("Moving to quarantine\u2026 {} of {}", done, total) : "";
  Fields f;
  f.phase = "apply";
  f.done = done;
  f.total = total;
  f.path = path;
  emit(text, f);
}

void Progress::Status(std::string_view phase, std::string_view text) {
  Fields f;
  f.phase = phase;
  f.text = text;
  emit(text, f);
}

void Progress::emit(std::string_view text, const Fields& f) {
  if (ndjson_) {
    json::Value ev = json::Value::object();
    ev["type"] = "progress";
    ev["phase"] = std::string(f.phase);
    // A zero is left out, so a reader of the events must take a missing count as 0.
    if (f.files != 0) ev["files"] = f.files;
    if (f.bytes != 0) ev["bytes"] = f.bytes;
    if (f.done != 0) ev["done"] = f.done;
    if (f.total != 0) ev["total"] = f.total;
    if (!f.path.empty()) ev["path"] = std::string(f.path);
    if (!f.text.empty()) ev["text"] = std::string(f.text);
    std::string out = json::Encode(ev);
    out += '\n';
    // Encoding is done before the lock, so threads wait for each other only during the write.
    std::lock_guard lock(mu_);
    (void)w_.Write(out);  // progress is best effort
    return;
  }
  if (!line_) return;
  // Outside text (paths, names) can hold control characters that would move
  // the cursor or change the terminal; show them as escapes.
  std::string shown = text::Printable(text);
  size_t count = text::RuneCount(shown);
  std::lock_guard lock(mu_);
  std::string out = "\r" + shown;
  // Blanks cover the rest of a longer predecessor: after 30 characters, a text of 24 gets 6
  // blanks.
  if (shown_ > count) out.append(shown_ - count, ' ');
  shown_ = count;
  (void)w_.Write(out);
}

void Progress::Done() {
  if (!line_) return;
  std::lock_guard lock(mu_);
  // Zero means nothing is on screen, so a second Done writes nothing.
  if (shown_ == 0) return;
  std::string out = "\r" + std::string(shown_, ' ') + "\r";
  shown_ = 0;
  (void)w_.Write(out);
}

}  // namespace kirv::output
