#include "cmdline/cmdline.hpp"

#include <algorithm>
#include <charconv>
#include <map>

#include <fmt/format.h>

#include "base/text.hpp"

namespace kirv::cmdline {

Error Usage(std::string text) { return Error::WithPayload(std::move(text), UsageError{}, Error::Chain::kOpen); }

// --- argument rules -----------------------------------------------------------

ArgsFunc NoArgs() {
  return [](Command& c, const Args& args) -> Status {
    if (!args.empty())
      return Fail(Usage(fmt::format("unknown command {} for {}", text::Quote(args[0]), text::Quote(c.CommandPath()))));
    return {};
  };
}

ArgsFunc ArbitraryArgs() {
  return [](Command&, const Args&) -> Status { return {}; };
}

ArgsFunc MinimumNArgs(int n) {
  return [n](Command&, const Args& args) -> Status {
    if (static_cast<int>(args.size()) < n)
      return Fail(Usage(fmt::format("requires at least {} arg(s), only received {}", n, args.size())));
    return {};
  };
}

ArgsFunc MaximumNArgs(int n) {
  return [n](Command&, const Args& args) -> Status {
    if (static_cast<int>(args.size()) > n)
      return Fail(Usage(fmt::format("accepts at most {} arg(s), received {}", n, args.size())));
    return {};
  };
}

ArgsFunc ExactArgs(int n) {
  return [n](Command&, const Args& args) -> Status {
    if (static_cast<int>(args.size()) != n)
      return Fail(Usage(fmt::format("accepts {} arg(s), received {}", n, args.size())));
    return {};
  };
}

ArgsFunc RangeArgs(int min, int max) {
  return [min, max](Command&, const Args& args) -> Status {
    int n = static_cast<int>(args.size());
    if (n < min || n > max)
      return Fail(Usage(fmt::format("accepts between {} and {} arg(s), received {}", min, max, n)));
    return {};
  };
}

// --- flags ---------------------------------------------------------------------

namespace {

// Go's strconv.ParseBool.
std::optional<bool> parseBool(std::string_view s) {
  static const std::string_view yes[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const std::string_view no[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto v : yes)
    if (s == v) return true;
  for (auto v : no)
    if (s == v) return false;
  return std::nullopt;
}

// The values of a list flag: comma-separated, with double quotes around a
// value that holds a comma, as a CSV record reads them.
Result<std::vector<std::string>> splitList(std::string_view s) {
  std::vector<std::string> out;
  if (s.empty()) return out;
  std::string cur;
  bool quoted = false, was_quoted = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (quoted) {
      if (c == '"') {
        if (i + 1 < s.size() && s[i + 1] == '"') {
          cur += '"';
          ++i;
        } else {
          quoted = false;
        }
      } else {
        cur += c;
      }
    } else if (c == '"' && cur.empty() && !was_quoted) {
      quoted = was_quoted = true;
    } else if (c == ',') {
      out.push_back(std::move(cur));
      cur.clear();
      was_quoted = false;
    } else {
      cur += c;
    }
  }
  if (quoted) return Fail(Error::New("extraneous or missing \" in quoted-field"));
  out.push_back(std::move(cur));
  return out;
}

}  // namespace

Status Flag::Set(std::string_view value) {
  switch (Kind) {
    case Type::kBool: {
      auto b = parseBool(value);
      if (!b) return Fail(Error::Newf("strconv.ParseBool: parsing {}: invalid syntax", text::Quote(value)));
      *BoolValue = *b;
      break;
    }
    case Type::kString: *StringValue = std::string(value); break;
    case Type::kInt: {
      int64_t v = 0;
      std::string_view digits = value;
      if (digits.starts_with('+')) digits.remove_prefix(1);
      auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
      if (digits.empty() || ec == std::errc::invalid_argument || ptr != digits.data() + digits.size())
        return Fail(Error::Newf("strconv.ParseInt: parsing {}: invalid syntax", text::Quote(value)));
      if (ec == std::errc::result_out_of_range)
        return Fail(Error::Newf("strconv.ParseInt: parsing {}: value out of range", text::Quote(value)));
      *IntValue = v;
      break;
    }
    case Type::kStrings: {
      auto parts = KIRV_TRY(splitList(value));
      // The first use replaces the default; later uses add to it.
      if (!Changed) StringsValue->clear();
      StringsValue->insert(StringsValue->end(), parts.begin(), parts.end());
      break;
    }
  }
  Changed = true;
  return {};
}

Flag& FlagSet::add(std::string name, std::string shorthand, std::string usage, Flag::Type kind) {
  auto f = std::make_unique<Flag>();
  f->Name = std::move(name);
  f->Shorthand = std::move(shorthand);
  f->Usage = std::move(usage);
  f->Kind = kind;
  flags_.push_back(std::move(f));
  return *flags_.back();
}

void FlagSet::Bool(bool* p, std::string name, std::string shorthand, bool def, std::string usage) {
  Flag& f = add(std::move(name), std::move(shorthand), std::move(usage), Flag::Type::kBool);
  f.BoolValue = p;
  f.Default = def ? "true" : "false";
  *p = def;
}

void FlagSet::String(std::string* p, std::string name, std::string shorthand, std::string def, std::string usage) {
  Flag& f = add(std::move(name), std::move(shorthand), std::move(usage), Flag::Type::kString);
  f.StringValue = p;
  f.Default = def;
  *p = std::move(def);
}

void FlagSet::Int(int64_t* p, std::string name, std::string shorthand, int64_t def, std::string usage) {
  Flag& f = add(std::move(name), std::move(shorthand), std::move(usage), Flag::Type::kInt);
  f.IntValue = p;
  f.Default = std::to_string(def);
  *p = def;
}

void FlagSet::Strings(std::vector<std::string>* p, std::string name, std::string shorthand, std::string usage) {
  Flag& f = add(std::move(name), std::move(shorthand), std::move(usage), Flag::Type::kStrings);
  f.StringsValue = p;
  f.Default = "[]";
  p->clear();
}

Flag* FlagSet::Lookup(std::string_view name) {
  for (auto& f : flags_)
    if (f->Name == name) return f.get();
  return nullptr;
}

Flag* FlagSet::LookupShort(char c) {
  for (auto& f : flags_)
    if (f->Shorthand.size() == 1 && f->Shorthand[0] == c) return f.get();
  return nullptr;
}

// --- commands --------------------------------------------------------------------

std::string Command::Name() const {
  auto sp = Use.find(' ');
  return sp == std::string::npos ? Use : Use.substr(0, sp);
}

std::string Command::CommandPath() const {
  if (!parent_) return Name();
  return parent_->CommandPath() + " " + Name();
}

Command& Command::Root() {
  Command* c = this;
  while (c->parent_) c = c->parent_;
  return *c;
}

Command& Command::AddCommand(std::unique_ptr<Command> c) {
  c->parent_ = this;
  children_.push_back(std::move(c));
  return *children_.back();
}

Command* Command::FindChild(std::string_view name) const {
  for (const auto& c : children_)
    if (c->Name() == name) return c.get();
  return nullptr;
}

bool Command::Changed(std::string_view name) {
  Flag* f = findFlag(name);
  return f && f->Changed;
}

namespace {
DiscardWriter g_discard;
StringReader g_empty("");
}  // namespace

Reader& Command::In() {
  for (Command* c = this; c; c = c->parent_)
    if (c->in_) return *c->in_;
  return g_empty;
}

Writer& Command::Out() {
  for (Command* c = this; c; c = c->parent_)
    if (c->out_) return *c->out_;
  return g_discard;
}

Writer& Command::ErrOut() {
  for (Command* c = this; c; c = c->parent_)
    if (c->err_) return *c->err_;
  return g_discard;
}

const Context& Command::Ctx() {
  for (Command* c = this; c; c = c->parent_)
    if (c->ctx_) return *c->ctx_;
  static const Context background = Context::Background();
  return background;
}

HelpFunc Command::GetHelpFunc() {
  for (Command* c = this; c; c = c->parent_)
    if (c->help_) return c->help_;
  return DefaultHelp;
}

Status Command::Help() { return GetHelpFunc()(*this, {}); }

std::vector<Flag*> Command::LocalFlags() {
  std::vector<Flag*> out;
  for (auto& f : flags_.All()) out.push_back(f.get());
  for (auto& f : persistent_.All()) out.push_back(f.get());
  return out;
}

std::vector<Flag*> Command::InheritedFlags() {
  std::vector<Flag*> out;
  for (Command* c = parent_; c; c = c->parent_)
    for (auto& f : c->persistent_.All()) out.push_back(f.get());
  return out;
}

Flag* Command::findFlag(std::string_view name) {
  if (Flag* f = flags_.Lookup(name)) return f;
  for (Command* c = this; c; c = c->parent_)
    if (Flag* f = c->persistent_.Lookup(name)) return f;
  return nullptr;
}

Flag* Command::findShort(char ch) {
  if (Flag* f = flags_.LookupShort(ch)) return f;
  for (Command* c = this; c; c = c->parent_)
    if (Flag* f = c->persistent_.LookupShort(ch)) return f;
  return nullptr;
}

// --- parsing ---------------------------------------------------------------------

namespace {

// Levenshtein distance, for "did you mean".
size_t distance(std::string_view a, std::string_view b) {
  std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t sub = prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, sub});
    }
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

