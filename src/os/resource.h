// Resources carried inside the running executable.
#pragma once

#include <string>
#include <vector>

namespace os {

// Copies the resource of the given type name and numeric id out of the running
// executable. False when it is missing, empty or cannot be loaded; Linux
// executables carry none.
bool ReadExecutableResource(const wchar_t* type, unsigned id, std::vector<char>& out);

}  // namespace os
