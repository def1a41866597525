#include "fleet/web/request_checks.hpp"

#include <cctype>

namespace e2r::fleet::web {

namespace {

bool equalNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// The media type without its parameters (`application/json; charset=utf-8`).
std::string_view mediaType(std::string_view value) {
    const std::size_t semicolon = value.find(';');
    std::string_view type = value.substr(0, semicolon);
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t'))
        type.remove_suffix(1);
    while (!type.empty() && (type.front() == ' ' || type.front() == '\t'))
        type.remove_prefix(1);
    return type;
}

std::string_view pathOf(std::string_view target) {
    return target.substr(0, target.find('?'));
}

bool hostAllowed(const ServerIdentity& server, std::string_view host) {
    const std::string port = ":" + std::to_string(server.port);
    for (const std::string_view name :
         {std::string_view(server.listenHost), std::string_view("localhost"),
          std::string_view("127.0.0.1")}) {
        if (equalNoCase(host, std::string(name) + port))
            return true;
    }
    return false;
}

bool originAllowed(const ServerIdentity& server, std::string_view origin) {
    const std::string port = ":" + std::to_string(server.port);
    for (const std::string_view name :
         {std::string_view(server.listenHost), std::string_view("localhost"),
          std::string_view("127.0.0.1")}) {
        if (equalNoCase(origin, "http://" + std::string(name) + port))
            return true;
    }
    return false;
}

} // namespace

bool sameSecret(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    unsigned char differ = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        differ = static_cast<unsigned char>(differ | (a[i] ^ b[i]));
    return differ == 0;
}

bool isApiPath(std::string_view target) {
    const std::string_view path = pathOf(target);
    return path == "/api" || path.substr(0, 5) == "/api/";
}

bool changesState(std::string_view method) {
    return method == "POST" || method == "PUT" || method == "DELETE" || method == "PATCH";
}

CheckVerdict checkRequest(const ServerIdentity& server, const RequestHead& head) {
    if (!hostAllowed(server, head.host))
        return {403, "host not allowed"};
    const bool api = isApiPath(head.target);
    if (api) {
        constexpr std::string_view scheme = "Bearer ";
        const std::string_view given = head.authorization;
        if (given.size() <= scheme.size() || !equalNoCase(given.substr(0, scheme.size()), scheme) ||
            server.token.empty() || !sameSecret(given.substr(scheme.size()), server.token))
            return {401, "unauthorized"};
    }
    if (changesState(head.method)) {
        const std::string_view type = mediaType(head.contentType);
        const bool plans = pathOf(head.target) == "/api/v1/plans";
        if (!equalNoCase(type, "application/json") && !(plans && equalNoCase(type, "text/csv")))
            return {403, "content type not allowed"};
        if (head.hasOrigin && !originAllowed(server, head.origin))
            return {403, "origin not allowed"};
    }
    return {};
}

} // namespace e2r::fleet::web
