// Textures from PNG images to the game: vpak makes a container of every pixel
// format from PNG images of every colour type, the publisher marks them for
// conversion, and a store with the texture converter keeps what it is
// delivered as blue-green-red-alpha pixels. The expected pixels come from the
// committed decodings beside the images (textures/make_textures.py).
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "filesystem/file_system.h"
#include "os/child_process.h"
#include "store/file_id.h"
#include "store/store_test_util.h"
#include "store/texture_file_converter.h"
#include "store/texture_format.h"
#include "store/texture_test_util.h"
#include "test_util.h"
#include "update/download_package.h"

using namespace FileSystem;
namespace fs = std::filesystem;

namespace {

// Rooted in the source directory given at build time, so the images are found from any working
// directory.
const fs::path kImages = fs::path(LOADER_SOURCE_DIR) / "tests/tools/textures";

// As with any exit code the tests expect, 0 to 2, a process that cannot start must not look like
// one: it gives -100.
int RunVpak(std::vector<std::string> args) {
  args.insert(args.begin(), VPAK_PATH);
  os::ChildProcess child;
  if (!os::StartChildProcess(args, &child)) return -100;
  return os::WaitChildProcess(&child);
}

// The dimensions are written out by hand, so they check both the size of the committed decoding
// and the header of the converted texture.
struct Image {
  const char* name;
  uint32_t width, height;
};
const Image kRgba8{"rgba8", 13, 7};
// Every pixel format from the image with every alpha; every other colour type
// and depth of PNG in one format each.
const struct Texture {
  // The image name selects both the .png and the .rgba file. The format is passed to vpak as it
  // stands, and its first letter later decides whether a border is expected.
  Image image;
  const char* format;
} kTextures[] = {
    {kRgba8, "RGBA"},
    {kRgba8, "ARGB"},
    {kRgba8, "WEBP"},
    {kRgba8, "COLR"},
    {kRgba8, "COLA"},
    {kRgba8, "COLW"},
    {{"rgb8", 5, 3}, "WEBP"},
    {{"grey8", 4, 5}, "COLR"},
    {{"greyalpha8", 3, 4}, "COLW"},
    {{"palette", 6, 4}, "RGBA"},
    {{"rgba16", 4, 3}, "COLA"},
};

// Four bytes per pixel: rgba8 at 13 by 7 needs 364 bytes. EXPECT is used because the fatal
// assertions need a function that returns void.
storetest::Pixels Reference(const Image& image) {
  const std::string bytes = testutil::ReadFile(kImages / (std::string(image.name) + ".rgba"));
  EXPECT_EQ(bytes.size(), size_t(image.width) * image.height * 4) << image.name;
  return storetest::Pixels(bytes.begin(), bytes.end());
}

class TextureChainTest : public ::testing::Test {
 protected:
  fs::path Release() const { return dir_.path() / "release"; }
  fs::path Root() const { return dir_.path() / "root"; }

  // What both stores share: allocator, root directory and base package. Each caller adds what
  // differs, the converter and run-time updating for the store that writes, synchronous mode for
  // the one that reads.
  FileSystemInitParams Params() {
    FileSystemInitParams params;
    params.allocator = &allocator_;
    params.root_directory = SharedString(Root().string());
    params.update_package_base_name = SharedString("data");
    params.update_package_extension = SharedString("pak");
    params.base_packages = {SharedString((dir_.path() / "data.pak").string())};
    return params;
  }

