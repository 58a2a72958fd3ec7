// A small game client for the loader: a meadow with a hero, coins to find
// and a house, drawn with GDI from the tile map and sprites in "demo\" of
// its working directory. It implements the ten entry points the loader
// looks for and writes what it does to "demo_game.log" beside the map.
//
// Arrows or WASD move the hero, a click walks him to a tile, Space waves to
// the loader, Esc or closing the window ends the game.
#include <windows.h>
#include <windowsx.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "demo_game_version.h"
#include "demo_world.h"
#include "gamehost/game_client_api.h"

// extern "C" keeps the C++ compiler from encoding parameter types into the exported name, so the
// entry points can be looked up by name.
#define DEMO_EXPORT extern "C" __declspec(dllexport)

namespace {

// Joining a wide and a narrow literal gives a wide one, so DEMO_GAME_VERSION must stay a plain
// narrow string literal. The log uses the same macro with a narrow %s.
constexpr wchar_t kVersion[] = L"" DEMO_GAME_VERSION;
constexpr DWORD kStepMs = 150;     // each loading step shows for at least this long
constexpr DWORD kWalkMs = 110;     // one tile of a walk to a clicked tile
constexpr DWORD kBannerMs = 4000;
constexpr int kTopBar = 28;
constexpr int kBottomBar = 22;

// Passing -1 makes the count include the terminator, hence n - 1 characters in the result. Empty
// text (n is 1) and a failed conversion (n is 0) both give an empty string, and text after an
// embedded zero is dropped.
std::wstring Widen(const std::string& text) {
  std::wstring out;
  int n = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
  if (n > 1) {
    out.resize(static_cast<size_t>(n - 1));
    MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, &out[0], n);
  }
  return out;
}

std::string Narrow(const std::wstring& text) {
  std::string out;
  int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
  if (n > 1) {
    out.resize(static_cast<size_t>(n - 1));
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, &out[0], n, nullptr, nullptr);
  }
  return out;
}

// Files of 1 MiB (1 << 20 bytes) or more are refused and an empty file counts as read. Sharing for
// reading alone means that the open fails while somebody else has the file open for writing. Use
// out only when the result is true.
bool ReadWholeFile(const std::wstring& path, std::string& out) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  LARGE_INTEGER size;
  bool ok = GetFileSizeEx(file, &size) && size.QuadPart < (1 << 20);
  if (ok) {
    out.resize(static_cast<size_t>(size.QuadPart));
    DWORD got = 0;
    ok = out.empty() || (ReadFile(file, &out[0], static_cast<DWORD>(out.size()), &got, nullptr) &&
                         got == out.size());
  }
  CloseHandle(file);
  return ok;
}

// Mixes the three colour bytes one by one and leaves the top byte zero. White over red 0x2A (42)
// with alpha 160 gives (42 * 95 + 255 * 160) / 255 = 175.
uint32_t Blend(uint32_t under, uint32_t over, unsigned alpha) {
  uint32_t out = 0;
  for (int shift = 0; shift <= 16; shift += 8) {
    unsigned a = (under >> shift) & 0xFF, b = (over >> shift) & 0xFF;
    out |= ((a * (255 - alpha) + b * alpha) / 255) << shift;
  }
  return out;
}

// One running game, created by VelmoraClient_Init and destroyed by VelmoraClient_Exit. Step loads
// it piece by piece, Run shows it, Activate advances time and asks for repaints, and WindowProc
// handles input and paints. Game state changes first and the window is invalidated afterwards; the
// drawing itself happens in WM_PAINT.
class DemoGame {
 public:
  explicit DemoGame(const GameInitParams& params);
  ~DemoGame();

  int32_t Step(int32_t& failed, int32_t& done, float& progress);
  void Run();
  void Activate();
  LRESULT WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  void OnLoaderEvent(const wchar_t* name, const wchar_t* param);
  void SetCallback(GameEventCallbackFn callback) { callback_ = callback; }

 private:
  void Log(const char* format, ...);
  void Fire(const wchar_t* name, const std::wstring& param);
  void ShowBanner(const std::wstring& text);

  // Loading steps.
  bool LoadWorld();
  bool LoadSprites();
  bool PrepareTiles();
  bool PlaceThings();
  bool PrepareDrawing();

  // Play.
  void TryMove(int dx, int dy);
  void WalkTowardTarget();
  void CollectCoin();
  bool TileAt(int px, int py, demo::Point& tile) const;

  // Drawing.
  void Layout(int width, int height);
  void EnsureBackBuffer(int width, int height);
  void Render();
  void DrawSprite(const demo::Sprite& sprite, int left, int top, int shift_x, int shift_y);
  void DrawShape(char tile, int left, int top);
  void FillPixels(int left, int top, int width, int height, uint32_t color, unsigned alpha);
  void DrawText(const std::wstring& text, int left, int top, int right, int bottom, UINT format,
                COLORREF color, HFONT font);

  // Handed in through the init parameters; the destructor does not destroy it.
  HWND window_;
  std::wstring work_dir_;
  std::wstring product_;
  // Null until the loader sets it; events fired before that go to the log alone.
  GameEventCallbackFn callback_ = nullptr;
  FILE* log_ = nullptr;

  int step_ = 0;
  // True once the current step's work has run and it is merely being shown until kStepMs is over.
  bool step_done_ = false;
  DWORD step_started_ = 0;

