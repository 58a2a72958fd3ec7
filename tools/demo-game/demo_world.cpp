#include "demo_world.h"

#include <cstdlib>
#include <sstream>

namespace demo {

namespace {

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

bool StartsWith(const std::string& s, const char* word, std::string& rest) {
  std::string w(word);
  if (s.compare(0, w.size(), w) != 0) return false;
  if (s.size() > w.size() && s[w.size()] != ' ' && s[w.size()] != '\t') return false;
  rest = Trim(s.substr(w.size()));
  return true;
}

}  // namespace

bool IsWalkable(char tile) {
  return tile == kGrass || tile == kFlowers || tile == kPath;
}

bool ParseWorld(const std::string& text, World& out, std::string& error) {
  World world;
  std::istringstream in(text);
  std::string line, rest;
  bool in_map = false, hero_seen = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (in_map) {
      if (Trim(line) == "end") {
        in_map = false;
        continue;
      }
      if (world.rows == 0) world.cols = static_cast<int>(line.size());
      if (static_cast<int>(line.size()) != world.cols || world.cols == 0) {
        error = "row " + std::to_string(world.rows + 1) + " is not as long as the first";
        return false;
      }
      if (world.cols > kMaxMapSide || world.rows >= kMaxMapSide) {
        error = "the map is larger than 64 x 64";
        return false;
      }
      for (int x = 0; x < world.cols; ++x) {
        char& c = line[static_cast<size_t>(x)];
        if (c == kCoin) {
          world.coins.push_back({x, world.rows});
          c = kGrass;
        } else if (c == kHero) {
          if (!hero_seen) world.hero = {x, world.rows};
          hero_seen = true;
          c = kGrass;
        } else if (c != kWater && c != kFlowers && c != kPath && c != kTree && c != kRock &&
                   c != kHouse) {
          c = kGrass;
        }
      }
      world.tiles.push_back(line);
      ++world.rows;
      continue;
    }
    std::string t = Trim(line);
    if (t.empty() || t[0] == '#') continue;
    if (StartsWith(t, "title", rest)) {
      world.title = rest;
    } else if (StartsWith(t, "release", rest)) {
      world.release = rest;
    } else if (t == "map") {
      in_map = true;
    }
  }
  if (world.rows == 0) {
    error = "no map";
    return false;
  }
  if (!hero_seen) {
    error = "the map has no hero ('@')";
    return false;
  }
  out = std::move(world);
  return true;
}

bool ParseSprites(const std::string& text, SpriteSet& out, std::string& error) {
  std::map<char, uint32_t> palette;
  SpriteSet sprites;
  std::istringstream in(text);
  std::string line, rest, name;
  Sprite sprite;
  int row = -1;  // the next row of `name`, -1 outside a sprite
  int line_number = 0;
  while (std::getline(in, line)) {
    ++line_number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (row >= 0) {
      if (line.size() < kSpriteSize) {
        error = "line " + std::to_string(line_number) + ": sprite " + name + " has a short row";
        return false;
      }
      for (int x = 0; x < kSpriteSize; ++x) {
        char c = line[static_cast<size_t>(x)];
        uint32_t pixel = 0;
        if (c != '.') {
          auto it = palette.find(c);
          if (it == palette.end()) {
            error = "line " + std::to_string(line_number) + ": unknown colour '" + c + "'";
            return false;
          }
          pixel = 0xFF000000u | it->second;
        }
        sprite.pixels[row * kSpriteSize + x] = pixel;
      }
      if (++row == kSpriteSize) {
        sprites[name] = sprite;
        row = -1;
      }
      continue;
    }
    std::string t = Trim(line);
    if (t.empty() || t[0] == '#') continue;
    if (StartsWith(t, "color", rest)) {
      std::istringstream words(rest);
      std::string letter, hex;
      words >> letter >> hex;
      char* end = nullptr;
      unsigned long rgb = std::strtoul(hex.c_str(), &end, 16);
      if (letter.size() != 1 || letter[0] == '.' || hex.size() != 6 || *end != '\0') {
        error = "line " + std::to_string(line_number) + ": bad colour";
        return false;
      }
      palette[letter[0]] = static_cast<uint32_t>(rgb);
    } else if (StartsWith(t, "sprite", rest) && !rest.empty()) {
      name = rest;
      sprite = Sprite();
      row = 0;
    }
  }
  if (row >= 0) {
    error = "sprite " + name + " ends early";
    return false;
  }
  out = std::move(sprites);
  return true;
}

World BuiltInWorld() {
  static const char* const kRows[] = {
      "~~~~~~~~~~~~~~~~",
      "~..T....,...T..~",
      "~.*..###H##..*.~",
      "~...##....#....~",
      "~.T.#..@..#.R..~",
      "~...#......##..~",
      "~.*.#..T....#*.~",
      "~...####....#..~",
      "~~............~~",
      "~~~~~~~~~~~~~~~~",
  };
  std::string text = "title A small meadow\nrelease built-in\nmap\n";
  for (const char* row : kRows) text += std::string(row) + "\n";
  text += "end\n";
  World world;
  std::string error;
  ParseWorld(text, world, error);
  return world;
}

}  // namespace demo
