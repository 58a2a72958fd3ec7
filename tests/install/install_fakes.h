// The installer's other two services in memory: the embedded package's files
// (written into the fake user environment) and the questions and messages.
#pragma once

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "install/install_ui.h"
#include "install/installer.h"
#include "user/fake_user_environment.h"

class FakePackagedFiles : public IPackagedFiles {
 public:
  explicit FakePackagedFiles(FakeUserEnvironment& env) : env_(env) {}
  std::set<std::string> names;  // what the package holds
  std::vector<std::wstring> written;

  bool CheckOut(const std::string& name, const std::wstring& destination) override {
    if (!names.count(name) || env_.IsReadOnlyPlace(destination)) return false;
    env_.files[FakeUserEnvironment::Fold(destination)] = {std::nullopt, "packaged " + name};
    written.push_back(destination);
    return true;
  }

 private:
  FakeUserEnvironment& env_;
};

class FakeInstallUi : public IInstallUi {
 public:
  std::vector<std::pair<std::wstring, std::wstring>> messages;  // title, text
  std::vector<UninstallQuestion> questions;
  UninstallAnswer answer = UninstallAnswer::kKeepPlugin;

  void ShowMessage(const std::wstring& title, const std::wstring& text) override { messages.emplace_back(title, text); }
  UninstallAnswer AskUninstall(const UninstallQuestion& question) override {
    questions.push_back(question);
    return answer;
  }
};
