// vpak as an operator meets it, run as a program: its command line, what
// publish says, check and verify on publish directories, sync ending with a
// reason, and config putting a checked configuration into a built executable.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>

#include "loopback.h"
#include "os/child_process.h"
#include "pe_resources.h"
#include "store/file_id.h"
#include "test_util.h"
#include "update/download_package.h"
#include "version_resource.h"

namespace fs = std::filesystem;

namespace {

// The code stays -1 when the shell could not be started or did not exit normally, so such a run
// never passes for an exit status a test expects.
struct Result {
  int code = -1;
  std::string out;  // standard output and error
};

// Quotes a path as one shell word, so spaces in it do no harm. The path itself must hold no single
// quote, which would end the quoting early.
std::string Q(const fs::path& path) { return "'" + path.string() + "'"; }

// Runs the command through popen, so shell syntax works in it. Standard error is merged into the
// output in the order written, and input comes from /dev/null, so a command that reads gets end of
// file instead of hanging the test.
Result Shell(const std::string& command) {
  Result r;
  FILE* pipe = popen((command + " 2>&1 </dev/null").c_str(), "r");
  if (pipe == nullptr) return r;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) r.out.append(buffer, n);
  // The pipe has been read to its end by now, so the child cannot be stuck writing while pclose
  // waits for it. WEXITSTATUS means something only after a normal exit, hence the test on
  // WIFEXITED first.
  const int status = pclose(pipe);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// The arguments are pasted into the command line as they are: callers put paths through Q and
// separate options with spaces themselves.
Result Vpak(const std::string& arguments) { return Shell(std::string("'") + VPAK_PATH + "' " + arguments); }

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Changes one byte in place and keeps the file size, so only a look at the contents can notice.
// XOR with a nonzero value always gives a different byte. The ASSERT ends only this helper, not
// the calling test, and the file is then left unchanged.
void FlipByte(const fs::path& path, size_t offset) {
  std::string bytes = testutil::ReadFile(path);
  ASSERT_LT(offset, bytes.size());
  bytes[offset] = static_cast<char>(bytes[offset] ^ 0x5A);
  testutil::WriteFile(path, bytes);
}

// Works out the file name a package has in the publish directory, so tests can damage or remove
// exactly that one. A file goes by its path below the release folder, a group by its bare name:
// "maps", 1, 2 is the group's delta from version 1 to 2.
std::string PackageOf(const std::string& path, unsigned from, unsigned to) {
  return DownloadPackage::Name(FileSystem::ComputeFileId(path), from, to);
}

// The empty entry in the list turns into a plain --help, which covers the tool's own help beside
// that of its commands.
TEST(VpakCommandLine, EveryCommandHasHelpAndTheToolAVersion) {
  for (const char* command :
       {"", "create", "list", "verify", "extract", "id", "texture", "publish", "keygen", "check", "sync", "config"}) {
    SCOPED_TRACE(command);
    const Result help = Vpak(std::string(command) + " --help");
    EXPECT_EQ(help.code, 0) << help.out;
    EXPECT_TRUE(Contains(help.out, "Usage")) << help.out;
  }
  const Result version = Vpak("--version");
  EXPECT_EQ(version.code, 0);
  EXPECT_TRUE(std::regex_search(version.out, std::regex("^vpak [0-9]+\\.[0-9]+"))) << version.out;

  // Each case pairs a bad command line with a fragment its message must hold. The --limit-rate
  // rows cover an unknown suffix (5x), zero, a value that is well formed but too large (4096M) and
  // a suffix without a number (k).
  struct Case {
    const char* arguments;
    const char* says;
  } usage_errors[] = {
      {"", "subcommand"},
      {"frobnicate", "subcommand"},
      {"create -c zip out.pak .", "unknown codec"},
      {"id", "PATH"},
      {"sync --server 127.0.0.1:1 --key abc frhlw store", "--key abc is not a public key"},
      {"sync --server 127.0.0.1:1 --timeout 0 frhlw store", "timeout"},
      {"sync --server 127.0.0.1:1 --limit-rate 5x frhlw store", "--limit-rate takes bytes per second"},
      {"sync --server 127.0.0.1:1 --limit-rate 0 frhlw store", "--limit-rate takes bytes per second"},
      {"sync --server 127.0.0.1:1 --limit-rate 4096M frhlw store", "--limit-rate takes bytes per second"},
      {"sync --server 127.0.0.1:1 --limit-rate k frhlw store", "--limit-rate takes bytes per second"},
      {"config --file-version 1.2.3 folder", "--file-version takes A.B.C.D"},
  };
  for (const Case& c : usage_errors) {
    SCOPED_TRACE(c.arguments);
    const Result r = Vpak(c.arguments);
    // A wrong command line ends with 2. Commands that were understood but failed at their work end
    // with 1 in the tests further down, so a script can tell the two apart.
    EXPECT_EQ(r.code, 2) << r.out;
    EXPECT_TRUE(Contains(r.out, c.says)) << r.out;
  }
}

// regex_match has to cover the whole output, so keygen may print nothing but 64 lower-case hex
// digits, the 32 bytes of the key, and a newline. Other tests rely on this when they cut the key
// out with substr(0, 64).
TEST(VpakKeygen, PrintsThePublicKeyOfAKeyFileAgain) {
  testutil::TempDir dir;
  const fs::path key = dir.path() / "publisher.key";
  const Result made = Vpak("keygen " + Q(key));
  ASSERT_EQ(made.code, 0) << made.out;
  ASSERT_TRUE(std::regex_match(made.out, std::regex("[0-9a-f]{64}\n"))) << made.out;
  const Result again = Vpak("keygen --public " + Q(key));
  EXPECT_EQ(again.code, 0);
  EXPECT_EQ(again.out, made.out);
  // The same path is given a second time while the key file exists, so the command has to fail. A
  // replaced file would leave the public key handed out before without its private half.
  EXPECT_NE(Vpak("keygen " + Q(key)).code, 0) << "an existing key is never overwritten";
  EXPECT_EQ(testutil::ReadFile(key).empty(), false);
  EXPECT_NE(Vpak("keygen --public " + Q(dir.path() / "missing.key")).code, 0);
}

// A small game: a loose DLL, a data file, a group of maps.
class PublishedGame : public testing::Test {
 protected:
  // Writes the release and its manifest but publishes nothing; each test calls Publish itself. It
  // can run again over an existing tree, since create_directories accepts folders that are there
  // and the files are simply written anew. LoaderConfig depends on that.
  void SetUp() override {
    fs::create_directories(release_ / "data/maps");
    testutil::WriteFile(release_ / "game.dll", std::string(5000, 'g'));
    testutil::WriteFile(release_ / "data/rules.txt", "rules of the game");
    testutil::WriteFile(release_ / "data/old.txt", "going away");
    testutil::WriteFile(release_ / "data/maps/one.map", std::string(3000, '1'));
    testutil::WriteFile(release_ / "data/maps/two.map", std::string(70000, '2'));
    testutil::WriteFile(manifest_,
                        "product frhlw\nloose game.dll\ngroup maps data/maps\ncodec * lzo\ncodec txt lzma\n");
  }
  // The publish directory is kept between calls, so each call that finds changes adds the next
  // version there. Options go in front of the three paths.
  Result Publish(const std::string& options = "") {
    return Vpak("publish " + options + " " + Q(manifest_) + " " + Q(release_) + " " + Q(publish_));
  }
  // The second release: one file changed, one deleted, a map changed, one added.
  void SecondRelease() {
    // Only the release folder changes here, and nothing is published until the caller does so.
    // game.dll and one.map stay as they were, so tests can also see what happens to untouched
    // content.
    testutil::WriteFile(release_ / "data/rules.txt", "new rules of the game");
    fs::remove(release_ / "data/old.txt");
    // The new map has the same 70000 bytes in length as the old one, so the change shows in its
    // contents and not in its size.
    testutil::WriteFile(release_ / "data/maps/two.map", std::string(70000, '3'));
    testutil::WriteFile(release_ / "data/maps/three.map", "third");
  }

