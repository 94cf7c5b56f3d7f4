/*
 * Implements the command tree. Execute, always run on the root, adds the help and completion
 * commands once, lets Find pick the command from the words, and hands the remaining words to run.
 * run has parseFlags rewrite the words with normalize, parse them with CLI11 and copy each flag's
 * values into its typed target. It then prints help or version, checks the positional count and
 * calls the action, turning exceptions into errors. Output writers and persistent flags are both
 * looked up through the parent chain, and HelpText builds the help from the same flag records.
 */
#include "internal/app/cmd/command.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <new>
#include <system_error>

#include "support/gofmt/gofmt.h"

namespace vellicor::cmd {

using support::Error;

namespace {

// The result of the write is discarded; callers never see a write failure.
void writeAll(support::Writer& w, std::string_view text) { (void)w.Write(text); }

std::string firstWord(const std::string& s) {
  auto end = s.find_first_of(" \t\n");
  return s.substr(0, end);
}

std::string trimRight(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t')) s.pop_back();
  return s;
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The truth values the command line accepts.
std::optional<bool> parseBool(const std::string& s) {
  // Only exact, case-sensitive matches count: "yes" or "tRue" yield nullopt, which the caller
  // reports as invalid syntax.
  static const char* const yes[] = {"1", "t", "T", "true", "TRUE", "True"};
  static const char* const no[] = {"0", "f", "F", "false", "FALSE", "False"};
  for (const char* y : yes)
    if (s == y) return true;
  for (const char* n : no)
    if (s == n) return false;
  return std::nullopt;
}

Error invalidArgument(const Flag& f, const std::string& value, std::string_view why) {
  // %q quotes both the value and the flag display, e.g. invalid argument "8o" for "-p, --port"
  // flag: invalid syntax.
  return support::gofmt::Errorf("invalid argument %q for %q flag: %s", value, f.Display(), std::string(why));
}

// Converts the raw values CLI11 collected for one flag into its target.
Error assign(const Flag& f, const std::vector<std::string>& raw) {
  // No values means the flag was not given, so the target keeps the default its registration
  // already set.
  if (raw.empty()) return {};
  // Dispatches on the target's type: a text flag given several times keeps the last value, and a
  // list flag keeps all values in order without splitting on commas.
  return std::visit(
      [&](auto* target) -> Error {
        using T = std::remove_pointer_t<decltype(target)>;
        if constexpr (std::is_same_v<T, bool>) {
          // Every occurrence is validated; the last valid one wins, and a single bad spelling
          // fails the whole flag.
          for (const auto& r : raw) {
            auto b = parseBool(r);
            if (!b) return invalidArgument(f, r, "invalid syntax");
            *target = *b;
          }
        } else if constexpr (std::is_same_v<T, std::string>) {
          *target = raw.back();
        } else if constexpr (std::is_same_v<T, uint16_t>) {
          for (const auto& r : raw) {
            unsigned long v = 0;
            // from_chars reads "8o" as 8 and stops early, which the end check turns into invalid
            // syntax; "-1" is rejected outright because unsigned parsing takes no sign.
            auto [end, ec] = std::from_chars(r.data(), r.data() + r.size(), v);
            if (r.empty() || ec == std::errc::invalid_argument || end != r.data() + r.size())
              return invalidArgument(f, r, "invalid syntax");
            // Checked after syntax: "70000" parses fully but exceeds 65535, and a digit string too
            // long for unsigned long reports result_out_of_range.
            if (ec == std::errc::result_out_of_range || v > 65535) return invalidArgument(f, r, "value out of range");
            *target = static_cast<uint16_t>(v);
          }
        } else {
          *target = raw;
        }
        return {};
      },
      f.Value);
}

// The built-in flags every command has (help) and the root has (version).
Flag helpFlag(const Command& c, bool* target) {
  // Built for each parse or help text with a target the caller supplies; it is never stored in
  // flags_, so EffectiveFlags does not list it.
  return Flag{"help", 'h', "help for " + c.Name(), "false", target, false};
}
Flag versionFlag(const Command& c, bool* target) {
  return Flag{"version", 'v', "version for " + c.Name(), "false", target, false};
}

bool isZeroDefault(const Flag& f) {
  // Defaults that read as zero are left out of the help, e.g. false for a truth flag, 0 for a
  // port, or the empty list.
  return f.DefValue.empty() || f.DefValue == "false" || f.DefValue == "0" || f.DefValue == "[]";
}

// The flag table of the help: sorted by name, descriptions aligned.
std::string flagUsages(std::vector<Flag> flags) {
  // The vector is a copy, so sorting does not reorder the command's own flags.
  std::sort(flags.begin(), flags.end(), [](const Flag& a, const Flag& b) { return a.Name < b.Name; });
  std::vector<std::pair<std::string, std::string>> lines;
  std::size_t maxlen = 0;
  for (const auto& f : flags) {
    // Six leading blanks for a flag without shorthand line its double hyphen up with the "  -x,
    // --" form.
    std::string left = f.Shorthand ? std::string("  -") + f.Shorthand + ", --" + f.Name : "      --" + f.Name;
    if (auto t = f.TypeName(); !t.empty()) left += " " + t;
    maxlen = std::max(maxlen, left.size());
    std::string usage = f.Usage;
    if (!isZeroDefault(f)) {
      // Text defaults are quoted and the others printed bare, as in (default
      // "./.tuvel/workflows/") versus (default true).
      usage += std::holds_alternative<std::string*>(f.Value) ? support::gofmt::Sprintf(" (default %q)", f.DefValue)
                                                             : " (default " + f.DefValue + ")";
    }
    lines.emplace_back(std::move(left), std::move(usage));
  }
  std::string out;
  // Each description starts three blanks after the longest left column: with "  -h, --help" (12)
  // and "  -v, --version" (15), the help line gets 6 blanks.
  for (const auto& [left, usage] : lines) out += left + std::string(maxlen - left.size() + 3, ' ') + usage + "\n";
  // Drops the final newline; the callers add their own separators.
  return trimRight(out);
}

// Rewrites the forms CLI11 reads differently: "-x=value" becomes
// "--name=value", and an empty "--name=" of a flag with a value becomes
// "--name" "" so that the empty value is taken.
std::vector<std::string> normalize(const std::vector<std::string>& args, const std::vector<Flag>& flags) {
  std::vector<std::string> out;
  bool rest = false;
  for (const auto& a : args) {
    // After "--" every word, the marker included, is copied unchanged.
    if (rest || a == "--") {
      rest = true;
      out.push_back(a);
      continue;
    }
    std::string s = a;
    // E.g. "-p=80" becomes "--port=80"; an unknown shorthand keeps its form and later fails as
    // unknown.
    if (s.size() > 2 && s[0] == '-' && s[1] != '-' && s[2] == '=') {
      for (const auto& f : flags)
        if (f.Shorthand == s[1]) s = "--" + f.Name + s.substr(2);
    }
    // Only a single trailing '=' after a name of at least one character qualifies; "--dir="
    // becomes "--dir" and "", while a truth flag's "--once=" is left unchanged.
    if (startsWith(s, "--") && s.size() > 3 && s.back() == '=' && s.find('=') == s.size() - 1) {
      std::string name = s.substr(2, s.size() - 3);
      auto f = std::find_if(flags.begin(), flags.end(), [&](const Flag& x) { return x.Name == name; });
      if (f != flags.end() && !f->IsBool()) {
        out.push_back("--" + name);
        out.emplace_back();
        continue;
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

Error unknownFlag(const std::string& tok) {
  // The value part is cut off, so "--bogus=1" reports "unknown flag: --bogus".
  if (startsWith(tok, "--")) return Error::New("unknown flag: " + tok.substr(0, tok.find('=')));
  return Error::New(std::string("unknown shorthand flag: '") + (tok.size() > 1 ? tok[1] : '-') + "' in " + tok);
}

Error missingValue(const std::string& tok) {
  if (tok.empty() || startsWith(tok, "--")) return Error::New("flag needs an argument: " + tok);
  // The short form names the letter: "-c" yields "flag needs an argument: 'c' in -c".
  return Error::New(std::string("flag needs an argument: '") + tok.back() + "' in " + tok);
}

}  // namespace

std::string Flag::TypeName() const {
  return std::visit(
      [](auto* t) -> std::string {
        using T = std::remove_pointer_t<decltype(t)>;
        if constexpr (std::is_same_v<T, bool>) return "";
        if constexpr (std::is_same_v<T, std::string>) return "string";
        if constexpr (std::is_same_v<T, uint16_t>) return "uint16";
        return "stringArray";
      },
      Value);
}

std::string Flag::Display() const { return Shorthand ? std::string("-") + Shorthand + ", --" + Name : "--" + Name; }

void Command::addFlag(Flag f) { flags_.push_back(std::move(f)); }

void Command::BoolFlag(std::string name, char shorthand, bool* target, bool def, std::string usage) {
  *target = def;
  addFlag({std::move(name), shorthand, std::move(usage), def ? "true" : "false", target, false});
}

void Command::StringFlag(std::string name, char shorthand, std::string* target, std::string def, std::string usage) {
  *target = def;
  addFlag({std::move(name), shorthand, std::move(usage), std::move(def), target, false});
}

void Command::Uint16Flag(std::string name, char shorthand, uint16_t* target, uint16_t def, std::string usage) {
  *target = def;
  addFlag({std::move(name), shorthand, std::move(usage), std::to_string(def), target, false});
}

void Command::StringArrayFlag(std::string name, char shorthand, std::vector<std::string>* target, std::string usage) {
  target->clear();
  addFlag({std::move(name), shorthand, std::move(usage), "[]", target, false});
}

void Command::PersistentStringFlag(std::string name, char shorthand, std::string* target, std::string def,
                                   std::string usage) {
  *target = def;
  addFlag({std::move(name), shorthand, std::move(usage), std::move(def), target, true});
}

Command& Command::AddCommand(std::unique_ptr<Command> c) {
  c->parent_ = this;
  children_.push_back(std::move(c));
  return *children_.back();
}

support::Writer& Command::Out() const {
  // Created on first use and used only when neither this command nor any ancestor has a writer
  // set.
  static support::FdWriter stdoutWriter(1);
  for (const Command* c = this; c; c = c->parent_)
    if (c->out_) return *c->out_;
  return stdoutWriter;
}

support::Writer& Command::Err() const {
  static support::FdWriter stderrWriter(2);
  for (const Command* c = this; c; c = c->parent_)
    if (c->err_) return *c->err_;
  return stderrWriter;
}

std::string Command::Name() const { return firstWord(Use); }

// E.g. "vellicor_runner daemon", built from the first word of each Use along the way.
std::string Command::CommandPath() const { return parent_ ? parent_->CommandPath() + " " + Name() : Name(); }

Command& Command::Root() { return parent_ ? parent_->Root() : *this; }

std::vector<const Flag*> Command::EffectiveFlags() const {
  std::vector<const Flag*> out;
  for (const auto& f : flags_) out.push_back(&f);
  // Own flags come first; ancestors add only persistent flags, nearest ancestor first. Help and
  // version are not included here.
  for (const Command* p = parent_; p; p = p->parent_)
    for (const auto& f : p->flags_)
      if (f.Persistent) out.push_back(&f);
  return out;
}

Command* Command::child(const std::string& name) const {
  for (const auto& c : children_)
    if (c->Name() == name) return c.get();
  return nullptr;
}

bool Command::hasAvailableSubCommands() const {
  return std::any_of(children_.begin(), children_.end(), [](const auto& c) { return !c->Hidden; });
}

std::pair<Command*, std::vector<std::string>> Command::Find(const std::vector<std::string>& args) {
  Command* c = this;
  std::vector<std::string> rest = args;
  for (;;) {
    auto flags = c->EffectiveFlags();
    // Decides whether the word after a flag is its value, so that a value is not taken for a
    // command name.
    auto takesValue = [&](std::string_view name, bool shorthand) {
      for (const Flag* f : flags)
        if (shorthand ? (name.size() == 1 && f->Shorthand == name[0]) : f->Name == name) return !f->IsBool();
      // An unknown long flag may have a value; an unknown shorthand not.
      return !shorthand && name != "help" && name != "version";
    };
    // Index of the first word that does not start with '-'; only this word is tried as a
    // subcommand at this level.
    std::optional<std::size_t> word;
    for (std::size_t i = 0; i < rest.size(); ++i) {
      const std::string& s = rest[i];
      if (s == "--") break;
      // Only the separate-value forms skip a word: "--config=f.yaml" carries its own value, and
      // "-c" counts as a shorthand only when it is exactly two characters long.
      if (startsWith(s, "--") && s.find('=') == std::string::npos && takesValue(std::string_view(s).substr(2), false)) {
        ++i;
      } else if (s.size() == 2 && s[0] == '-' && s[1] != '-' && takesValue(std::string_view(s).substr(1), true)) {
        ++i;
      } else if (!s.empty() && s[0] != '-') {
        word = i;
        break;
      }
    }
    // When the first plain word names no child, the search stops here even if later words would,
    // so "frobnicate daemon" stays on the root.
    Command* next = word ? c->child(rest[*word]) : nullptr;
    if (!next) return {c, rest};
    // The command's name is removed and the flags around it remain for that command to parse, e.g.
    // {"-c","f.yaml","daemon"} selects daemon with {"-c","f.yaml"}.
    rest.erase(rest.begin() + static_cast<std::ptrdiff_t>(*word));
    c = next;
  }
}

Error Command::parseFlags(std::vector<std::string> args, std::vector<std::string>& positional, bool& help,
                          bool& version) {
  std::vector<Flag> flags;
  // The records are copied so that help and version can be added for this parse only.
  for (const Flag* f : EffectiveFlags()) flags.push_back(*f);
  flags.push_back(helpFlag(*this, &help));
  if (!parent_ && Version) flags.push_back(versionFlag(*this, &version));
  args = normalize(args, flags);

  try {
    CLI::App app;
    // Removes CLI11's own help flag, so -h/--help is handled by the added record and the help text
    // stays ours.
    app.set_help_flag();
    // Unknown words are kept in remaining() instead of raising an exception, so the error text can
    // be built below.
    app.allow_extras();
    std::vector<CLI::Option*> opts;
    for (const auto& f : flags) {
      std::string spec = (f.Shorthand ? std::string("-") + f.Shorthand + "," : "") + "--" + f.Name;
      // Truth flags take no value; the others take exactly one per occurrence.
      CLI::Option* o = f.IsBool() ? app.add_flag(spec) : app.add_option(spec)->expected(1);
      // Keeps every occurrence so assign sees all values, e.g. repeated list entries.
      o->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
      opts.push_back(o);
    }
    // Every word that is neither a flag nor a flag value goes to positional.
    app.add_option("args", positional);

    // CLI11's vector overload of parse consumes its argument from the back, so the words are
    // handed over reversed to be read in command-line order.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    try {
      app.parse(reversed);
    } catch (const CLI::ArgumentMismatch&) {
      // Only the last word can lack its value: the one before the end is
      // always taken as a value, whatever it looks like.
      return missingValue(args.empty() ? std::string() : args.back());
    }
    for (const auto& extra : app.remaining())
      if (extra != "--") return unknownFlag(extra);
    // Cleared before each assignment pass, so Changed reflects only the latest command line.
    changed_.clear();
    for (std::size_t i = 0; i < flags.size(); ++i) {
      if (opts[i]->count() > 0) changed_.push_back(flags[i].Name);
      // Targets are assigned in flag order, and the first conversion error stops the loop, leaving
      // later targets at their defaults.
      if (auto err = assign(flags[i], opts[i]->results())) return err;
    }
  } catch (const CLI::Error& e) {
    // Other CLI11 parse errors keep CLI11's own message.
    return Error::New(e.what());
  } catch (const std::exception& e) {
    return Error::New(std::string("parse the command line: ") + e.what());
  }
  return {};
}

bool Command::Changed(std::string_view name) const { return std::ranges::find(changed_, name) != changed_.end(); }

Error Command::run(const std::vector<std::string>& args) {
  std::vector<std::string> positional;
  bool help = false;
  bool version = false;
  if (auto err = parseFlags(args, positional, help, version)) return err;
  // Help wins over version and over the action; neither of them checks the argument count.
  if (help) {
    writeAll(Out(), HelpText());
    return {};
  }
  if (version) {
    writeAll(Out(), Name() + " version " + Version.value_or("") + "\n");
    return {};
  }
  // A command without an action, such as the root, prints its help, so MaxArgs is never checked on
  // it.
  if (!RunE) {
    writeAll(Out(), HelpText());
    return {};
  }
  // E.g. MaxArgs 0 and one word give "accepts at most 0 arg(s), received 1".
  if (MaxArgs && positional.size() > *MaxArgs)
    return support::gofmt::Errorf("accepts at most %d arg(s), received %d", *MaxArgs, positional.size());
  try {
    return RunE(*this, positional);
  } catch (const std::bad_alloc&) {
    return Error::New("the runner ran out of memory");
  } catch (const std::system_error& e) {
    // The standard library reports a thread it cannot start with this error code.
    if (e.code() == std::errc::resource_unavailable_try_again)
      return Error::New("unable to start a thread: " + e.code().message());
    return Error::New(e.what());
  } catch (const std::exception& e) {
    return Error::New(e.what());
  } catch (...) {
    // Exceptions of other types carry no message, so only the command name is given.
    return Error::New("the " + Name() + " command failed unexpectedly");
  }
}

void Command::addDefaultCommands() {
  // Runs once per tree and only when the command has subcommands, so a tree without children gets
  // neither help nor completion.
  if (defaultsAdded_ || children_.empty()) return;
  defaultsAdded_ = true;

  auto help = std::make_unique<Command>("help [command]", "Help about any command");
  help->RunE = [](Command& self, const std::vector<std::string>& args) -> Error {
    // Resolves the words from the root, so "help daemon" shows daemon's help, and no word or an
    // unknown word shows the root's help.
    writeAll(self.Out(), self.Root().Find(args).first->HelpText());
    return {};
  };
  AddCommand(std::move(help));

  auto completion = newCompletionCommand(*this);
  // Read when the defaults are added on the first Execute; changing HideCompletionCommand
  // afterwards has no effect.
  completion->Hidden = HideCompletionCommand;
  AddCommand(std::move(completion));
}

Error Command::Execute(const std::vector<std::string>& args) {
  // Any command forwards to its root, so the words are always resolved from the top of the tree.
  if (parent_) return Root().Execute(args);
  addDefaultCommands();
  auto [c, rest] = Find(args);
  Error err = c->run(rest);
  // The error is printed once here and still returned, so callers only decide the exit status.
  if (err) writeAll(Err(), "Error: " + err.Message() + "\n");
  return err;
}

std::string Command::HelpText() const {
  std::string text;
  if (auto s = trimRight(Short); !s.empty()) text += s + "\n\n";
  const bool runnable = static_cast<bool>(RunE);
  const bool subs = hasAvailableSubCommands();
  // With neither an action nor a listed subcommand, only the short text is shown.
  if (!runnable && !subs) return text;

  std::vector<Flag> local;
  std::vector<Flag> inherited;
  bool dummy = false;
  for (const auto& f : flags_) local.push_back(f);
  // dummy only gives the help and version records a target; nothing is parsed here.
  local.push_back(helpFlag(*this, &dummy));
  if (!parent_ && Version) local.push_back(versionFlag(*this, &dummy));
  for (const Command* p = parent_; p; p = p->parent_)
    for (const auto& f : p->flags_)
      if (f.Persistent) inherited.push_back(f);

  text += "Usage:";
  if (runnable) {
    std::string line = parent_ ? parent_->CommandPath() + " " + Use : Use;
    // Appended unless Use already mentions flags, e.g. "vellicor_runner daemon [flags]".
    if (line.find("[flags]") == std::string::npos) line += " [flags]";
    text += "\n  " + line;
  }
  if (subs) {
    text += "\n  " + CommandPath() + " [command]";
    text += "\n\nAvailable Commands:";
    std::vector<const Command*> sorted;
    // Names are padded to at least 11 characters, or to the longest child name including hidden
    // ones; with generate-config that is 15.
    std::size_t pad = 11;
    for (const auto& c : children_) {
      pad = std::max(pad, c->Name().size());
      if (!c->Hidden) sorted.push_back(c.get());
    }
    std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->Name() < b->Name(); });
    for (const Command* c : sorted) {
      std::string name = c->Name();
      text += "\n  " + name + std::string(pad - name.size(), ' ') + " " + c->Short;
    }
  }
  text += "\n\nFlags:\n" + flagUsages(local);
  if (!inherited.empty()) text += "\n\nGlobal Flags:\n" + flagUsages(inherited);
  // This hint is added only when there are subcommands to name.
  if (subs) text += "\n\nUse \"" + CommandPath() + " [command] --help\" for more information about a command.";
  return text + "\n";
}

}  // namespace vellicor::cmd
