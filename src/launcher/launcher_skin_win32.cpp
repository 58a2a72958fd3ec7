/*
 * Loads the launcher's bitmaps from the configuration package and paints the window with them, as
 * a layered window with per-pixel alpha in the normal skin or by a plain copy in the loading skin.
 * LoadSkinImage decodes a picture and hands the bitmap to a SkinBitmap, which owns it and exposes
 * the pixels of 32-bit ones. LauncherSkin composes each frame in one back buffer, mixing direct
 * pixel writes with GDI calls, which is why GdiFlush stands between them. LoadNormal comes before
 * the first Draw, as it makes the fonts and the back buffer.
 */
#include "launcher/launcher_skin_win32.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "config/config_mgr.h"
#include "config/resource_mgr.h"
#include "launcher/skin_image.h"
#include "launcher/text_format.h"

namespace {

// Buttons by control, in the control order: switch, pictures, layout prefix.
struct ButtonSpec {
  const char* enable_key;
  const char* normal;
  const char* over;
  const char* down;
  // Null where a control has no disabled picture: LoadImages skips it, and Draw falls back to the
  // pressed, hover or normal picture.
  const char* disable;
  const char* prefix;
};
constexpr ButtonSpec kButtons[kLauncherButtonCount] = {
    {"Config.CloseButton.Enable", "close_normal.bmp", "close_over.bmp", "close_down.bmp", "close_disable.bmp",
     "Config.CloseButton"},
    {"Config.MinimizeButton.Enable", "minimize_normal.bmp", "minimize_over.bmp", "minimize_down.bmp", nullptr,
     "Config.MinimizeButton"},
    {"Config.CleanCacheButton.Enable", "clean_normal.bmp", "clean_over.bmp", "clean_down.bmp", nullptr,
     "Config.CleanCacheButton"},
    {"Config.GovernmentButton.Enable", "government_normal.bmp", "government_over.bmp", "government_down.bmp", nullptr,
     "Config.GovernmentButton"},
    {"Config.BBSButton.Enable", "bbs_normal.bmp", "bbs_over.bmp", "bbs_down.bmp", nullptr, "Config.BBSButton"},
    {"Config.ChargeButton.Enable", "charge_normal.bmp", "charge_over.bmp", "charge_down.bmp", nullptr,
     "Config.ChargeButton"},
    {"Config.CustomServiceButton.Enable", "custom_service_normal.bmp", "custom_service_over.bmp",
     "custom_service_down.bmp", nullptr, "Config.CustomServiceButton"},
    {"Config.RepairButton.Enable", "repair_normal.bmp", "repair_over.bmp", "repair_down.bmp", "repair_disable.bmp",
     "Config.RepairButton"},
    {"Config.LoadingAgeButton.Enable", "loading_age_button.bmp", "loading_age_button.bmp", "loading_age_button.bmp",
     nullptr, "Config.LoadingAgeButton"},
};
constexpr int kAge = static_cast<int>(LauncherControl::kAge);
constexpr int kRepair = static_cast<int>(LauncherControl::kRepair);

// Draw order of the normal skin's buttons.
constexpr LauncherControl kNormalDrawOrder[] = {
    LauncherControl::kClose, LauncherControl::kMinimize, LauncherControl::kCleanCache,    LauncherControl::kGovernment,
    LauncherControl::kBbs,   LauncherControl::kCharge,   LauncherControl::kCustomService, LauncherControl::kRepair,
};

constexpr size_t kLoadingProgressTextMax = 259;
constexpr size_t kMessageTextMax = 2047;

bool ButtonEnabled(const ConfigMgr& config, int index) {
  // The repair button is newer than the other switches: a configuration
  // that does not name it has none.
  uint8_t enabled = index == kRepair ? 0 : 1;
  config.GetBool(kButtons[index].enable_key, enabled);
  return enabled != 0;
}

// The number is used as a COLORREF without swapping bytes, so its low byte is red: 0x0000FF gives
// red, not blue. The preset is white.
COLORREF Colour(const ConfigMgr& config, const std::string& key) {
  uint32_t colour = 0xFFFFFF;
  config.GetUnsigned(key.c_str(), colour);
  return colour;
}

// Copies a bitmap of any kind into a device context through a scratch one.
void Blit(HDC target, int x, int y, HBITMAP source, int width, int height) {
  HDC scratch = CreateCompatibleDC(target);
  if (scratch == nullptr) return;
  HGDIOBJ old = SelectObject(scratch, source);
  BitBlt(target, x, y, width, height, scratch, 0, 0, SRCCOPY);
  // A bitmap can be selected into only one memory context at a time, so it is taken out again
  // before the scratch context goes.
  SelectObject(scratch, old);
  DeleteDC(scratch);
}

// Makes a device-dependent bitmap from a picture with a colour table, with that table realised as
// the palette during the conversion. The caller owns the result, which is null when no device
// context could be had or the conversion failed.
HBITMAP MakePaletteBitmap(HWND window, const SkinImageData& image) {
  // Four bytes per colour: a table of 1024 bytes gives 256 entries.
  const size_t entries = image.palette.size() / 4;
  // LOGPALETTE already contains one entry, so the storage has one to spare and stays valid for an
  // empty table.
  std::vector<uint8_t> storage(sizeof(LOGPALETTE) + entries * sizeof(PALETTEENTRY));
  auto* palette = reinterpret_cast<LOGPALETTE*>(storage.data());
  palette->palVersion = 0x300;
  palette->palNumEntries = static_cast<WORD>(entries);
  for (size_t i = 0; i < entries; ++i) {
    // The table stores blue first while PALETTEENTRY starts with red, so the bytes are assigned
    // one by one instead of copied as a block.
    palette->palPalEntry[i].peBlue = image.palette[i * 4];
    palette->palPalEntry[i].peGreen = image.palette[i * 4 + 1];
    palette->palPalEntry[i].peRed = image.palette[i * 4 + 2];
    palette->palPalEntry[i].peFlags = 0;
  }
  HPALETTE logical = CreatePalette(palette);
  HDC dc = GetDC(window);
  HPALETTE old = nullptr;
  if (logical != nullptr && dc != nullptr) {
    old = SelectPalette(dc, logical, FALSE);
    RealizePalette(dc);
  }
  const auto* info = reinterpret_cast<const BITMAPINFO*>(image.info.data());
  HBITMAP bitmap = dc == nullptr
                       ? nullptr
                       : CreateDIBitmap(dc, &info->bmiHeader, CBM_INIT, image.pixels.data(), info, DIB_RGB_COLORS);
  // The palette has to leave the context before it can be deleted below.
  if (old != nullptr) SelectPalette(dc, old, FALSE);
  if (dc != nullptr) ReleaseDC(window, dc);
  if (logical != nullptr) DeleteObject(logical);
  return bitmap;
}

}  // namespace

