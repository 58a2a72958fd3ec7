// The demo game reads its scene from files that an update delivers: the
// shipped files parse completely, and damaged ones are refused (the game then
// falls back to its built-in map and drawn shapes) instead of read past.
#include "demo_world.h"

#include <gtest/gtest.h>

#include <string>

#include "test_util.h"

namespace {

// Parses the shipped map and sprite text and checks the results against known values, then feeds
// both parsers damaged text. The two parsers share one contract: they return true with the World
// or SpriteSet filled, or false with a message in the error string. The built-in world is checked
// last, since it has to be usable without any file.
TEST(DemoWorldTest, ShippedSceneParses) {
  demo::World world;
  std::string error;
  ASSERT_TRUE(demo::ParseWorld(testutil::ReadFile(DEMO_RELEASE_DIR "/demo/world.map"), world, error))
      << error;
  EXPECT_EQ(world.cols, 20);
  EXPECT_EQ(world.rows, 12);
  EXPECT_FALSE(world.coins.empty());
  EXPECT_FALSE(world.release.empty());
  // Tiles are indexed row first, so y comes before x.
  EXPECT_TRUE(demo::IsWalkable(world.tiles[world.hero.y][world.hero.x]));
  for (const demo::Point& coin : world.coins) {
    EXPECT_TRUE(demo::IsWalkable(world.tiles[coin.y][coin.x]));
  }

  demo::SpriteSet sprites;
  ASSERT_TRUE(
      demo::ParseSprites(testutil::ReadFile(DEMO_RELEASE_DIR "/demo/sprites.txt"), sprites, error))
      << error;
  for (const char* name : {"water", "grass", "flowers", "path", "tree", "rock", "house", "coin",
                           "hero", "hero_step"}) {
    EXPECT_EQ(sprites.count(name), 1u) << name;
  }
  // A pixel keeps alpha in its top byte, so shifting right by 24 leaves alpha alone: 0 here, 0xFF
  // for water.
  EXPECT_EQ(sprites["coin"].pixels[0] >> 24, 0u);             // transparent corner
  EXPECT_EQ(sprites["water"].pixels[0], 0xFF000000u | 0x3a7bd5);  // opaque, palette colour
}

TEST(DemoWorldTest, DamagedFilesAreRefused) {
  struct Case {
    const char* what;
    std::string text;
    bool sprites;
  };
  // This map is 65 dots plus the hero, 66 columns; the tall one is the hero's row plus 64 more, 65
  // rows. Both contain a hero, so a missing hero cannot be the reason for refusal.
  std::string too_wide = "map\n" + std::string(65, '.') + "@\nend\n";
  std::string too_tall = "map\n@\n";
  for (int i = 0; i < 64; ++i) too_tall += ".\n";
  const Case cases[] = {
      {"empty", "", false},
      {"ragged rows", "map\n..@.\n...\nend\n", false},
      {"no hero", "map\n....\nend\n", false},
      {"too wide", too_wide, false},
      {"too tall", too_tall, false},
      {"unknown colour", "color a 000000\nsprite s\n" + std::string(16, 'b') + "\n", true},
      {"short row", "color a 000000\nsprite s\n" + std::string(15, 'a') + "\n", true},
      {"sprite ends early", "color a 000000\nsprite s\n" + std::string(16, 'a') + "\n", true},
      {"bad colour", "color a 00x000\n", true},
  };
  for (const Case& c : cases) {
    std::string error;
    demo::World world;
    demo::SpriteSet sprites;
    bool ok = c.sprites ? demo::ParseSprites(c.text, sprites, error)
                        : demo::ParseWorld(c.text, world, error);
    EXPECT_FALSE(ok) << c.what;
    EXPECT_FALSE(error.empty()) << c.what;
  }
  demo::World built_in = demo::BuiltInWorld();
  EXPECT_GT(built_in.rows, 0);
  EXPECT_FALSE(built_in.coins.empty());
}

}  // namespace
