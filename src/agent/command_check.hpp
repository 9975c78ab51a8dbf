#pragma once
// Tells a command line from plain-language prose by its form alone.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tarnel::agent {

// True when the text may be typed into the shell as one command line. The
// text is trimmed here; empty or longer than 2,000 bytes is never a command.
bool is_plausible_shell_command(std::string_view text);
// Number of words made only of ASCII letters.
std::size_t count_alpha_words(const std::vector<std::string>& words);

}  // namespace tarnel::agent