  demo::World world_;
  bool world_from_file_ = false;
  demo::SpriteSet sprites_;
  bool sprites_from_file_ = false;
  // Indexed by tile character, so tile codes must stay below 128. The entries point into sprites_,
  // which must not change after PrepareTiles.
  const demo::Sprite* tile_sprites_[128] = {};

  demo::Point hero_;
  // The tile the hero walks to; a negative x means that there is none. hover_ uses the same
  // convention.
  demo::Point target_{-1, -1};
  demo::Point hover_{-1, -1};
  bool step_frame_ = false;
  DWORD last_walk_ = 0;
  // Runs parallel to world_.coins: entry i belongs to coin i.
  std::vector<bool> coin_taken_;
  int coins_found_ = 0;
  std::wstring banner_;
  DWORD banner_until_ = 0;
  DWORD start_tick_ = 0;
  unsigned last_anim_frame_ = 0;
  bool running_ = false;
  bool painted_ = false;

  HDC back_dc_ = nullptr;
  HBITMAP back_bitmap_ = nullptr;
  // The bitmap the memory DC was born with. It has to be selected again before the DC goes, so
  // that ours is free to be deleted.
  HGDIOBJ old_bitmap_ = nullptr;
  // The pixels of back_bitmap_, top row first, as 0x00RRGGBB. They belong to the bitmap and go
  // away with it, so pointer, bitmap and size must change together.
  uint32_t* back_bits_ = nullptr;
  int back_w_ = 0, back_h_ = 0;
  int tile_ = 16, origin_x_ = 0, origin_y_ = 0;
  HFONT font_ = nullptr;
  HFONT title_font_ = nullptr;
};

// The loading steps, each shown for at least kStepMs.
const char* const kStepLabels[] = {
    "Reading the world map", "Reading the sprites", "Painting the tiles",
    "Placing the coins",     "Opening the window",
};
// The labels and the table of functions in Step share one index, so a new step has to be added to
// both at the same position.
constexpr int kStepCount = static_cast<int>(sizeof(kStepLabels) / sizeof(kStepLabels[0]));

// The strings are copied, so params needs to live no longer than this call. A missing separator is
// added to the directory because file names are appended to it directly. Opening the log with "w"
// empties the one from the last run, and a failure to open it just leaves logging off.
DemoGame::DemoGame(const GameInitParams& params)
    : window_(static_cast<HWND>(params.hWnd)),
      work_dir_(params.pszWorkDir != nullptr ? params.pszWorkDir : L""),
      product_(params.pszProductName != nullptr ? params.pszProductName : L"") {
  if (!work_dir_.empty() && work_dir_.back() != L'\\' && work_dir_.back() != L'/') work_dir_ += L'\\';
  log_ = _wfopen((work_dir_ + L"demo_game.log").c_str(), L"w");
  Log("init: version %s, product \"%s\", host type %d, work dir %s", DEMO_GAME_VERSION,
      Narrow(product_).c_str(), params.nHostType, Narrow(work_dir_).c_str());
  const wchar_t* login = params.pszLoginParam != nullptr ? params.pszLoginParam : L"";
  Log("init: login \"%s\"", Narrow(login).c_str());
  for (const GameServerEntry* s = params.pUpdateServers; s != nullptr; s = s->pNext) {
    Log("init: update server %s:%d", Narrow(s->pszAddress).c_str(), s->nPort);
  }
  start_tick_ = GetTickCount();
}

DemoGame::~DemoGame() {
  Log("exit: %d of %u coins found", coins_found_, static_cast<unsigned>(world_.coins.size()));
  if (back_dc_ != nullptr) {
    // A bitmap cannot be deleted while it is selected into a DC, so the original goes back in
    // first and the DC is deleted before our bitmap.
    SelectObject(back_dc_, old_bitmap_);
    DeleteDC(back_dc_);
  }
  if (back_bitmap_ != nullptr) DeleteObject(back_bitmap_);
  if (font_ != nullptr) DeleteObject(font_);
  if (title_font_ != nullptr) DeleteObject(title_font_);
  if (log_ != nullptr) std::fclose(log_);
}

// The format takes narrow strings, so wide text goes through Narrow first and the log is UTF-8.
// Flushing after each line keeps what was written if the process ends abruptly.
void DemoGame::Log(const char* format, ...) {
  if (log_ == nullptr) return;
  va_list args;
  va_start(args, format);
  std::vfprintf(log_, format, args);
  va_end(args);
  std::fputc('\n', log_);
  std::fflush(log_);
}

// The pointers handed to the callback are good for the length of the call; param is often a
// temporary, so a receiver that wants the text later must copy it. The callback runs on the
// calling thread before Fire returns.
void DemoGame::Fire(const wchar_t* name, const std::wstring& param) {
  Log("fired %s(%s)", Narrow(name).c_str(), Narrow(param).c_str());
  if (callback_ != nullptr) callback_(nullptr, name, param.c_str());
}

// A new text replaces the one on show and starts its time again. Before Run the text is stored
// without asking for a repaint.
void DemoGame::ShowBanner(const std::wstring& text) {
  banner_ = text;
  banner_until_ = GetTickCount() + kBannerMs;
  if (running_) InvalidateRect(window_, nullptr, FALSE);
}