bool available(const Command& c) {
  if (c.Hidden) return false;
  if (c.Runnable()) return true;
  for (const auto& k : c.Commands())
    if (available(*k)) return true;
  return false;
}

Error unknownCommand(Command& c, const std::string& word) {
  std::vector<std::string> near;
  for (const auto& k : c.Commands()) {
    if (!available(*k)) continue;
    std::string name = k->Name();
    if (distance(text::ToLower(word), name) <= 2 || (!word.empty() && name.starts_with(text::ToLower(word))))
      near.push_back(text::Quote(name));
  }
  std::string msg = fmt::format("unknown command {} for {}", text::Quote(word), text::Quote(c.CommandPath()));
  if (!near.empty()) {
    msg += "; did you mean ";
    for (size_t i = 0; i < near.size(); ++i) {
      if (i) msg += i + 1 == near.size() ? " or " : ", ";
      msg += near[i];
    }
    msg += "?";
  }
  return Usage(std::move(msg));
}

}  // namespace

class parser {
 public:
  // The first words that are not flags (and not flag values) name the
  // command; returns it and the arguments without those words.
  static std::pair<Command*, Args> find(Command& root, const Args& args) {
    Command* cur = &root;
    Args rest = args;
    for (;;) {
      std::optional<size_t> idx = firstWord(*cur, rest);
      if (!idx) break;
      Command* next = cur->FindChild(rest[*idx]);
      if (!next) break;
      rest.erase(rest.begin() + static_cast<long>(*idx));
      cur = next;
    }
    return {cur, rest};
  }

