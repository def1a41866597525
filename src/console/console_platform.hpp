// What the console's portable part needs of the platform's terminal layer
// (standard_streams_posix.cpp, terminal_windows.cpp); nothing above this seam sees a system
// header.
#pragma once

#include <cstddef>
#include <cstdint>

namespace e2r::platform {

// Writes the bytes to standard output as they are, all of them unless the output is gone.
// Called at every flush, also with nothing to write.
void writeStandardOutput(const std::uint8_t* bytes, std::size_t length);

} // namespace e2r::platform
