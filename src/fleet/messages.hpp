// Messages to standard error, prefixed with the program's name, and text for standard
// output.
#pragma once

#include <string>

namespace e2r::fleet {

void sayError(const std::string& text);
void sayNote(const std::string& text);
void printOut(const std::string& text);

} // namespace e2r::fleet
