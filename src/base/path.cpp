/*
 * Turns path texts into other path texts by scanning them for "/" only; apart from Abs, which
 * reads the working folder, no function asks the system. Clean gives the normal form the others
 * build on: the joins, Dir and Abs return its result, and Within and Rel compare paths only after
 * passing both through it. Below, Split, Base and Ext take the text as written, so a caller that
 * needs "." and ".." resolved cleans first.
 */
#include "base/path.hpp"

#include <unistd.h>

#include <cerrno>
#include <climits>

namespace kirv::path {

std::string Clean(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  const size_t n = p.size();
  // out grows as the path is read; ".." removes back to the previous "/" but
  // never below dotdot, the end of the leading ".." elements that a relative
  // path cannot get rid of (or the root).
  std::string out;
  out.reserve(n);
  size_t r = 0, dotdot = 0;
  if (rooted) {
    out += '/';
    r = dotdot = 1;
  }
  while (r < n) {
    if (p[r] == '/') {
      r++;
    } else if (p[r] == '.' && (r + 1 == n || p[r + 1] == '/')) {
      r++;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
      r += 2;
      // "a/../../b" takes both branches: the first ".." cuts "a" back to nothing, the second finds
      // nothing left to remove and is kept with dotdot moved behind it, and the result is "../b".
      // In a rooted path the second kind is dropped.
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') w--;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      for (; r < n && p[r] != '/'; r++) out += p[r];
    }
  }
  if (out.empty()) out = ".";
  return out;
}

namespace {

template <typename It>
std::string joinRange(It begin, It end) {
  std::string joined;
  bool any = false;
  for (It it = begin; it != end; ++it) {
    std::string_view part = *it;
    if (part.empty()) continue;
    if (any) joined += '/';
    joined += part;
    any = true;
  }
  // Clean would turn an empty text into ".", so the case of no parts is answered here.
  return any ? Clean(joined) : std::string();
}

}  // namespace

std::string Join(std::initializer_list<std::string_view> parts) { return joinRange(parts.begin(), parts.end()); }

std::string Join(const std::vector<std::string>& parts) { return joinRange(parts.begin(), parts.end()); }

std::pair<std::string, std::string> Split(std::string_view p) {
  size_t i = p.rfind('/');
  size_t cut = i == std::string_view::npos ? 0 : i + 1;
  return {std::string(p.substr(0, cut)), std::string(p.substr(cut))};
}

// A final "/" leaves an empty last element, so "/a/b/" gives "/a/b"; a name without "/" gives "."
// through Clean.
std::string Dir(std::string_view p) { return Clean(Split(p).first); }

std::string Base(std::string_view p) {
  if (p.empty()) return ".";
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (size_t i = p.rfind('/'); i != std::string_view::npos) p.remove_prefix(i + 1);
  // Only a path made of nothing but slashes is empty by now.
  if (p.empty()) return "/";
  return std::string(p);
}

std::string Ext(std::string_view p) {
  // Stopping at the last "/" keeps a dot in a folder's name out: "a.d/b" has no extension.
  for (size_t i = p.size(); i > 0 && p[i - 1] != '/'; i--)
    if (p[i - 1] == '.') return std::string(p.substr(i - 1));
  return "";
}

bool IsAbs(std::string_view p) { return !p.empty() && p[0] == '/'; }

Result<std::string> Abs(std::string_view p) {
  if (IsAbs(p)) return Clean(p);
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return Fail(Error::FromErrno(errno).Wrap("getwd"));
  return Join({cwd, p});
}

bool Within(std::string_view base, std::string_view child) {
  std::string b = Clean(base), c = Clean(child);
  if (b == c) return true;
  if (b == "/") return IsAbs(c);
  // In a cleaned relative path ".." can only lead, so looking at the start is enough; a name such
  // as "..a" still counts as inside.
  if (b == ".") return !IsAbs(c) && c != ".." && !c.starts_with("../");
  return Below(b, c);
}

bool Below(std::string_view folder, std::string_view child) {
  while (!folder.empty() && folder.back() == '/') folder.remove_suffix(1);
  // The size test comes first and keeps the index in range.
  return child.size() > folder.size() + 1 && child.starts_with(folder) && child[folder.size()] == '/';
}

bool Rel(std::string_view basepath, std::string_view targpath, std::string* out) {
  out->clear();
  std::string base = Clean(basepath), targ = Clean(targpath);
  if (base == targ) {
    *out = ".";
    return true;
  }
  if (base == ".") base.clear();
  const bool base_slashed = !base.empty() && base[0] == '/';
  const bool targ_slashed = !targ.empty() && targ[0] == '/';
  if (base_slashed != targ_slashed) return false;
  // Step over the leading elements the two have in common; [b0, bi) and
  // [t0, ti) are then the first elements that differ.
  const size_t bl = base.size(), tl = targ.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  for (;;) {
    while (bi < bl && base[bi] != '/') bi++;
    while (ti < tl && targ[ti] != '/') ti++;
    // Ends for certain, because equal paths returned above and two different ones must differ in
    // some element.
    if (std::string_view(targ).substr(t0, ti - t0) != std::string_view(base).substr(b0, bi - b0)) break;
    if (bi < bl) bi++;
    if (ti < tl) ti++;
    b0 = bi;
    t0 = ti;
  }
  // Climbing out of a base element that is itself ".." would need to know
  // the name of the folder above.
  if (std::string_view(base).substr(b0, bi - b0) == "..") return false;
  if (b0 == bl) {
    *out = targ.substr(t0);
    return true;
  }
  std::string rel = "..";
  // One ".." for each base element left: from "a/b/c" to "a/d", "b/c" remains, which gives
  // "../../d".
  for (size_t i = b0; i < bl; i++)
    if (base[i] == '/') rel += "/..";
  if (t0 != tl) {
    rel += '/';
    rel += targ.substr(t0);
  }
  *out = std::move(rel);
  return true;
}

bool HasNUL(std::string_view p) { return p.find('\0') != std::string_view::npos; }

Result<const char*> CStr(const std::string& p) {
  if (HasNUL(p)) return Fail(Error::FromErrno(EINVAL));
  return p.c_str();
}

Result<const char*> CStr(const std::string& p, std::string_view op) {
  if (HasNUL(p)) return Fail(Error::Path(op, p, EINVAL));
  return p.c_str();
}

}  // namespace kirv::path