  // The position of the first word that is neither a flag nor a flag's value.
  static std::optional<size_t> firstWord(Command& c, const Args& args) {
    for (size_t i = 0; i < args.size(); ++i) {
      const std::string& s = args[i];
      if (s == "--") return std::nullopt;
      if (s.starts_with("--")) {
        if (s.find('=') == std::string::npos) {
          Flag* f = c.findFlag(std::string_view(s).substr(2));
          if (f && f->TakesValue()) ++i;
        }
        continue;
      }
      if (s.starts_with("-") && s.size() > 1) {
        // -abc: the last short flag may take the next word as its value.
        if (s.find('=') == std::string::npos) {
          Flag* f = c.findShort(s.back());
          if (f && f->TakesValue() && s.size() == 2) ++i;
        }
        continue;
      }
      return i;
    }
    return std::nullopt;
  }

  // Parses flags left to right, storing each value as it is read; returns the
  // positional arguments.
  static Result<Args> parse(Command& c, const Args& args) {
    Args positional;
    for (size_t i = 0; i < args.size(); ++i) {
      const std::string& s = args[i];
      if (s == "--") {
        positional.insert(positional.end(), args.begin() + static_cast<long>(i) + 1, args.end());
        break;
      }
      if (s.starts_with("--")) {
        std::string_view body = std::string_view(s).substr(2);
        if (body.empty() || body.starts_with('-') || body.starts_with('='))
          return Fail(Usage(fmt::format("bad flag syntax: {}", s)));
        std::string_view name = body, value;
        bool has_value = false;
        if (auto eq = body.find('='); eq != std::string_view::npos) {
          name = body.substr(0, eq);
          value = body.substr(eq + 1);
          has_value = true;
        }
        if (name == "help" && !c.findFlag("help")) {
          c.help_flag_ = true;
          continue;
        }
        Flag* f = c.findFlag(name);
        if (!f) return Fail(Usage(fmt::format("unknown flag: --{}", name)));
        if (!has_value) {
          if (!f->TakesValue()) {
            value = "true";
          } else if (i + 1 < args.size()) {
            value = args[++i];
          } else {
            return Fail(Usage(fmt::format("flag needs an argument: --{}", name)));
          }
        }
        if (auto st = f->Set(value); !st)
          return Fail(Usage(fmt::format("invalid argument {} for {} flag: {}", text::Quote(value),
                                        text::Quote("--" + f->Name), st.error().Message())));
        continue;
      }
      if (s.starts_with("-") && s.size() > 1) {
        std::string_view shorts = std::string_view(s).substr(1);
        for (size_t k = 0; k < shorts.size(); ++k) {
          char ch = shorts[k];
          if (ch == 'h' && !c.findShort('h')) {
            c.help_flag_ = true;
            continue;
          }
          Flag* f = c.findShort(ch);
          if (!f) return Fail(Usage(fmt::format("unknown shorthand flag: '{}' in -{}", ch, shorts)));
          std::string_view value;
          if (k + 1 < shorts.size() && shorts[k + 1] == '=') {
            value = shorts.substr(k + 2);
            k = shorts.size();
          } else if (!f->TakesValue()) {
            value = "true";
          } else if (k + 1 < shorts.size()) {
            value = shorts.substr(k + 1);
            k = shorts.size();
          } else if (i + 1 < args.size()) {
            value = args[++i];
          } else {
            return Fail(Usage(fmt::format("flag needs an argument: '{}' in -{}", ch, shorts)));
          }
          if (auto st = f->Set(value); !st)
            return Fail(Usage(fmt::format("invalid argument {} for {} flag: {}", text::Quote(value),
                                          text::Quote("-" + f->Shorthand + ", --" + f->Name), st.error().Message())));
        }
        continue;
      }
      positional.push_back(s);
    }
    return positional;
  }
};

