// Whether the program runs on Radarcape hardware.

#pragma once

#include <functional>
#include <string>

namespace kivo::decoder {

// The option system is "rcd", or one of the files that such hardware carries exists.
bool is_jetvision_radarcape(const std::function<bool(const std::string& path)>& file_exists);
// The same, asking the file system.
bool is_jetvision_radarcape();

}  // namespace kivo::decoder
