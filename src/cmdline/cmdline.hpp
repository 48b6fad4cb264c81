// A small command-line parser: a tree of commands with persistent flags, help
// groups, hidden commands, a help command and shell completion generated from
// the tree.
//
// The order of events is part of the contract, because callers rely on what
// has been read when something fails:
//   1. the command is picked from the leading words; an unknown word on a
//      command that takes subcommands fails here, before any flag is read;
//   2. flags are parsed left to right and each value is stored as soon as it
//      is read; the first bad flag stops the parse;
//   3. a help flag prints help; a command without a run function prints help
//      (or refuses an unknown subcommand);
//   4. the arguments are checked;
//   5. the pre-run hook runs, then the command.
// Every error of steps 1 to 4 carries UsageError.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/io.hpp"

namespace kirv::cmdline {

// Marks an error of the command line itself (unknown command or flag, bad
// value, wrong number of arguments). Test with err.As<UsageError>().
struct UsageError {};
Error Usage(std::string text);

class Command;
using Args = std::vector<std::string>;
using RunFunc = std::function<Status(Command&, const Args&)>;
using ArgsFunc = std::function<Status(Command&, const Args&)>;
using HelpFunc = std::function<Status(Command&, const Args&)>;

// Argument rules; their texts are the parser's own.
ArgsFunc NoArgs();  // any argument: unknown command "x" for "kirv status"
ArgsFunc ArbitraryArgs();
ArgsFunc MinimumNArgs(int n);          // requires at least %d arg(s), only received %d
ArgsFunc MaximumNArgs(int n);          // accepts at most %d arg(s), received %d
ArgsFunc ExactArgs(int n);             // accepts %d arg(s), received %d
ArgsFunc RangeArgs(int min, int max);  // accepts between %d and %d arg(s), received %d

struct Group {
  std::string ID;
  std::string Title;
};

struct Flag {
  enum class Type { kBool, kString, kInt, kStrings };
  std::string Name;
  std::string Shorthand;
  std::string Usage;
  Type Kind = Type::kBool;
  std::string Default;  // as text, for help
  bool Hidden = false;
  bool Changed = false;
  bool* BoolValue = nullptr;
  std::string* StringValue = nullptr;
  int64_t* IntValue = nullptr;
  std::vector<std::string>* StringsValue = nullptr;

  bool TakesValue() const { return Kind != Type::kBool; }
  // Stores a value read from the command line.
  Status Set(std::string_view value);
};

// The flags of one command. Registering a flag binds it to the caller's
// variable and resets that variable to the default, so every parse starts
// from the defaults.
class FlagSet {
 public:
  void Bool(bool* p, std::string name, std::string shorthand, bool def, std::string usage);
  void String(std::string* p, std::string name, std::string shorthand, std::string def, std::string usage);
  void Int(int64_t* p, std::string name, std::string shorthand, int64_t def, std::string usage);
  // A list flag: may repeat, and each value may hold several names separated
  // by commas.
  void Strings(std::vector<std::string>* p, std::string name, std::string shorthand, std::string usage);

  Flag* Lookup(std::string_view name);
  Flag* LookupShort(char c);
  const std::vector<std::unique_ptr<Flag>>& All() const { return flags_; }

 private:
  Flag& add(std::string name, std::string shorthand, std::string usage, Flag::Type kind);
  std::vector<std::unique_ptr<Flag>> flags_;
};

class Command {
 public:
  Command() = default;
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  std::string Use;    // the name, then what the usage line shows after it
  std::string Short;  // one line for lists
  std::string Long;   // the help text; Short when empty
  std::string GroupID;
  bool Hidden = false;
  ArgsFunc ArgRule;  // unset: any arguments, except for a command with
                     // subcommands, which refuses unknown words
  RunFunc Run;       // unset: the command only groups subcommands
  // Runs before the run function of this command and every command below it.
  RunFunc PersistentPreRun;
  // What the program hangs on a command (a root's for the whole run) for its
  // run functions to find; the parser never reads it.
  std::any Attachment;

  std::string Name() const;
  // The names from the root down, separated by blanks ("kirv config show").
  std::string CommandPath() const;
  Command* Parent() const { return parent_; }
  Command& Root();
  bool Runnable() const { return static_cast<bool>(Run); }

  Command& AddCommand(std::unique_ptr<Command> c);
  void AddGroup(Group g) { groups_.push_back(std::move(g)); }
  const std::vector<Group>& Groups() const { return groups_; }
  const std::vector<std::unique_ptr<Command>>& Commands() const { return children_; }
  Command* FindChild(std::string_view name) const;

  // This command's own flags, and the flags it passes down to every command
  // below it.
  FlagSet& Flags() { return flags_; }
  FlagSet& PersistentFlags() { return persistent_; }
  // Whether a flag (own or inherited) was given on the command line.
  bool Changed(std::string_view name);
  std::vector<Flag*> LocalFlags();      // own and own persistent
  std::vector<Flag*> InheritedFlags();  // persistent flags of the parents

  // Streams; a command without its own uses its parent's.
  void SetIn(Reader* r) { in_ = r; }
  void SetOut(Writer* w) { out_ = w; }
  void SetErr(Writer* w) { err_ = w; }
  Reader& In();
  Writer& Out();
  Writer& ErrOut();

  // The context of the run; commands get the root's.
  void SetContext(Context c) { ctx_ = std::move(c); }
  const Context& Ctx();

  void SetHelpFunc(HelpFunc f) { help_ = std::move(f); }
  // The help function in force (own or inherited).
  HelpFunc GetHelpFunc();
  // Prints this command's help through the help function in force.
  Status Help();

  // Adds the help command and the completion command to a root.
  void AddHelpAndCompletion();

  // Runs a command line (the words after the program name). Returns the
  // command's error or the parser's.
  Status Execute(const Args& args);
  // The command that Execute picked (the root when none was found).
  Command* Executed() const { return executed_; }

 private:
  friend Status DefaultHelp(Command&, const Args&);
  friend class Parser;
  Flag* findFlag(std::string_view name);
  Flag* findShort(char c);

  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  std::vector<Group> groups_;
  FlagSet flags_;
  FlagSet persistent_;
  bool help_flag_ = false;
  Reader* in_ = nullptr;
  Writer* out_ = nullptr;
  Writer* err_ = nullptr;
  std::optional<Context> ctx_;
  HelpFunc help_;
  Command* executed_ = nullptr;
};

// The parser's own help layout for a command, written to its stdout.
Status DefaultHelp(Command& c, const Args& args);

// Shell completion scripts generated from the tree under root.
std::string BashCompletion(Command& root);
std::string ZshCompletion(Command& root);
std::string FishCompletion(Command& root);

}  // namespace kirv::cmdline