  testutil::TempDir dir_;
  storetest::CountingAllocator allocator_;
};

TEST_F(TextureChainTest, EveryFormatFromEveryKindOfPngReachesTheStoreAsBgraPixels) {
  fs::create_directories(Release() / "tex");
  fs::create_directories(Root());
  std::vector<std::string> names;
  for (const Texture& t : kTextures) {
    // The format is part of the name because six textures come from the same image, giving for
    // example tex/rgba8_RGBA.vmt.
    const std::string name = std::string("tex/") + t.image.name + "_" + t.format + ".vmt";
    ASSERT_EQ(RunVpak({"texture", "-f", t.format, "--value", "0x1234", (kImages / t.image.name).string() + ".png",
                       (Release() / name).string()}),
              0)
        << name;
    // Names are added in table order; the reading loop relies on names[i] belonging to
    // kTextures[i].
    names.push_back(name);
  }
  // Has the extension but lies outside tex/, so the convert pattern must not match it.
  testutil::WriteFile(Release() / "notes.vmt", "not a texture, not marked");
  testutil::WriteFile(dir_.path() / "manifest", "product frhlw\ncodec * lzo\nconvert tex/*.vmt\n");
  const fs::path publish = dir_.path() / "publish";
  ASSERT_EQ(RunVpak({"publish", (dir_.path() / "manifest").string(), Release().string(), publish.string()}), 0);
  fs::create_directories(dir_.path() / "base");
  // The base package holds none of the textures, so what is read back later can come only from the
  // delivery.
  testutil::WriteFile(dir_.path() / "base/readme.txt", "base");
  ASSERT_EQ(RunVpak({"create", (dir_.path() / "data.pak").string(), (dir_.path() / "base").string()}), 0);

  // This is the first publish into an empty directory, hence version 1. The package is returned
  // along with its entry because the entry's offset counts from the package's first byte.
  auto first_entry = [&](const std::string& name) {
    const std::string package = testutil::ReadFile(publish / DownloadPackage::Name(ComputeFileId(name), 0, 1));
    std::vector<PackageEntry> entries;
    EXPECT_EQ(DownloadPackage::Verify(reinterpret_cast<const uint8_t*>(package.data()), package.size(),
                                      static_cast<uint32_t>(package.size()), DownloadPackage::IndexSize(1), &entries),
              DownloadPackage::Check::kOk)
        << name;
    return std::make_pair(package, entries.empty() ? PackageEntry() : entries[0]);
  };
  // The bits of flags from the fourth up hold the conversion kind; 0 marks a file that is not to
  // be converted.
  EXPECT_EQ(first_entry("notes.vmt").second.flags >> 4, 0);

  // Delivered as the update engine delivers them: one record per file.
  TextureFileConverter converter;
  {
    // The block releases this store before the next one opens the same root directory.
    FileSystemInitParams params = Params();
    params.content_converter = &converter;
    params.run_time_update = 1;
    IFileSystem* store = CreateFileSystem(&params);
    ASSERT_NE(store, nullptr);
    // The store gets ready in the background. The wait ends after 5000 sleeps of 1 ms, so a store
    // that never reaches state 5 cannot hang the test.
    for (int i = 0; i < 5000 && store->GetState() != 5; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (const std::string& name : names) {
      const auto [package, entry] = first_entry(name);
      EXPECT_EQ(entry.flags >> 4, kTextureConversionKind) << name;
      EXPECT_TRUE(
          store->WritePackagedFile(entry, reinterpret_cast<const unsigned char*>(package.data()) + entry.offset))
          << name;
    }
    store->Release();
  }

  // Read back by a store that only reads.
  FileSystemInitParams params = Params();
  // No converter is set here, so the pixels it returns must already have been stored converted.
  // Its state is checked at once, without a wait, because it is synchronous.
  params.synchronous = 1;
  IFileSystem* store = CreateFileSystem(&params);
  ASSERT_NE(store, nullptr);
  ASSERT_EQ(store->GetState(), 7u);
  for (size_t i = 0; i < names.size(); ++i) {
    const Image& image = kTextures[i].image;
    SCOPED_TRACE(names[i]);
    Held<IReadFile> file(store->OpenReadFile(SharedString(names[i]), 2, false, false));
    ASSERT_TRUE(file);
    const auto* bytes = static_cast<const unsigned char*>(file->GetBuffer());
    ASSERT_NE(bytes, nullptr);
    ASSERT_GE(file->GetSize(), kTextureSingleLevelOverhead);
    const TextureHeader header = TextureHeader::Decode(bytes);
    // COLR, COLA and COLW are the formats with a border; RGBA, ARGB and WEBP have none.
    const bool bordered = kTextures[i].format[0] == 'C';
    EXPECT_EQ(header.tag, bordered ? kTextureBorderedArgb : kTextureArgb);
    EXPECT_EQ(header.value, 0x1234u);
    // The header gives the size without the border, even where the stored pixels include one.
    EXPECT_EQ(header.width, image.width);
    EXPECT_EQ(header.height, image.height);
    EXPECT_EQ(header.level_count, 1u);
    const storetest::Pixels rgba = Reference(image);
    // The references are red-green-blue-alpha; the store keeps blue first, so red and blue trade
    // places after any frame is added.
    const storetest::Pixels expected =
        storetest::SwapRedBlue(bordered ? storetest::Framed(rgba, image.width, image.height) : rgba);
    ASSERT_EQ(file->GetSize(), kTextureSingleLevelOverhead + expected.size());
    // The level size counts 4 bytes beyond the pixels: 364 + 4 = 368 for rgba8 without a border.
    EXPECT_EQ(header.levels_size, expected.size() + 4);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), bytes + kTextureSingleLevelOverhead));
  }
  store->Release();
  EXPECT_EQ(allocator_.live(), 0u);
}

TEST_F(TextureChainTest, VpakTextureTakesABorderedImageAsItIsAndRefusesWhatItCannotMake) {
  const fs::path out = dir_.path() / "out.vmt";
  const std::string png = (kImages / "rgba8.png").string();
  // With --bordered the outermost pixels already are the border, so the 13 by 7 image makes an 11
  // by 5 texture, one pixel less on each side.
  ASSERT_EQ(RunVpak({"texture", "-f", "COLR", "--bordered", png, out.string()}), 0);
  const std::string made = testutil::ReadFile(out);
  ASSERT_GE(made.size(), kTextureSingleLevelOverhead);
  const TextureHeader header = TextureHeader::Decode(reinterpret_cast<const unsigned char*>(made.data()));
  EXPECT_EQ(header.width, 11);
  EXPECT_EQ(header.height, 5);
  // All 13 by 7 pixels are kept, border included, and still in red-green-blue-alpha order: the
  // swap happens in the store's conversion, not in this tool.
  EXPECT_EQ(made.substr(kTextureSingleLevelOverhead), testutil::ReadFile(kImages / "rgba8.rgba"));

  // Exit code 1 for a format without a border; the unknown format and the -q value of 101 below
  // are argument errors and give 2. A file that is not a PNG gives 1 again.
  EXPECT_EQ(RunVpak({"texture", "-f", "RGBA", "--bordered", png, out.string()}), 1);
  EXPECT_EQ(RunVpak({"texture", "-f", "DXT5", png, out.string()}), 2);
  EXPECT_EQ(RunVpak({"texture", "-q", "101", png, out.string()}), 2);
  EXPECT_EQ(RunVpak({"texture", (kImages / "make_textures.py").string(), out.string()}), 1);
  // A PNG cut short.
  const std::string whole = testutil::ReadFile(png);
  testutil::WriteFile(dir_.path() / "cut.png", whole.substr(0, whole.size() / 2));
  EXPECT_EQ(RunVpak({"texture", (dir_.path() / "cut.png").string(), out.string()}), 1);
}

}  // namespace
