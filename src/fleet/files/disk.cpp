#include "fleet/files/disk.hpp"

namespace e2r::fleet::files {

std::string tooLargeText(std::size_t limit) {
    const std::size_t mebibyte = std::size_t{1024} * 1024;
    // Only whole multiples are given in MiB; 1500000 stays "1500000 bytes".
    if (limit >= mebibyte && limit % mebibyte == 0)
        return "it holds more than " + std::to_string(limit / mebibyte) + " MiB";
    return "it holds more than " + std::to_string(limit) + " bytes";
}

std::string joinPath(const std::string& folder, const std::string& name) {
    if (folder.empty())
        return name;
    const char last = folder.back();
    if (last == '/' || last == '\\')
        return folder + name;
    return folder + "/" + name;
}

bool readFile(const std::string& path, std::string& text, std::string& error) {
    return systemDisk().read(path, ReadLimit, text, error);
}

} // namespace e2r::fleet::files
