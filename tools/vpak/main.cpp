// vpak: the publisher's tool for packages, releases and loaders. The command
// line is read here; each command lives in its own file (commands.h).
// `vpak --help` and `vpak COMMAND --help` describe them; usage errors exit
// with 2, failures with 1.
#include <CLI/CLI.hpp>

#include "commands.h"

#ifndef LOADER_TOOLS_VERSION
// Stands in when the build does not define the version. It must be a string literal, because main
// joins it to "vpak " at compile time.
#define LOADER_TOOLS_VERSION "unknown"
#endif

// Each option is bound by reference to a variable of this function; parse() fills them, and the
// chosen command then gets its struct or strings. An option that is not given leaves the
// variable's initial value in place, for the structs the default from commands.h. The variables
// must therefore outlive the parse.
int main(int argc, char** argv) {
  CLI::App app{"The publisher's tool: packages, releases, publish directories and configured loaders.", "vpak"};
  app.set_version_flag("--version", "vpak " LOADER_TOOLS_VERSION);
  // Exactly one command has to be given; none at all is a parse error.
  app.require_subcommand(1);
  // Options of `vpak` itself are not accepted after a command name. Subcommands inherit this
  // setting when they are added, so it comes before them.
  app.fallthrough(false);

  Vpak::CreateOptions create;
  CLI::App* create_command = app.add_subcommand("create", "pack a directory into a store package");
  create_command->add_option("-c", create.codec, "codec of every file: none, lzo, lzma, snappy (where it shrinks it)");
  create_command->add_flag("-s", create.scramble, "store the entries scrambled");
  // The variable is wider than the range allowed here, so this check is what keeps values above
  // 65535 from reaching Create.
  create_command->add_option("-v", create.version, "version of every entry (1..65535)")->check(CLI::Range(1, 0xFFFF));
  // An option bound to a vector may be given more than once and gathers its values in order. The
  // texts are passed on unsplit, so the NAME=CODEC form is not checked here.
  create_command->add_option("--codec", create.file_codecs, "NAME=CODEC: the codec of one file");
  create_command->add_option("--loose", create.loose, "NAME: a file the loader checks out to disk");
  create_command->add_flag("--all-loose", create.all_loose, "every file is a loose file");
  create_command->add_option("--convert", create.convert, "NAME: a texture container the loader converts");
  create_command->add_option("OUT.pak", create.output, "the package to write")->required();
  create_command->add_option("DIR", create.directory, "the directory to pack")->required();

  // Shared by list, verify and extract, as `path` further down is shared by id and keygen. This
  // works because only one command is accepted per run.
  std::string package;
  CLI::App* list_command = app.add_subcommand("list", "list the entries of a package");
  list_command->add_option("PACKAGE", package)->required();
  CLI::App* verify_command =
      app.add_subcommand("verify", "check a store or download package: header, index, every entry decoded");
  verify_command->add_option("PACKAGE", package)->required();

  std::string directory;
  std::vector<std::string> names;
  CLI::App* extract_command = app.add_subcommand("extract", "write the files of a package into a directory");
  extract_command->add_option("PACKAGE", package)->required();
  extract_command->add_option("DIR", directory)->required();
  extract_command->add_option("NAME", names, "only these files, under their names");

  std::string path;
  CLI::App* id_command = app.add_subcommand("id", "print the file id of a path or group name");
  id_command->add_option("PATH", path)->required();

  Vpak::TextureOptions texture;
  CLI::App* texture_command = app.add_subcommand("texture", "make a texture container of the game from a PNG image");
  texture_command->add_option("-f", texture.format, "RGBA, ARGB, WEBP (default), COLR, COLA, COLW");
  // The range leaves out the default of -1, so that value reaches Texture only when -q is not
  // given.
  texture_command->add_option("-q", texture.quality, "lossy WebP quality, 0..100")->check(CLI::Range(0, 100));
  texture_command->add_flag("--bordered", texture.bordered, "the image's outer pixels are the border");
  texture_command->add_option("--value", texture.value, "the game's 32-bit value at offset 8 of the header");
  texture_command->add_option("IN.png", texture.input)->required();
  texture_command->add_option("OUT", texture.output)->required();

  Vpak::PublishOptions publish;
  CLI::App* publish_command = app.add_subcommand("publish", "publish a release directory into a publish directory");
  publish_command->add_option("--signing-key", publish.signing_key, "KEYFILE: sign the version published");
  // The range starts at 1, so 0, which means no expiry, comes about only by leaving the option
  // out. The needs() rule refuses it without a key, and get_option looks that option up by name,
  // so --signing-key has to be added first.
  publish_command->add_option("--valid-days", publish.valid_days, "N: the signed manifest expires N days from now")
      ->check(CLI::Range(1, 36500))
      ->needs(publish_command->get_option("--signing-key"));
  publish_command->add_flag("--strict", publish.strict, "a manifest line that matches no file is an error");
  publish_command->add_option("MANIFEST", publish.manifest)->required();
  publish_command->add_option("RELEASE_DIR", publish.release)->required();
  publish_command->add_option("PUBLISH_DIR", publish.publish)->required();

  bool print_public = false;
  CLI::App* keygen_command = app.add_subcommand("keygen", "make a signing key pair, or print a key's public key");
  keygen_command->add_flag("--public", print_public, "print the public key of an existing KEYFILE");
  keygen_command->add_option("KEYFILE", path)->required();

  Vpak::CheckOptions check;
  CLI::App* check_command =
      app.add_subcommand("check", "check every version of a publish directory as the loader would read it");
  check_command->add_option("--key", check.key, "PUBLIC_KEY: also check the signed manifests");
  check_command->add_option("PUBLISH_DIR", check.publish)->required();

  // The numbers in brackets in these help texts repeat the defaults of SyncOptions and have to be
  // changed together with them.
  Vpak::SyncOptions sync;
  CLI::App* sync_command = app.add_subcommand("sync", "bring a store directory up to date as a client does");
  sync_command->add_option("--server", sync.servers, "HOST[:PORT] of an update server (port 9009)")->required();
  sync_command->add_option("--threads", sync.threads, "downloaders (5)");
  sync_command->add_option("--unit", sync.unit, "largest block of a download in bytes (0x500000)");
  sync_command->add_option("--retries", sync.retries, "attempts a failing file gets (100)");
  sync_command->add_option("--timeout", sync.timeout, "seconds without progress before giving up (60)")
      ->check(CLI::Range(1, 86400));
  sync_command->add_option("--key", sync.key, "PUBLIC_KEY: check every package against the signed manifest");
  sync_command->add_option("--min-release", sync.min_release, "N: refuse a release below N, as a loader built for N");
  sync_command->add_option("--limit-rate", sync.limit_rate, "RATE: bytes per second in all, or with k or M (2M)");
  sync_command->add_option("--log", sync.log, "FILE: keep the store's log");
  sync_command->add_flag("--repair", sync.repair,
                         "check every stored file of the release, then fetch only what is missing or damaged");
  sync_command->add_option("--reserve", sync.reserve, "BYTES: keep this much free beyond what the update needs (0)");
  // Takes exactly two values, so sync.release is either empty or holds the manifest first and the
  // release directory second.
  sync_command->add_option("--release", sync.release, "MANIFEST RELEASE_DIR: name failed files by path")->expected(2);
  sync_command->add_option("PRODUCT", sync.product)->required();
  sync_command->add_option("DIR", sync.directory)->required();

  Vpak::ConfigOptions config;
  CLI::App* config_command = app.add_subcommand(
      "config", "build a loader's configuration package from a folder, check it, and put it into a built loader");
  config_command->add_option("FOLDER", config.folder, "config.xml, string.xml, the skin, npvlmplayer3.dll")->required();
  // Not required: an empty loader makes Config stop after its checks, and then --output has
  // nothing to write.
  config_command->add_option("LOADER.EXE", config.loader, "the built loader (without it: check only)");
  config_command->add_option("-o,--output", config.output, "write the configured loader here (default: in place)");
  config_command->add_option("--file-version", config.file_version, "A.B.C.D: the loader's file version");
  config_command->add_option("--publish", config.publish,
                             "PUBLISH_DIR: every configured file and group must be in its newest version");
  config_command->add_option("--package", config.package, "OUT.pak: also keep the configuration package");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help and version requests arrive as exceptions too; exit() prints their text or the error
    // and returns 0 for them. The library's various other codes are folded into 2.
    const int code = app.exit(e);
    return code == 0 ? 0 : 2;
  }
  // Exactly one of these is true after a successful parse, so their order does not matter. A new
  // subcommand needs its own line here, or it falls through to the 2 at the end.
  if (create_command->parsed()) return Vpak::Create(create);
  if (list_command->parsed()) return Vpak::List(package);
  if (verify_command->parsed()) return Vpak::Verify(package);
  if (extract_command->parsed()) return Vpak::Extract(package, directory, names);
  if (id_command->parsed()) return Vpak::Id(path);
  if (texture_command->parsed()) return Vpak::Texture(texture);
  if (publish_command->parsed()) return Vpak::Publish(publish);
  if (keygen_command->parsed()) return Vpak::Keygen(path, print_public);
  if (check_command->parsed()) return Vpak::Check(check);
  if (sync_command->parsed()) return Vpak::Sync(sync);
  if (config_command->parsed()) return Vpak::Config(config);
  return 2;
}