// --- SkinBitmap -------------------------------------------------------------

bool SkinBitmap::CreateDib(int width, int height) {
  Reset();
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = width;
  // A positive height asks for bottom-up rows.
  info.bmiHeader.biHeight = height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  // No device context is needed, because DIB_RGB_COLORS takes the format from the header alone.
  HBITMAP bitmap = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (bitmap == nullptr) return false;
  Adopt(bitmap);
  return true;
}

// Takes ownership: Reset deletes the bitmap later. The size and depth are read back from the
// handle, so this works for bitmaps made in any way.
void SkinBitmap::Adopt(HBITMAP bitmap) {
  Reset();
  bitmap_ = bitmap;
  DIBSECTION dib{};
  // GetObjectW fills a whole DIBSECTION only for DIB sections; for a device-dependent bitmap it
  // returns a smaller size, and the plain query below is used.
  if (GetObjectW(bitmap, sizeof(dib), &dib) == sizeof(dib) && dib.dsBm.bmBits != nullptr) {
    width_ = dib.dsBm.bmWidth;
    height_ = dib.dsBm.bmHeight;
    bit_count_ = dib.dsBm.bmBitsPixel;
    // Only 32-bit sections get a pixel view. Others keep an empty one and have to be drawn through
    // GDI, as Blit does.
    if (bit_count_ == 32) {
      view_.bits = static_cast<uint8_t*>(dib.dsBm.bmBits);
      view_.width = width_;
      view_.height = height_;
      view_.stride = dib.dsBm.bmWidthBytes;
      view_.bottom_up = dib.dsBmih.biHeight > 0;
    }
    return;
  }
  BITMAP plain{};
  if (GetObjectW(bitmap, sizeof(plain), &plain) != 0) {
    width_ = plain.bmWidth;
    height_ = plain.bmHeight;
    bit_count_ = plain.bmBitsPixel;
  }
}

