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

// Opens the address (which holds the token) in the default browser; false with the reason.
// Where other users can read a process's command line (POSIX: ps), the launcher is given
// no token: a page only this user may read, in a folder of its own, that sends the browser
// on to the address. Windows shows a process's command line only to its user and the
// administrators, so the launcher gets the address itself.
bool openInBrowser(const std::string& address, std::string& error);
// The page of openInBrowser removed (at the server's end).
void forgetBrowserFile();

// The listening socket's options before its bind: a restart binds the port again at once
// (SO_REUSEADDR on POSIX; on Windows SO_EXCLUSIVEADDRUSE, as SO_REUSEADDR there would let
// another program take the port over), and no child (the browser's launcher) inherits it.
bool prepareListener(std::uintptr_t socket, std::string& error);
// No child process inherits the socket (Boost's Asio opens sockets without close-on-exec).
void keepFromChildren(std::uintptr_t socket);
// How many files the process may have open (the server's connection bound is half).
std::size_t openFileLimit();

} // namespace e2r::fleet::web