  // Must stay the first member: the paths below are initialized from it, in order of declaration,
  // and it is destroyed after them.
  testutil::TempDir dir_;
  fs::path release_ = dir_.path() / "release";
  fs::path publish_ = dir_.path() / "publish";
  fs::path manifest_ = dir_.path() / "manifest";
};

TEST_F(PublishedGame, PublishSaysWhatHappenedToEveryFileAndGroup) {
  const Result first = Publish();
  ASSERT_EQ(first.code, 0) << first.out;
  // Group members appear as indented lines below their group's line, which is why the expected
  // text for two.map starts with two spaces.
  for (const char* line :
       {"added    game.dll", "added    data/rules.txt", "added    group maps: 2 added, 0 changed, 0 deleted",
        "  added    data/maps/two.map", "version.pcfg version 1"})
    EXPECT_TRUE(Contains(first.out, line)) << line << "\n" << first.out;

  SecondRelease();
  const Result second = Publish();
  ASSERT_EQ(second.code, 0) << second.out;
  for (const char* line :
       {"changed  data/rules.txt", "deleted  data/old.txt", "changed  group maps: 1 added, 1 changed, 0 deleted",
        "  added    data/maps/three.map", "  changed  data/maps/two.map", "version.pcfg version 2"})
    EXPECT_TRUE(Contains(second.out, line)) << line << "\n" << second.out;
  // Unchanged files are left out of the report; game.dll is the same in both releases.
  EXPECT_FALSE(Contains(second.out, "game.dll")) << second.out;

  // With one.map gone the group still has two.map and three.map, so it counts as changed with one
  // deletion and is not itself deleted.
  fs::remove(release_ / "data/maps/one.map");
  const Result third = Publish();
  EXPECT_TRUE(Contains(third.out, "changed  group maps: 0 added, 0 changed, 1 deleted")) << third.out;
  EXPECT_TRUE(Contains(third.out, "  deleted  data/maps/one.map")) << third.out;

  // A publish over an unchanged release has to say so.
  const Result again = Publish();
  EXPECT_TRUE(Contains(again.out, "nothing changed")) << again.out;
}

// The manifest mixes lines that match with four that do not: a pattern or folder without files for
// each of loose, group, scramble and convert. Strict mode turns the warnings into a refusal;
// without it the same manifest is published.
TEST_F(PublishedGame, PublishWarnsAboutManifestLinesThatMatchNothingAndStrictRefuses) {
  testutil::WriteFile(manifest_,
                      "product frhlw\nloose game.dll\nloose bin/*\ngroup maps data/maps\n"
                      "group extra data/nomaps\nscramble secret/*\nconvert textures/*.vmt\n");
  const Result strict = Publish("--strict");
  EXPECT_EQ(strict.code, 1);
  for (const char* says :
       {"group extra data/nomaps: no file below data/nomaps", "loose bin/*: matches no file",
        "scramble secret/*: matches no file", "convert textures/*.vmt: matches no file", "nothing published"})
    EXPECT_TRUE(Contains(strict.out, says)) << says << "\n" << strict.out;
  // game.dll exists, so its line must not be among the complaints.
  EXPECT_FALSE(Contains(strict.out, "loose game.dll")) << strict.out;
  // No version.pcfg means that the refusal came before any version was announced. The lenient run
  // below therefore starts from an empty state.
  EXPECT_FALSE(fs::exists(publish_ / "version.pcfg"));

  const Result lenient = Publish();
  EXPECT_EQ(lenient.code, 0) << lenient.out;
  EXPECT_TRUE(Contains(lenient.out, "warning")) << lenient.out;
  EXPECT_TRUE(fs::exists(publish_ / "version.pcfg"));
}

TEST_F(PublishedGame, VerifyTakesEveryPublishedPackageAsTheDownloadPackageItIs) {
  ASSERT_EQ(Publish().code, 0);
  SecondRelease();
  ASSERT_EQ(Publish().code, 0);
  size_t packages = 0;
  for (const auto& entry : fs::directory_iterator(publish_)) {
    // The directory also holds files that are not packages, such as version.pcfg.
    if (entry.path().extension() != ".pak") continue;
    ++packages;
    const Result r = Vpak("verify " + Q(entry.path()));
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_TRUE(Contains(r.out, "download package")) << r.out;
  }
  // Guards the loop above, which would pass without checking anything if the directory held no
  // packages.
  EXPECT_GT(packages, 8u);
  // Laid out as a download package, whatever its name.
  const fs::path renamed = dir_.path() / "copy.pak";
  fs::copy_file(publish_ / PackageOf("maps", 0, 2), renamed);
  EXPECT_EQ(Vpak("verify " + Q(renamed)).code, 0);
  // Ten bytes before the end, with the size unchanged, so the damage has to be found by the
  // content check.
  FlipByte(renamed, fs::file_size(renamed) - 10);
  const Result damaged = Vpak("verify " + Q(renamed));
  EXPECT_EQ(damaged.code, 1);
  EXPECT_TRUE(Contains(damaged.out, "do not match their content check")) << damaged.out;
}

TEST_F(PublishedGame, CheckReadsEveryVersionAndFindsDamageMissingPackagesAndBadSignatures) {
  const fs::path key = dir_.path() / "publisher.key";
  const Result made = Vpak("keygen " + Q(key));
  ASSERT_EQ(made.code, 0);
  // Drops the newline after the 64 digits, which would otherwise break the command line the key is
  // put into.
  const std::string public_key = made.out.substr(0, 64);
  ASSERT_EQ(Publish("--signing-key " + Q(key)).code, 0);
  SecondRelease();
  ASSERT_EQ(Publish("--signing-key " + Q(key)).code, 0);

  const Result sound = Vpak("check " + Q(publish_) + " --key " + public_key);
  EXPECT_EQ(sound.code, 0) << sound.out;
  EXPECT_TRUE(Contains(sound.out, "version 1: ")) << sound.out;
  EXPECT_TRUE(Contains(sound.out, "version 2: 2 files, 1 deleted, 1 groups (1 become ready)")) << sound.out;
  EXPECT_TRUE(Contains(sound.out, "2 version(s)")) << sound.out;

  // A second, unrelated Ed25519 key, made by openssl, shows that keygen --public also reads key
  // files vpak did not write. The published signatures are intact but belong to the first key, so
  // checking with this one must fail and name the signature file.
  ASSERT_EQ(Shell("openssl genpkey -algorithm ed25519 -out " + Q(dir_.path() / "other.key")).code, 0);
  const std::string other = Vpak("keygen --public " + Q(dir_.path() / "other.key")).out.substr(0, 64);
  const Result foreign = Vpak("check " + Q(publish_) + " --key " + other);
  EXPECT_EQ(foreign.code, 1);
  EXPECT_TRUE(Contains(foreign.out, "manifest_2.sig: ")) << foreign.out;

  // A damaged member of the group's delta, and a file's package gone.
  const std::string delta = PackageOf("maps", 1, 2);
  // The damage and the removal are made together, and a single check has to report both: it may
  // not stop at the first problem.
  FlipByte(publish_ / delta, fs::file_size(publish_ / delta) - 5);
  const std::string rules = PackageOf("data/rules.txt", 0, 2);
  fs::remove(publish_ / rules);
  // Run without --key this time, so the package problems are found without any signature being
  // asked for.
  const Result broken = Vpak("check " + Q(publish_));
  EXPECT_EQ(broken.code, 1);
  EXPECT_TRUE(Contains(broken.out, delta + ": stored bytes do not match")) << broken.out;
  EXPECT_TRUE(Contains(broken.out, rules + ": missing")) << broken.out;
  EXPECT_TRUE(Contains(broken.out, "version 1: ")) << "version 1 is untouched\n" << broken.out;
  // Both packages lead to version 2, so only one version counts as broken although there are two
  // problems.
  EXPECT_TRUE(Contains(broken.out, "problem(s) in 1 version(s)")) << broken.out;

  EXPECT_EQ(Vpak("check " + Q(dir_.path() / "release")).code, 1) << "nothing published there";
}

// A signed publish vouches only for packages vpak wrote: one changed in the
// publish directory since (here a package no new version touches), or one
// vpak never wrote, stops the next signed publish before anything is
// announced or signed, naming the file; put right, the publish goes on.
TEST_F(PublishedGame, APackageChangedInThePublishDirectoryStopsTheNextSignedPublish) {
  const fs::path key = dir_.path() / "publisher.key";
  const Result made = Vpak("keygen " + Q(key));
  ASSERT_EQ(made.code, 0);
  const std::string public_key = made.out.substr(0, 64);
  ASSERT_EQ(Publish("--signing-key " + Q(key)).code, 0);
  SecondRelease();
  // The first name is a package from version 1. The second belongs to a path that is in neither
  // release, so the publisher has no record of having written it.
  const std::string dll = PackageOf("game.dll", 0, 1), stray = PackageOf("data/stray.txt", 0, 1);
  // Kept whole so that the undo step can put back exactly the bytes the publisher wrote.
  const std::string original = testutil::ReadFile(publish_ / dll);
  // Every case has to undo its own change completely: the next case expects a complaint about its
  // own file, and the publish after the loop has to succeed.
  struct Case {
    const char* name;
    std::function<void()> change, undo;
    std::string file;
    const char* says;
  } cases[] = {
      {"changed", [&] { FlipByte(publish_ / dll, original.size() - 3); },
       [&] { testutil::WriteFile(publish_ / dll, original); }, dll, "differs from the package the publisher wrote"},
      {"never written", [&] { testutil::WriteFile(publish_ / stray, "not from vpak"); },
       [&] { fs::remove(publish_ / stray); }, stray, "was not written by the publisher"},
  };
  // Taken before the first refused attempt; the loop compares against these to show that version 1
  // stays announced and signed as it was.
  const std::string version_pcfg = testutil::ReadFile(publish_ / "version.pcfg");
  const std::string manifest = testutil::ReadFile(publish_ / "manifest_1.sig");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    const Result refused = Publish("--signing-key " + Q(key));
    EXPECT_EQ(refused.code, 1) << refused.out;
    EXPECT_TRUE(Contains(refused.out, c.file)) << refused.out;
    EXPECT_TRUE(Contains(refused.out, c.says)) << refused.out;
    EXPECT_TRUE(Contains(refused.out, "nothing published or signed")) << refused.out;
    EXPECT_EQ(testutil::ReadFile(publish_ / "version.pcfg"), version_pcfg);
    // Had the attempt got further, version 2 would have left its own version.pcfg package and
    // manifest_2.sig behind.
    EXPECT_FALSE(fs::exists(publish_ / PackageOf("version.pcfg", 0, 2)));
    EXPECT_FALSE(fs::exists(publish_ / "manifest_2.sig"));
    EXPECT_EQ(testutil::ReadFile(publish_ / "manifest_1.sig"), manifest);
    c.undo();
  }
  // The signature is again for version 2: the two refused attempts used up no version number.
  const Result published = Publish("--signing-key " + Q(key));
  ASSERT_EQ(published.code, 0) << published.out;
  EXPECT_TRUE(Contains(published.out, "signed manifest_2.sig")) << published.out;
  const Result sound = Vpak("check " + Q(publish_) + " --key " + public_key);
  EXPECT_EQ(sound.code, 0) << sound.out;
}

