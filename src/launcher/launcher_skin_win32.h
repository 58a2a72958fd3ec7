// The launcher's skin on Windows: its pictures as bitmaps, the buttons, the
// fonts, the status line and the back buffer every drawing goes to, and the
// two drawings (normal and loading) with their presentation.
#pragma once

#include <windows.h>

#include <array>
#include <map>
#include <memory>
#include <string>

#include "launcher/launcher_controls.h"
#include "launcher/pixel_compose.h"
#include "launcher/skin_layout.h"

class ConfigMgr;
class StringMgr;
class ResourceMgr;

// A bitmap made from a skin picture; 32-bit DIB sections also expose their pixels.
class SkinBitmap {
 public:
  SkinBitmap() = default;
  ~SkinBitmap() { Reset(); }
  SkinBitmap(const SkinBitmap&) = delete;
  SkinBitmap& operator=(const SkinBitmap&) = delete;

  // A 32-bit DIB section of w by h (bottom-up), all zero.
  bool CreateDib(int width, int height);
  void Adopt(HBITMAP bitmap);
  void Reset();

  HBITMAP handle() const { return bitmap_; }
  int width() const { return width_; }
  int height() const { return height_; }
  int bit_count() const { return bit_count_; }
  // Pixels of a 32-bit DIB section; invalid for anything else.
  PixelView pixels() const { return view_; }

 private:
  HBITMAP bitmap_ = nullptr;
  int width_ = 0, height_ = 0, bit_count_ = 0;
  PixelView view_;
};

// Reads `name` from the embedded package and makes a bitmap of it. False with
// the reason in `error`.
bool LoadSkinImage(ResourceMgr& resources, HWND window, const char* name, SkinBitmap& out, std::string& error);

// A skin button: four pictures (the disable one may be absent) drawn by its
// state, which the launcher's controls keep.
class Button {
 public:
  explicit Button(ButtonState& state) : state_(state) {}
  virtual ~Button() = default;

  // Loads the pictures; any failure releases all of them.
  bool LoadImages(ResourceMgr& resources, HWND window, const char* normal, const char* over, const char* down,
                  const char* disable, std::string& failed_image, std::string& error);
  void ReleaseImages();
  bool HitTest(int x, int y) const { return state_.HitTest(x, y); }
  // The disable picture when disabled (and present), else down when pressed,
  // else over when hovered, else normal, composed whole at the button's place.
  void Draw(const PixelView& target) const;

  ButtonState& state() { return state_; }
  const SkinBitmap& normal() const { return normal_; }

 private:
  ButtonState& state_;
  SkinBitmap normal_, over_, down_, disable_;
};

// The status line.
struct StatusMessage {
  std::wstring text;
  COLORREF colour = 0xFFFFFF;
  COLORREF over_colour = 0xFFFFFF;
  COLORREF down_colour = 0xFFFFFF;
  bool click_to_reboot = false;
  bool click_to_open_url = false;
  std::wstring url;
  unsigned format = kTextCentred;
  bool shown = false;
};

class LauncherSkin {
 public:
  LauncherSkin(const ConfigMgr& config, const StringMgr& strings, ResourceMgr& resources, LauncherControls& controls);
  ~LauncherSkin() { Release(); }

  // Pictures of the normal skin, then every enabled button placed by its
  // normal picture, the fonts and a back buffer the size of "bg.bmp".
  bool LoadNormal(HWND window, std::string& failed_image, std::string& error);
  // Pictures of the loading skin and, when enabled, the age button.
  bool LoadLoading(HWND window, std::string& failed_image, std::string& error);
  void Release();

  // Back buffer of the given size (normal: the background's; loading: the client's).
  bool CreateBackBuffer(int width, int height);
  int background_width() const { return images_[kBg].width(); }
  int background_height() const { return images_[kBg].height(); }

  SkinLayout& layout() { return layout_; }
  const SkinLayout& layout() const { return layout_; }
  const StatusMessage& message() const { return message_; }

  // The status line from the text of `key` and Config.Messages.<key>. False
  // when the text is missing (nothing changes then).
  bool ShowMessage(const char* key);
  // As ShowMessage with the text used as a format of one integer; `changed`
  // is false when the result equals the current text.
  bool ShowMessageNumber(const char* key, int number, bool& changed);
  // The same with several numbers in turn.
  bool ShowMessageNumbers(const char* key, const int* numbers, size_t count, bool& changed);

  float main_progress = 0.0f;
  float sub_progress = 0.0f;
  // Width of the bar a progress value is measured against (for redraws).
  int MainBarWidth() const { return images_[kProgress].width(); }
  int SubBarWidth() const;

  // Draws the state's look into the back buffer and shows it: the layered
  // window is updated (normal skin) or the buffer copied to `dc` (loading).
  void Draw(HWND window, HDC dc, int state);

  // The age button's place in the loading skin.
  void PlaceAgeButton();

  // Pixels of the back buffer (tests read what was drawn).
  PixelView back_buffer() const { return back_.pixels(); }

 private:
  enum Image {
    kBg,
    kProgress,
    kProgressStar,
    kSubProgress,
    kSubProgressStar,
    kLoadingBg,
    kLoadingProgressBg,
    kLoadingProgress,
    kLoadingProgressStar,
    kLoadingSubProgressBg,
    kLoadingSubProgress,
    kLoadingSubProgressStar,
    kLoadingState,
    kImageCount
  };
  struct ImageSpec {
    const char* name;
    bool required;
    bool needs_alpha;  // composed or shapes the window: must be 32-bit
  };
  static const ImageSpec kImages[kImageCount];

  void SetMessage(const char* key, std::wstring text);
  bool LoadImage(HWND window, Image image, std::string& failed_image, std::string& error);
  const SkinBitmap& Fallback(Image image, Image fallback) const;
  void DrawNormal(HWND window, int state);
  void DrawLoading(HDC dc, int state);
  void DrawBar(const SkinBitmap& bar, const SkinBitmap& star, const std::string& prefix, float value);
  void DrawText(const std::wstring& text, COLORREF colour, HFONT font, const SkinRect& rect, unsigned format);
  COLORREF MessageColour() const;
  HFONT MessageFont() const;

  const ConfigMgr& config_;
  const StringMgr& strings_;
  ResourceMgr& resources_;
  LauncherControls& controls_;
  SkinLayout layout_;
  std::array<SkinBitmap, kImageCount> images_;
  std::array<std::unique_ptr<Button>, kLauncherButtonCount> buttons_;
  HFONT font_ = nullptr, underlined_font_ = nullptr, large_font_ = nullptr;
  SkinBitmap back_;
  HDC back_dc_ = nullptr;
  HGDIOBJ back_old_ = nullptr;
  StatusMessage message_;
};
