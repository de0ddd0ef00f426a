// Every option the daemon reads, so a mistyped one is named at start.

#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

// The options the daemon reads, so that a mistyped one on the command line is named at start
// instead of being silently without effect.
namespace kivo::decoder {

// The one argument that is not of the --name form: the short form of --help.
inline constexpr std::string_view kShortHelp = "-h";

// Every option name some part of the daemon reads, from the command line or the file.
std::span<const std::string_view> known_option_names();

// The command-line arguments that begin with "-" and name no known option (kShortHelp aside),
// each as given up to its first "=": the values, a sharing key among them, stay out of the log.
// Arguments without a leading "-" are not options and are left out.
std::vector<std::string> unread_command_line_options(std::span<char* const> arguments);

// The one warning line that names them, control characters escaped; empty when there are none.
std::string unread_options_warning(const std::vector<std::string>& options);

}  // namespace kivo::decoder
