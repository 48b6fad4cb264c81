// The key decoder: byte sequences to key names, however the reads split.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tui/detail.hpp"

namespace kirv::tui::detail {
namespace {

// Keys as their names (typed keys as "name=text" when the text differs from
// nothing), pastes as "paste:" and the text.
std::vector<std::string> names(const std::vector<DecodedInput>& got) {
  std::vector<std::string> out;
  for (const DecodedInput& in : got) {
    if (const Key* k = std::get_if<Key>(&in)) {
      out.push_back(k->Typed() ? k->Name + "=" + k->Text : k->Name);
    } else {
      out.push_back("paste:" + std::get<Paste>(in).Text);
    }
  }
  return out;
}

// Feeds the chunks in order, then flushes as the reader does after a pause.
std::vector<std::string> decode(const std::vector<std::string>& chunks) {
  KeyDecoder d;
  std::vector<DecodedInput> got;
  for (const auto& c : chunks) d.feed(c, got);
  d.flush(got);
  return names(got);
}

struct Case {
  std::string bytes;
  std::vector<std::string> want;
};

const std::vector<Case> cases = {
    // Characters type themselves.
    {"a", {"a=a"}},
    {" ", {" = "}},
    {"Q?", {"Q=Q", "?=?"}},
    {"\xc3\xa9", {"\xc3\xa9=\xc3\xa9"}},
    {"\xe6\x97\xa5", {"\xe6\x97\xa5=\xe6\x97\xa5"}},
    {"\xf0\x9f\x98\x80", {"\xf0\x9f\x98\x80=\xf0\x9f\x98\x80"}},
    // Control keys.
    {"\r", {"enter"}},
    {"\x7f", {"backspace"}},
    {"\b", {"backspace"}},
    {"\t", {"tab"}},
    {"\x03", {"ctrl+c"}},
    {"\x15", {"ctrl+u"}},
    {"\n", {"ctrl+j"}},
    {std::string(1, '\0'), {"ctrl+@"}},
    {"\x1c", {"ctrl+\\"}},
    {"\x1b", {"esc"}},
    // Cursor keys in their CSI and SS3 forms.
    {"\x1b[A", {"up"}},
    {"\x1b[B", {"down"}},
    {"\x1b[C", {"right"}},
    {"\x1b[D", {"left"}},
    {"\x1bOA", {"up"}},
    {"\x1bOB", {"down"}},
    {"\x1bOC", {"right"}},
    {"\x1bOD", {"left"}},
    {"\x1b[H", {"home"}},
    {"\x1b[F", {"end"}},
    {"\x1bOH", {"home"}},
    {"\x1bOF", {"end"}},
    {"\x1b[1~", {"home"}},
    {"\x1b[7~", {"home"}},
    {"\x1b[4~", {"end"}},
    {"\x1b[8~", {"end"}},
    {"\x1b[5~", {"pgup"}},
    {"\x1b[6~", {"pgdown"}},
    {"\x1b[3~", {"delete"}},
    {"\x1b[2~", {"insert"}},
    {"\x1b[Z", {"shift+tab"}},
    {"\x1bOP", {"f1"}},
    {"\x1b[15~", {"f5"}},
    {"\x1b[24~", {"f12"}},
    {"\x1bOM", {"enter"}},
    // Modifiers.
    {"\x1b[1;2A", {"shift+up"}},
    {"\x1b[1;5B", {"ctrl+down"}},
    {"\x1b[1;3C", {"alt+right"}},
    {"\x1b[1;8D", {"alt+ctrl+shift+left"}},
    {"\x1b[5;5~", {"ctrl+pgup"}},
    {"\x1b[6;2~", {"shift+pgdown"}},
    {"\x1b[1;5H", {"ctrl+home"}},
    {"\x1bO5A", {"ctrl+up"}},
    {"\x1b[1;2P", {"shift+f1"}},
    // Escape before a key is alt; alt keys type nothing.
    {"\x1b"
     "a",
     {"alt+a"}},
    {"\x1b\x03", {"alt+ctrl+c"}},
    {"\x1b\x1b[A", {"alt+up"}},
    {"\x1b\x1b", {"esc", "esc"}},
    {"\x1b\x1bx", {"esc", "alt+x"}},
    // Several keys in one read.
    {"ab\x1b[Ac\r", {"a=a", "b=b", "up", "c=c", "enter"}},
    {"\x1b[A\x1b[B", {"up", "down"}},
    // Unknown sequences are dropped whole, never typed.
    {"\x1b[99~x", {"x=x"}},
    {"\x1b[200;1~x", {"x=x"}},
    {"\x1b[201~x", {"x=x"}},
    {"\x1b[<0;12;5Mx", {"x=x"}},
    {"\x1b[?1;2cx", {"x=x"}},
    {"\x1b[1;2;3Ax", {"x=x"}},
    {"\x1b[5Ax", {"x=x"}},
    {"\x1b[1 qx", {"x=x"}},
    {"\x1b[1;99Ax", {"x=x"}},
    {"\x1b[Ix", {"x=x"}},
    {"\x1bOzx", {"x=x"}},
    {"\x1b]11;rgb:0000/0000/0000\ax", {"x=x"}},
    {"\x1b]11;rgb:ffff/ffff/ffff\x1b\\x", {"x=x"}},
    {"\x1bP1$r0m\x1b\\x", {"x=x"}},
    // A sequence broken off by another escape: its start is dropped, the
    // new one is read.
    {"\x1b[1;\x1b[B", {"down"}},
    // Bytes that are not valid UTF-8, and C1 controls, are never typed.
    {"\x9b"
     "a",
     {"a=a"}},
    {"\xff\xfe"
     "b",
     {"b=b"}},
    {"\xc2\x9b"
     "c",
     {"c=c"}},
    {"\xe6\x97"
     "d",
     {"d=d"}},
    {"\xed\xa0\x80"
     "e",
     {"e=e"}},
    // A paste is one message whatever it holds, never keys.
    {"\x1b[200~hello world\x1b[201~", {"paste:hello world"}},
    {"\x1b[200~y\x1b[201~", {"paste:y"}},
    {"\x1b[200~a\x1b[Ab\r\x03\x1b\x1b[201~", {"paste:a\x1b[Ab\r\x03\x1b"}},
    {"\x1b[200~\x1b[201~", {"paste:"}},
    {"q\x1b[200~\xff\x1b[201~\r", {"q=q", "paste:\xff", "enter"}},
};

std::string show(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f)
      out += static_cast<char>(c);
    else
      out += fmt::format("\\x{:02x}", c);
  }
  return out;
}

