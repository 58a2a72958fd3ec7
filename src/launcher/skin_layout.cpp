/*
 * Computes the launcher's rectangles and text flags from configuration keys. One flag selects the
 * skin and with it the set of keys; only the loading skin goes through the anchor arithmetic,
 * using the client size it was last given. The free functions depend on their arguments alone.
 */
#include "launcher/skin_layout.h"

#include <cmath>
#include <cstdint>

#include "config/config_mgr.h"

namespace {

// Folds ASCII letters only, so the locale has no influence. Both strings must end together: "Top"
// doesn't match "TopRight".
bool SameIgnoringCase(const std::string& a, const char* b) {
  size_t i = 0;
  for (; i < a.size() && b[i] != '\0'; ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return i == a.size() && b[i] == '\0';
}

}  // namespace

SkinRect PlaceByAnchor(const std::string& anchor, int x, int y, int w, int h, int cw, int ch) {
  int left = x, top = y;
  // Offsets are added after anchoring, so a right-anchored element needs a negative x to move
  // inwards: cw 800, w 100, x -10 gives left 690 and right 790.
  const int centre_x = x + (cw - w) / 2, right_x = x + cw - w;
  const int centre_y = y + (ch - h) / 2, bottom_y = y + ch - h;
  if (SameIgnoringCase(anchor, "TopCenter")) {
    left = centre_x;
  } else if (SameIgnoringCase(anchor, "TopRight")) {
    left = right_x;
  } else if (SameIgnoringCase(anchor, "RightCenter")) {
    left = right_x;
    top = centre_y;
  } else if (SameIgnoringCase(anchor, "BottomLeft")) {
    top = bottom_y;
  } else if (SameIgnoringCase(anchor, "BottomCenter")) {
    left = centre_x;
    top = bottom_y;
  } else if (SameIgnoringCase(anchor, "BottomRight")) {
    left = right_x;
    top = bottom_y;
  } else if (SameIgnoringCase(anchor, "LeftCenter")) {
    top = centre_y;
  } else if (SameIgnoringCase(anchor, "Center")) {
    left = centre_x;
    top = centre_y;
  }
  return SkinRect{left, top, left + w, top + h};
}

unsigned TextFormatFlags(const std::string& halign, const std::string& valign) {
  // DrawText applies vertical centring and bottom alignment only to single-line text.
  unsigned flags = kTextSingleLine;
  if (SameIgnoringCase(halign, "Left")) {
    flags |= 0x00;
  } else if (SameIgnoringCase(halign, "Right")) {
    flags |= 0x02;
  } else {
    flags |= 0x01;
  }
  // Top alignment is the absence of the other two bits, so nothing is added.
  if (SameIgnoringCase(valign, "Top")) {
  } else if (SameIgnoringCase(valign, "Bottom")) {
    flags |= 0x08;
  } else {
    flags |= 0x04;
  }
  return flags;
}

float ClampProgress(float value) {
  if (!(value > 0.0f)) return 0.0f;  // NaN too
  return value > 1.0f ? 1.0f : value;
}

// The fraction is cut off: width 201 at 0.5 fills 100.
int FilledWidth(int width, float value) { return static_cast<int>(static_cast<float>(width) * ClampProgress(value)); }

StarPlacement PlaceStar(const SkinRect& bar, int filled, int star_w, int star_h, int offset_x, int offset_y) {
  // Centres the star on the end of the fill. With bar.left 10, nothing filled, width 20 and no
  // offset, x is 0, so source_left is 10 and the target spans 10 to 20. Only the left side is cut.
  int x = bar.left + filled + offset_x - star_w / 2;
  int y = bar.top + (bar.Height() - star_h) / 2 + offset_y;
  StarPlacement star;
  star.source_left = x < bar.left ? bar.left - x : 0;
  star.target = SkinRect{x + star.source_left, y, x + star_w, y + star_h};
  return star;
}

int SkinLayout::GetInt(const std::string& key) const {
  int32_t value = 0;
  config_.GetInt(key.c_str(), value);
  return value;
}

std::string SkinLayout::GetString(const std::string& key) const {
  std::string value;
  config_.GetString(key.c_str(), value);
  return value;
}

SkinRect SkinLayout::Place(int w, int h, const std::string& prefix) const {
  if (!maximised_) {
    int left = GetInt(prefix + ".X"), top = GetInt(prefix + ".Y");
    return SkinRect{left, top, left + w, top + h};
  }
  // Uses the client size stored by UseLoadingSkin, which must be called again when the client area
  // changes.
  return PlaceByAnchor(GetString(prefix + ".MaxmizeAnchor"), GetInt(prefix + ".MaxmizeX"), GetInt(prefix + ".MaxmizeY"),
                       w, h, client_w_, client_h_);
}

SkinRect SkinLayout::PlaceImage(int w, int h, const std::string& prefix) const { return Place(w, h, prefix); }

SkinRect SkinLayout::PlaceArea(const std::string& prefix) const {
  // Tests the same flag as Place, so size and position come from the same skin's keys.
  if (!maximised_) return Place(GetInt(prefix + ".W"), GetInt(prefix + ".H"), prefix);
  return Place(GetInt(prefix + ".MaxmizeW"), GetInt(prefix + ".MaxmizeH"), prefix);
}

unsigned SkinLayout::MessageFormat() const {
  return TextFormatFlags(GetString("Config.Messages.HAlign"), GetString("Config.Messages.VAlign"));
}

SkinRect LoadingBrowserRect(int client_offset_x, int client_offset_y, int client_w, int client_h, int bottom_space) {
  // Offsets (8, 30), client 800 by 600 and a strip of 40 give 8, 30, 808, 590.
  return SkinRect{client_offset_x, client_offset_y, client_offset_x + client_w,
                  client_offset_y + client_h - bottom_space};
}
