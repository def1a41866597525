// Standard output through one fixed buffer, flushed before every read and wait.
#include "console/console.hpp"
#include "console/console_platform.hpp"

#include <array>

namespace e2r {

namespace {

// Bytes gather here in call order and go to the platform writer once the buffer is full and more
// arrive, or when flushOutput is called.
std::array<std::uint8_t, 8192> outBuffer;
std::size_t outLength = 0;

} // namespace

void writeBytes(const std::uint8_t* bytes, std::size_t length) {
    while (length > 0) {
        // Flushing here keeps room above zero, so each pass advances: 8192 bytes stay held, the
        // 8193rd sends them out.
        if (outLength == outBuffer.size())
            flushOutput();
        std::size_t room = outBuffer.size() - outLength;
        std::size_t n = length < room ? length : room;
        for (std::size_t i = 0; i < n; ++i)
            outBuffer[outLength + i] = bytes[i];
        outLength += n;
        bytes += n;
        length -= n;
    }
}

void writeText(std::string_view text) {
    writeBytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

void flushOutput() {
    platform::writeStandardOutput(outBuffer.data(), outLength);
    // Reset even after a failed write, which the writer does not report.
    outLength = 0;
}

} // namespace e2r