Status Command::Execute(const Args& args) {
  auto [cmd, rest] = parser::find(*this, args);
  executed_ = cmd;
  // A command that groups subcommands has no arguments of its own, so a word
  // that names no subcommand is refused before any flag is read.
  if (!cmd->ArgRule && !cmd->children_.empty()) {
    if (auto i = parser::firstWord(*cmd, rest)) return Fail(unknownCommand(*cmd, rest[*i]));
  }
  cmd->help_flag_ = false;
  Args positional = KIRV_TRY(parser::parse(*cmd, rest));
  if (cmd->help_flag_ || !cmd->Runnable()) return cmd->Help();
  if (cmd->ArgRule) KIRV_TRY(cmd->ArgRule(*cmd, positional));
  for (Command* c = cmd; c; c = c->parent_) {
    if (c->PersistentPreRun) {
      KIRV_TRY(c->PersistentPreRun(*cmd, positional));
      break;
    }
  }
  return cmd->Run(*cmd, positional);
}

// --- help --------------------------------------------------------------------------

namespace {

std::string flagUsages(const std::vector<Flag*>& flags) {
  std::vector<Flag*> sorted;
  for (Flag* f : flags)
    if (!f->Hidden) sorted.push_back(f);
  std::sort(sorted.begin(), sorted.end(), [](Flag* a, Flag* b) { return a->Name < b->Name; });
  std::vector<std::pair<std::string, std::string>> lines;
  size_t width = 0;
  for (Flag* f : sorted) {
    std::string left =
        f->Shorthand.empty() ? fmt::format("      --{}", f->Name) : fmt::format("  -{}, --{}", f->Shorthand, f->Name);
    switch (f->Kind) {
      case Flag::Type::kString: left += " string"; break;
      case Flag::Type::kInt: left += " int"; break;
      case Flag::Type::kStrings: left += " strings"; break;
      case Flag::Type::kBool: break;
    }
    std::string right = f->Usage;
    bool zero = f->Default.empty() || f->Default == "false" || f->Default == "0" || f->Default == "[]";
    if (!zero) {
      right += f->Kind == Flag::Type::kString ? fmt::format(" (default {})", text::Quote(f->Default))
                                              : fmt::format(" (default {})", f->Default);
    }
    width = std::max(width, left.size());
    lines.emplace_back(std::move(left), std::move(right));
  }
  std::string out;
  for (auto& [left, right] : lines) out += fmt::format("{:<{}}   {}\n", left, width, right);
  return out;
}

void listCommands(std::string& out, const std::vector<const Command*>& cmds, size_t pad) {
  for (const Command* k : cmds) out += fmt::format("\n  {:<{}} {}", k->Name(), pad, k->Short);
}

}  // namespace

