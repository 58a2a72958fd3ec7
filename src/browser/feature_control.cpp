/*
 * Holds the registry path and the table of feature names with their values, and derives from an
 * executable's path the value name used for them.
 */
#include "browser/feature_control.h"

// The trailing backslash lets a feature name be appended directly.
const wchar_t kFeatureControlKey[] = L"Software\\Microsoft\\Internet Explorer\\Main\\FeatureControl\\";

// The size is fixed here and in the header: with fewer entries the rest would be zero-filled and
// carry a null feature name, with more the table would not compile.
const FeatureControlValue kFeatureControlValues[33] = {
    {L"FEATURE_AJAX_CONNECTIONEVENTS", 1},
    {L"FEATURE_ALIGNED_TIMERS", 1},
    {L"FEATURE_ALLOW_HIGHFREQ_TIMERS", 1},
    {L"FEATURE_BEHAVIORS", 1},
    {L"FEATURE_BLOCK_LMZ_SCRIPT", 0},
    {L"FEATURE_BROWSER_EMULATION", 11001},
    {L"FEATURE_DISABLE_ISO_2022_JP_SNIFFING", 1},
    {L"FEATURE_DISABLE_MK_PROTOCOL", 1},
    {L"FEATURE_DISABLE_SQM_UPLOAD_FOR_APP", 1},
    {L"Feature_Enable_Compat_Logging", 0},
    {L"FEATURE_ENABLE_SCRIPT_PASTE_URLACTION_IF_PROMPT", 0},
    {L"FEATURE_GPU_RENDERING", 0},
    {L"FEATURE_INTERNET_SHELL_FOLDERS", 0},
    {L"FEATURE_LAYOUT9_QUIRKS_EMULATION", 0},
    {L"FEATURE_LOCALMACHINE_LOCKDOWN", 1},
    {L"FEATURE_MIME_HANDLING", 1},
    {L"FEATURE_MIME_SNIFFING", 1},
    {L"FEATURE_OBJECT_CACHING", 1},
    {L"FEATURE_PROTOCOL_LOCKDOWN", 0},
    {L"FEATURE_RESTRICT_ABOUT_PROTOCOL_IE7", 1},
    {L"FEATURE_SAFE_BINDTOOBJECT", 1},
    {L"FEATURE_SCRIPTURL_MITIGATION", 1},
    {L"FEATURE_SECURITYBAND", 1},
    {L"FEATURE_SHOW_APP_PROTOCOL_WARN_DIALOG", 1},
    {L"FEATURE_TABBED_BROWSING", 1},
    {L"FEATURE_USE_LEGACY_JSCRIPT", 0},
    {L"FEATURE_USE_WEBOC_OMNAVIGATOR_IMPLEMENTATION", 0},
    {L"FEATURE_VALIDATE_NAVIGATE_URL", 1},
    {L"FEATURE_VIEWLINKEDWEBOC_IS_UNSAFE", 1},
    {L"FEATURE_WEBOC_DOCUMENT_ZOOM", 0},
    {L"FEATURE_WINDOW_RESTRICTIONS", 1},
    {L"FEATURE_XSSFILTER", 1},
    {L"FEATURE_ZONE_ELEVATION", 1},
};

std::wstring FeatureControlValueName(const std::wstring& executable_path) {
  const size_t separator = executable_path.find_last_of(L"\\/");
  if (separator == std::wstring::npos) return executable_path;
  // In C:\Games\run.exe the last separator is at index 8, so the name starts at 9: run.exe. A path
  // ending in a separator gives an empty name.
  return executable_path.substr(separator + 1);
}