// The bitmap must not be selected into a device context at this point, or DeleteObject fails;
// CreateBackBuffer and Release deselect the back buffer first for that reason. Calling this on an
// empty object does nothing.
void SkinBitmap::Reset() {
  if (bitmap_ != nullptr) DeleteObject(bitmap_);
  bitmap_ = nullptr;
  width_ = height_ = bit_count_ = 0;
  view_ = PixelView();
}

// On failure `out` is left empty and `error` holds the reason, so a caller can tell by the handle
// whether a bitmap was made.
bool LoadSkinImage(ResourceMgr& resources, HWND window, const char* name, SkinBitmap& out, std::string& error) {
  out.Reset();
  std::vector<char> data;
  if (!resources.ReadWholeFile(name, data)) {
    // LoadImage and LoadNormal compare against this exact text to tell an absent picture from a
    // damaged one, so a change here must be made there as well.
    error = "not in the configuration package";
    return false;
  }
  SkinImageData image;
  const bool decoded = DecodeSkinImage(reinterpret_cast<const uint8_t*>(data.data()), data.size() - 1, image, error);
  // Swapping with an empty vector frees the file's memory at once, before the bitmap is allocated;
  // clear() would keep the capacity.
  std::vector<char>().swap(data);
  if (!decoded) return false;
  HBITMAP bitmap = nullptr;
  // Pictures with a colour table become device-dependent bitmaps; the others become DIB sections
  // whose pixels can be reached directly.
  if (image.has_colour_table) {
    bitmap = MakePaletteBitmap(window, image);
  } else {
    void* bits = nullptr;
    bitmap = CreateDIBSection(nullptr, reinterpret_cast<const BITMAPINFO*>(image.info.data()), DIB_RGB_COLORS, &bits,
                              nullptr, 0);
    if (bitmap != nullptr && bits != nullptr) std::memcpy(bits, image.pixels.data(), image.copy_bytes);
  }
  if (bitmap == nullptr) {
    error = "the system could not make a bitmap of it";
    return false;
  }
  out.Adopt(bitmap);
  return true;
}

// --- Button -----------------------------------------------------------------

bool Button::LoadImages(ResourceMgr& resources, HWND window, const char* normal, const char* over, const char* down,
                        const char* disable, std::string& failed_image, std::string& error) {
  // All or nothing: if one named picture is missing, damaged or not 32-bit, those already loaded
  // are released and its name is reported.
  ReleaseImages();
  struct Part {
    const char* name;
    SkinBitmap* bitmap;
  } parts[] = {{normal, &normal_}, {over, &over_}, {down, &down_}, {disable, &disable_}};
  for (const Part& part : parts) {
    if (part.name == nullptr) continue;
    // Draw composes from the pixel view, which exists only for 32-bit bitmaps, so any other depth
    // is refused here.
    if (!LoadSkinImage(resources, window, part.name, *part.bitmap, error) || part.bitmap->bit_count() != 32) {
      // A failed load leaves the bitmap empty, so a handle here means that loading worked and only
      // the depth was wrong; otherwise the loader's own reason stays.
      if (part.bitmap->handle() != nullptr) error = "not a 32-bit picture";
      failed_image = part.name;
      ReleaseImages();
      return false;
    }
  }
  return true;
}

