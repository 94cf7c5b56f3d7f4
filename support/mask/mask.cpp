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

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool inBad = false;
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    if (c < 0x80) {
      n = 1;
    } else {
      // The length of a well-formed sequence starting here, or 0.
      auto at = [&](std::size_t k) -> unsigned { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
      auto cont = [&](std::size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
        unsigned b = at(k);
        return i + k < s.size() && b >= lo && b <= hi;
      };
      if (c >= 0xC2 && c <= 0xDF) {
        if (cont(1)) n = 2;
      } else if (c == 0xE0) {
        if (cont(1, 0xA0) && cont(2)) n = 3;
      } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
        if (cont(1) && cont(2)) n = 3;
      } else if (c == 0xED) {
        if (cont(1, 0x80, 0x9F) && cont(2)) n = 3;
      } else if (c == 0xF0) {
        if (cont(1, 0x90) && cont(2) && cont(3)) n = 4;
      } else if (c >= 0xF1 && c <= 0xF3) {
        if (cont(1) && cont(2) && cont(3)) n = 4;
      } else if (c == 0xF4) {
        if (cont(1, 0x80, 0x8F) && cont(2) && cont(3)) n = 4;
      }
    }
    if (n == 0) {
      if (!inBad) out += '?';
      inBad = true;
      ++i;
      continue;
    }
    inBad = false;
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

}  // namespace vellicor::support::mask