Status DefaultHelp(Command& c, const Args&) {
  std::string out;
  std::string about = text::TrimSpace(c.Long.empty() ? c.Short : c.Long);
  if (!about.empty()) out += about + "\n\n";

  std::vector<const Command*> subs;
  size_t pad = 11;
  for (const auto& k : c.Commands()) {
    if (!available(*k) && k->Name() != "help") continue;
    subs.push_back(k.get());
    pad = std::max(pad, k->Name().size());
  }
  std::sort(subs.begin(), subs.end(), [](const Command* a, const Command* b) { return a->Name() < b->Name(); });

  std::vector<Flag*> local = c.LocalFlags();
  std::vector<Flag*> inherited = c.InheritedFlags();
  out += "Usage:";
  if (c.Runnable()) {
    std::string line = c.parent_ ? c.parent_->CommandPath() + " " + c.Use : c.Use;
    line += " [flags]";
    out += "\n  " + line;
  }
  if (!subs.empty()) out += "\n  " + c.CommandPath() + " [command]";

  if (!subs.empty()) {
    if (c.Groups().empty()) {
      out += "\n\nAvailable Commands:";
      listCommands(out, subs, pad);
    } else {
      for (const Group& g : c.Groups()) {
        std::vector<const Command*> in;
        for (const Command* k : subs)
          if (k->GroupID == g.ID) in.push_back(k);
        if (in.empty()) continue;
        out += "\n\n" + g.Title;
        listCommands(out, in, pad);
      }
      std::vector<const Command*> rest;
      for (const Command* k : subs)
        if (k->GroupID.empty()) rest.push_back(k);
      if (!rest.empty()) {
        out += "\n\nAdditional Commands:";
        listCommands(out, rest, pad);
      }
    }
  }
  // Every command answers to -h/--help; list it with its own flags.
  Flag help_flag;
  help_flag.Name = "help";
  help_flag.Shorthand = "h";
  help_flag.Usage = "help for " + c.Name();
  local.push_back(&help_flag);
  out += "\n\nFlags:\n" + flagUsages(local);
  if (!inherited.empty()) {
    out.pop_back();
    out += "\n\nGlobal Flags:\n" + flagUsages(inherited);
  }
  if (!subs.empty()) {
    if (out.back() == '\n') out.pop_back();
    out += fmt::format("\n\nUse \"{} [command] --help\" for more information about a command.\n", c.CommandPath());
  }
  if (out.back() != '\n') out += '\n';
  return c.Out().Write(out);
}

// --- help and completion commands ------------------------------------------------------

void Command::AddHelpAndCompletion() {
  auto help = std::make_unique<Command>();
  help->Use = "help [command]";
  help->Short = "Help about any command";
  help->Long = fmt::format(
      "Help provides help for any command in the application.\nSimply type {} help [path to command] for full "
      "details.",
      Name());
  help->Run = [](Command& self, const Args& args) -> Status {
    Command& root = self.Root();
    auto [target, rest] = parser::find(root, args);
    if (!rest.empty()) {
      std::string topic;
      for (const auto& a : args) topic += (topic.empty() ? "" : " ") + a;
      return Fail(Usage(fmt::format("unknown help topic {}", text::Quote(topic))));
    }
    return target->Help();
  };
  AddCommand(std::move(help));

  auto completion = std::make_unique<Command>();
  completion->Use = "completion";
  completion->Short = "Generate the autocompletion script for the specified shell";
  completion->Long = fmt::format(
      "Generate the autocompletion script for {} for the specified shell.\nSee each sub-command's help for "
      "details on how to use the generated script.",
      Name());
  struct CompletionShell {
    const char* name;
    const char* how;
    std::string (*make)(Command&);
  };
  static const CompletionShell shells[] = {
      {"bash", "To load completions in your current shell session:\n\n\tsource <({0} completion bash)", BashCompletion},
      {"zsh", "To load completions in your current shell session:\n\n\tsource <({0} completion zsh)", ZshCompletion},
      {"fish", "To load completions in your current shell session:\n\n\t{0} completion fish | source", FishCompletion},
  };
  for (const CompletionShell& sh : shells) {
    auto k = std::make_unique<Command>();
    k->Use = sh.name;
    k->Short = fmt::format("Generate the autocompletion script for {}", sh.name);
    k->Long = fmt::format(fmt::runtime(sh.how), Name());
    k->ArgRule = NoArgs();
    auto make = sh.make;
    k->Run = [make](Command& self, const Args&) -> Status { return self.Out().Write(make(self.Root())); };
    completion->AddCommand(std::move(k));
  }
  AddCommand(std::move(completion));
}