TEST(Keys, SequencesToNames) {
  for (const Case& c : cases) EXPECT_EQ(decode({c.bytes}), c.want) << show(c.bytes);
}

// The terminal may hand the bytes over in any pieces: the result does not
// change, wherever the reads split.
TEST(Keys, SplitReadsGiveTheSameKeys) {
  for (const Case& c : cases) {
    for (size_t at = 1; at < c.bytes.size(); at++) {
      EXPECT_EQ(decode({c.bytes.substr(0, at), c.bytes.substr(at)}), c.want) << show(c.bytes) << " split at " << at;
    }
    std::vector<std::string> bytes;
    for (char b : c.bytes) bytes.emplace_back(1, b);
    EXPECT_EQ(decode(bytes), c.want) << show(c.bytes) << " byte by byte";
  }
}

TEST(Keys, LoneEscapeWaitsForThePause) {
  KeyDecoder d;
  std::vector<DecodedInput> got;
  d.feed("\x1b", got);
  EXPECT_TRUE(got.empty());
  EXPECT_TRUE(d.pending());
  d.flush(got);
  EXPECT_EQ(names(got), std::vector<std::string>{"esc"});
  EXPECT_FALSE(d.pending());

  // What comes after the pause is read on its own.
  got.clear();
  d.feed("[A", got);
  EXPECT_EQ(names(got), (std::vector<std::string>{"[=[", "A=A"}));
}

TEST(Keys, UnfinishedSequenceIsDroppedAtThePause) {
  for (std::string start : {"\x1b[", "\x1b[1;", "\x1bO", "\x1b]11;rgb:", "\xe6\x97"}) {
    KeyDecoder d;
    std::vector<DecodedInput> got;
    d.feed(start, got);
    EXPECT_TRUE(d.pending()) << show(start);
    d.flush(got);
    d.feed("x", got);
    EXPECT_EQ(names(got), std::vector<std::string>{"x=x"}) << show(start);
  }
}

TEST(Keys, PasteWaitsForItsEndAcrossPauses) {
  KeyDecoder d;
  std::vector<DecodedInput> got;
  d.feed("\x1b[200~abc\x1b", got);
  // No pause settles a paste: the escape inside it is text.
  EXPECT_FALSE(d.pending());
  d.flush(got);
  d.feed("[201", got);
  d.flush(got);
  EXPECT_TRUE(got.empty());
  d.feed("~z", got);
  EXPECT_EQ(names(got), (std::vector<std::string>{"paste:abc", "z=z"}));
}

// A sequence that goes on and on is not held without bound, and none of it
// is typed, in one read or many.
TEST(Keys, OverlongSequenceIsDroppedWhole) {
  std::string seq = "\x1b[" + std::string(200, '1') + "Ax";
  EXPECT_EQ(decode({seq}), std::vector<std::string>{"x=x"});
  KeyDecoder d;
  std::vector<DecodedInput> got;
  for (char b : seq) d.feed(std::string(1, b), got);
  EXPECT_EQ(names(got), std::vector<std::string>{"x=x"});
}

}  // namespace
}  // namespace kirv::tui::detail
