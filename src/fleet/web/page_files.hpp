// The page's files, built into the program (generated from src/fleet/web/page/ at build time).
#pragma once

#include <cstddef>
#include <string_view>

namespace e2r::fleet::web {

struct PageFile {
    std::string_view path; // "/index.html"
    std::string_view body;
};

const PageFile* pageFiles(std::size_t& count);

// The file for a request path ("/" is /index.html), or nullptr.
const PageFile* findPageFile(std::string_view path);
// The Content-Type for a file by its name's ending.
std::string_view pageFileType(std::string_view path);

} // namespace e2r::fleet::web
