// The embedded configuration package: ResourceMgr over a package in memory,
// and the shipped config.xml and string.xml holding every key the loader reads.
#include <gtest/gtest.h>

#include "config/config_mgr.h"
#include "config/resource_mgr.h"
#include "store/config_package_bytes.h"
#include "store/store_test_util.h"
#include "test_util.h"

namespace fs = std::filesystem;

namespace {

#ifdef _WIN32
// On Windows the source directory is looked for on drive Z:, so the source tree must be reachable
// there for the shipped files to be read.
const std::string kSourceDir = std::string("Z:") + LOADER_SOURCE_DIR;
#else
const std::string kSourceDir = LOADER_SOURCE_DIR;
#endif

// One ResourceMgr goes through its whole life here: nothing open, a refused package, a useless
// one, a real one, and finally released. Reads must fail in every state but the one with the real
// package.
TEST(ResourceMgrTest, ReadsAndChecksOutFilesOfAPackageInMemory) {
  // The second file lies in a folder and is 5000 bytes long, which gives the later checks a path
  // with a slash and an exact size to compare.
  const std::string bytes =
      storetest::ConfigPackageBytes({{"config.xml", "<Config A=\"1\"/>"}, {"skin/bg.bmp", std::string(5000, 'b')}});
  ResourceMgr resources;
  std::vector<char> out;
  EXPECT_FALSE(resources.ReadWholeFile("config.xml", out));
  // Null data is refused outright, in contrast to the garbage below, which opens. A true result
  // from OpenPackage therefore does not prove that any file can be read.
  EXPECT_FALSE(resources.OpenPackage(nullptr, 0));
  // A resource that is no package opens as an empty store: nothing reads.
  ASSERT_TRUE(resources.OpenPackage("garbage", 7));
  EXPECT_FALSE(resources.ReadWholeFile("config.xml", out));
  // No Release is needed in between: opening again replaces the package that was open. The bytes
  // stay alive until the end of the test, past the last use of the package.
  ASSERT_TRUE(resources.OpenPackage(bytes.data(), bytes.size()));
  ASSERT_TRUE(resources.ReadWholeFile("config.xml", out));
  // ReadWholeFile appends a null, so the buffer is one longer than the file and that last
  // character is left out of the comparison.
  EXPECT_EQ(std::string(out.data(), out.size() - 1), "<Config A=\"1\"/>");
  EXPECT_EQ(out.back(), '\0');
  // Names are matched without regard to case, and a backslash finds a file stored with a forward
  // slash.
  ASSERT_TRUE(resources.ReadWholeFile("SKIN\\BG.BMP", out));
  // 5000 bytes of content and the appended null.
  EXPECT_EQ(out.size(), 5001u);
  EXPECT_FALSE(resources.ReadWholeFile("missing.xml", out));

  testutil::TempDir dir;
  // Nothing in the test makes the plugin folder, so CheckOut has to create it.
  const fs::path target = dir.path() / "plugin/bg.bmp";
  ASSERT_TRUE(resources.CheckOut("skin/bg.bmp", target.string().c_str()));
  // The file on disk holds the content alone, without the null that ReadWholeFile adds.
  EXPECT_EQ(testutil::ReadFile(target), std::string(5000, 'b'));
  EXPECT_FALSE(resources.CheckOut("missing", target.string().c_str()));
  resources.Release();
  // Release closes the package, and reads fail again just as they did before the first
  // OpenPackage.
  EXPECT_FALSE(resources.ReadWholeFile("config.xml", out));
}

// The shipped files take the full route: from the source tree into a package, out through
// ResourceMgr, and into ConfigMgr and StringMgr. A broken step is reported before the keys are
// looked at.
TEST(ResourceMgrTest, ShippedConfigurationHoldsEveryKeyTheLoaderReads) {
  const fs::path dir = fs::path(kSourceDir) / "resources/config";
  const std::string config = testutil::ReadFile(dir / "config.xml");
  const std::string strings = testutil::ReadFile(dir / "string.xml");
  // An empty text here points to a wrong source path or an empty config.xml, which is clearer than
  // a long list of missing keys.
  ASSERT_FALSE(config.empty());
  const std::string bytes = storetest::ConfigPackageBytes({{"config.xml", config}, {"string.xml", strings}});
  ResourceMgr resources;
  ASSERT_TRUE(resources.OpenPackage(bytes.data(), bytes.size()));
  std::vector<char> out;
  // The same buffer is filled again with string.xml while cfg is still queried further down, so
  // ConfigMgr must not depend on the buffer after LoadXml returns.
  ASSERT_TRUE(resources.ReadWholeFile("config.xml", out));
  ConfigMgr cfg;
  // The appended null is not part of the XML and is left out of the length.
  ASSERT_TRUE(cfg.LoadXml(out.data(), out.size() - 1));
  ASSERT_TRUE(resources.ReadWholeFile("string.xml", out));
  // The texts are decoded with the code page from cfg, so cfg is loaded first and stays alive as
  // long as texts is used.
  StringMgr texts(cfg);
  ASSERT_TRUE(texts.LoadXml(out.data(), out.size() - 1));

  // Each entry is a path of element names ending in an attribute name:
  // "Config.Update.UpdateServers.Server1.Port" is Port on element Server1. Spellings such as
  // "Maxmize" are part of the key, so a rename must be made in config.xml and here together. Of
  // the numbered elements only the first is required.
  const char* keys[] = {"Config.ProductName",
                        "Config.GameLoader.Name",
                        "Config.GameLoader.Version",
                        "Config.DiskSize",
                        "Config.CodePage",
                        "Config.CreateShortCutOnDeskTop",
                        "Config.CreateShortCutOnStartMenu",
                        "Config.PublishVersion",
                        "Config.Login.Enable",
                        "Config.Login.Url",
                        "Config.Login.SendFirstRunParam",
                        "Config.Login.SendLoginSuccessParam",
                        "Config.QuickLogin.Enable",
                        "Config.QuickLogin.Url",
                        "Config.QuickLogin.LoginSuccessUrl",
                        "Config.Update.Enable",
                        "Config.Update.Files.File1.Name",
                        "Config.Update.ResourceGroups.Group1.Name",
                        "Config.Update.UpdateServers.Server1.Address",
                        "Config.Update.UpdateServers.Server1.Port",
                        "Config.Update.MaxUpdateThreadCount",
                        "Config.Update.MaxPackageSize",
                        "Config.Update.MaxDeltaPackageSize",
                        "Config.Update.MaxBytesPerSecond",
                        "Config.Update.PlayingBytesPerSecond",
                        "Config.WebBrowser.VisibleWhenLogin",
                        "Config.WebBrowser.VisibleWhenLoginSuccess",
                        "Config.WebBrowser.VisibleWhenLoading",
                        "Config.AlwaysMaxmize",
                        "Config.MaxmizeWhenLoginSuccess",
                        "Config.MaxmizeWhenLoading",
                        "Config.UseTheSameProgressBarWhenLoading",
                        "Config.CleanCacheButton.CleanProducts",
                        "Config.Stat.Enable",
                        "Config.Stat.Url",
                        "Config.Stat.Detail",
                        "Config.QQ.Enable",
                        "Config.Install.ID",
                        "Config.CloseButton.X",
                        "Config.LoadingProgress.MaxmizeAnchor",
                        "Config.Messages.HAlign",
                        "Config.Messages.loading_game_error.Color"};
  for (const char* key : keys) {
    std::string value;
    // Presence is enough here; an empty value passes. EXPECT lets the loop go on, so one run names
    // every missing key.
    EXPECT_TRUE(cfg.GetString(key, value)) << key;
  }
  // These are the values of the Name attributes in string.xml, so they must be spelled as they are
  // there.
  const char* text_keys[] = {"game_updater_title",
                             "updater_short_cut",
                             "updater_short_cut_desc",
                             "start_menu_dir_name",
                             "age_tip_title",
                             "age_tip",
                             "age_ok",
                             "sure_to_exit_title",
                             "sure_to_exit",
                             "sure_to_exit_when_loading",
                             "please_login",
                             "load_local_file_list",
                             "check_file_content",
                             "collect_file_garbage",
                             "check_out_package_files",
                             "sync_update_infomation",
                             "updating_version_file",
                             "ready_for_update",
                             "update_resource_progress",
                             "update_error",
                             "update_error_title",
                             "loading_game",
                             "loading_game_error",
                             "loading_game_error_title",
                             "clean_title",
                             "clean_success",
                             "clean_failed",
                             "loading_progress",
                             "publisher"};
  for (const char* key : text_keys) {
    std::wstring text;
    EXPECT_TRUE(texts.GetText(key, text)) << key;
    // A text must also have content, which is stricter than the check on the configuration keys.
    EXPECT_FALSE(text.empty()) << key;
  }
}

}  // namespace
