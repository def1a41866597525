#include "fleet/commands/commands.hpp"
#include "fleet/files/disk.hpp"
#include "fleet/platform/last_words.hpp"
#include "fleet/platform/stop_request.hpp"
#include "fleet/values/backup_file.hpp"
#include "fleet/values/text.hpp"
#include "fleet/web/server.hpp"
#include "fleet/web/web_platform.hpp"

namespace e2r::fleet {

namespace {

// HOST:PORT with the port 0..65535; an IPv6 address is not taken (the plant is IPv4).
bool parseListen(const std::string& text, std::string& host, unsigned& port) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size() ||
        text.size() - colon > 6)
        return false;
    unsigned long n = 0;
    for (char c : text.substr(colon + 1)) {
        if (c < '0' || c > '9')
            return false;
        n = n * 10 + static_cast<unsigned long>(c - '0');
    }
    if (n > 65535)
        return false;
    // host and port are written before the host is checked, so a caller must not use them when
    // this returns false.
    host = text.substr(0, colon);
    port = static_cast<unsigned>(n);
    return parseDottedQuad(host).has_value();
}

bool isLoopback(const std::string& host) {
    const auto address = parseDottedQuad(host);
    return address && (*address)[0] == 127;
}

// 32 lowercase hex digits from the token file's first line, or from the system's source.
bool makeToken(const std::string& file, std::string& token) {
    if (file.empty()) {
        std::uint8_t bytes[16];
        std::string error;
        if (!web::systemRandomBytes(bytes, sizeof bytes, error)) {
            sayError("the system's random source gave no token: " + error);
            return false;
        }
        token = hexText(bytes, sizeof bytes);
        return true;
    }
    std::string why;
    // Who else can read the file is checked before its content is read, so a token open to others
    // is refused whatever it holds.
    if (web::readableByOthers(file, why)) {
        sayError("the token file " + file + " is not private: " + why);
        return false;
    }
    std::string text, error;
    if (!files::readFile(file, text, error)) {
        sayError("cannot read the token file " + file + ": " + error);
        return false;
    }
    // Without a line ending find_first_of gives npos and the whole text is taken. Spaces are not
    // trimmed, so one at either end fails the character check below.
    token = text.substr(0, text.find_first_of("\r\n"));
    for (char c : token) {
        // The token is put into the printed URL as it is, so only characters that need no escaping
        // there are let through.
        const bool fits = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                          (c >= 'A' && c <= 'Z') || c == '-' || c == '_' || c == '.';
        if (!fits) {
            sayError("the token file " + file +
                     " holds a character other than letters, digits "
                     "and - _ .");
            return false;
        }
    }
    // An empty file or a blank first line passes the loop above and is refused here.
    if (token.size() < 16) {
        sayError("the token in " + file + " is shorter than 16 characters");
        return false;
    }
    return true;
}

// The server from its options to its end; every end after the start says why itself.
int serveRun(const CommonOptions& common, const ScanOptions& scan, const ServeOptions& serve,
             bool& started) {
    std::string host;
    unsigned port = 0;
    if (!parseListen(serve.listen, host, port)) {
        sayError("--listen takes ADDRESS:PORT with an IPv4 address, e.g. 127.0.0.1:8021, not \"" +
                 serve.listen + "\"");
        return ExitUsage;
    }
    std::string token;
    if (!makeToken(serve.tokenFile, token))
        return ExitUsage;
    std::vector<Ipv4> sweep;
    if (!sweepAddresses(scan, sweep))
        return ExitUsage;
    // The journals are the roll-back of every write the page makes: a folder of their own
    // that the operator can find, never the working folder a service happens to start in.
    const std::string journalDir =
        serve.journalDir.empty() ? web::defaultJournalFolder() : serve.journalDir;
    if (journalDir.empty()) {
        sayError("no folder for the journals: neither the environment nor the account names "
                 "a home or state folder; give one with --journal-dir");
        return ExitUsage;
    }
    if (std::string why; !files::systemDisk().makeFolders(journalDir, why)) {
        sayError(why + " (--journal-dir names where the journals go)");
        return ExitUsage;
    }

    Session session(common);
    web::ApiSettings settings;
    settings.journalDir = journalDir;
    settings.startScan.interfaces = common.interfaces;
    settings.startRanges = scan.ranges;
    web::Server server(session, scan, sweep, settings);

    // The TCP port before UDP 1022: a refused start has bound nothing the plant would see.
    std::string error;
    if (!server.listen(host, port, error)) {
        sayError("cannot listen on " + serve.listen + ": " + error);
        return ExitUsage;
    }
    if (const auto status = session.open())
        return *status;
    web::ServerIdentity identity{host, server.port(), token, {}};
    if (host == "0.0.0.0") {
        for (const platform::InterfaceInfo& i : session.runner.interfaces())
            identity.otherHosts.push_back(ipv4Text(i.address));
    }
    server.setIdentity(identity);
    if (!isLoopback(host))
        sayError("warning: listening on " + host +
                 ", which is not loopback: anyone on that "
                 "network who has the token can reconfigure modules, and the traffic is not "
                 "encrypted; an SSH tunnel to 127.0.0.1 is safer");

    installStopHandlers();
    // A client that goes away mid-answer, or a closed standard output, is no end of it.
    keepOnBrokenPipes();
    // Every address includes loopback, the one to open on this machine.
    const std::string shown = host == "0.0.0.0" ? "127.0.0.1" : host;
    const std::string address =
        "http://" + shown + ":" + std::to_string(server.port()) + "/#token=" + token;
    printOut(address + "\n");
    if (serve.open)
        server.openBrowserOnStart(address);
    started = true;
    return server.run();
}

} // namespace

int serveCommand(const CommonOptions& common, const ScanOptions& scan, const ServeOptions& serve) {
    bool started = false;
    const int status = serveRun(common, scan, serve, started);
    if (!started)
        sayError("serve: not started; status " + std::to_string(status));
    return status;
}

} // namespace e2r::fleet
