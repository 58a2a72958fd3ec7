// The demo game's world: a tile map and 16 x 16 pixel sprites, read from the
// text files the game finds in its working directory (delivered by the
// loader's update), with a built-in map when they are missing or unreadable.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace demo {

constexpr int kSpriteSize = 16;
constexpr int kMaxMapSide = 64;

// Tile characters of the map.
constexpr char kWater = '~';
constexpr char kGrass = '.';
constexpr char kFlowers = ',';
constexpr char kPath = '#';
constexpr char kTree = 'T';
constexpr char kRock = 'R';
constexpr char kHouse = 'H';
constexpr char kCoin = '*';  // a coin lying on grass
constexpr char kHero = '@';  // where the hero starts, on grass

struct Point {
  int x = 0;
  int y = 0;
};

struct World {
  std::string title;
  std::string release;             // the resources' release label
  int cols = 0;
  int rows = 0;
  std::vector<std::string> tiles;  // rows x cols ground tiles (coins and hero removed)
  std::vector<Point> coins;
  Point hero;
};

// Pixels as 0xAARRGGBB; alpha 0 is transparent.
struct Sprite {
  uint32_t pixels[kSpriteSize * kSpriteSize] = {};
};
using SpriteSet = std::map<std::string, Sprite>;

// "title TEXT", "release TEXT", then "map", one line a row, "end". '#' at the
// start of a line outside the map starts a comment. False with a reason for
// a map that is empty, ragged, larger than 64 x 64 or has no hero.
bool ParseWorld(const std::string& text, World& out, std::string& error);
// "color LETTER RRGGBB" lines, then "sprite NAME" followed by 16 rows of 16
// letters ('.' transparent). False for an unknown letter or a short sprite.
bool ParseSprites(const std::string& text, SpriteSet& out, std::string& error);

World BuiltInWorld();

bool IsWalkable(char tile);

}  // namespace demo
