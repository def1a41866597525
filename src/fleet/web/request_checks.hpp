// The checks every request passes before anything is done for it, as one pure function of
// the request's headers: the Host (no page of another site reaches the server through DNS
// rebinding), the token, and for a request that changes anything its type and Origin.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace e2r::fleet::web {

struct ServerIdentity {
    std::string listenHost; // as given to --listen, e.g. 127.0.0.1
    unsigned port = 0;      // the port bound (port 0 resolved)
    std::string token;      // the hex token
    // Listening on 0.0.0.0: the addresses of this machine's interfaces, which a client
    // elsewhere names in Host.
    std::vector<std::string> otherHosts;
};

struct RequestHead {
    std::string_view method;
    std::string_view target; // path and query
    std::string_view host;
    std::string_view authorization;
    std::string_view contentType;
    std::string_view origin;
    bool hasOrigin = false;
};

// 0 when the request may go on; else the status to refuse it with, and `error` the words.
struct CheckVerdict {
    int status = 0;
    std::string error;
};

// The page's files need only the Host check: the browser loads them before the page has
// read its token, and they hold no data.
CheckVerdict checkRequest(const ServerIdentity& server, const RequestHead& head);

// Equal in time that depends on the lengths only, not on where the first difference is.
bool sameSecret(std::string_view a, std::string_view b);

bool isApiPath(std::string_view target);
// POST, PUT, DELETE, PATCH: a request that may change something.
bool changesState(std::string_view method);

} // namespace e2r::fleet::web
