#include "rollout.h"

namespace Rollout {

uint32_t Bucket(uint32_t address, const std::string& product) {
  // FNV-1a over the product name and the address, then the splitmix64
  // finaliser so neighbouring addresses land far apart. Changing this
  // reshuffles every player: it is part of what a rollout promises.
  uint64_t h = 0xcbf29ce484222325ull;
  auto mix = [&h](uint8_t byte) {
    h ^= byte;
    h *= 0x100000001b3ull;
  };
  for (unsigned char c : product) mix(c);
  mix(0);
  for (int shift = 24; shift >= 0; shift -= 8) mix(static_cast<uint8_t>(address >> shift));
  h += 0x9e3779b97f4a7c15ull;
  h = (h ^ (h >> 30)) * 0xbf58476d1ce4e5b9ull;
  h = (h ^ (h >> 27)) * 0x94d049bb133111ebull;
  h ^= h >> 31;
  return static_cast<uint32_t>(h % kBuckets);
}

bool ParsePercent(const std::string& text, uint32_t& hundredths) {
  size_t dot = text.find('.');
  std::string whole = text.substr(0, dot);
  std::string fraction = dot == std::string::npos ? "" : text.substr(dot + 1);
  auto digits = [](const std::string& s) { return s.find_first_not_of("0123456789") == std::string::npos; };
  if (whole.empty() || whole.size() > 3 || !digits(whole) || fraction.size() > 2 || !digits(fraction) ||
      (dot != std::string::npos && fraction.empty())) {
    return false;
  }
  while (fraction.size() < 2) fraction += '0';
  uint32_t value = static_cast<uint32_t>(std::stoul(whole)) * 100 + static_cast<uint32_t>(std::stoul(fraction));
  if (value > kBuckets) return false;
  hundredths = value;
  return true;
}

std::string FormatPercent(uint32_t hundredths) {
  std::string text = std::to_string(hundredths / 100);
  uint32_t rest = hundredths % 100;
  if (rest != 0) {
    text += '.';
    text += static_cast<char>('0' + rest / 10);
    if (rest % 10 != 0) text += static_cast<char>('0' + rest % 10);
  }
  return text;
}

}  // namespace Rollout
