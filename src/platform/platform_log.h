// The platform services log through their owner: every line they write is
// information, handed over whole, and the owner decides where it goes.
#pragma once

#include <functional>
#include <string>

using PlatformLogSink = std::function<void(const std::string& line)>;
