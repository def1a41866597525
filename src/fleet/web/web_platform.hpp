// What the server asks of the system beyond its sockets: random bytes for the token, whether
// a token file may be read by others, and the default browser.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace e2r::fleet::web {

// False with the reason when the system's random source did not give `count` bytes.
bool systemRandomBytes(std::uint8_t* out, std::size_t count, std::string& error);

// True (and why) when users other than the owner may read the file; false where the
// system has no such rule to check (Windows: the file's ACL is the user's business).
bool readableByOthers(const std::string& path, std::string& why);

// Where the server's journals go unless --journal-dir says: the user's state folder
// ($XDG_STATE_HOME, else ~/.local/state; %LOCALAPPDATA% on Windows), then
// e2r-fleet/journals. Empty when the environment names no such folder.
std::string defaultJournalFolder();

// Opens the address in the default browser; false with the reason.
bool openInBrowser(const std::string& address, std::string& error);

} // namespace e2r::fleet::web