void Button::ReleaseImages() {
  normal_.Reset();
  over_.Reset();
  down_.Reset();
  disable_.Reset();
}

void Button::Draw(const PixelView& target) const {
  const SkinBitmap* image = &normal_;
  // Disabled outranks pressed, and pressed outranks hover, since a button being pressed usually
  // has the mouse over it as well.
  if (state_.disabled && disable_.handle() != nullptr) {
    image = &disable_;
  } else if (state_.pressed) {
    image = &down_;
  } else if (state_.hover) {
    image = &over_;
  }
  const SkinRect& r = state_.rect;
  // The source area is as large as the button's rectangle, so each state's picture covers the same
  // area, whatever its own size.
  ComposeOver(target, image->pixels(), r, SkinRect{0, 0, r.Width(), r.Height()});
}

// --- LauncherSkin -----------------------------------------------------------

const LauncherSkin::ImageSpec LauncherSkin::kImages[kImageCount] = {
    {"bg.bmp", true, true},
    {"progress.bmp", true, true},
    {"progress_star.bmp", true, true},
    {"sub_progress.bmp", false, false},
    {"sub_progress_star.bmp", false, false},
    {"loading_bg.bmp", true, false},
    {"loading_progress_bg.bmp", true, true},
    {"loading_progress.bmp", true, true},
    {"loading_progress_star.bmp", true, true},
    {"loading_sub_progress_bg.bmp", false, true},
    {"loading_sub_progress.bmp", false, true},
    {"loading_sub_progress_star.bmp", false, true},
    {"loading_state.bmp", false, false},
};

LauncherSkin::LauncherSkin(const ConfigMgr& config, const StringMgr& strings, ResourceMgr& resources,
                           LauncherControls& controls)
    : config_(config), strings_(strings), resources_(resources), controls_(controls), layout_(config) {
  // Each Button works on the ButtonState inside controls_, so a rectangle or loaded flag set here
  // is at once what the mouse code tests. The controls must therefore outlive the skin.
  for (int i = 0; i < kLauncherButtonCount; ++i) {
    buttons_[i] = std::make_unique<Button>(controls_.button(static_cast<LauncherControl>(i)));
  }
}

bool LauncherSkin::LoadImage(HWND window, Image image, std::string& failed_image, std::string& error) {
  const ImageSpec& spec = kImages[image];
  std::string why;
  if (!LoadSkinImage(resources_, window, spec.name, images_[image], why)) {
    if (!spec.required) {
      // An optional picture may be absent; a damaged one is still an error.
      if (why == "not in the configuration package") return true;
    }
    failed_image = spec.name;
    error = why;
    return false;
  }
  // These pictures are composed pixel by pixel and need the view that only 32-bit bitmaps have.
  // The check applies to optional pictures too, once they are present.
  if (spec.needs_alpha && images_[image].bit_count() != 32) {
    failed_image = spec.name;
    error = "not a 32-bit picture";
    // Dropped so that a refused picture does not look loaded to Fallback, which goes by the
    // handle.
    images_[image].Reset();
    return false;
  }
  return true;
}

