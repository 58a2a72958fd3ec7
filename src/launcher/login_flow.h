// The login page's URLs: the configured page with its query parameters and
// the quick-login page a new identity is sent to once. Pure.
#pragma once

#include <string>

#include "platform/qq_protocol.h"

// Appends the login page's parameters, each behind '?' when the URL has no
// '?' yet and '&' otherwise: "action=first_run", "alreadylogin=true", and with
// the QQ platform enabled "openid=" (always), "openkey=", "pid=", "pfkey="
// (each only when known) and "SourceID=" with the platform number.
std::wstring AppendLoginParameters(std::wstring url, bool first_run, bool already_logged_in, const QQLoginValues& qq);

// Every byte other than ASCII letters, digits and "*-._" as '%' and two
// upper-case hexadecimal digits.
std::string PercentEncode(const std::string& bytes);

// `quick_url` + "?IdentifyKey=" + identity + "&LoginUrl=" + the login URL,
// both values percent-encoded.
std::string BuildQuickLoginUrl(const std::string& quick_url, const std::string& identity, const std::string& login_url);

// The registry key of the quick-login marks of a product and loader (below
// HKEY_CURRENT_USER); the value is named by the identity.
std::wstring QuickLoginMarkKey(const std::wstring& product, const std::wstring& loader_name);