// ---- loading ------------------------------------------------------------

int32_t DemoGame::Step(int32_t& failed, int32_t& done, float& progress) {
  using StepFn = bool (DemoGame::*)();
  static const StepFn kRun[kStepCount] = {&DemoGame::LoadWorld, &DemoGame::LoadSprites,
                                          &DemoGame::PrepareTiles, &DemoGame::PlaceThings,
                                          &DemoGame::PrepareDrawing};
  DWORD now = GetTickCount();
  if (!step_done_) {
    // The time is taken before the work, so slow loading counts toward the 150 ms instead of
    // adding to it.
    step_started_ = now;
    if (!(this->*kRun[step_])()) {
      Log("step %d/%d: %s failed", step_ + 1, kStepCount, kStepLabels[step_]);
      // A failed step reports through both the flag and the result 3, and progress is left
      // untouched.
      failed = 1;
      return 3;
    }
    step_done_ = true;
  }
  DWORD elapsed = now - step_started_;
  float part = elapsed >= kStepMs ? 1.0f : static_cast<float>(elapsed) / kStepMs;
  // Each step owns an equal share of the bar. In the third step (step_ is 2) after 75 ms, part is
  // 0.5 and progress is 2.5 / 5 = 0.5.
  progress = (static_cast<float>(step_) + part) / kStepCount;
  if (elapsed >= kStepMs) {
    ++step_;
    step_done_ = false;
    if (step_ == kStepCount) {
      Log("loaded");
      done = 1;
      progress = 1.0f;
    }
  }
  return 0;
}

// A missing or malformed map is no failure: the built-in one takes its place, overwriting whatever
// the parser left in world_, and the reason goes into the log.
bool DemoGame::LoadWorld() {
  std::wstring path = work_dir_ + L"demo\\world.map";
  std::string text, error;
  if (!ReadWholeFile(path, text)) {
    error = "cannot read it";
  } else if (demo::ParseWorld(text, world_, error)) {
    world_from_file_ = true;
  }
  if (!world_from_file_) world_ = demo::BuiltInWorld();
  Log("step 1/%d: %s: %s, %dx%d, %u coins%s%s", kStepCount, kStepLabels[0],
      world_from_file_ ? "demo\\world.map" : "built-in map", world_.cols, world_.rows,
      static_cast<unsigned>(world_.coins.size()), world_from_file_ ? "" : " (demo\\world.map: ",
      world_from_file_ ? "" : (error + ")").c_str());
  return true;
}

// Without usable sprites the flag stays false and Render draws shapes instead, so this step
// succeeds either way.
bool DemoGame::LoadSprites() {
  std::wstring path = work_dir_ + L"demo\\sprites.txt";
  std::string text, error;
  if (!ReadWholeFile(path, text)) {
    error = "cannot read it";
  } else if (demo::ParseSprites(text, sprites_, error)) {
    sprites_from_file_ = true;
  }
  Log("step 2/%d: %s: %s%s%s", kStepCount, kStepLabels[1],
      sprites_from_file_ ? "demo\\sprites.txt" : "drawn shapes",
      sprites_from_file_ ? "" : " (demo\\sprites.txt: ", sprites_from_file_ ? "" : (error + ")").c_str());
  return true;
}

// Looks up each tile's sprite once, so that Render can index by character instead of searching by
// name. A sprite missing from the file leaves null, and that tile alone falls back to a drawn
// shape. It must run after LoadSprites.
bool DemoGame::PrepareTiles() {
  struct Binding {
    char tile;
    const char* sprite;
  };
  static const Binding kBindings[] = {
      {demo::kWater, "water"}, {demo::kGrass, "grass"}, {demo::kFlowers, "flowers"},
      {demo::kPath, "path"},   {demo::kTree, "tree"},   {demo::kRock, "rock"},
      {demo::kHouse, "house"}, {demo::kCoin, "coin"},   {demo::kHero, "hero"},
  };
  int found = 0;
  for (const Binding& b : kBindings) {
    auto it = sprites_.find(b.sprite);
    tile_sprites_[static_cast<unsigned char>(b.tile)] = it != sprites_.end() ? &it->second : nullptr;
    if (it != sprites_.end()) ++found;
  }
  Log("step 3/%d: %s: %d of %u from sprites", kStepCount, kStepLabels[2], found,
      static_cast<unsigned>(sizeof(kBindings) / sizeof(kBindings[0])));
  return true;
}

// Needs the map from LoadWorld, since it sizes the coin flags after the map's coins. A coin on the
// starting tile is not counted here; CollectCoin runs after a move.
bool DemoGame::PlaceThings() {
  hero_ = world_.hero;
  coin_taken_.assign(world_.coins.size(), false);
  Log("step 4/%d: %s: %u coins, hero at %d,%d", kStepCount, kStepLabels[3],
      static_cast<unsigned>(world_.coins.size()), hero_.x, hero_.y);
  return true;
}

