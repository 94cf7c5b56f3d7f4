#include "support/mask/mask.h"

#include <algorithm>

namespace vellicor::support::mask {

namespace {

bool blank(std::string_view line) {
  return line.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos;
}

}  // namespace

bool Masker::addOne(std::string_view mask) {
  if (mask.empty()) return false;
  if (std::find(masks_.begin(), masks_.end(), mask) != masks_.end()) return false;
  masks_.emplace_back(mask);
  auto& bucket = byFirst_[static_cast<unsigned char>(mask[0])];
  bucket.push_back(static_cast<uint32_t>(masks_.size() - 1));
  std::stable_sort(bucket.begin(), bucket.end(),
                   [this](uint32_t a, uint32_t b) { return masks_[a].size() > masks_[b].size(); });
  return true;
}

bool Masker::Add(std::string_view secret) {
  bool added = addOne(secret);
  if (secret.find('\n') == std::string_view::npos) return added;
  std::size_t start = 0;
  while (start <= secret.size()) {
    std::size_t end = secret.find('\n', start);
    if (end == std::string_view::npos) end = secret.size();
    std::string_view line = secret.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!blank(line)) added = addOne(line) || added;
    start = end + 1;
  }
  return added;
}

std::string Masker::Replace(std::string_view text) const {
  if (masks_.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto& bucket = byFirst_[static_cast<unsigned char>(text[i])];
    bool replaced = false;
    for (uint32_t idx : bucket) {
      const std::string& m = masks_[idx];
      if (text.compare(i, m.size(), m) == 0) {
        out += MaskReplacement;
        i += m.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out += text[i++];
  }
  return out;
}

}  // namespace vellicor::support::mask
