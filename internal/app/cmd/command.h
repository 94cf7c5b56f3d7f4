// The command framework of the runner's command line: a tree of commands
// with local and persistent flags, one-letter flag forms, an argument-count
// check per command, generated help, a version flag, a `help` command and a
// hidden `completion` command. Flag parsing is done by CLI11; the texts of
// help, version and errors are our own.
// A command tree is built and run by one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/errors/errors.h"
#include "support/io/io.h"

namespace vellicor::cmd {

// One flag of a command. Flags that hold a truth value take no value on the
// command line (but accept --name=false); list flags add one entry each time
// they are given, and a comma inside a value does not separate entries.
struct Flag {
  using Target = std::variant<bool*, std::string*, uint16_t*, std::vector<std::string>*>;

  std::string Name;    // without the hyphens
  char Shorthand = 0;  // 0: none
  std::string Usage;
  std::string DefValue;  // the default as the help shows it
  Target Value;
  bool Persistent = false;

  bool IsBool() const { return std::holds_alternative<bool*>(Value); }
  // "string", "uint16", "stringArray", or empty for truth values.
  std::string TypeName() const;
  // "-p, --port" or "--once".
  std::string Display() const;
};

class Command {
 public:
  // The action: the command itself (for its writers) and the positional
  // arguments; a non-empty error fails the run.
  using Action = std::function<support::Error(Command& cmd, const std::vector<std::string>& args)>;

  Command(std::string use, std::string shortHelp) : Use(std::move(use)), Short(std::move(shortHelp)) {}
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // The usage line; its first word is the command's name.
  std::string Use;
  std::string Short;
  // Set on the root: the root then accepts --version / -v.
  std::optional<std::string> Version;
  // Positional arguments allowed at most; none: no check.
  std::optional<std::size_t> MaxArgs;
  // Without an action the command prints its help.
  Action RunE;
  bool Hidden = false;
  // Set on the root: the completion command stays usable but is not listed.
  bool HideCompletionCommand = false;

  // Flags; each sets its target to the default at once.
  void BoolFlag(std::string name, char shorthand, bool* target, bool def, std::string usage);
  void StringFlag(std::string name, char shorthand, std::string* target, std::string def, std::string usage);
  void Uint16Flag(std::string name, char shorthand, uint16_t* target, uint16_t def, std::string usage);
  void StringArrayFlag(std::string name, char shorthand, std::vector<std::string>* target, std::string usage);
  // A text flag valid on this command and on every command below it.
  void PersistentStringFlag(std::string name, char shorthand, std::string* target, std::string def, std::string usage);

  // Adds a subcommand and returns it.
  Command& AddCommand(std::unique_ptr<Command> child);

  // Keeps a value (a flag record, say) alive as long as the command.
  template <class T, class... A>
  T& Own(A&&... args) {
    auto p = std::make_shared<T>(std::forward<A>(args)...);
    T& ref = *p;
    owned_.push_back(std::move(p));
    return ref;
  }

  // Where help, version and output go (set on the root; defaults: the
  // process's standard output and standard error).
  void SetOut(support::Writer* w) { out_ = w; }
  void SetErr(support::Writer* w) { err_ = w; }
  support::Writer& Out() const;
  support::Writer& Err() const;

  std::string Name() const;
  // The names from the root down to this command, joined by blanks.
  std::string CommandPath() const;
  Command* Parent() const { return parent_; }
  Command& Root();
  const std::vector<std::unique_ptr<Command>>& Commands() const { return children_; }
  // Flags of this command, then the persistent flags of its ancestors.
  std::vector<const Flag*> EffectiveFlags() const;

  // The command a list of words selects (the first word that names a
  // subcommand, flags may stand before or after it) and the words left.
  std::pair<Command*, std::vector<std::string>> Find(const std::vector<std::string>& args);

  std::string HelpText() const;

  // Whether the last Execute set the flag of this command on the command
  // line (its default stands otherwise).
  bool Changed(std::string_view name) const;

  // Runs the tree (call it on the root) on the arguments, without the
  // program name: selects the command, parses its flags, prints help or
  // version when asked for, checks the argument count and runs the action.
  // A failure is printed as "Error: " and its message on Err() and returned.
  support::Error Execute(const std::vector<std::string>& args);

 private:
  void addFlag(Flag f);
  void addDefaultCommands();
  support::Error run(const std::vector<std::string>& args);
  support::Error parseFlags(std::vector<std::string> args, std::vector<std::string>& positional, bool& help,
                            bool& version);
  Command* child(const std::string& name) const;
  bool hasAvailableSubCommands() const;

  std::vector<Flag> flags_;
  std::vector<std::string> changed_;  // the flags the command line set
  std::vector<std::unique_ptr<Command>> children_;
  Command* parent_ = nullptr;
  std::vector<std::shared_ptr<void>> owned_;
  support::Writer* out_ = nullptr;
  support::Writer* err_ = nullptr;
  bool defaultsAdded_ = false;
};

// The completion command with its bash, zsh and fish scripts for the tree
// below `root`.
std::unique_ptr<Command> newCompletionCommand(Command& root);

}  // namespace vellicor::cmd