// --- completion scripts --------------------------------------------------------------

namespace {

struct Node {
  std::string path;                  // "kirv config show"
  std::vector<const Command*> subs;  // visible subcommands
  std::vector<Flag*> flags;          // every flag valid here
};

void collect(Command& c, std::vector<Node>& out) {
  Node n;
  n.path = c.CommandPath();
  for (const auto& k : c.Commands())
    if (!k->Hidden) n.subs.push_back(k.get());
  std::sort(n.subs.begin(), n.subs.end(), [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
  for (Flag* f : c.LocalFlags()) n.flags.push_back(f);
  for (Flag* f : c.InheritedFlags()) n.flags.push_back(f);
  out.push_back(n);
  for (const auto& k : c.Commands())
    if (!k->Hidden) collect(*k, out);
}

// A single-quoted word for sh-like shells.
std::string sq(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

std::string flagWords(const Node& n) {
  std::string w = "--help -h";
  for (Flag* f : n.flags) {
    if (f->Hidden) continue;
    w += " --" + f->Name;
    if (!f->Shorthand.empty()) w += " -" + f->Shorthand;
  }
  return w;
}

std::string valueFlags(const std::vector<Node>& nodes) {
  std::vector<std::string> names;
  for (const Node& n : nodes)
    for (Flag* f : n.flags) {
      if (!f->TakesValue()) continue;
      names.push_back("--" + f->Name);
      if (!f->Shorthand.empty()) names.push_back("-" + f->Shorthand);
    }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : "|") + n;
  return out;
}

std::string pathCases(const std::vector<Node>& nodes) {
  std::string out;
  for (const Node& n : nodes)
    for (const Command* k : n.subs) out += (out.empty() ? "" : "|") + sq(n.path + " " + k->Name());
  return out;
}

}  // namespace

std::string BashCompletion(Command& root) {
  std::vector<Node> nodes;
  collect(root, nodes);
  std::string name = root.Name();
  std::string fn = "_" + name + "_complete";
  std::string vf = valueFlags(nodes);
  std::string out = fmt::format("# bash completion for {0}\n# Load it with: source <({0} completion bash)\n\n", name);
  out += fn + "() {\n";
  out += "  local cur=\"${COMP_WORDS[COMP_CWORD]}\" prev=\"${COMP_WORDS[COMP_CWORD-1]}\"\n";
  out += fmt::format("  local cmdpath={} w i skip=0\n", sq(name));
  out += "  for ((i = 1; i < COMP_CWORD; i++)); do\n";
  out += "    w=\"${COMP_WORDS[i]}\"\n";
  out += "    if ((skip)); then skip=0; continue; fi\n";
  if (!vf.empty()) out += fmt::format("    case \"$w\" in {}) skip=1; continue ;; esac\n", vf);
  out += "    case \"$w\" in -*) continue ;; esac\n";
  out += fmt::format("    case \"$cmdpath $w\" in {}) cmdpath=\"$cmdpath $w\" ;; esac\n", pathCases(nodes));
  out += "  done\n";
  if (!vf.empty())
    out += fmt::format("  case \"$prev\" in {}) COMPREPLY=($(compgen -f -- \"$cur\")); return ;; esac\n", vf);
  out += "  local words flags\n";
  out += "  case \"$cmdpath\" in\n";
  for (const Node& n : nodes) {
    std::string subs;
    for (const Command* k : n.subs) subs += (subs.empty() ? "" : " ") + k->Name();
    out += fmt::format("    {}) words={}; flags={} ;;\n", sq(n.path), sq(subs), sq(flagWords(n)));
  }
  out += "  esac\n";
  out += "  if [[ \"$cur\" == -* ]]; then\n";
  out += "    COMPREPLY=($(compgen -W \"$flags\" -- \"$cur\"))\n";
  out += "  elif [[ -n \"$words\" ]]; then\n";
  out += "    COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n";
  out += "  else\n";
  out += "    COMPREPLY=($(compgen -f -- \"$cur\"))\n";
  out += "  fi\n";
  out += "}\n";
  out += fmt::format("complete -o filenames -F {} {}\n", fn, name);
  return out;
}

std::string ZshCompletion(Command& root) {
  std::vector<Node> nodes;
  collect(root, nodes);
  std::string name = root.Name();
  std::string vf = valueFlags(nodes);
  std::string out =
      fmt::format("#compdef {0}\n# zsh completion for {0}\n# Load it with: source <({0} completion zsh)\n\n", name);
  out += fmt::format("_{}() {{\n", name);
  // "path" is tied to PATH in zsh, so the command path has another name.
  out += fmt::format("  local cmdpath={} w i skip=0\n", sq(name));
  out += "  for ((i = 2; i < CURRENT; i++)); do\n";
  out += "    w=${words[i]}\n";
  out += "    if ((skip)); then skip=0; continue; fi\n";
  if (!vf.empty()) out += fmt::format("    case $w in {}) skip=1; continue ;; esac\n", vf);
  out += "    case $w in -*) continue ;; esac\n";
  out += fmt::format("    case \"$cmdpath $w\" in {}) cmdpath=\"$cmdpath $w\" ;; esac\n", pathCases(nodes));
  out += "  done\n";
  out += "  local -a subs flags\n";
  out += "  case $cmdpath in\n";
  for (const Node& n : nodes) {
    std::string subs;
    for (const Command* k : n.subs) subs += " " + sq(k->Name() + ":" + k->Short);
    out += fmt::format("    {}) subs=({} ); flags=({}) ;;\n", sq(n.path), subs, flagWords(n));
  }
  out += "  esac\n";
  out += "  if [[ ${words[CURRENT]} == -* ]]; then\n";
  out += "    compadd -- $flags\n";
  out += "  elif (( ${#subs} )); then\n";
  out += "    _describe 'command' subs\n";
  out += "  else\n";
  out += "    _files\n";
  out += "  fi\n";
  out += "}\n\n";
  out += fmt::format(
      "if [[ $zsh_eval_context[-1] == loadautofunc ]]; then\n  _{0} \"$@\"\nelse\n  compdef _{0} {0}\nfi\n", name);
  return out;
}

std::string FishCompletion(Command& root) {
  std::vector<Node> nodes;
  collect(root, nodes);
  std::string name = root.Name();
  std::string out = fmt::format("# fish completion for {0}\n# Load it with: {0} completion fish | source\n\n", name);
  out += fmt::format("complete -c {} -f\n", name);
  // The condition "the words typed so far name exactly this command".
  out += fmt::format(
      "function __{0}_at\n"
      "    set -l want $argv\n"
      "    set -l got\n"
      "    set -l tokens (commandline -opc)\n"
      "    for t in $tokens[2..-1]\n"
      "        string match -q -- '-*' $t; and continue\n"
      "        set -a got $t\n"
      "    end\n"
      "    test \"$got\" = \"$want\"\n"
      "end\n\n",
      name);
  for (const Node& n : nodes) {
    std::string rel = n.path.size() > name.size() ? n.path.substr(name.size() + 1) : "";
    std::string cond = fmt::format("__{}_at {}", name, rel);
    for (const Command* k : n.subs)
      out += fmt::format("complete -c {} -n {} -a {} -d {}\n", name, sq(cond), sq(k->Name()), sq(k->Short));
    for (Flag* f : n.flags) {
      if (f->Hidden) continue;
      out += fmt::format("complete -c {} -n {} -l {}", name, sq(cond), f->Name);
      if (!f->Shorthand.empty()) out += " -s " + f->Shorthand;
      if (f->TakesValue()) out += " -r";
      out += " -d " + sq(f->Usage) + "\n";
    }
  }
  return out;
}

}  // namespace kirv::cmdline
