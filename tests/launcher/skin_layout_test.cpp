// Placing skin elements: anchors, the normal and loading keys, text flags,
// the filled part of a bar and its star.
#include "launcher/skin_layout.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "config/config_mgr.h"

void PrintTo(const SkinRect& r, std::ostream* out) {
  *out << "{" << r.left << ", " << r.top << ", " << r.right << ", " << r.bottom << "}";
}

namespace {

TEST(SkinLayout, AnchorsPlaceInsideTheClientArea) {
  // A 100x40 element with offsets (10, -5) in a 1000x700 client area.
  struct Case {
    const char* anchor;
    int left, top;
  } cases[] = {
      {"", 10, -5},
      {"TopLeft", 10, -5},
      {"Sideways", 10, -5},
      {"TopCenter", 460, -5},
      {"TopRight", 910, -5},
      {"RightCenter", 910, 325},
      {"BottomLeft", 10, 655},
      {"BottomCenter", 460, 655},
      {"bottomright", 910, 655},
      {"LEFTCENTER", 10, 325},
      {"Center", 460, 325},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.anchor);
    EXPECT_EQ(PlaceByAnchor(c.anchor, 10, -5, 100, 40, 1000, 700), (SkinRect{c.left, c.top, c.left + 100, c.top + 40}));
  }
  // Integer division truncates toward zero when the element is larger than the area.
  EXPECT_EQ(PlaceByAnchor("Center", 0, 0, 101, 41, 100, 40).left, 0);
  EXPECT_EQ(PlaceByAnchor("Center", 0, 0, 103, 43, 100, 40), (SkinRect{-1, -1, 102, 42}));
}

TEST(SkinLayout, NormalKeysIgnoreAnchorsLoadingKeysUseThem) {
  const char xml[] =
      "<Config><Progress X='40' Y='520' MaxmizeX='0' MaxmizeY='-60' MaxmizeAnchor='BottomCenter'/>"
      "<Messages X='40' Y='500' W='700' H='20' MaxmizeX='0' MaxmizeY='-30' MaxmizeW='720' MaxmizeH='24'"
      " MaxmizeAnchor='bottomcenter' HAlign='Left' VAlign='Bottom'/>"
      "<Lonely MaxmizeAnchor='BottomRight'/></Config>";
  ConfigMgr config;
  ASSERT_TRUE(config.LoadXml(xml, std::strlen(xml)));
  SkinLayout layout(config);
  EXPECT_EQ(layout.PlaceImage(700, 14, "Config.Progress"), (SkinRect{40, 520, 740, 534}));
  EXPECT_EQ(layout.PlaceArea("Config.Messages"), (SkinRect{40, 500, 740, 520}));
  EXPECT_EQ(layout.MessageFormat(), 0x20u | 0x00u | 0x08u);

  layout.UseLoadingSkin(1280, 1000);
  EXPECT_TRUE(layout.maximised());
  EXPECT_EQ(layout.PlaceImage(700, 14, "Config.Progress"), (SkinRect{290, 926, 990, 940}));
  EXPECT_EQ(layout.PlaceArea("Config.Messages"), (SkinRect{280, 946, 1000, 970}));
  // Missing keys place at 0 (here a 0x0 area anchored bottom-right).
  EXPECT_EQ(layout.PlaceArea("Config.Lonely"), (SkinRect{1280, 1000, 1280, 1000}));
  EXPECT_EQ(layout.PlaceImage(5, 5, "Config.Absent"), (SkinRect{0, 0, 5, 5}));
  layout.UseNormalSkin();
  EXPECT_EQ(layout.PlaceImage(700, 14, "Config.Progress").top, 520);
}

TEST(SkinLayout, TextFormatFlags) {
  struct Case {
    const char *h, *v;
    unsigned flags;
  } cases[] = {
      {"Left", "Top", 0x20},      {"right", "bottom", 0x2A}, {"", "", 0x25},
      {"Center", "Middle", 0x25}, {"LEFT", "CENTER", 0x24},
  };
  for (const Case& c : cases) EXPECT_EQ(TextFormatFlags(c.h, c.v), c.flags) << c.h << "/" << c.v;
}

TEST(SkinLayout, FilledWidthFollowsTheClampedValue) {
  EXPECT_EQ(FilledWidth(700, 0.0f), 0);
  EXPECT_EQ(FilledWidth(700, 0.5f), 350);
  EXPECT_EQ(FilledWidth(700, 1.0f), 700);
  EXPECT_EQ(FilledWidth(700, 0.0999f), 69);  // truncated, never rounded up
  EXPECT_EQ(FilledWidth(700, 3.0f), 700);
  EXPECT_EQ(FilledWidth(700, -1.0f), 0);
  EXPECT_EQ(FilledWidth(700, std::numeric_limits<float>::quiet_NaN()), 0);
  EXPECT_EQ(ClampProgress(0.25f), 0.25f);
}

TEST(SkinLayout, StarSitsAtTheEndOfTheFillAndIsCutAtTheBarStart) {
  const SkinRect bar{40, 520, 740, 534};  // 14 high
  // Centred on the fill's end, vertically centred on the bar, then offset.
  StarPlacement star = PlaceStar(bar, 350, 32, 32, 0, 0);
  EXPECT_EQ(star.target, (SkinRect{374, 511, 406, 543}));
  EXPECT_EQ(star.source_left, 0);
  star = PlaceStar(bar, 350, 32, 32, 3, -2);
  EXPECT_EQ(star.target, (SkinRect{377, 509, 409, 541}));
  // With nothing filled half the star would stand left of the bar: those
  // columns are cut off instead of the star moving right.
  star = PlaceStar(bar, 0, 32, 32, 0, 0);
  EXPECT_EQ(star.target, (SkinRect{40, 511, 56, 543}));
  EXPECT_EQ(star.source_left, 16);
}

TEST(SkinLayout, LoadingBrowserRectLeavesTheBottomSpace) {
  EXPECT_EQ(LoadingBrowserRect(4, 23, 1272, 990, 120), (SkinRect{4, 23, 1276, 893}));
}

}  // namespace
