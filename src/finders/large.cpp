// Large old files: big files nobody opened or changed for a long time.
//
// Every one is risky: only the user knows whether a file is still needed,
// so the finder only lists and the planning engine selects none of them.
#include <algorithm>
#include <array>

#include "base/path.hpp"
#include "base/text.hpp"
#include "finders/detail.hpp"
#include "finders/finders.hpp"
#include "output/output.hpp"

namespace kirv::finders {

namespace {

struct LargeType {
  std::string_view name;
  std::vector<std::string_view> extensions;  // empty: every file
};

const std::array<LargeType, 4>& largeTypes() {
  static const std::array<LargeType, 4> types = {{
      {"any", {}},
      {"video", {"mp4", "mov", "m4v", "mkv", "avi", "wmv", "webm", "mpg", "mpeg", "flv"}},
      {"archive", {"zip", "tar", "gz", "tgz", "bz2", "xz", "7z", "rar", "zst"}},
      {"disk-image", {"dmg", "iso", "img", "vmdk", "vdi", "qcow2"}},
  }};
  return types;
}

const LargeType* findType(std::string_view name) {
  for (const LargeType& t : largeTypes())
    if (t.name == name) return &t;
  return nullptr;
}

}  // namespace

bool ValidLargeType(std::string_view type) { return findType(type) != nullptr; }

std::string LargeFound::UnmeasuredWarning() const {
  if (Unmeasured == 0) return "";
  return fmt::format("{} could not be measured and {} left out ({})", output::Plural(Unmeasured, "file"),
                     Unmeasured == 1 ? "was" : "were", FirstUnmeasured);
}

Result<LargeFound> Large(const Context& ctx, const env::Env& e, const std::vector<std::string>& roots,
                         const LargeOptions& opts) {
  const LargeType* type = findType(opts.Type);
  if (type == nullptr)
    return Fail(Error::Newf("unknown type {}: use video, archive, disk-image or any", text::Quote(opts.Type)));
  const SkipRule skip = skipper(e);
  const std::string home = path::Clean(e.Home);
  LargeFound found;
  for (const std::string& given : roots) {
    const std::string root = KIRV_TRY(path::Abs(given));
    if (auto hit = detail::rootKeptOut(skip, root))
      return Fail(Error::Newf("kirv large does not look inside {}", *hit));
    auto visit = [&](const std::string& p, const platform::FileInfo& info) -> Status {
      std::string ext = detail::typeOf(p);
      if (!type->extensions.empty() && std::ranges::find(type->extensions, ext) == type->extensions.end()) return Ok();
      if (allocated(info) < opts.MinSize) return Ok();
      const Time used = lastUsed(info);
      if (opts.Now - used < opts.OlderThan) return Ok();
      Result<std::optional<plan::Item>> made = newItem(
          ctx, "large", p, rules::kRisky, false,
          fmt::format("Not opened or changed since {}. Only you can tell whether you still need it.", day(used)));
      if (!made) {
        if (ctx.Done()) return Fail(made.error());
        // One file must not cost the whole list; the walk already passes
        // over folders it cannot read.
        if (found.Unmeasured++ == 0) found.FirstUnmeasured = made.error().Message();
        return Ok();
      }
      std::optional<plan::Item>& item = *made;
      if (!item || item->Bytes < opts.MinSize) return Ok();
      found.Files.push_back({std::move(*item), used, std::move(ext)});
      return Ok();
    };
    found.Refused.Add(KIRV_TRY(walkFiles(ctx, home, root, skip, visit)));
  }
  std::ranges::sort(found.Files, [](const File& a, const File& b) {
    if (a.Item.Bytes != b.Item.Bytes) return a.Item.Bytes > b.Item.Bytes;
    return a.Item.Path < b.Item.Path;
  });
  return found;
}

}  // namespace kirv::finders