// nginx and the reference update server in front of the publish directory.
class ServedGame : public PublishedGame {
 protected:
  // The order matters: the release is published before anything serves it, the catalog is written
  // before the update server gets its path, and both ports must answer before a test starts, since
  // a sync sent too early would fail for the wrong reason.
  void SetUp() override {
    PublishedGame::SetUp();
    ASSERT_EQ(Publish().code, 0);
    os::NetStartup();
    // Becomes the folder of the product "empty", which the update server knows but for which
    // nothing was ever published.
    fs::create_directories(dir_.path() / "empty");
    ASSERT_TRUE(os::StartChildProcess({"/bin/bash", NGINX_SERVE_SCRIPT, publish_.string(), std::to_string(http_port_),
                                       (dir_.path() / "nginx").string()},
                                      &nginx_));
    // Both products share the one nginx as their base URL. The port numbers are the ones the two
    // processes are started with, so catalog, servers and Sync agree.
    testutil::WriteFile(dir_.path() / "catalog",
                        "listen 127.0.0.1 " + std::to_string(update_port_) + "\nproduct frhlw " + publish_.string() +
                            "\nbaseurl frhlw http://127.0.0.1:" + std::to_string(http_port_) +
                            "/ preferred\nproduct empty " + (dir_.path() / "empty").string() +
                            "\nbaseurl empty http://127.0.0.1:" + std::to_string(http_port_) + "/\n");
    ASSERT_TRUE(os::StartChildProcess({UPDATE_SERVER_PATH, (dir_.path() / "catalog").string()}, &server_));
    ASSERT_TRUE(testutil::WaitForPort(http_port_));
    ASSERT_TRUE(testutil::WaitForPort(update_port_));
  }
  void TearDown() override {
    os::KillChildProcess(&server_);
    StopNginx();
  }
  // Can be called twice: a test stops nginx in the middle to lose the file server, and TearDown
  // calls this again. The flag keeps the second call from signalling or waiting for a process that
  // is already gone.
  void StopNginx() {
    if (nginx_stopped_) return;
    nginx_stopped_ = true;
    const fs::path prefix = dir_.path() / "nginx";
    // Asks nginx to finish in an orderly way, through the same prefix and configuration it runs
    // with. If that works the child is waited for; if it fails, for example because nginx never
    // came up, the child is killed so that no wait can hang.
    const int stopped = std::system(("nginx -p " + Q(prefix) + " -c " + Q(prefix / "nginx.conf") + " -s quit").c_str());
    if (stopped == 0) {
      os::WaitChildProcess(&nginx_);
    } else {
      os::KillChildProcess(&nginx_);
    }
  }
  // A short time-out where nothing can come; a long one where retries
  // take their time on a busy machine.
  Result Sync(const std::string& product, uint16_t port, const std::string& options = "", int timeout = 3) {
    // The store folder is named after the product, so a second sync of the same product within a
    // test continues from the store the first one filled.
    return Vpak("sync --server 127.0.0.1:" + std::to_string(port) + " --timeout " + std::to_string(timeout) + " " +
                options + " " + product + " " + Q(dir_.path() / ("store-" + product)));
  }

