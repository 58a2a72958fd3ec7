// Resource ids of loader.exe.
#pragma once

#define IDI_LOADER 107
#define IDR_CONFIG_PACKAGE 133
#define IDD_AGE_TIP 134
