/*
 * Turns addresses, raw bytes and free text into the strings the tool prints, and reads hex text
 * back into bytes. The hex writers share one digit table and take the high half of a byte first,
 * so 0x4F becomes 4f.
 */
#include "fleet/values/text.hpp"

#include "protocol/hex_digits.hpp"

namespace e2r::fleet {

namespace {
constexpr char hexDigits[] = "0123456789abcdef";

} // namespace

std::string ipv4Text(const Ipv4& address) {
    return std::to_string(address[0]) + '.' + std::to_string(address[1]) + '.' +
           std::to_string(address[2]) + '.' + std::to_string(address[3]);
}

std::string subnetText(const Subnet& subnet) {
    return ipv4Text(subnet.network()) + "/" + std::to_string(subnet.prefix());
}

std::string macText(const Mac& mac) {
    std::string out;
    for (std::size_t i = 0; i < mac.size(); ++i) {
        if (i != 0)
            out += ':';
        out += hexDigits[mac[i] >> 4];
        out += hexDigits[mac[i] & 0x0F];
    }
    return out;
}

std::string hexText(const std::uint8_t* bytes, std::size_t count) {
    std::string out;
    out.reserve(count * 2);
    for (std::size_t i = 0; i < count; ++i) {
        out += hexDigits[bytes[i] >> 4];
        out += hexDigits[bytes[i] & 0x0F];
    }
    return out;
}

// Padding is cut from the end only, so a zero byte between letters stays and shows as a question
// mark. The pointer must reach NameSize readable bytes; a name of nothing but padding gives an
// empty string.
std::string nameText(const std::uint8_t* name16) {
    std::size_t length = NameSize;
    while (length > 0 && (name16[length - 1] == ' ' || name16[length - 1] == 0))
        --length;
    std::string out;
    for (std::size_t i = 0; i < length; ++i) {
        const std::uint8_t byte = name16[i];
        out += (byte >= 0x20 && byte <= 0x7E) ? static_cast<char>(byte) : '?';
    }
    return out;
}

std::string terminalText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Bytes from 0x80 up pass unchanged, so UTF-8 text survives. The escape byte 0x1B comes
        // out as the four characters \x1b.
        if ((byte < 0x20 && c != '\n') || byte == 0x7F) {
            out += "\\x";
            out += hexDigits[byte >> 4];
            out += hexDigits[byte & 0x0F];
        } else {
            out += c;
        }
    }
    return out;
}

std::string clipText(std::string_view text, std::size_t bytes) {
    if (text.size() <= bytes)
        return std::string(text);
    // The text is longer than bytes here, so text[cut] exists. With a cut at 80 and a three-byte
    // character starting at 79, text[80] is a continuation byte and cut drops to 79.
    std::size_t cut = bytes;
    // Back over continuation bytes (10xxxxxx) to the start of the character cut in two.
    for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++i)
        --cut;
    return std::string(text.substr(0, cut)) + "\xE2\x80\xA6"; // "…"
}

std::string quotedClip(std::string_view text) {
    return "\"" + clipText(text) + "\"";
}

// Empty text gives an empty vector, not nullopt. One bad digit drops the whole result.
std::optional<std::vector<std::uint8_t>> parseHexText(std::string_view text) {
    if (text.size() % 2 != 0)
        return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = hexDigitValue(text[i]);
        const int low = hexDigitValue(text[i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(high * 16 + low));
    }
    return out;
}

} // namespace e2r::fleet
