// Resource ids of loader.exe.
#pragma once

#define IDI_LOADER 107
#define IDR_CONFIG_PACKAGE 133
#define IDD_AGE_TIP 134

// The uninstall question.
#define IDD_UNINSTALL 129
#define IDC_UNINSTALL_PLUGIN 1000
#define IDC_UNINSTALL_TEXT 1001
