// Where the launcher's skin puts things: rectangles, anchors, the filled part
// of a progress bar and its star marker, the text format of the status line.
// Pure arithmetic over the configuration, shared by both skins.
#pragma once

#include <cstdint>
#include <string>

class ConfigMgr;

// Client coordinates; right and bottom are exclusive.
struct SkinRect {
  int left = 0, top = 0, right = 0, bottom = 0;

  int Width() const { return right - left; }
  int Height() const { return bottom - top; }
  bool Contains(int x, int y) const { return left <= x && x < right && top <= y && y < bottom; }
  bool operator==(const SkinRect&) const = default;
};

// An element of width w and height h with offsets (x, y) inside a client area
// of cw by ch. The anchor names a corner, edge centre or the centre (case is
// ignored); any other text, empty included, anchors at the top left.
SkinRect PlaceByAnchor(const std::string& anchor, int x, int y, int w, int h, int cw, int ch);

// DrawText flags of the status line: single line, horizontal alignment from
// `halign` ("Left", "Right", else centred), vertical from `valign` ("Top",
// "Bottom", else centred).
unsigned TextFormatFlags(const std::string& halign, const std::string& valign);
constexpr unsigned kTextSingleLine = 0x20;
constexpr unsigned kTextCentred = 0x01 | 0x04 | kTextSingleLine;

// Progress values are kept within 0..1; the filled width is int(width * value).
float ClampProgress(float value);
int FilledWidth(int width, float value);

// The star marker at the end of a filled bar: its target rectangle and the
// first column of the star image that is drawn (a star that would start left
// of the bar is cut there, not shifted).
struct StarPlacement {
  SkinRect target;
  int source_left = 0;
};
StarPlacement PlaceStar(const SkinRect& bar, int filled, int star_w, int star_h, int offset_x, int offset_y);

// The layout keys of one skin. In the normal skin P.X and P.Y place an
// element (P.W and P.H size an area) and no anchor applies; in the loading
// (maximised) skin P.MaxmizeX, P.MaxmizeY, P.MaxmizeW, P.MaxmizeH and
// P.MaxmizeAnchor place it inside the client area. Missing keys read as 0.
class SkinLayout {
 public:
  explicit SkinLayout(const ConfigMgr& config) : config_(config) {}

  void UseNormalSkin() { maximised_ = false; }
  void UseLoadingSkin(int client_w, int client_h) {
    maximised_ = true;
    client_w_ = client_w;
    client_h_ = client_h;
  }
  bool maximised() const { return maximised_; }

  SkinRect PlaceImage(int w, int h, const std::string& prefix) const;
  SkinRect PlaceArea(const std::string& prefix) const;

  // Config.Messages.HAlign / VAlign as DrawText flags.
  unsigned MessageFormat() const;

  int GetInt(const std::string& key) const;
  std::string GetString(const std::string& key) const;

 private:
  SkinRect Place(int w, int h, const std::string& prefix) const;

  const ConfigMgr& config_;
  bool maximised_ = false;
  int client_w_ = 0;
  int client_h_ = 0;
};

// The browser in the loading skin fills the client area less a strip at the
// bottom, in coordinates relative to the window's outer top-left corner.
SkinRect LoadingBrowserRect(int client_offset_x, int client_offset_y, int client_w, int client_h, int bottom_space);
