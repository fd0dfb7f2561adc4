#pragma once

#include <iostream>
#include <locale>
#include <sstream>
#include <string>

namespace hr31vnt {

// Writes one diagnostic line, its parts and a newline, to standard output. The line is
// formatted in a stream of its own, in the classic locale with default flags, so that
// neither the host's std::cout flags nor its global locale reach the text; and it is
// handed over in one piece, so that a line of a device on another host thread cannot
// land inside it.
template <typename... Parts>
void print_line(const Parts&... parts)
{
    std::ostringstream line;
    line.imbue(std::locale::classic());
    (line << ... << parts) << '\n';
    const std::string text = line.str();
    std::cout.write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace hr31vnt
