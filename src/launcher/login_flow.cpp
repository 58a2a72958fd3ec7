/*
 * Builds login URLs by plain string concatenation, with no state kept between calls. The query
 * parameters are added one after another, while the quick-login link carries a whole URL as one
 * encoded value.
 */
#include "launcher/login_flow.h"

namespace {

void AppendParameter(std::wstring& url, const std::wstring& parameter) {
  // Looks at the URL as built so far: "page" becomes "page?action=first_run", and the next
  // parameter then gets '&'.
  url += url.find(L'?') == std::wstring::npos ? L'?' : L'&';
  url += parameter;
}

bool StaysAsIs(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
         c == '.' || c == '_';
}

}  // namespace

std::wstring AppendLoginParameters(std::wstring url, bool first_run, bool already_logged_in, const QQLoginValues& qq) {
  if (first_run) AppendParameter(url, L"action=first_run");
  if (already_logged_in) AppendParameter(url, L"alreadylogin=true");
  if (qq.enabled) {
    AppendParameter(url, L"openid=" + qq.openid);
    if (!qq.openkey.empty()) AppendParameter(url, L"openkey=" + qq.openkey);
    if (!qq.pid.empty()) AppendParameter(url, L"pid=" + qq.pid);
    if (!qq.pfkey.empty()) AppendParameter(url, L"pfkey=" + qq.pfkey);
    AppendParameter(url, L"SourceID=" + std::to_wstring(qq.platform));
  }
  return url;
}

std::string PercentEncode(const std::string& bytes) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type keeps both table indexes within 0..15 for bytes above 127. '/' is 0x2F, so 2
  // and 15 give "%2F".
  for (unsigned char c : bytes) {
    if (StaysAsIs(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string BuildQuickLoginUrl(const std::string& quick_url, const std::string& identity,
                               const std::string& login_url) {
  // Encoding turns the login URL's own '?' and '&' into %3F and %26, so they can't split the outer
  // query.
  return quick_url + "?IdentifyKey=" + PercentEncode(identity) + "&LoginUrl=" + PercentEncode(login_url);
}

std::wstring QuickLoginMarkKey(const std::wstring& product, const std::wstring& loader_name) {
  return L"software\\velmora\\quicklogin\\" + product + L"\\" + loader_name;
}
