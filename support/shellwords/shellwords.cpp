/*
 * Walks the text once with an index, building the current word in a buffer beside a flag that
 * records whether a word is open. Each branch consumes its own characters and continues. A
 * separator or the end of the text pushes the open word. Any unclosed quote or trailing backslash
 * fails the whole split, and no words are returned.
 */
#include "support/shellwords/shellwords.h"

namespace vellicor::support::shellwords {

const ErrorKind UnterminatedSingleQuote{"unterminated single quote"};
const ErrorKind UnterminatedDoubleQuote{"unterminated double quote"};
const ErrorKind UnterminatedEscape{"unterminated escape"};

namespace {
bool isSeparator(char c) { return c == ' ' || c == '\t' || c == '\n'; }
}  // namespace

Result<std::vector<std::string>> Split(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  // The flag, not the buffer's length, says a word exists, so '' still yields one empty word.
  bool inWord = false;
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    char c = text[i];
    if (isSeparator(c)) {
      if (inWord) {
        words.push_back(std::move(word));
        word.clear();
        inWord = false;
      }
      i++;
      continue;
    }
    if (c == '\\') {
      if (i + 1 >= n) return Fail(Error::New(UnterminatedEscape, "Unterminated backslash-escape"));
      // A backslash-newline adds nothing and leaves the flag as it was, so "a\\\nb" joins to "ab".
      if (text[i + 1] != '\n') {
        word += text[i + 1];
        inWord = true;
      }
      i += 2;
      continue;
    }
    if (c == '\'') {
      // Single quotes have no escapes, so the first quote after the opening one closes the piece
      // whatever stands before it.
      size_t end = text.find('\'', i + 1);
      if (end == std::string_view::npos) {
        return Fail(Error::New(UnterminatedSingleQuote, "Unterminated single-quoted string"));
      }
      word.append(text.substr(i + 1, end - i - 1));
      inWord = true;
      i = end + 1;
      continue;
    }
    if (c == '"') {
      inWord = true;
      i++;
      bool closed = false;
      while (i < n) {
        char d = text[i];
        if (d == '"') {
          closed = true;
          i++;
          break;
        }
        // A backslash that is the last character falls through and is kept; the loop then ends
        // with the quote unclosed.
        if (d == '\\' && i + 1 < n) {
          char e = text[i + 1];
          if (e == '$' || e == '`' || e == '"' || e == '\\') {
            word += e;
            i += 2;
            continue;
          }
          if (e == '\n') {
            i += 2;
            continue;
          }
        }
        // A backslash before any other character is kept with it, so \n inside double quotes stays
        // a backslash and an n.
        word += d;
        i++;
      }
      if (!closed) return Fail(Error::New(UnterminatedDoubleQuote, "Unterminated double-quoted string"));
      continue;
    }
    word += c;
    inWord = true;
    i++;
  }
  if (inWord) words.push_back(std::move(word));
  return words;
}

}  // namespace vellicor::support::shellwords