bool DemoGame::PrepareDrawing() {
  // The one step that can fail: the window may be gone by now, or no memory DC can be had, which
  // includes a client area without any size.
  if (window_ == nullptr || !IsWindow(window_)) return false;
  // A negative height asks for a character height in pixels instead of a cell height.
  font_ = CreateFontW(-13, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                      OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, ANTIALIASED_QUALITY,
                      DEFAULT_PITCH | FF_SWISS, L"Tahoma");
  title_font_ = CreateFontW(-15, 0, 0, 0, FW_BOLD, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                            OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, ANTIALIASED_QUALITY,
                            DEFAULT_PITCH | FF_SWISS, L"Tahoma");
  RECT client;
  GetClientRect(window_, &client);
  EnsureBackBuffer(client.right, client.bottom);
  Log("step 5/%d: %s: %ldx%ld", kStepCount, kStepLabels[4], client.right, client.bottom);
  return back_dc_ != nullptr;
}

// ---- play ---------------------------------------------------------------

void DemoGame::Run() {
  running_ = true;
  Log("run");
  // Told before the window shows: its first messages may already carry
  // events from the loader, and the answers should come after this one.
  Fire(L"GameStarted", L"version=" + std::wstring(kVersion) + L";release=" + Widen(world_.release));
  std::wstring title = L"Far Hollow demo " + std::wstring(kVersion);
  SetWindowTextW(window_, title.c_str());
  ShowWindow(window_, SW_SHOW);
  SetForegroundWindow(window_);
  ShowBanner(L"Welcome to " + Widen(world_.title) + L"! Find the coins.");
}

// Meant to be called often. It compares clock times instead of counting calls, so the speed of the
// game does not depend on how often it is called, and it repaints only when something has changed.
void DemoGame::Activate() {
  DWORD now = GetTickCount();
  bool changed = false;
  if (target_.x >= 0 && now - last_walk_ >= kWalkMs) {
    last_walk_ = now;
    WalkTowardTarget();
    changed = true;
  }
  // The signed difference survives the tick counter's wrap. Set at 0xFFFFFF00, the end is 0xEA0
  // after adding 4000; the difference is then -4000, so the banner stays, whereas a plain now >=
  // banner_until_ would clear it at once.
  if (!banner_.empty() && static_cast<int32_t>(now - banner_until_) >= 0) {
    banner_.clear();
    changed = true;
  }
  // Water and coins move a little: a new picture every 8 ticks.
  unsigned frame = (now - start_tick_) / 128;
  if (frame != last_anim_frame_) {
    last_anim_frame_ = frame;
    changed = true;
  }
  if (changed) InvalidateRect(window_, nullptr, FALSE);
}

bool DemoGame::TileAt(int px, int py, demo::Point& tile) const {
  // Points left of or above the map must be refused before dividing: integer division rounds
  // toward zero, so a point one pixel to the left would otherwise land in column 0.
  if (tile_ <= 0 || px < origin_x_ || py < origin_y_) return false;
  tile.x = (px - origin_x_) / tile_;
  tile.y = (py - origin_y_) / tile_;
  // tile has been written even when this is false, so callers must go by the result.
  return tile.x < world_.cols && tile.y < world_.rows;
}

// A step off the map or onto a tile that cannot be walked on is ignored without a report;
// WalkTowardTarget notices by comparing hero_ before and after.
void DemoGame::TryMove(int dx, int dy) {
  int x = hero_.x + dx, y = hero_.y + dy;
  if (x < 0 || y < 0 || x >= world_.cols || y >= world_.rows) return;
  if (!demo::IsWalkable(world_.tiles[static_cast<size_t>(y)][static_cast<size_t>(x)])) return;
  hero_ = {x, y};
  step_frame_ = !step_frame_;
  CollectCoin();
  InvalidateRect(window_, nullptr, FALSE);
}

// Takes one step along the longer remaining distance, or along the other axis if that is blocked.
// From (2,3) to (5,4) it goes to (3,3), (4,3), (5,3) and (5,4), as a tie goes to x, and the next
// call clears the target. There is no search for a way round: a move always shortens the distance,
// so the walk ends at the target or at an obstacle.
void DemoGame::WalkTowardTarget() {
  int dx = target_.x - hero_.x, dy = target_.y - hero_.y;
  if (dx == 0 && dy == 0) {
    target_ = {-1, -1};
    return;
  }
  demo::Point before = hero_;
  int sx = (dx > 0) - (dx < 0), sy = (dy > 0) - (dy < 0);
  if (std::abs(dx) >= std::abs(dy)) {
    TryMove(sx, 0);
    if (hero_.x == before.x && hero_.y == before.y && sy != 0) TryMove(0, sy);
  } else {
    TryMove(0, sy);
    if (hero_.x == before.x && hero_.y == before.y && sx != 0) TryMove(sx, 0);
  }
  if (hero_.x == before.x && hero_.y == before.y) target_ = {-1, -1};  // blocked
}

// Coins sharing a tile are all taken in one visit, each with its own event. The flag is set and
// the count raised before Fire, so the callback already meets the new state.
void DemoGame::CollectCoin() {
  for (size_t i = 0; i < world_.coins.size(); ++i) {
    if (coin_taken_[i] || world_.coins[i].x != hero_.x || world_.coins[i].y != hero_.y) continue;
    coin_taken_[i] = true;
    ++coins_found_;
    int total = static_cast<int>(world_.coins.size());
    Fire(L"CoinCollected", L"coins=" + std::to_wstring(coins_found_) + L";total=" +
                               std::to_wstring(total));
    if (coins_found_ == total) {
      ShowBanner(L"All coins found! The hollow is yours.");
      Fire(L"AllCoinsCollected", L"coins=" + std::to_wstring(total));
    } else {
      ShowBanner(L"A coin! " + std::to_wstring(coins_found_) + L" of " + std::to_wstring(total));
    }
  }
}

