/*
 * Decides from a request's headers and the server's identity alone whether it may go on; nothing
 * is kept between calls. Host is checked first, then the token on API paths, then type and Origin
 * for methods that change something, and the first failure gives the status. The helpers cut the
 * compared part out of a header as a view, which lives only as long as the caller's text.
 */
#include "fleet/web/request_checks.hpp"

#include <cctype>

namespace e2r::fleet::web {

namespace {

bool equalNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // The casts matter: tolower is undefined for a negative char, which a header byte above
        // 127 can be.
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

// HOST:PORT (after `scheme`, for an Origin) naming this server, whole: a name that only
// ends or starts like the server's is another site. On port 80 a browser leaves the port out.
bool namesServer(const ServerIdentity& server, std::string_view given, std::string_view scheme) {
    const std::string port = ":" + std::to_string(server.port);
    const auto is = [&](std::string_view name) {
        const std::string bare = std::string(scheme) + std::string(name);
        // With port 8080, localhost:8080 matches and a bare localhost does not; with port 80, both
        // localhost:80 and localhost do.
        return equalNoCase(given, bare + port) || (server.port == 80 && equalNoCase(given, bare));
    };
    if (is(server.listenHost) || is("localhost") || is("127.0.0.1"))
        return true;
    for (const std::string& other : server.otherHosts) {
        if (is(other))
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
    // The closing slash keeps /apix out; /api?x=1 counts, as the query is cut off first.
    return path == "/api" || path.substr(0, 5) == "/api/";
}

bool changesState(std::string_view method) {
    return method == "POST" || method == "PUT" || method == "DELETE" || method == "PATCH";
}

CheckVerdict checkRequest(const ServerIdentity& server, const RequestHead& head) {
    if (!namesServer(server, head.host, ""))
        return {403, "host not allowed"};
    const bool api = isApiPath(head.target);
    if (api) {
        constexpr std::string_view scheme = "Bearer ";
        const std::string_view given = head.authorization;
        // The size is tested first so that both substr calls stay in range: the seven characters
        // of the scheme alone carry no token and get 401. While the server's own token is empty,
        // every API request gets 401.
        if (given.size() <= scheme.size() || !equalNoCase(given.substr(0, scheme.size()), scheme) ||
            server.token.empty() || !sameSecret(given.substr(scheme.size()), server.token))
            return {401, "unauthorized"};
    }
    if (changesState(head.method)) {
        const std::string_view type = mediaType(head.contentType);
        const bool plans = pathOf(head.target) == "/api/v1/plans";
        // An empty type is refused too, whatever the path; text/csv passes on the plans path
        // alone.
        if (!equalNoCase(type, "application/json") && !(plans && equalNoCase(type, "text/csv")))
            return {403, "content type not allowed"};
        // A request without an Origin passes, but one that is present and empty is refused, hence
        // the separate flag.
        if (head.hasOrigin && !namesServer(server, head.origin, "http://"))
            return {403, "origin not allowed"};
    }
    return {};
}

} // namespace e2r::fleet::web
