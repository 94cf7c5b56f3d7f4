// The lines of a multi-line secret that are masked on their own, so that
// the secret stays hidden when it is printed one line at a time: each line
// (a trailing carriage return dropped) except one shorter than three
// characters or made only of punctuation and spaces (such as "{" or "},"),
// which would hide too much ordinary text alone.
//
// Threads: pure functions, callable from any thread.
#pragma once

#include <string_view>
#include <vector>

namespace vellicor::support::mask {

// Whether a line of a multi-line secret is masked on its own.
bool LineWorthMasking(std::string_view line);

// The lines of the secret worth masking alone, in order, as views into it;
// none when the secret holds no line feed.
std::vector<std::string_view> LinesWorthMasking(std::string_view secret);

}  // namespace vellicor::support::mask
