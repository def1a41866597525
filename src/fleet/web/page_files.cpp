/*
 * Matches a request path exactly against the built-in file table and picks a content type from the
 * ending of a name. The functions share no state, and a found file is returned as a pointer into
 * the table, not a copy.
 */
#include "fleet/web/page_files.hpp"

namespace e2r::fleet::web {

const PageFile* findPageFile(std::string_view path) {
    if (path == "/")
        path = "/index.html";
    std::size_t count = 0;
    const PageFile* files = pageFiles(count);
    for (std::size_t i = 0; i < count; ++i) {
        if (files[i].path == path)
            return &files[i];
    }
    return nullptr;
}

std::string_view pageFileType(std::string_view path) {
    // The size test must come first: the subtraction would wrap around for a path shorter than the
    // tail.
    const auto endsWith = [path](std::string_view tail) {
        return path.size() >= tail.size() && path.substr(path.size() - tail.size()) == tail;
    };
    if (endsWith(".html"))
        return "text/html; charset=utf-8";
    if (endsWith(".js") || endsWith(".mjs"))
        return "text/javascript; charset=utf-8";
    if (endsWith(".css"))
        return "text/css; charset=utf-8";
    if (endsWith(".svg"))
        return "image/svg+xml";
    if (endsWith(".png"))
        return "image/png";
    if (endsWith(".json"))
        return "application/json";
    if (endsWith(".txt"))
        return "text/plain; charset=utf-8";
    return "application/octet-stream";
}

} // namespace e2r::fleet::web