void DemoGame::OnLoaderEvent(const wchar_t* name, const wchar_t* param) {
  std::wstring n = name != nullptr ? name : L"";
  std::wstring p = param != nullptr ? param : L"";
  Log("event %s(%s)", Narrow(n).c_str(), Narrow(p).c_str());
  ShowBanner(L"Message from the loader: " + n + (p.empty() ? L"" : L" \u2013 " + p));
  // The answer is fired from inside the loader's own call, so its callback runs before
  // VelmoraClient_FireEvent returns.
  if (n == L"Ping") Fire(L"Pong", p);
}

LRESULT DemoGame::WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(window, &ps);
      RECT client;
      GetClientRect(window, &client);
      // The window may have changed size since the last paint, so the buffer is matched to it
      // before drawing. BeginPaint and EndPaint run even without a buffer; otherwise the area
      // would stay invalid and WM_PAINT would keep coming.
      EnsureBackBuffer(client.right, client.bottom);
      if (back_dc_ != nullptr) {
        Render();
        BitBlt(dc, 0, 0, back_w_, back_h_, back_dc_, 0, 0, SRCCOPY);
        if (!painted_) {
          painted_ = true;
          Log("painted %dx%d, tiles of %d pixels", back_w_, back_h_, tile_);
        }
      }
      EndPaint(window, &ps);
      return 0;
    }
    case WM_ERASEBKGND:
      // Claims the background as erased. The paint covers the whole client area anyway, and
      // erasing first would flicker.
      return 1;
    case WM_SIZE:
      // A new size moves and rescales the whole map, so repainting just the uncovered strip would
      // not do.
      InvalidateRect(window, nullptr, FALSE);
      break;
    case WM_KEYDOWN:
      switch (wparam) {
        // A key press drops the walk to a clicked tile first; otherwise the next Activate would
        // pull the hero back toward it.
        case VK_LEFT: case 'A': target_ = {-1, -1}; TryMove(-1, 0); Log("key left"); return 0;
        case VK_RIGHT: case 'D': target_ = {-1, -1}; TryMove(1, 0); Log("key right"); return 0;
        case VK_UP: case 'W': target_ = {-1, -1}; TryMove(0, -1); Log("key up"); return 0;
        case VK_DOWN: case 'S': target_ = {-1, -1}; TryMove(0, 1); Log("key down"); return 0;
        case VK_SPACE:
          ShowBanner(L"You wave at the loader.");
          Fire(L"Wave", L"x=" + std::to_wstring(hero_.x) + L";y=" + std::to_wstring(hero_.y));
          return 0;
        case VK_ESCAPE:
          // Posting WM_CLOSE sends Esc down the same path as the window's close button: WM_CLOSE
          // destroys the window, and WM_DESTROY then posts the quit message that ends the message
          // loop.
          PostMessageW(window, WM_CLOSE, 0, 0);
          return 0;
      }
      break;
    case WM_LBUTTONDOWN: {
      demo::Point tile;
      if (TileAt(GET_X_LPARAM(lparam), GET_Y_LPARAM(lparam), tile)) {
        target_ = tile;
        // Makes the next Activate take the first step at once instead of waiting out the rest of
        // the last 110 ms. A tile the hero cannot enter is accepted as a target; he walks up to it
        // and stops.
        last_walk_ = 0;
        Log("click tile %d,%d", tile.x, tile.y);
      }
      return 0;
    }
    case WM_MOUSEMOVE: {
      demo::Point tile{-1, -1};
      // Resets the tile because TileAt may have written a position outside the map.
      if (!TileAt(GET_X_LPARAM(lparam), GET_Y_LPARAM(lparam), tile)) tile = {-1, -1};
      // Moving within one tile changes nothing on the screen, so it causes no repaint.
      if (tile.x != hover_.x || tile.y != hover_.y) {
        hover_ = tile;
        InvalidateRect(window, nullptr, FALSE);
      }
      return 0;
    }
    case WM_CLOSE:
      Log("window closed");
      DestroyWindow(window);
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

// ---- drawing ------------------------------------------------------------

