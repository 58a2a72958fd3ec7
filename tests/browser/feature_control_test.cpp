/*
 * Runs FeatureControlValueName over a table of paths and expects whatever follows the last
 * separator, slash or backslash: C:/Games/loader.exe gives loader.exe, a path without a separator
 * comes back whole.
 */
#include "browser/feature_control.h"

#include <gtest/gtest.h>

TEST(FeatureControl, ValueNameIsTheExecutablesFileName) {
  struct Case {
    const wchar_t* path;
    const wchar_t* name;
  } cases[] = {
      {L"C:\\Games\\Far Hollow\\loader.exe", L"loader.exe"},
      {L"C:/Games/loader.exe", L"loader.exe"},
      {L"C:\\Games/sub\\game loader.exe", L"game loader.exe"},  // the later separator wins
      {L"C:\\Games\\sub/loader.exe", L"loader.exe"},
      {L"loader.exe", L"loader.exe"},
      {L"C:\\Games\\", L""},  // an empty name: nothing is written
      {L"", L""},
  };
  for (const Case& c : cases) EXPECT_EQ(FeatureControlValueName(c.path), c.name) << c.path;
}
