/*
 * Writes one named package entry to disk, after checking that the destination survives a round
 * trip through the ANSI code page.
 */
#include "install/embedded_files.h"

#include "base/text_convert.h"
#include "config/resource_mgr.h"

bool EmbeddedPackageFiles::CheckOut(const std::string& name, const std::wstring& destination) {
  std::string ansi;
  std::wstring spelled;
  if (!ToAnsi(destination, ansi) || !ToWide(ansi, os::kCodePageAnsi, spelled) || spelled != destination) {
    return false;
  }
  return resources_.CheckOut(name.c_str(), ansi.c_str());
}