void DemoGame::EnsureBackBuffer(int width, int height) {
  if (width <= 0 || height <= 0) return;
  if (back_dc_ != nullptr && width == back_w_ && height == back_h_) return;
  if (back_dc_ == nullptr) {
    HDC screen = GetDC(nullptr);
    back_dc_ = CreateCompatibleDC(screen);
    ReleaseDC(nullptr, screen);
    if (back_dc_ == nullptr) return;
  }
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(info.bmiHeader);
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;  // top-down
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(back_dc_, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (bitmap == nullptr) return;
  HGDIOBJ previous = SelectObject(back_dc_, bitmap);
  // Kept from the first exchange alone: later ones return our own earlier bitmap, which is deleted
  // in the next line. That deletion works because the new bitmap has already been selected in its
  // place.
  if (old_bitmap_ == nullptr) old_bitmap_ = previous;
  if (back_bitmap_ != nullptr) DeleteObject(back_bitmap_);
  back_bitmap_ = bitmap;
  back_bits_ = static_cast<uint32_t*>(bits);
  back_w_ = width;
  back_h_ = height;
  Layout(width, height);
}

// Picks the largest whole tile size at which the map fits between the bars, then centres it. For
// 800x600 and a map of 40x30, the area is 550 high, min(20, 18) gives tiles of 18, and the origin
// is (40, 33). Below 8 pixels the size stops shrinking and the map runs over the edges, so the
// origin can be negative and the pixel drawing has to clip.
void DemoGame::Layout(int width, int height) {
  int area_h = height - kTopBar - kBottomBar;
  int cols = world_.cols > 0 ? world_.cols : 1, rows = world_.rows > 0 ? world_.rows : 1;
  tile_ = std::max(8, std::min(width / cols, area_h / rows));
  origin_x_ = (width - cols * tile_) / 2;
  origin_y_ = kTopBar + (area_h - rows * tile_) / 2;
}

// Clips to the buffer, so callers may pass rectangles that are partly or wholly outside. Colours
// are 0xRRGGBB here, the reverse byte order of the COLORREF values made by RGB() for GDI calls.
void DemoGame::FillPixels(int left, int top, int width, int height, uint32_t color,
                          unsigned alpha) {
  for (int y = std::max(top, 0); y < std::min(top + height, back_h_); ++y) {
    // Rows of 32-bit pixels have no padding, so the width is also the distance between rows.
    uint32_t* row = back_bits_ + static_cast<size_t>(y) * back_w_;
    for (int x = std::max(left, 0); x < std::min(left + width, back_w_); ++x) {
      row[x] = alpha >= 255 ? color : Blend(row[x], color, alpha);
    }
  }
}

// Scales the sprite to the tile size, nearest pixel; shift_x turns the
// sprite's columns round, shift_y moves it by sprite pixels.
void DemoGame::DrawSprite(const demo::Sprite& sprite, int left, int top, int shift_x, int shift_y) {
  top += shift_y * tile_ / demo::kSpriteSize;
  for (int dy = 0; dy < tile_; ++dy) {
    int y = top + dy;
    if (y < 0 || y >= back_h_) continue;
    // Integer scaling picks the source row: at twice the sprite size, screen rows 0 and 1 both
    // read sprite row 0.
    const uint32_t* from = sprite.pixels + (dy * demo::kSpriteSize / tile_) * demo::kSpriteSize;
    uint32_t* row = back_bits_ + static_cast<size_t>(y) * back_w_;
    for (int dx = 0; dx < tile_; ++dx) {
      int x = left + dx;
      if (x < 0 || x >= back_w_) continue;
      // The mask wraps the column round and works only while kSpriteSize is a power of two.
      uint32_t pixel = from[(dx * demo::kSpriteSize / tile_ + shift_x) & (demo::kSpriteSize - 1)];
      // Transparency is all or nothing: a zero top byte skips the pixel, any other value draws it
      // opaque.
      if ((pixel >> 24) != 0) row[x] = pixel & 0xFFFFFF;
    }
  }
}

// The picture of a tile when the sprites are missing.
void DemoGame::DrawShape(char tile, int left, int top) {
  int t = tile_;
  RECT cell{left, top, left + t, top + t};
  auto brush = [](COLORREF c) { return CreateSolidBrush(c); };
  // The ground fills the whole cell, so a coin or the hero stands on grass here whatever tile lies
  // beneath. Flowers have no shape of their own and come out as grass.
  COLORREF ground = tile == demo::kWater ? RGB(58, 123, 213)
                    : tile == demo::kPath ? RGB(210, 178, 122) : RGB(90, 168, 67);
  HBRUSH b = brush(ground);
  FillRect(back_dc_, &cell, b);
  DeleteObject(b);
  HGDIOBJ old_pen = SelectObject(back_dc_, GetStockObject(BLACK_PEN));
  if (tile == demo::kTree || tile == demo::kRock || tile == demo::kCoin) {
    COLORREF fill = tile == demo::kTree ? RGB(72, 160, 53)
                    : tile == demo::kRock ? RGB(141, 141, 141) : RGB(242, 194, 48);
    int inset = tile == demo::kCoin ? t / 4 : t / 8;
    if (tile == demo::kTree) {
      // The trunk comes before the crown, which covers its top. With t at 16 the trunk spans rows
      // 10 to 16 and the crown rows 2 to 12.
      HBRUSH trunk = brush(RGB(122, 74, 36));
      RECT r{left + t * 7 / 16, top + t * 5 / 8, left + t * 9 / 16, top + t};
      FillRect(back_dc_, &r, trunk);
      DeleteObject(trunk);
    }
    HBRUSH f = brush(fill);
    HGDIOBJ old = SelectObject(back_dc_, f);
    Ellipse(back_dc_, left + inset, top + inset, left + t - inset,
            top + (tile == demo::kTree ? t * 3 / 4 : t - inset));
    // A brush must leave the DC before it is deleted, so the old one is selected back first, here
    // and for the roof and the head.
    SelectObject(back_dc_, old);
    DeleteObject(f);
  } else if (tile == demo::kHouse) {
    HBRUSH wall = brush(RGB(234, 219, 184));
    RECT r{left + t / 8, top + t / 2, left + t * 7 / 8, top + t};
    FillRect(back_dc_, &r, wall);
    DeleteObject(wall);
    HBRUSH roof = brush(RGB(181, 53, 43));
    HGDIOBJ old = SelectObject(back_dc_, roof);
    POINT pts[3] = {{left, top + t / 2}, {left + t / 2, top}, {left + t, top + t / 2}};
    Polygon(back_dc_, pts, 3);
    SelectObject(back_dc_, old);
    DeleteObject(roof);
  } else if (tile == demo::kHero) {
    HBRUSH body = brush(RGB(45, 111, 211));
    RECT r{left + t / 4, top + t / 2, left + t * 3 / 4, top + t};
    FillRect(back_dc_, &r, body);
    DeleteObject(body);
    HBRUSH skin = brush(RGB(241, 194, 125));
    HGDIOBJ old = SelectObject(back_dc_, skin);
    Ellipse(back_dc_, left + t / 4, top + t / 16, left + t * 3 / 4, top + t / 2);
    SelectObject(back_dc_, old);
    DeleteObject(skin);
  }
  SelectObject(back_dc_, old_pen);
}

// The Windows headers define DrawText as a macro for the A or W function, so this method is
// compiled under that name; the :: in the call below reaches the GDI function and not the method.
// Vertical centring requires the single-line flag, which is added here, and DT_NOPREFIX shows an
// ampersand in a title as it is.
void DemoGame::DrawText(const std::wstring& text, int left, int top, int right, int bottom,
                        UINT format, COLORREF color, HFONT font) {
  RECT r{left, top, right, bottom};
  HGDIOBJ old = SelectObject(back_dc_, font != nullptr ? font : GetStockObject(DEFAULT_GUI_FONT));
  SetBkMode(back_dc_, TRANSPARENT);
  SetTextColor(back_dc_, color);
  ::DrawTextW(back_dc_, text.c_str(), static_cast<int>(text.size()), &r,
              format | DT_SINGLELINE | DT_NOPREFIX | DT_END_ELLIPSIS);
  SelectObject(back_dc_, old);
}

// Paints back to front: sea, tiles, coins, hero, markers, bars, and text last. Pixels are written
// straight into the bitmap while shapes and text go through GDI, which may batch its calls;
// GdiFlush completes those before the two mix.
void DemoGame::Render() {
  GdiFlush();  // GDI's drawing of the last frame lands before the pixels are touched
  unsigned frame = (GetTickCount() - start_tick_) / 128;
  FillPixels(0, 0, back_w_, back_h_, 0x2A5EA8, 255);  // the sea around the map
  bool use_sprites = sprites_from_file_;
  for (int y = 0; y < world_.rows; ++y) {
    for (int x = 0; x < world_.cols; ++x) {
      char tile = world_.tiles[static_cast<size_t>(y)][static_cast<size_t>(x)];
      int left = origin_x_ + x * tile_, top = origin_y_ + y * tile_;
      const demo::Sprite* s = tile_sprites_[static_cast<unsigned char>(tile)];
      if (use_sprites && s != nullptr) {
        // Waves drift to the right one pixel a frame.
        DrawSprite(*s, left, top, tile == demo::kWater ? static_cast<int>(frame % 16) : 0, 0);
      } else {
        GdiFlush();
        DrawShape(tile, left, top);
      }
    }
  }
  for (size_t i = 0; i < world_.coins.size(); ++i) {
    // A paint may come between loading the map and PlaceThings, when the coins exist but their
    // flags do not, hence the check of the size.
    if (coin_taken_.size() > i && coin_taken_[i]) continue;
    int left = origin_x_ + world_.coins[i].x * tile_, top = origin_y_ + world_.coins[i].y * tile_;
    const demo::Sprite* s = tile_sprites_[static_cast<unsigned char>(demo::kCoin)];
    // Lifts a coin by one sprite pixel in one frame out of four, staggered by index: coin 0 in
    // frames 0, 4 and 8, coin 1 in frames 3 and 7. Drawn shapes stay still.
    int bob = ((frame + static_cast<unsigned>(i)) % 4 == 0) ? -1 : 0;
    if (use_sprites && s != nullptr) DrawSprite(*s, left, top, 0, bob);
    else DrawShape(demo::kCoin, left, top);
  }
  {
    int left = origin_x_ + hero_.x * tile_, top = origin_y_ + hero_.y * tile_;
    // The step picture is looked up by name because the tile table has one entry per character and
    // the hero needs two pictures.
    auto it = sprites_.find(step_frame_ ? "hero_step" : "hero");
    if (use_sprites && it != sprites_.end()) DrawSprite(it->second, left, top, 0, 0);
    else DrawShape(demo::kHero, left, top);
  }
  if (hover_.x >= 0) {
    int left = origin_x_ + hover_.x * tile_, top = origin_y_ + hover_.y * tile_;
    // Four strips two pixels wide frame the tile under the mouse; blending keeps the tile visible
    // through them.
    FillPixels(left, top, tile_, 2, 0xFFFFFF, 160);
    FillPixels(left, top + tile_ - 2, tile_, 2, 0xFFFFFF, 160);
    FillPixels(left, top, 2, tile_, 0xFFFFFF, 160);
    FillPixels(left + tile_ - 2, top, 2, tile_, 0xFFFFFF, 160);
  }
  if (target_.x >= 0) {
    int left = origin_x_ + target_.x * tile_, top = origin_y_ + target_.y * tile_;
    FillPixels(left + tile_ / 4, top + tile_ / 4, tile_ / 2, tile_ / 2, 0xFFE060, 110);
  }

  FillPixels(0, 0, back_w_, kTopBar, 0x1B2430, 255);
  FillPixels(0, back_h_ - kBottomBar, back_w_, kBottomBar, 0x1B2430, 255);
  // Sits 12 pixels above the bottom bar: in a buffer 600 high the banner covers rows 536 to 566
  // and the bar begins at 578.
  int banner_h = 30, banner_top = back_h_ - kBottomBar - banner_h - 12;
  if (!banner_.empty()) FillPixels(40, banner_top, back_w_ - 80, banner_h, 0x000000, 150);
  GdiFlush();

  std::wstring title = Widen(world_.title.empty() ? "Far Hollow" : world_.title);
  DrawText(title, 10, 0, back_w_ - 160, kTopBar, DT_LEFT | DT_VCENTER, RGB(255, 236, 170),
           title_font_);
  std::wstring score = L"Coins " + std::to_wstring(coins_found_) + L" / " +
                       std::to_wstring(world_.coins.size());
  DrawText(score, back_w_ - 160, 0, back_w_ - 10, kTopBar, DT_RIGHT | DT_VCENTER,
           RGB(255, 214, 64), title_font_);
  std::wstring status = L"Demo game " + std::wstring(kVersion) + L"  \u00b7  resources " +
                        (world_from_file_ ? L"release " + Widen(world_.release) : L"built in") +
                        L"  \u00b7  arrows or click to walk, Space waves, Esc quits";
  DrawText(status, 10, back_h_ - kBottomBar, back_w_ - 10, back_h_, DT_LEFT | DT_VCENTER,
           RGB(200, 210, 220), font_);
  if (!banner_.empty()) {
    DrawText(banner_, 50, banner_top, back_w_ - 50, banner_top + banner_h, DT_CENTER | DT_VCENTER,
             RGB(255, 255, 255), title_font_);
  }
}

// The cast is unchecked, so the handle must be the one VelmoraClient_Init gave out and must not
// have been passed to VelmoraClient_Exit yet.
DemoGame* AsGame(void* handle) { return static_cast<DemoGame*>(handle); }

}  // namespace

