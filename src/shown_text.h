// Text from outside the tool, a list's bytes or a file's name, as it is safe
// to show on a terminal and in a line that a script reads: every byte outside
// printable ASCII as \xNN, and the backslash as \\ so that no text reads
// like an escape. A line feed or an escape sequence in a name can then
// neither split a line nor reach the terminal.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// How many characters `text` takes once shown.
std::size_t shown_width(std::string_view text);

// Appends `text` as it is shown.
void append_shown(std::string_view text, std::string& out);
