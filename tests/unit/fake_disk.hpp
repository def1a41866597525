// A disk in memory for the rules above the files seam: files by name, and the faults a real
// disk gives (a write that fails with a reason) on demand. It keeps every write asked for.
#pragma once

#include "fleet/files/disk.hpp"

#include <map>
#include <string>
#include <vector>

namespace e2r::fleet::files {

class FakeDisk final : public Disk {
  public:
    bool read(const std::string& path, std::size_t limit, std::string& text,
              std::string& error) override {
        const auto it = files.find(path);
        if (it == files.end()) {
            error = "No such file or directory";
            return false;
        }
        if (it->second.size() > limit) {
            error = tooLargeText(limit);
            return false;
        }
        text = it->second;
        return true;
    }

    WriteResult write(const std::string& path, std::string_view text, Placement placement,
                      std::string& error) override {
        writes.push_back(path);
        if (!failWith.empty()) {
            error = failWith;
            return WriteResult::Failed;
        }
        if (placement == Placement::Exclusive && files.count(path) != 0)
            return WriteResult::Exists;
        files[path] = std::string(text);
        return WriteResult::Written;
    }

    bool exists(const std::string& path) override { return files.count(path) != 0; }

    bool listFiles(const std::string& folder, std::vector<std::string>& names,
                   std::string& error) override {
        if (!failWith.empty()) {
            error = failWith;
            return false;
        }
        const std::string head = folder.empty() ? "" : joinPath(folder, "");
        for (const auto& [path, text] : files) {
            if (path.compare(0, head.size(), head) == 0 &&
                path.find('/', head.size()) == std::string::npos)
                names.push_back(path.substr(head.size()));
        }
        return true;
    }

    bool makeFolders(const std::string& folder, std::string& error) override {
        folders.push_back(folder);
        if (!failWith.empty()) {
            error = failWith;
            return false;
        }
        return true;
    }

    std::map<std::string, std::string> files;
    std::vector<std::string> writes;  // every name a write was asked for, in order
    std::vector<std::string> folders; // every folder makeFolders was asked for
    std::string failWith;             // set: every write fails with this reason
};

} // namespace e2r::fleet::files