// ---- the entry points ---------------------------------------------------

DEMO_EXPORT int32_t VELMORA_CALL VelmoraClient_Init(const GameInitParams* params,
                                                    int32_t* initialized, void** game) {
  // The result 2 stands for a missing argument, and the outputs are then left as they were.
  if (params == nullptr || initialized == nullptr || game == nullptr) return 2;
  if (params->hWnd == nullptr) return 2;
  // On success the caller owns the game and must hand it back to VelmoraClient_Exit.
  std::unique_ptr<DemoGame> made(new DemoGame(*params));
  *game = made.release();
  *initialized = 1;
  return 0;
}

DEMO_EXPORT int32_t VELMORA_CALL VelmoraClient_DoInitStep(void* game, int32_t* failed,
                                                          int32_t* done, float* progress) {
  if (game == nullptr || failed == nullptr || done == nullptr || progress == nullptr) return 2;
  return AsGame(game)->Step(*failed, *done, *progress);
}

DEMO_EXPORT void VELMORA_CALL VelmoraClient_Run(void* game) {
  if (game != nullptr) AsGame(game)->Run();
}

// Frees the game, its drawing objects and the log; the handle is dead afterwards. A null handle is
// harmless, since deleting null does nothing.
DEMO_EXPORT void VELMORA_CALL VelmoraClient_Exit(void* game) { delete AsGame(game); }

