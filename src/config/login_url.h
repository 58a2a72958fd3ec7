// The login URL built from the login ini when the command line names none.
#pragma once

#include <string>

class ConfigMgr;

// Fills the string placeholders of `format` (%s, %ls, %S or %ws) in order with
// `values`; placeholders past the third receive empty text. "%%" is a percent
// sign and any other '%' is kept as it stands: the format comes from
// configuration and must never be able to read past its three values.
std::wstring FormatLoginUrl(const std::wstring& format, const std::wstring values[3]);

// "Config.Login.Url" filled with uid, filename and token from section "frhlw"
// of `ini_path` (UTF-8 values, each at most 1023 bytes); a missing file or key
// gives empty values. The result is cut to 2047 characters.
std::wstring BuildLoginUrl(const ConfigMgr& config, const char* ini_path = "config.ini");