  // Both ports are picked when the fixture is constructed, before SetUp writes them into the
  // catalog and starts the servers.
  uint16_t http_port_ = testutil::FreePort();
  uint16_t update_port_ = testutil::FreePort();
  os::ChildProcess nginx_, server_;
  bool nginx_stopped_ = false;
};

TEST_F(ServedGame, SyncEndsWithAReasonWhenThereIsNothingToGet) {
  // A port on which nothing listens stands for an update server that is down.
  const uint16_t closed = testutil::FreePort();
  struct Case {
    const char* product;
    uint16_t port;
    const char* says;
  } cases[] = {
      {"frhlw", closed, "no update server could be reached"},
      {"unknown", update_port_, "gave no product information for \"unknown\""},
      {"empty", update_port_, "gave no product information for \"empty\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    const Result r = Sync(c.product, c.port);
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_TRUE(Contains(r.out, c.says)) << r.out;
  }
  // The update server answers, the file server is gone.
  StopNginx();
  // The update server still gives the product information, so the sync gets past the first stage
  // and the reason has to name the base URLs instead.
  const Result r = Sync("frhlw", update_port_);
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_TRUE(Contains(r.out, "could not be fetched from the base URLs")) << r.out;
}

// Checks that a limit is accepted and the sync still completes; the speed itself is not measured.
// The longer time-out leaves room for the slowed transfer.
TEST_F(ServedGame, SyncUnderALimitRateStillFetchesEverything) {
  const Result r = Sync("frhlw", update_port_, "--limit-rate 4M", 30);
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_TRUE(Contains(r.out, "from the network")) << r.out;
}

TEST_F(ServedGame, SyncCountsWhatItFetchedAndNamesFailedFilesByPath) {
  const Result r = Sync("frhlw", update_port_);
  ASSERT_EQ(r.code, 0) << r.out;
  // Not a terminal: plain lines, no carriage returns; the counters reached
  // the end and the bytes are the ones received.
  EXPECT_FALSE(Contains(r.out, "\r")) << r.out;
  // The matches point into r.out, so the result must stay alive and unchanged while they are read.
  std::smatch files;
  ASSERT_TRUE(std::regex_search(r.out, files, std::regex("files ([0-9]+)/([0-9]+) ")));
  EXPECT_EQ(files[1], files[2]) << r.out;
  // Rules out 0/0, which would satisfy the comparison above without a single file fetched.
  EXPECT_NE(files[2], "0");
  EXPECT_FALSE(Contains(r.out, "0.0 KiB received")) << r.out;
  EXPECT_TRUE(Contains(r.out, "from the network")) << r.out;

  // On a terminal (script(1) gives it one): the line redrawn in place.
  SecondRelease();
  // The terminal run uses a store of its own, so it has everything to fetch and a progress line to
  // draw, while store-frhlw stays at version 1 for the failing sync below.
  ASSERT_EQ(Publish().code, 0);
  const std::string command = std::string("'") + VPAK_PATH +
                              "' sync --server 127.0.0.1:" + std::to_string(update_port_) + " frhlw " +
                              Q(dir_.path() / "store-terminal");
  // The quotes already in the command close and reopen the outer ones, so script still receives a
  // single argument, but with the paths inside it unquoted. This works as long as those paths hold
  // no spaces. The -e option passes on the exit code of vpak instead of script's own.
  const Result terminal = Shell("script -qec " + Q(command) + " /dev/null");
  EXPECT_EQ(terminal.code, 0) << terminal.out;
  EXPECT_TRUE(Contains(terminal.out, "\rfiles ")) << terminal.out;

  // The package is removed without another publish, so version 2 still counts on it. Package names
  // come from file ids, not readable paths; the manifest and release folder are passed along, and
  // the message must give the path.
  fs::remove(publish_ / PackageOf("data/rules.txt", 0, 2));
  const Result failed = Sync("frhlw", update_port_, "--retries 2 --release " + Q(manifest_) + " " + Q(release_), 120);
  EXPECT_EQ(failed.code, 1) << failed.out;
  EXPECT_TRUE(Contains(failed.out, "failed file data/rules.txt (")) << failed.out;
}

// A configuration folder and, when the build machine has mingw, a small
// Windows executable built like the loader: a CONFIG 133 resource and a
// version resource (tests/tools/pe_fixture.rc).
class LoaderConfig : public PublishedGame {
 protected:
  // Builds a complete, acceptable folder, on top of the release of the base class. It is also
  // called again in the middle of a test to repair a folder that was spoiled on purpose.
  void SetUp() override {
    PublishedGame::SetUp();
    fs::create_directories(folder_ / "skin");
    WriteConfig("");
    testutil::WriteFile(
        folder_ / "string.xml",
        "<?xml version=\"1.0\"?><Strings><String Name=\"game_updater_title\" Text=\"Far Hollow\"/></Strings>");
    // Not a working library: these tests only need the file to be present and to be packed.
    testutil::WriteFile(folder_ / "npvlmplayer3.dll", "MZ player control");
    testutil::WriteFile(folder_ / "skin/bg.png", std::string(40000, 'p'));
  }
  // The arguments go into the XML unescaped. update_attributes lands directly behind another
  // attribute and so has to begin with a space. The defaults name game.dll and the group maps,
  // both of which the base class publishes.
  void WriteConfig(const std::string& update_attributes, const std::string& product = "frhlw",
                   const std::string& groups = "<Group1 Name=\"maps\"/>") {
    testutil::WriteFile(folder_ / "config.xml",
                        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Config ProductName=\"" + product +
                            "\">\n <Login Enable=\"false\" Url=\"\"/>\n <Update Enable=\"true\"" + update_attributes +
                            ">\n  <UpdateServers><Server1 Address=\"127.0.0.1\" Port=\"9009\"/></UpdateServers>\n"
                            "  <Files><File1 Name=\"game.dll\"/></Files>\n  <ResourceGroups>" +
                            groups + "</ResourceGroups>\n </Update>\n</Config>\n");
  }
  fs::path folder_ = dir_.path() / "config";
};

TEST_F(LoaderConfig, RefusesAConfigurationTheLoaderCannotWorkWith) {
  ASSERT_EQ(Publish().code, 0);
  // Each case spoils one thing in an otherwise good folder, so the message can only come from that
  // one.
  struct Case {
    const char* what;
    std::function<void()> spoil;
    const char* says;
  } cases[] = {
      {"no player control", [&] { fs::remove(folder_ / "npvlmplayer3.dll"); }, "npvlmplayer3.dll is not in the folder"},
      {"no product", [&] { WriteConfig("", ""); }, "Config.ProductName is not set"},
      {"malformed key", [&] { WriteConfig(" PublisherKey=\"abc\""); }, "PublisherKey is not a public key"},
      {"group not published", [&] { WriteConfig("", "frhlw", "<Group1 Name=\"maps\"/><Group2 Name=\"sounds\"/>"); },
       "group sounds is not published"},
      {"config.xml broken", [&] { testutil::WriteFile(folder_ / "config.xml", "<Config"); },
       "config.xml does not parse"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Restores the folder after the previous case, for example the deleted npvlmplayer3.dll. The
    // publish directory is not touched by this, so the single publish above serves all cases.
    SetUp();
    c.spoil();
    const Result r = Vpak("config " + Q(folder_) + " --publish " + Q(publish_));
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_TRUE(Contains(r.out, c.says)) << r.out;
    EXPECT_TRUE(Contains(r.out, "nothing written")) << r.out;
  }
  // The last case broke only config.xml, so rewriting that file is enough to have a good folder
  // again.
  WriteConfig("");
  // No executable is given, so this only checks the folder against the publish directory.
  const Result fine = Vpak("config " + Q(folder_) + " --publish " + Q(publish_));
  EXPECT_EQ(fine.code, 0) << fine.out;
  EXPECT_TRUE(Contains(fine.out, "version 1 lists every configured file and group")) << fine.out;
}

// A failed load is recorded but does not end the calling test, which gets the image anyway and
// must check what it looks up in it before use.
PeResources::Image LoadImage(const fs::path& path) {
  const std::string bytes = testutil::ReadFile(path);
  PeResources::Image image;
  std::string error;
  EXPECT_TRUE(image.Load(std::vector<uint8_t>(bytes.begin(), bytes.end()), error)) << error;
  return image;
}

TEST_F(LoaderConfig, WritesThePackageAndTheFileVersionIntoTheExecutable) {
  // The path is empty when the build had no mingw to make the fixture, and the test is then
  // skipped, not failed.
  if (std::string(PE_FIXTURE_PATH).empty()) GTEST_SKIP() << "no mingw on this machine to build the fixture";
  const fs::path loader = dir_.path() / "loader.exe";
  // Works on a copy, so the fixture stays as built for the comparisons below.
  fs::copy_file(PE_FIXTURE_PATH, loader);
  const fs::path configured = dir_.path() / "configured.exe";
  const fs::path package = dir_.path() / "config.pak";
  const Result r = Vpak("config " + Q(folder_) + " " + Q(loader) + " -o " + Q(configured) +
                        " --file-version 1.0.0.12 --package " + Q(package));
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_TRUE(Contains(r.out, "file version 1.0.0.1 -> 1.0.0.12")) << r.out;

  // The resource is the package, which holds the folder.
  PeResources::Image image = LoadImage(configured);
  const PeResources::Data* config =
      PeResources::Find(image.resources(), PeResources::Key::Name(u"CONFIG"), PeResources::Key::Id(133));
  ASSERT_NE(config, nullptr);
  // The file written by --package and the embedded resource must be the same bytes, so extracting
  // from the file below also proves what the executable carries.
  EXPECT_EQ(std::string(config->bytes.begin(), config->bytes.end()), testutil::ReadFile(package));
  const fs::path out = dir_.path() / "extracted";
  ASSERT_EQ(Vpak("extract " + Q(package) + " " + Q(out) + " config.xml skin/bg.png npvlmplayer3.dll").code, 0);
  EXPECT_EQ(testutil::ReadFile(out / "skin/bg.png"), testutil::ReadFile(folder_ / "skin/bg.png"));
  EXPECT_EQ(testutil::ReadFile(out / "config.xml"), testutil::ReadFile(folder_ / "config.xml"));
  // Type 16 is the version resource (RT_VERSION) of Windows, and 1 is its usual id.
  const PeResources::Data* version =
      PeResources::Find(image.resources(), PeResources::Key::Id(16), PeResources::Key::Id(1));
  ASSERT_NE(version, nullptr);
  VersionResource::FileVersion file_version;
  ASSERT_TRUE(VersionResource::Read(version->bytes, file_version));
  EXPECT_EQ(file_version.Text(), "1.0.0.12");
  EXPECT_EQ(testutil::ReadFile(loader), testutil::ReadFile(PE_FIXTURE_PATH)) << "-o leaves the input as it was";

  // An independent reader of the image agrees: sections, directories and the
  // resource leaf of the package's size.
  const std::string objdump = MINGW_OBJDUMP;
  if (!objdump.empty()) {
    const Result dump = Shell(objdump + " -p " + Q(configured));
    ASSERT_EQ(dump.code, 0) << dump.out;
    char leaf[64];
    // Builds the size as objdump prints it, in hex padded to at least six digits: 40000 bytes
    // would read 0x009c40.
    std::snprintf(leaf, sizeof(leaf), "Size: 0x%06zx", config->bytes.size());
    EXPECT_TRUE(Contains(dump.out, leaf)) << leaf << "\n" << dump.out;
    EXPECT_TRUE(Contains(dump.out, "CONFIG")) << dump.out;
  }
  // Windows itself finds both (the fixture prints what it finds): with
  // LOADER_WINE_RUN naming scripts/wine-run, under Wine.
  const char* wine_run = std::getenv("LOADER_WINE_RUN");
  // A variable that is set but empty counts as unset, so this part runs only where Wine has been
  // asked for.
  if (wine_run != nullptr && *wine_run != '\0') {
    const Result wine = Shell(std::string("'") + wine_run + "' " + Q(configured));
    EXPECT_EQ(wine.code, 0) << wine.out;
    EXPECT_TRUE(Contains(wine.out, "CONFIG 133: " + std::to_string(config->bytes.size()) + " bytes")) << wine.out;
    EXPECT_TRUE(Contains(wine.out, "file version 1.0.0.12")) << wine.out;
  }
  // In place, and again with a smaller folder: the image shrinks back.
  fs::remove(folder_ / "skin/bg.png");
  // Without -o the executable is rewritten in place. It already holds a package from the first
  // run, which has to be replaced, not added to.
  const Result again = Vpak("config " + Q(folder_) + " " + Q(configured));
  ASSERT_EQ(again.code, 0) << again.out;
  // The limit is the size of the untouched fixture plus the 40000 bytes of the picture just
  // removed.
  EXPECT_LT(fs::file_size(configured), fs::file_size(PE_FIXTURE_PATH) + 40000);
  EXPECT_TRUE(Contains(again.out, "configuration package replaced")) << again.out;

  // Not a loader: refused, and left alone.
  testutil::WriteFile(dir_.path() / "not.exe", "MZ but nothing else");
  // The file starts with the right two letters but, at 19 bytes, is shorter than the 64-byte DOS
  // header, so looking at the signature alone is not enough to refuse it.
  EXPECT_EQ(Vpak("config " + Q(folder_) + " " + Q(dir_.path() / "not.exe")).code, 1);
  EXPECT_EQ(testutil::ReadFile(dir_.path() / "not.exe"), "MZ but nothing else");
}

}  // namespace
