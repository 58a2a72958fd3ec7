// The packaged files of the embedded configuration package, as the installer
// writes them out.
#pragma once

#include "install/installer.h"

class ResourceMgr;

class EmbeddedPackageFiles : public IPackagedFiles {
 public:
  explicit EmbeddedPackageFiles(ResourceMgr& resources) : resources_(resources) {}
  // The store writes to ANSI paths: a destination that the ANSI code page
  // cannot spell fails rather than land somewhere else.
  bool CheckOut(const std::string& name, const std::wstring& destination) override;

 private:
  ResourceMgr& resources_;
};
