// The files seam. Every file e2r-fleet reads or writes goes through a Disk, so that the rules
// above it (the size a read takes, a journal's name, never replacing a journal) are tested
// over a fake disk. The system's disk is in disk_posix.cpp and disk_windows.cpp.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace e2r::fleet::files {

// The most a file read whole may hold: far more than any plant's plan or backup, and a
// bound that keeps a wrong file (an image, a device) from filling the memory.
inline constexpr std::size_t ReadLimit = std::size_t{64} * 1024 * 1024;

// How a written file takes its name: over a file of that name (a backup), or only where no
// file has it (a journal, which must never replace a roll-back point).
enum class Placement { Replace, Exclusive };
enum class WriteResult { Written, Exists, Failed };

class Disk {
  public:
    virtual ~Disk() = default;
    // The whole file, at most `limit` bytes; false with the reason in words.
    virtual bool read(const std::string& path, std::size_t limit, std::string& text,
                      std::string& error) = 0;
    // Writes `text` to a new file beside `path`, flushes it to the disk, closes it (checked)
    // and renames it into place: the old file stays whole until the rename, and a failure
    // leaves no temporary file. Exists: `Exclusive` and a file has the name already.
    virtual WriteResult write(const std::string& path, std::string_view text, Placement placement,
                              std::string& error) = 0;
    // Whether anything (a file, a folder) has the name.
    virtual bool exists(const std::string& path) = 0;
    // The names of the regular files in `folder` (a link is followed; one that leads
    // nowhere is left out), in no order; false with the reason when the folder cannot be
    // read.
    virtual bool listFiles(const std::string& folder, std::vector<std::string>& names,
                           std::string& error) = 0;
    // Makes `folder` and the folders above it that are missing; false with the reason.
    virtual bool makeFolders(const std::string& folder, std::string& error) = 0;
};

// `name` in `folder`: one separator between them, none added after one the folder ends
// with ('/' everywhere, '\\' too on Windows).
std::string joinPath(const std::string& folder, const std::string& name);

Disk& systemDisk();

// A write past the process's file size limit fails with its reason rather than ending the
// program by signal (SIGXFSZ); nothing to do where no such signal exists.
void reportFileSizeErrors();

// "it holds more than 64 MiB": the reason a read past `limit` gives.
std::string tooLargeText(std::size_t limit);

// Reads a whole file from the system's disk with ReadLimit.
bool readFile(const std::string& path, std::string& text, std::string& error);

} // namespace e2r::fleet::files
