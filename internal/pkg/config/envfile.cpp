/*
 * Parses dotenv text in one left-to-right pass. EnvParser keeps a byte position and a 1-based line
 * number. Run skips blank lines and comment lines, then reads one name and one value per entry
 * into a map, where a later name replaces an earlier one. The first error ends the parse and names
 * the line it was found on. ParseEnvFile builds a new parser for each call, so calls share no
 * state.
 */
#include "internal/pkg/config/envfile.h"

#include "support/gofmt/gofmt.h"

namespace vellicor::config {

namespace {

// '\n' is left out because newlines end entries. '\r' counts as blank, so CRLF lines are trimmed.
bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

bool nameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
}

class EnvParser {
 public:
  explicit EnvParser(std::string_view text) : s_(text) {}

  support::Result<std::map<std::string, std::string>> Run() {
    std::map<std::string, std::string> out;
    for (;;) {
      while (pos_ < s_.size() && (blank(s_[pos_]) || s_[pos_] == '\n')) advance();
      if (pos_ >= s_.size()) break;
      if (s_[pos_] == '#') {
        skipLine();
        continue;
      }
      std::string name;
      if (support::Error e = readName(name)) return support::Fail(e);
      std::string value;
      if (support::Error e = readValue(value)) return support::Fail(e);
      out.insert_or_assign(std::move(name), std::move(value));
    }
    return out;
  }

 private:
  // This is the one general step that counts lines. skipLine stops before the newline, and the
  // next pass of Run's loop consumes that newline with advance.
  void advance() {
    if (s_[pos_] == '\n') line_++;
    pos_++;
  }
  void skipLine() {
    while (pos_ < s_.size() && s_[pos_] != '\n') pos_++;
  }
  void skipBlanks() {
    while (pos_ < s_.size() && blank(s_[pos_])) pos_++;
  }
  support::Error fail(std::string_view what) const { return support::gofmt::Errorf("line %d: %s", line_, what); }

  support::Error readName(std::string& name) {
    // "export" is dropped only when a blank follows it. "exportA=1" therefore names exportA, and
    // "export" at the very end of the text is read as a name.
    if (s_.substr(pos_).starts_with("export") && pos_ + 6 < s_.size() && blank(s_[pos_ + 6])) {
      size_t keep = pos_;
      pos_ += 6;
      skipBlanks();
      // "export = x" names a variable called export.
      if (pos_ < s_.size() && (s_[pos_] == '=' || s_[pos_] == ':')) pos_ = keep;
    }
    size_t start = pos_;
    while (pos_ < s_.size() && nameChar(s_[pos_])) pos_++;
    name = std::string(s_.substr(start, pos_ - start));
    skipBlanks();
    if (pos_ >= s_.size() || s_[pos_] == '\n')
      return fail(support::gofmt::Sprintf("missing \"=\" after variable name %q", name));
    char c = s_[pos_];
    if (c != '=' && c != ':')
      return fail(support::gofmt::Sprintf("unexpected character %q in variable name", std::string(1, c)));
    // The separator is checked before the empty-name case, so "=value" reports an empty name,
    // while text that starts with some other character reports that character.
    if (name.empty()) return fail("empty variable name");
    pos_++;
    return {};
  }

  support::Error readValue(std::string& value) {
    skipBlanks();
    if (pos_ < s_.size() && (s_[pos_] == '\'' || s_[pos_] == '"')) return readQuoted(value);
    size_t start = pos_;
    skipLine();
    std::string_view raw = s_.substr(start, pos_ - start);
    // A '#' starts a comment only after a blank. The scan starts at index 1, so a leading '#' is
    // kept: "#x" stays "#x", and "x#y" stays whole.
    for (size_t i = 1; i < raw.size(); i++) {
      if (raw[i] == '#' && blank(raw[i - 1])) {
        raw = raw.substr(0, i);
        break;
      }
    }
    while (!raw.empty() && blank(raw.back())) raw.remove_suffix(1);
    value = std::string(raw);
    return {};
  }

  support::Error readQuoted(std::string& value) {
    const int startLine = line_;
    const char quote = s_[pos_++];
    for (;;) {
      // The reported line is the one holding the opening quote, not the line where the text ran
      // out.
      if (pos_ >= s_.size()) return support::gofmt::Errorf("line %d: unterminated quoted value", startLine);
      char c = s_[pos_];
      if (c == quote) {
        pos_++;
        break;
      }
      // Escapes apply only inside double quotes. An unknown escape keeps its backslash, so \z
      // stays \z. A backslash as the very last byte is taken as a plain character, and the value
      // is then reported as unterminated.
      if (quote == '"' && c == '\\' && pos_ + 1 < s_.size()) {
        char e = s_[pos_ + 1];
        switch (e) {
          case 'n': value += '\n'; break;
          case 'r': value += '\r'; break;
          case 't': value += '\t'; break;
          case '"':
          case '\\':
          case '$': value += e; break;
          default:
            value += c;
            value += e;
            break;
        }
        // The two-byte step skips advance, so an escaped newline has to be counted here.
        if (e == '\n') line_++;
        pos_ += 2;
        continue;
      }
      value += c;
      advance();
    }
    // Only blanks or a comment may follow the closing quote.
    skipBlanks();
    // Because fail uses the current line, an error after a multi-line value names the line of the
    // closing quote.
    if (pos_ < s_.size() && s_[pos_] != '\n' && s_[pos_] != '#') return fail("unexpected text after quoted value");
    skipLine();
    return {};
  }

  std::string_view s_;
  size_t pos_ = 0;
  int line_ = 1;
};

}  // namespace

support::Result<std::map<std::string, std::string>> ParseEnvFile(std::string_view text) {
  return EnvParser(text).Run();
}

}  // namespace vellicor::config
