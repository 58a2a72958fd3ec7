// The Internet Explorer feature-control values the loader writes for its own
// executable (document mode, scripting and security features) before each
// browser control is made. They are written as volatile values under the
// current user, so they vanish at the next system start.
#pragma once

#include <cstdint>
#include <string>

struct FeatureControlValue {
  const wchar_t* feature;
  uint32_t value;
};

// Under HKEY_CURRENT_USER; the feature's name follows.
extern const wchar_t kFeatureControlKey[];

// In the order they are written.
extern const FeatureControlValue kFeatureControlValues[33];

// The value name: the executable's file name, the text after the last
// backslash or slash of its path (the whole path when it has neither).
std::wstring FeatureControlValueName(const std::wstring& executable_path);
