// A command-line flag set in the style of `docker run`: long flags written
// "--name value" or "--name=value", one-letter forms written "-n value",
// "-nvalue" or "-n=value", grouped one-letter booleans ("-it"), "--" ending
// the flags, repeatable list flags and typed values. Parse errors carry the
// texts users of such command lines know ("unknown flag: --x", ...).
// A flag set is filled and parsed by one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/errors/errors.h"

namespace vellicor::support::flags {

// The error of "--help" (or "-h" when no flag owns that letter).
extern const ErrorKind HelpRequested;

// The value behind a flag: reads one occurrence's text.
class Value {
 public:
  virtual ~Value() = default;
  // Reads the text of one occurrence; the error's text is shown after
  // "invalid argument ... flag: ".
  virtual Error Set(const std::string& text) = 0;
  // The current value as text (defaults in the usage listing).
  virtual std::string String() const = 0;
  // A short type name for the usage listing ("string", "list", ...).
  virtual std::string Type() const = 0;
};

struct Flag {
  std::string Name;
  std::string Shorthand;  // one character or empty
  std::string Usage;
  std::string DefValue;
  // The value used when the flag is written without one; "true" for
  // booleans, empty when a value is required.
  std::string NoOptDefVal;
  bool Changed = false;
  bool Hidden = false;
  std::map<std::string, std::vector<std::string>> Annotations;
  std::shared_ptr<flags::Value> Value;
};

// Checks (and may rewrite) one value of a list flag.
using Validator = std::function<Result<std::string>(const std::string&)>;

class FlagSet {
 public:
  explicit FlagSet(std::string name);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  const std::string& Name() const { return name_; }
  // With interspersed (the default) flags and other words may be mixed;
  // without, the first word that is not a flag ends the flags.
  void SetInterspersed(bool on) { interspersed_ = on; }

  // Registers a flag. A name or a shorthand registered twice replaces nothing:
  // the call is ignored and the first registration stays.
  Flag& Var(std::shared_ptr<flags::Value> value, std::string name, std::string shorthand, std::string usage);

  // Typed registrations bound to caller-owned storage, which is set to the
  // default at once.
  Flag& BoolVar(bool* p, std::string name, std::string shorthand, bool def, std::string usage);
  Flag& StringVar(std::string* p, std::string name, std::string shorthand, std::string def, std::string usage);
  Flag& IntVar(int* p, std::string name, std::string shorthand, int def, std::string usage);
  Flag& Int64Var(int64_t* p, std::string name, std::string shorthand, int64_t def, std::string usage);
  Flag& Uint16Var(uint16_t* p, std::string name, std::string shorthand, uint16_t def, std::string usage);
  Flag& Uint64Var(uint64_t* p, std::string name, std::string shorthand, uint64_t def, std::string usage);
  // Nanoseconds, read from texts such as "1m30s" or "500ms".
  Flag& DurationVar(int64_t* p, std::string name, std::string shorthand, int64_t def, std::string usage);
  // A repeatable flag; each occurrence appends one value (after the
  // validator, when one is given, has accepted and possibly rewritten it).
  Flag& ListVar(std::vector<std::string>* p, std::string name, std::string shorthand, std::string usage,
                Validator validator = {});
  // A repeatable "key=value" flag; the key is the text before the first "="
  // and a bare key maps to the empty text; a later key replaces an earlier.
  Flag& MapVar(std::map<std::string, std::string>* p, std::string name, std::string shorthand, std::string usage,
               Validator validator = {});

  // Reads the words. Stops at the first error.
  Error Parse(const std::vector<std::string>& arguments);
  bool Parsed() const { return parsed_; }
  // The words that were not flags, in order (including those after "--").
  const std::vector<std::string>& Args() const { return args_; }

  Flag* Lookup(std::string_view name);
  const Flag* Lookup(std::string_view name) const;
  // Whether the flag was given in the parsed words.
  bool Changed(std::string_view name) const;
  // Sets a flag as if it had been given ("invalid argument" errors alike).
  Error Set(std::string_view name, const std::string& value);

  Error SetAnnotation(std::string_view name, std::string key, std::vector<std::string> values);
  Error MarkHidden(std::string_view name);
  // The flags in registration order.
  const std::vector<std::shared_ptr<Flag>>& Flags() const { return flags_; }
  // One line per visible flag: "  -e, --env list   Set environment variables".
  std::string FlagUsages() const;

 private:
  Error set(Flag& flag, const std::string& value);
  // The words after the current one are arguments[next...]; taking a
  // flag's value from them advances `next`.
  Error parseLong(const std::string& word, const std::vector<std::string>& arguments, std::size_t& next);
  Error parseShort(const std::string& word, const std::vector<std::string>& arguments, std::size_t& next);

  std::string name_;
  bool interspersed_ = true;
  bool parsed_ = false;
  std::vector<std::shared_ptr<Flag>> flags_;
  std::map<std::string, std::shared_ptr<Flag>, std::less<>> byName_;
  std::map<char, std::shared_ptr<Flag>> byShorthand_;
  std::vector<std::string> args_;
};

// Readers with the behaviour (and error texts) of the usual number, truth
// value and duration syntaxes of such command lines.
// Base 0 takes the prefixes 0x, 0o, 0b and a leading 0 (octal), and
// underscores between digits. Errors read
// `strconv.ParseInt: parsing "x": invalid syntax` / `value out of range`.
Result<int64_t> ParseInt(std::string_view text, int base, int bits);
Result<uint64_t> ParseUint(std::string_view text, int base, int bits);
// 1, t, T, TRUE, true, True and 0, f, F, FALSE, false, False.
Result<bool> ParseBool(std::string_view text);
// "300ms", "-1.5h", "2h45m"; units ns, us (µs), ms, s, m, h. Nanoseconds.
Result<int64_t> ParseDuration(std::string_view text);
// A size such as "512m", "1.5g" or "1 GiB": units k, m, g, t and p count
// in powers of 1024, with or without "i" and "b". Errors read
// `invalid size: '...'`.
Result<int64_t> RAMInBytes(std::string_view size);
// The duration as "1h2m3.5s", "500ms", "0s".
std::string FormatDuration(int64_t ns);

}  // namespace vellicor::support::flags