// Loads the pictures, places the buttons and makes the fonts and the back buffer. It stops at the
// first failure and keeps what was loaded until then; Release frees it.
bool LauncherSkin::LoadNormal(HWND window, std::string& failed_image, std::string& error) {
  for (Image image : {kBg, kProgress, kProgressStar, kSubProgress, kSubProgressStar}) {
    if (!LoadImage(window, image, failed_image, error)) return false;
  }
  // Switched before any PlaceImage call below, so the button rectangles are worked out for the
  // normal skin.
  layout_.UseNormalSkin();
  for (int i = 0; i < kLauncherButtonCount; ++i) {
    // The age button belongs to the loading skin and is loaded by LoadLoading. A button that is
    // switched off keeps loaded false, so it is neither drawn nor hit.
    if (i == kAge || !ButtonEnabled(config_, i)) continue;
    const ButtonSpec& spec = kButtons[i];
    if (!buttons_[i]->LoadImages(resources_, window, spec.normal, spec.over, spec.down, spec.disable, failed_image,
                                 error)) {
      // A skin made before the repair button has no pictures for it: that
      // skin has no repair button (a damaged picture still fails).
      if (i == kRepair && error == "not in the configuration package") {
        // LoadImages has already filled in both texts, and they must not remain when this method
        // reports success. A missing repair_disable.bmp alone is enough to get here, as the four
        // pictures load together or not at all.
        failed_image.clear();
        error.clear();
        continue;
      }
      return false;
    }
    ButtonState& state = buttons_[i]->state();
    state.loaded = true;
    state.rect = layout_.PlaceImage(buttons_[i]->normal().width(), buttons_[i]->normal().height(), spec.prefix);
  }
  // The fonts are made once and kept over repeated calls until Release. Positive heights mean the
  // cell height, so a line of the normal font takes 14 units including its internal leading.
  if (font_ == nullptr) {
    auto make = [](int height, bool underline) {
      return CreateFontW(height, 0, 0, 0, FW_NORMAL, FALSE, underline, FALSE, ANSI_CHARSET, OUT_DEFAULT_PRECIS,
                         CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE, nullptr);
    };
    font_ = make(14, false);
    underlined_font_ = make(14, true);
    large_font_ = make(24, false);
  }
  if (!CreateBackBuffer(background_width(), background_height())) {
    failed_image = kImages[kBg].name;
    error = "no back buffer of its size";
    return false;
  }
  return true;
}

// Adds the loading skin's pictures to those already loaded. It does not resize the back buffer;
// that takes a call of CreateBackBuffer.
bool LauncherSkin::LoadLoading(HWND window, std::string& failed_image, std::string& error) {
  for (Image image : {kLoadingBg, kLoadingProgressBg, kLoadingProgress, kLoadingProgressStar, kLoadingSubProgressBg,
                      kLoadingSubProgress, kLoadingSubProgressStar, kLoadingState}) {
    if (!LoadImage(window, image, failed_image, error)) return false;
  }
  if (ButtonEnabled(config_, kAge)) {
    const ButtonSpec& spec = kButtons[kAge];
    // Local texts, because a failure of the age button is not passed on: the loading skin then
    // simply runs without that button.
    std::string failed, why;
    if (buttons_[kAge]->LoadImages(resources_, window, spec.normal, spec.over, spec.down, nullptr, failed, why)) {
      ButtonState& state = buttons_[kAge]->state();
      state.loaded = true;
      state.visible = true;
      PlaceAgeButton();
    }
  }
  return true;
}

// Works out the rectangle that is used both for drawing and for the hit test. DrawLoading calls it
// for every frame, so the button follows changes of the layout.
void LauncherSkin::PlaceAgeButton() {
  ButtonState& state = buttons_[kAge]->state();
  if (!state.loaded) return;
  state.rect =
      layout_.PlaceImage(buttons_[kAge]->normal().width(), buttons_[kAge]->normal().height(), kButtons[kAge].prefix);
}

// The back bitmap is deselected and its context deleted before the bitmap itself is. Afterwards
// Draw returns early and no button can be hit, and a second call does no harm.
void LauncherSkin::Release() {
  if (back_dc_ != nullptr) {
    SelectObject(back_dc_, back_old_);
    DeleteDC(back_dc_);
    back_dc_ = nullptr;
  }
  back_.Reset();
  for (HFONT* font : {&font_, &underlined_font_, &large_font_}) {
    if (*font != nullptr) DeleteObject(*font);
    *font = nullptr;
  }
  for (int i = 0; i < kLauncherButtonCount; ++i) {
    buttons_[i]->ReleaseImages();
    buttons_[i]->state().loaded = false;
  }
  for (SkinBitmap& image : images_) image.Reset();
  message_.text.clear();
  message_.shown = false;
}

