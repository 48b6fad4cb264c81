// What a finder measures of a file, and the plan item through which it hands
// a path on.
#include <algorithm>

#include "base/path.hpp"
#include "base/text.hpp"
#include "finders/detail.hpp"
#include "finders/finders.hpp"
#include "walk/walk.hpp"

namespace kirv::finders {

int64_t allocated(const platform::FileInfo& info) { return info.Blocks * 512; }

Time lastUsed(const platform::FileInfo& info) { return FromUnixNano(std::max(info.MtimeNs, info.AtimeNs)); }

std::string day(Time t) { return timefmt::Date(t); }

Result<std::optional<plan::Item>> newItem(const Context& ctx, std::string source, std::string path, rules::Risk risk,
                                          bool regenerates, std::string explain) {
  walk::SizeResult size = walk::Size(ctx, path);
  if (size.Err) {
    // Listed a moment ago and gone now: nothing to offer.
    if (IsNotExist(*size.Err) && !ctx.Done()) return std::nullopt;
    return Fail(*size.Err);
  }
  Result<plan::Identity> id = plan::IdentityOf(path);
  if (!id) {
    if (IsNotExist(id.error())) return std::nullopt;
    return Fail(id.error());
  }
  plan::Item it;
  it.Source = std::move(source);
  it.Path = std::move(path);
  it.Bytes = size.Bytes;
  it.Risk = std::move(risk);
  it.Regenerates = regenerates;
  it.Explain = std::move(explain);
  it.Action = rules::kQuarantine;
  it.Identity = *id;
  return it;
}

namespace detail {

std::string typeOf(std::string_view p) {
  std::string ext = path::Ext(p);
  if (ext.empty()) return "";
  return text::ToLower(std::string_view(ext).substr(1));
}

}  // namespace detail

}  // namespace kirv::finders
