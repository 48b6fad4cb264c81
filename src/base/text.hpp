// Text helpers whose results must match exact texts: Go's %q quoting, UTF-8
// counting, terminal-cell widths and the escaping of outside text for people.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kirv::text {

// Go's strconv.Quote (the %q verb on a string): double quotes, backslash
// escapes for \a \b \f \n \r \t \v \\ \", \xNN for bytes that are not valid
// UTF-8, \uNNNN or \UNNNNNNNN for runes that are not printable by Go's
// unicode.IsPrint; printable runes stay as they are.
std::string Quote(std::string_view s);

// Go's utf8.DecodeRuneInString: the first code point of s, its length in
// bytes stored in *width. An invalid byte gives U+FFFD and width 1 (so a
// caller steps over it); an empty s gives U+FFFD and width 0.
char32_t DecodeRune(std::string_view s, size_t* width);

// True when s is valid UTF-8.
bool ValidUTF8(std::string_view s);

// Number of code points (Go's utf8.RuneCountInString: each invalid byte
// counts as one).
size_t RuneCount(std::string_view s);

// Decodes s into code points; each invalid byte becomes U+FFFD.
std::u32string Runes(std::string_view s);
std::string FromRunes(std::u32string_view r);

// The first n code points of s (all of s when it has fewer).
std::string FirstRunes(std::string_view s, size_t n);

// Terminal cells that s takes: wide East Asian characters count 2,
// combining marks and zero-width characters 0, everything else 1.
size_t CellWidth(std::string_view s);
size_t CellWidth(char32_t c);

// Outside text (file names, errors, plan fields) made safe to print for
// people: every control character is shown as a visible escape (\n, \t,
// \x1b, \u009b, \u202e ...), invalid bytes as \xNN; the rest is unchanged.
// Control characters are the C0 and C1 controls, DEL, and the
// bidirectional embeddings, overrides and isolates (U+202A to U+202E,
// U+2066 to U+2069), which would let a name show as another. Used by every
// human output; JSON output keeps the exact text.
std::string Printable(std::string_view s);

// The same control characters replaced by "?", for full-screen screens.
std::string ReplaceControl(std::string_view s);

// Case folding and trimming, as Go's strings package does them. ToLower maps
// every letter (not only ASCII), so "~/Études" and "~/ÉTUDES" compare equal as
// they name one folder on a case-insensitive disk; invalid bytes are kept.
std::string ToLower(std::string_view s);
// The key under which a volume that ignores case and Unicode normalisation
// (APFS, HFS+) files a name: canonically decomposed (NFD), then case-folded.
// Two names of one volume are compared by their keys, so "Café" typed in
// composed form and "cafe\u0301" as the disk hands it back are one name.
// Bytes that are not valid UTF-8 are kept as they are; "/" stays "/", so
// the key of a path is the keys of its parts joined.
std::string NameKey(std::string_view s);
std::string TrimSpace(std::string_view s);            // Unicode white space, like strings.TrimSpace
std::vector<std::string> Fields(std::string_view s);  // split at runs of white space
std::vector<std::string> Split(std::string_view s, std::string_view sep);
bool HasPrefix(std::string_view s, std::string_view p);
bool HasSuffix(std::string_view s, std::string_view p);

}  // namespace kirv::text
