#pragma once

#include <string>
#include <string_view>

// Small file helpers of the shell. The common library's own forms (util::realpath,
// util::write_pid) replace these once they are part of it.
namespace kivo::decoder {

// A leading "~" expanded from HOME; "./name" and bare relative names taken relative to the
// directory of the executable; other paths canonicalised, unchanged when that fails.
std::string resolve_path(const std::string& path);

// Writes the process id in decimal and a line feed (mode 0644, no symbolic link followed).
// False when the file cannot be written.
bool write_pid_file(const std::string& path);

// Writes all of text to the descriptor, retrying short writes; false on an error.
bool write_all(int fd, std::string_view text);

}  // namespace kivo::decoder
