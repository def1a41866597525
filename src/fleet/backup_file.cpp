/*
 * Converts records to and from a JSON array, and moves whole files between disk and memory.
 * parseBackup and backupText are the two directions of the format and touch no file; readWholeFile
 * and writeFileReplacing deal in plain text and know nothing of records, so a caller joins them.
 * Failures come back as text, in BackupRecords::error or the `error` argument.
 */
#include "fleet/backup_file.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <system_error>

namespace e2r::fleet {

BackupRecords parseBackup(std::string_view text) {
    BackupRecords out;
    const auto parsed = parseJsonText(text, out.error);
    if (!parsed)
        return out;
    const Json& document = *parsed;
    if (!document.is_array()) {
        out.error = "a backup is a JSON array of records";
        return out;
    }
    for (std::size_t n = 0; n < document.size(); ++n) {
        std::string why;
        const auto record = recordFromJson(document[n], why);
        if (!record) {
            // Counted from 1 for the reader. The records already converted are dropped, so a
            // caller sees either the whole backup or none of it.
            out.error = "entry " + std::to_string(n + 1) + ": " + why;
            out.records.clear();
            return out;
        }
        out.records.push_back(*record);
    }
    return out;
}

std::string backupText(const std::vector<ModuleConfig>& records) {
    Json array = Json::array();
    for (const ModuleConfig& record : records)
        array.push_back(recordJson(record));
    return dumpJson(array, 2) + "\n";
}

bool readWholeFile(const std::string& path, std::string& text, std::string& error) {
    // A folder opens like a file on some systems and then reads as if it were empty.
    std::error_code ec;
    if (std::filesystem::is_directory(std::filesystem::path(path), ec)) {
        error = "it is a folder";
        return false;
    }
    std::ifstream in(std::filesystem::path(path), std::ios::binary);
    if (!in) {
        error = std::strerror(errno);
        return false;
    }
    // An empty file sets failbit on this stream, not on `in`, so it still reads as empty text and
    // returns true.
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) {
        error = "read failed";
        return false;
    }
    text = buffer.str();
    return true;
}

bool writeFileReplacing(const std::string& path, std::string_view text, std::string& error) {
    namespace fs = std::filesystem;
    const fs::path target(path);
    // The overloads that take an error code: a path the system cannot even look at (a
    // name too long, a loop of links) is an error to report, not an exception.
    std::error_code looked;
    if (fs::is_directory(target, looked)) {
        error = "it is a folder";
        return false;
    }
    std::random_device entropy;
    // Same folder as the target, so the rename stays within one file system. For plan.json the
    // name is .plan.json.<number>.tmp, the random number keeping runs apart.
    const fs::path temporary = target.parent_path() / ("." + target.filename().string() + "." +
                                                       std::to_string(entropy()) + ".tmp");
    {
        // The inner block closes the stream before the rename; Windows refuses to rename a file
        // that is still open this way.
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out) {
            error = std::strerror(errno);
            return false;
        }
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        out.flush();
        if (!out) {
            error = "write failed";
            out.close();
            std::error_code ignored;
            fs::remove(temporary, ignored);
            return false;
        }
    }
    std::error_code ec;
    // The first step that touches the target: until here a failure leaves its old content as it
    // was.
    fs::rename(temporary, target, ec);
    if (ec) {
        error = ec.message();
        std::error_code ignored;
        fs::remove(temporary, ignored);
        return false;
    }
    return true;
}

} // namespace e2r::fleet
