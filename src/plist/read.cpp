// Property-list files of any form: XML is read as it stands, the rest is
// converted to XML by plutil first.
#include <cerrno>

#include "base/process.hpp"
#include "base/text.hpp"
#include "platform/fsops.hpp"
#include "plist/plist.hpp"

namespace kirv::plist {
namespace {

// The bytes of the property list at p, following links: a regular file of
// at most MaxFile bytes, read by the one reader of outside files, so that a
// named pipe in its place cannot hold the caller up and a link to a device
// cannot fill the memory.
Result<std::string> plistBytes(const std::string& p) {
  Result<std::string> bytes = platform::ReadFile(p, MaxFile);
  if (bytes) return bytes;
  const Error& err = bytes.error();
  if (err.Is(platform::ErrNotRegular) || err.Errno() == EISDIR)
    return Fail(Error::Newf("{} is not a readable property list: not a regular file", p));
  if (err.Is(platform::ErrTooLarge))
    return Fail(Error::Newf("{} is not a readable property list: larger than {} bytes", p, MaxFile));
  return bytes;
}

// Whether the bytes are XML: after a byte-order mark and white space, the
// first character opens markup. Binary property lists start with "bplist",
// the old-style and JSON forms with a bracket.
bool isXML(std::string_view b) {
  if (b.starts_with("\xEF\xBB\xBF")) b.remove_prefix(3);
  size_t i = b.find_first_not_of(" \t\r\n");
  return i != std::string_view::npos && b[i] == '<';
}

std::string kindOf(const Value& v) {
  if (v.is_array()) return "an array";
  if (v.is_string()) return "a string";
  if (v.is_boolean()) return "a boolean";
  return "a number";
}

}  // namespace

Result<Value> ReadPlist(const Context& ctx, const env::Host& host, const std::string& p) {
  std::string bytes = KIRV_TRY(plistBytes(p));
  if (!isXML(bytes)) {
    proc::Cmd cmd;
    cmd.Program = "plutil";
    cmd.Args = {"-convert", "xml1", "-o", "-", "-"};
    cmd.Input = std::move(bytes);
    // The XML form of a binary list takes several times its size; a longer
    // answer is cut and then fails to read.
    cmd.OutputCap = 16 * MaxFile;
    Result<proc::Output> out = host.Run(ctx, cmd);
    if (!out) {
      // plutil's own words when it gave some; else why it did not run or
      // end, still matching a cancellation.
      const proc::Output* o = proc::OutputOf(out.error());
      std::string why = o ? text::TrimSpace(o->StderrBytes) : "";
      if (why.empty()) why = out.error().Message();
      return Fail(Error::WithCauses(fmt::format("{} is not a readable property list: {}", p, why), {out.error()}));
    }
    bytes = std::move(out->StdoutBytes);
  }
  Result<Value> v = ParsePlist(bytes);
  if (!v) return Fail(v.error().Wrapf("{} is not a readable property list", p));
  if (!v->is_object()) return Fail(Error::Newf("{} is not a dictionary: its top value is {}", p, kindOf(*v)));
  return v;
}

}  // namespace kirv::plist