bool LauncherSkin::CreateBackBuffer(int width, int height) {
  if (back_dc_ == nullptr) {
    back_dc_ = CreateCompatibleDC(nullptr);
    if (back_dc_ == nullptr) return false;
    // A value left over from a released context does not belong to the new one and would otherwise
    // be selected into it by the next step.
    back_old_ = nullptr;
  }
  // The old bitmap has to leave the context first, because CreateDib deletes it before making the
  // new one.
  if (back_old_ != nullptr) {
    SelectObject(back_dc_, back_old_);
    back_old_ = nullptr;
  }
  if (width <= 0 || height <= 0 || !back_.CreateDib(width, height)) return false;
  // Keeps the context's original bitmap; a non-null back_old_ tells the next resize that back_ is
  // selected.
  back_old_ = SelectObject(back_dc_, back_.handle());
  return true;
}

// Takes the look and click behaviour of a message from the configuration entries under its key:
// for "loading_progress" the colour comes from "Config.Messages.loading_progress.Color". The text
// itself is passed in ready for display.
void LauncherSkin::SetMessage(const char* key, std::wstring text) {
  const std::string prefix = std::string("Config.Messages.") + key;
  message_.text = std::move(text);
  message_.colour = Colour(config_, prefix + ".Color");
  message_.over_colour = Colour(config_, prefix + ".OverColor");
  message_.down_colour = Colour(config_, prefix + ".DownColor");
  uint8_t reboot = 0, open_url = 0;
  config_.GetBool((prefix + ".ClickToReboot").c_str(), reboot);
  config_.GetBool((prefix + ".ClickToOpenUrl").c_str(), open_url);
  message_.click_to_reboot = reboot != 0;
  message_.click_to_open_url = open_url != 0;
  config_.GetWideString((prefix + ".Url").c_str(), message_.url);
  message_.format = layout_.MessageFormat();
  message_.shown = true;
}

// A key without a text returns false and leaves the message shown so far untouched.
bool LauncherSkin::ShowMessage(const char* key) {
  std::wstring text;
  if (!strings_.GetText(key, text)) return false;
  SetMessage(key, std::move(text));
  return true;
}

bool LauncherSkin::ShowMessageNumber(const char* key, int number, bool& changed) {
  return ShowMessageNumbers(key, &number, 1, changed);
}

// The return value tells whether the key has a text, and `changed` whether the message was
// replaced, so a caller can skip the redraw when a number stays the same from one tick to the
// next.
bool LauncherSkin::ShowMessageNumbers(const char* key, const int* numbers, size_t count, bool& changed) {
  changed = false;
  std::wstring format;
  if (!strings_.GetText(key, format)) return false;
  std::wstring text = FormatWithNumbers(format, numbers, count, kMessageTextMax);
  // Only the text is compared: an equal text under another key keeps the colours and click
  // behaviour of the message already set.
  if (text == message_.text) return true;
  SetMessage(key, std::move(text));
  changed = true;
  return true;
}

int LauncherSkin::SubBarWidth() const {
  return images_[kSubProgress].handle() != nullptr ? images_[kSubProgress].width() : images_[kProgress].width();
}

// Lets a skin omit the optional second-bar pictures: without loading_sub_progress_bg.bmp the main
// bar's background is used, though still placed by the second bar's own layout entries.
const SkinBitmap& LauncherSkin::Fallback(Image image, Image fallback) const {
  return images_[image].handle() != nullptr ? images_[image] : images_[fallback];
}

COLORREF LauncherSkin::MessageColour() const {
  // Pressed is tested first, because the mouse is normally over the line while it is pressed.
  if (controls_.message_pressed) return message_.down_colour;
  if (controls_.message_hover) return message_.over_colour;
  return message_.colour;
}

// The underline marks a message whose click reboots; one that opens a page keeps the plain font.
HFONT LauncherSkin::MessageFont() const { return message_.click_to_reboot ? underlined_font_ : font_; }

