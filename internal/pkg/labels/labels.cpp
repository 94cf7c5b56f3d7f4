/*
 * Parses label texts and answers questions about a list of them: whether any needs Docker, which
 * platform serves a job's runs-on list, and the label names or texts again. Parse fills the Name,
 * Schema and Arg fields that PickPlatform and ToStrings later read.
 */
#include "internal/pkg/labels/labels.h"

#include <map>

namespace vellicor::labels {

support::Result<Label> Parse(std::string_view text) {
  Label label;
  size_t first = text.find(':');
  label.Name = std::string(text.substr(0, first));
  label.Schema = std::string(SchemeHost);
  if (first != std::string_view::npos) {
    std::string_view rest = text.substr(first + 1);
    size_t second = rest.find(':');
    label.Schema = std::string(rest.substr(0, second));
    if (second != std::string_view::npos) label.Arg = std::string(rest.substr(second + 1));
  }
  if (label.Schema != SchemeHost && label.Schema != SchemeDocker)
    return support::Fail(support::Error::New("unsupported schema: " + label.Schema));
  return label;
}

bool Labels::RequireDocker() const {
  for (const Label& l : *this)
    if (l.Schema == SchemeDocker) return true;
  return false;
}

std::string Labels::PickPlatform(const std::vector<std::string>& runsOn) const {
  std::map<std::string_view, std::string_view> platforms;
  for (const Label& l : *this) {
    if (l.Schema == SchemeHost) {
      platforms[l.Name] = SelfHosted;
    } else if (l.Schema == SchemeDocker) {
      std::string_view image = l.Arg;
      // Only one leading "//" is stripped, so "////img" gives the image "//img".
      if (image.starts_with("//")) image.remove_prefix(2);
      platforms[l.Name] = image;
    }
  }
  for (const std::string& want : runsOn)
    if (auto it = platforms.find(want); it != platforms.end()) return std::string(it->second);
  return std::string(DefaultImage);
}

std::vector<std::string> Labels::Names() const {
  std::vector<std::string> names;
  names.reserve(size());
  for (const Label& l : *this) names.push_back(l.Name);
  return names;
}

std::vector<std::string> Labels::ToStrings() const {
  std::vector<std::string> texts;
  texts.reserve(size());
  for (const Label& l : *this) {
    std::string s = l.Name;
    // Without a schema the argument is not written either.
    if (!l.Schema.empty()) {
      s += ":" + l.Schema;
      if (!l.Arg.empty()) s += ":" + l.Arg;
    }
    texts.push_back(std::move(s));
  }
  return texts;
}

}  // namespace vellicor::labels
