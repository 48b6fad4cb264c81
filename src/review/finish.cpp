// The last three views: the confirmation, the progress of the apply, and the
// receipt.
#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/context.hpp"
#include "config/config.hpp"
#include "output/output.hpp"
#include "review/detail.hpp"

namespace kirv::review::detail {

namespace {

// The apply ended because its context did: ctrl+c, or the caller's context.
bool stoppedBy(const std::optional<Error>& err) {
  // An error of another kind gives false, so the receipt can tell a stop that was asked for from
  // an apply that broke.
  return err && (err->Is(ErrCanceled) || err->Is(ErrDeadlineExceeded));
}

}  // namespace

std::string Model::retention() const {
  return fmt::format(
      "Quarantined files still use disk space. Runs can expire after {}, or earlier when quarantine exceeds {}. "
      "Restore them before expiry.",
      config::AgeWords(cfg.MaxAge), output::Bytes(cfg.MaxBytes));
}

// --- confirm ----------------------------------------------------------------------

std::vector<std::string> Model::box(const std::vector<std::string>& body, int boxW) const {
  // boxW counts from plus sign to plus sign, after the two-cell indent: a box of 76 has 74 dashes.
  // The max keeps a tiny width from turning negative and becoming a huge size_t.
  std::string border = "  +" + std::string(static_cast<size_t>(std::max(boxW - 2, 0)), '-') + "+";
  std::vector<std::string> out = {border};
  // A body line has boxW - 4 cells between its bars. Callers must wrap or cut their text to that
  // width first, or the right bar moves out of line. cells leaves escapes out, so styled text
  // still lines up.
  for (const std::string& l : body) out.push_back("  | " + l + spaces(boxW - 4 - cells(l)) + " |");
  out.push_back(border);
  return out;
}

std::vector<std::string> Model::confirmView() const {
  SelectionCount c = selection();
  // Leaves two cells on either side of the box. A width of 80 gives a box of 76 and tw, the text
  // width inside it, of 72.
  int boxW = std::min(width - 4, 76);
  int tw = boxW - 4;
  std::vector<std::string> b;
  std::string question = permanent ? fmt::format("Delete {} for good?", output::Plural(c.count, "item"))
                                   : fmt::format("Move {} to quarantine?", output::Plural(c.count, "item"));
  b.push_back(st.bold(truncateEnd(question, tw)));
  b.push_back("");
  std::string counts =
      fmt::format("{} selected / {} {} / {} {} / {} {}", output::Bytes(c.bytes), st.risk[0]("SAFE"), c.perRisk[0],
                  st.risk[1]("MODERATE"), c.perRisk[1], st.risk[2]("RISKY"), c.perRisk[2]);
  // On a narrow screen the counts go on two lines without the risk colours.
  if (cells(counts) > tw) {
    b.push_back(output::Bytes(c.bytes) + " selected");
    b.push_back(fmt::format("SAFE {} / MODERATE {} / RISKY {}", c.perRisk[0], c.perRisk[1], c.perRisk[2]));
  } else {
    b.push_back(counts);
  }
  if (c.perRisk[2] > 0)
    indented(b, wrap(output::Plural(c.perRisk[2], "RISKY item") + " may contain personal data.", tw), "", &st.risk[2]);
  b.push_back("");
  append(b, wrap("Kirv rechecks these exact items before moving them.", tw));
  append(b, wrap("Protected, changed and open files are skipped.", tw));
  b.push_back("");
  if (permanent)
    indented(b, wrap("This frees the space now. There is no undo: the items cannot be restored.", tw), "", &st.risk[2]);
  else
    append(b, wrap(retention(), tw));
  b.push_back("");
  std::string keep = st.bold("[n]") + " Keep reviewing";
  std::string move = permanent ? "[y] Delete for good" : "[y] Move to quarantine";
  // Puts the two choices at opposite edges of the text area. In a box of 76, "[n] Keep reviewing"
  // takes 18 cells and "[y] Move to quarantine" 22, which leaves a gap of 32. Below two blanks
  // they would run together, so each gets its own line.
  int gap = boxW - cells(keep) - cells(move) - 4;
  if (gap >= 2) {
    b.push_back(keep + spaces(gap) + move);
  } else {
    b.push_back(keep);
    b.push_back(move);
  }

  std::vector<std::string> out = {""};
  append(out, box(b, boxW));
  out.push_back("");
  out.push_back(permanent ? st.dim("  Only y deletes anything. n or esc goes back.")
                          : st.dim("  Only y moves anything. d deletes for good instead. n or esc goes back."));
  return out;
}

// --- applying ---------------------------------------------------------------------

std::string Model::progressBar(int n, int total, int w) const {
  int inner = std::max(w - 2, 0);
  // The product is made in 64 bits so that a large n cannot overflow. With w 30, n 3 and total 10
  // it is 3 * 28 / 10, so 8 marks and 20 dots. A total of zero draws a full bar.
  int filled = total <= 0 ? inner : static_cast<int>(static_cast<int64_t>(n) * inner / total);
  // An n outside 0 to total must not make either string length negative.
  filled = std::clamp(filled, 0, inner);
  return "[" + std::string(static_cast<size_t>(filled), '#') + std::string(static_cast<size_t>(inner - filled), '.') +
         "]";
}

std::vector<std::string> Model::applyingView() const {
  int total = todo ? static_cast<int>(todo->Items.size()) : 0;
  int n = std::min(done, total);
  std::vector<std::string> out = {title(permanent ? "deleting for good" : "moving to quarantine"), rule(), ""};
  indented(out,
           wrap(permanent ? "Moving selected items to quarantine, then deleting them for good. You can stop after the "
                            "current item."
                          : "Moving selected items. You can stop after the current item.",
                width - 3),
           "  ");
  out.push_back("");
  std::string counter = fmt::format("{} / {} items", n, total);
  // The counter always stays and the bar gets what is left, at most 30 cells. "3 / 10 items" takes
  // 12, so a width of 80 gives the full 30, while a width of 28 gives 7 and the bar is dropped.
  int barW = std::min(width - cells(counter) - 9, 30);
  out.push_back("  " + (barW > 7 ? progressBar(n, total, barW) + "   " : std::string()) + counter);
  if (n < total) {
    const plan::Item& it = todo->Items[static_cast<size_t>(n)];
    out.push_back("  Current: " + truncateEnd(itemName(it), width - 12));
    indented(out, chunks(shortPath(it.Path), width - 5), "    ", &st.dim);
  } else {
    out.push_back("  Current: finishing up");
  }
  out.push_back("");
  indented(out,
           wrap(stopping ? "Stopping after the current item. Completed items stay in quarantine."
                         : "Completed items stay in quarantine if this run is interrupted.",
                width - 3),
           "  ", &st.dim);
  // Once stopping is set, another ctrl+c does nothing in key, so the hint goes away.
  if (!stopping) out.push_back("  " + st.dim("ctrl-c stop"));
  return out;
}

// --- receipt ----------------------------------------------------------------------

std::vector<std::string> Model::commandPair(std::string_view label, std::string_view cmd) const {
  // Tries three layouts in turn: label and command on one line, the command whole on a line of its
  // own, then the command broken over several lines.
  std::string line = "  " + padRight(label, 20) + st.bold(cmd);
  if (cells(line) <= width) return {line};
  std::vector<std::string> out = {"  " + std::string(label)};
  if (cells(cmd) <= width) {
    // The indent shrinks before the command is broken: a command of 78 cells on a screen of 80
    // gets 2 blanks instead of 4.
    out.push_back(spaces(std::clamp(width - cells(cmd), 0, 4)) + st.bold(cmd));
    return out;
  }
  // A command cut at the edge would be typed wrong (a run id one character
  // short names another run, or none): it breaks at its blanks instead, and
  // a word wider than the screen goes on in the next line.
  int indent = width > 8 ? 4 : 0;
  for (const std::string& l : wrapWhole(cmd, width - indent)) out.push_back(spaces(indent) + st.bold(l));
  return out;
}

std::vector<std::string> Model::fitLines(std::vector<std::string> lines, int limit) const {
  if (limit < 2 || static_cast<int>(lines.size()) <= limit) return lines;
  // The note takes one of the allowed lines, so it counts one line more than the plain excess. For
  // 14 lines and a limit of 10, nine stay and the note says 5 more.
  size_t left = lines.size() - static_cast<size_t>(limit) + 1;
  lines.resize(static_cast<size_t>(limit - 1));
  lines.push_back(st.dim(fmt::format("  … {} more lines (all of them are printed when you quit)", left)));
  return lines;
}

std::vector<std::string> Model::receiptView() const {
  // Null both without a run and for a run that ended without a result; everything below that needs
  // the result tests r. It points into run, which must stay in place while the lines are built.
  const engine::ApplyResult* r = run && run->result ? &*run->result : nullptr;
  const std::optional<Error> err = run ? run->err : std::nullopt;
  bool stopped = stoppedBy(err);
  size_t moved = r ? r->Moved.size() : 0, skipped = r ? r->Skipped.size() : 0, failed = r ? r->Failed.size() : 0;
  bool gone = deleted();

  std::string tag, headline;
  // The order of these cases matters. A stop is tested before skips and failures, so a run stopped
  // after 5 of 8 items says STOPPED even if one of the 5 was followed by a skip. OK is reached
  // only when something moved and nothing was skipped, failed or stopped.
  if (!r) {
    tag = "FAILED", headline = "Nothing was moved.";
  } else if (moved == 0) {
    tag = stopped ? "STOPPED" : "REVIEW", headline = "Nothing was moved.";
  } else if (stopped) {
    tag = "STOPPED";
    size_t total = todo ? todo->Items.size() : 0;
    headline = fmt::format("Moved {} of {} {} / {} to quarantine.", moved, total, total == 1 ? "item" : "items",
                           output::Bytes(r->Bytes));
  } else if (skipped + failed > 0) {
    tag = "REVIEW";
    headline = fmt::format("{} {} / {} skipped / {} failed", moved, gone ? "deleted" : "moved", skipped, failed);
  } else if (gone) {
    tag = "OK", headline = fmt::format("Deleted {} / {} for good.", output::Plural(static_cast<int64_t>(moved), "item"),
                                       output::Bytes(r->Bytes));
  } else {
    tag = "OK", headline = fmt::format("Moved {} / {} to quarantine.",
                                       output::Plural(static_cast<int64_t>(moved), "item"), output::Bytes(r->Bytes));
  }

  std::vector<std::string> out = {title("receipt"), rule(), ""};
  // The 5 cells are the indent of two, the two blanks after the tag and one spare at the edge.
  // Later lines are indented by the tag's width plus two, so they start under the first word of
  // the headline.
  std::vector<std::string> head = wrap(headline, width - cells(tag) - 5);
  for (size_t i = 0; i < head.size(); i++)
    out.push_back("  " + st.bold(i == 0 ? tag + "  " + head[i] : spaces(cells(tag) + 2) + head[i]));
  // A stop that left a result is already told by the tag, so its message is left out. Any other
  // error is shown, and so is a stop without a result, since nothing else would explain it.
  if (err && (!r || !stopped)) indented(out, wrap(clean(err->Message()), width - 3), "  ");

  out.push_back("");
  out.push_back(fmt::format("  Moved   {:>6}", moved));
  out.push_back(fmt::format("  Skipped {:>6}", skipped));
  out.push_back(fmt::format("  Failed  {:>6}", failed));

  if (r) {
    // The path starts in cell 11 here and in the failures below: SKIPPED is followed by two blanks
    // and the shorter FAILED by three. The reason lines use the same indent of 11.
    for (const plan::Skip& s : r->Skipped) {
      out.push_back("  " + st.bold("SKIPPED") + "  " + truncateMiddle(shortPath(s.Path), width - 13));
      indented(out, wrap(sentence(skipReason(s).second) + " Left in place.", width - 12), spaces(11), &st.dim);
    }
    for (const engine::Failure& f : r->Failed) {
      out.push_back("  " + st.bold("FAILED") + "   " + truncateMiddle(shortPath(f.Item->Path), width - 13));
      indented(out, wrap(sentence(clean(f.Err.Message())), width - 12), spaces(11), &st.dim);
    }
  }

  if (gone) {
    out.push_back("");
    indented(out, wrap("The space is free now. These items cannot be restored.", width - 3), "  ");
  } else if (r && moved > 0) {
    out.push_back("");
    std::vector<std::string> notes;
    // Reached only when deleted() is false, so a person who asked for deletion learns that the
    // items are still held.
    if (permanent)
      notes.push_back(
          "Nothing was deleted for good: the run stopped or an item failed, so Kirv kept the run in quarantine.");
    if (skipped + failed > 0 || stopped)
      notes.push_back(fmt::format("The {} completed {} in quarantine.",
                                  output::Plural(static_cast<int64_t>(moved), "item"), moved == 1 ? "is" : "are"));
    notes.push_back("Quarantined files still use space.");
    // run is set here, because r was taken from it.
    notes.push_back("Eligible to expire after: " + longDate(run->start + cfg.MaxAge));
    notes.push_back("Older runs may expire sooner if quarantine exceeds " + output::Bytes(cfg.MaxBytes) + ".");
    for (const std::string& n : notes) indented(out, wrap(n, width - 3), "  ");
    out.push_back("");
    append(out, commandPair("Restore this run:", "kirv undo " + clean(r->RunID)));
    append(out, commandPair("Inspect held runs:", "kirv quarantine list"));
    append(out, commandPair("Free the space now:", "kirv quarantine empty " + clean(r->RunID)));
  }
  // Freed counts space from older runs, not from this one, so it stays out of the headline's
  // figure.
  if (r && r->Freed > 0 && !gone) {
    out.push_back("");
    indented(
        out,
        wrap("Also deleted " + output::Bytes(r->Freed) + " from older runs whose quarantine had expired.", width - 3),
        "  ");
  }

  // Keeps two lines free for the blank and the quit hint, which must stay visible under a long
  // receipt: a height of 24 leaves 22 for the rest.
  out = fitLines(std::move(out), height - 2);
  out.push_back("");
  out.push_back(st.dim("  q quit"));
  return out;
}

}  // namespace kirv::review::detail