// Draws the filled part of a bar and then the star at its end. `prefix` names the layout entries
// for the bar's place and the star's offsets.
void LauncherSkin::DrawBar(const SkinBitmap& bar, const SkinBitmap& star, const std::string& prefix, float value) {
  const PixelView back = back_.pixels();
  const SkinRect rect = layout_.PlaceImage(bar.width(), bar.height(), prefix);
  const int filled = FilledWidth(rect.Width(), value);
  // Target and source get the same width, so the picture is cropped and not stretched: with 100 of
  // 200 columns filled, columns 0 to 99 are drawn at their normal size.
  ComposeOver(back, bar.pixels(), SkinRect{rect.left, rect.top, rect.left + filled, rect.bottom},
              SkinRect{0, 0, filled, rect.Height()});
  const StarPlacement place =
      PlaceStar(rect, filled, star.width(), star.height(), layout_.GetInt(prefix + ".StarOffsetX"),
                layout_.GetInt(prefix + ".StarOffsetY"));
  // The source starts at source_left, so a star cut off on the left loses its left columns instead
  // of being shifted.
  ComposeOver(back, star.pixels(), place.target, SkinRect{place.source_left, 0, star.width(), star.height()});
}

// windows.h defines DrawText as a macro, so this method may be compiled under the name DrawTextW;
// the leading :: on the call below makes sure that the Win32 function is meant.
void LauncherSkin::DrawText(const std::wstring& text, COLORREF colour, HFONT font, const SkinRect& rect,
                            unsigned format) {
  RECT r{rect.left, rect.top, rect.right, rect.bottom};
  SetBkMode(back_dc_, TRANSPARENT);
  SetTextColor(back_dc_, colour);
  HGDIOBJ old = SelectObject(back_dc_, font);
  ::DrawTextW(back_dc_, text.c_str(), static_cast<int>(text.size()), &r, format);
  // The font is taken out again, so Release can delete it.
  SelectObject(back_dc_, old);
}

// The layout's mode picks the path. The normal skin updates the layered window through `window`
// and ignores `dc`; the loading skin only copies to `dc`.
void LauncherSkin::Draw(HWND window, HDC dc, int state) {
  if (back_dc_ == nullptr || back_.handle() == nullptr) return;
  if (layout_.maximised()) {
    DrawLoading(dc, state);
  } else {
    DrawNormal(window, state);
  }
}

namespace {
bool ShowsProgress(int state) { return state == 1 || state == 2 || state == 4; }
}  // namespace