DEMO_EXPORT intptr_t VELMORA_CALL VelmoraClient_WindowProc(void* game, void* window, uint32_t message,
                                                           uintptr_t wparam, intptr_t lparam) {
  HWND hwnd = static_cast<HWND>(window);
  // Messages that arrive without a game still get the default handling, so the window keeps
  // behaving normally.
  if (game == nullptr) return DefWindowProcW(hwnd, message, wparam, lparam);
  return AsGame(game)->WindowProc(hwnd, message, wparam, lparam);
}

DEMO_EXPORT void VELMORA_CALL VelmoraClient_Activate(void* game, int32_t) {
  if (game != nullptr) AsGame(game)->Activate();
}

// Has nothing to do, as the picture is painted in WM_PAINT; it is exported so that a lookup of the
// name succeeds.
DEMO_EXPORT void VELMORA_CALL VelmoraClient_DrawToDc(void) {}

DEMO_EXPORT void VELMORA_CALL VelmoraClient_FireEvent(void* game, const wchar_t* name,
                                                      const wchar_t* param) {
  if (game != nullptr) AsGame(game)->OnLoaderEvent(name, param);
}

// Replaces any earlier callback, and null turns the events off. Set it before VelmoraClient_Run,
// or the loader misses GameStarted.
DEMO_EXPORT void VELMORA_CALL VelmoraClient_SetFireEventFunction(void* game,
                                                                 GameEventCallbackFn callback) {
  if (game != nullptr) AsGame(game)->SetCallback(callback);
}

DEMO_EXPORT void VELMORA_CALL VelmoraClient_SetGameExitFunction(void) {}