void LauncherSkin::DrawNormal(HWND window, int state) {
  const PixelView back = back_.pixels();
  const PixelView bg = images_[kBg].pixels();
  // GDI may still hold batched calls for this bitmap, and they have to finish before its memory is
  // written directly.
  GdiFlush();
  // The smaller of both sizes limits the copy, four bytes per pixel. Copying the whole background
  // also wipes out the previous frame.
  for (int y = 0; y < back.height && y < bg.height; ++y) {
    std::memcpy(back.Row(y), bg.Row(y), static_cast<size_t>(std::min(back.width, bg.width)) * 4);
  }
  if (ShowsProgress(state)) DrawBar(images_[kProgress], images_[kProgressStar], "Config.Progress", main_progress);
  for (LauncherControl c : kNormalDrawOrder) {
    const Button& button = *buttons_[static_cast<int>(c)];
    const ButtonState& s = controls_.button(c);
    if (s.loaded && s.visible) button.Draw(back);
  }
  // State 6 shows its message without a bar; a state other than 1, 2, 4 and 6 shows neither.
  if ((ShowsProgress(state) || state == 6) && message_.shown) {
    DrawText(message_.text, MessageColour(), MessageFont(), layout_.PlaceArea("Config.Messages"), message_.format);
  }
  GdiFlush();
  // GDI text output does not keep the alpha bytes of a 32-bit bitmap, so text would come out
  // transparent. The background's alpha is therefore put back last, which also means that the
  // window's outline is that of bg.bmp.
  CopyAlpha(back, bg);

  RECT window_rect{};
  // The window's present place and size are handed back to UpdateLayeredWindow, so a redraw
  // neither moves nor resizes it.
  GetWindowRect(window, &window_rect);
  POINT position{window_rect.left, window_rect.top};
  SIZE size{window_rect.right - window_rect.left, window_rect.bottom - window_rect.top};
  POINT source{0, 0};
  // The constant alpha of 255 leaves the opacity to the alpha of each pixel.
  BLENDFUNCTION blend{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
  HDC screen = GetDC(nullptr);
  UpdateLayeredWindow(window, screen, &position, &size, back_dc_, &source, 0, &blend, ULW_ALPHA);
  ReleaseDC(nullptr, screen);
}

void LauncherSkin::DrawLoading(HDC dc, int state) {
  const PixelView back = back_.pixels();
  GdiFlush();
  // Cleared to black, because the background picture may not cover the whole buffer.
  for (int y = 0; y < back.height; ++y) std::memset(back.Row(y), 0, static_cast<size_t>(back.width) * 4);

  const SkinBitmap& bg = images_[kLoadingBg];
  SkinRect place = layout_.PlaceImage(bg.width(), bg.height(), "Config.LoadingBg");
  // A picture taller than the window keeps its top edge: a top of -90 becomes 0, and the surplus
  // is cut off at the bottom.
  if (place.top < 0) place.top = 0;
  // Copied by GDI and not composed, because loading_bg.bmp may have any colour depth and then has
  // no pixel view. The flush after it lets the direct pixel writes below land on top.
  Blit(back_dc_, place.left, place.top, bg.handle(), bg.width(), bg.height());
  GdiFlush();

  PlaceAgeButton();
  const ButtonState& age = controls_.button(LauncherControl::kAge);
  if (age.loaded && age.visible) buttons_[kAge]->Draw(back);

  if (ShowsProgress(state)) {
    const SkinBitmap& main_bg = images_[kLoadingProgressBg];
    const SkinBitmap& sub_bg = Fallback(kLoadingSubProgressBg, kLoadingProgressBg);
    ComposeOver(back, main_bg.pixels(),
                layout_.PlaceImage(main_bg.width(), main_bg.height(), "Config.LoadingProgressBg"),
                SkinRect{0, 0, main_bg.width(), main_bg.height()});
    ComposeOver(back, sub_bg.pixels(),
                layout_.PlaceImage(sub_bg.width(), sub_bg.height(), "Config.LoadingSubProgressBg"),
                SkinRect{0, 0, sub_bg.width(), sub_bg.height()});
    DrawBar(images_[kLoadingProgress], images_[kLoadingProgressStar], "Config.LoadingProgress", main_progress);
    DrawBar(Fallback(kLoadingSubProgress, kLoadingProgress), Fallback(kLoadingSubProgressStar, kLoadingProgressStar),
            "Config.LoadingSubProgress", sub_progress);
  }

  const unsigned format = layout_.MessageFormat();
  std::wstring percent;
  if (strings_.GetText("loading_progress", percent)) {
    // The cast cuts off the fraction: a progress of 0.756 is shown as 75. The line is drawn in
    // every state, not only in those with bars.
    percent = FormatWithNumber(percent, static_cast<int>(main_progress * 100), kLoadingProgressTextMax);
    DrawText(percent, Colour(config_, "Config.Messages.loading_progress.Color"), large_font_,
             layout_.PlaceArea("Config.LoadingProgressMessage"), format);
  }
  if (message_.shown) {
    // The loading skin centres the message whatever format was stored with it.
    DrawText(message_.text, MessageColour(), MessageFont(), layout_.PlaceArea("Config.Messages"), kTextCentred);
  }
  std::wstring publisher;
  if (strings_.GetText("publisher", publisher)) {
    // Without the single-line flag, line breaks in the publisher text take effect.
    DrawText(publisher, Colour(config_, "Config.Messages.publisher.Color"), MessageFont(),
             layout_.PlaceArea("Config.LoadingPublisherMessage"), format & ~kTextSingleLine);
  }
  GdiFlush();
  // A plain copy ignores alpha, so the alpha bytes need no repair here as they do in DrawNormal.
  BitBlt(dc, 0, 0, back.width, back.height, back_dc_, 0, 0, SRCCOPY);
}
