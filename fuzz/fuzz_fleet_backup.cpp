// The backup and journal reader over any text.
// Holds: no crash, hang or leak; a refused file keeps no records and names the entry (or
// the line and column where its JSON breaks, or says it is no JSON array); a good one
// written back reads back to the same bytes.
#include "fleet/values/backup_file.hpp"
#include "fuzz_support.hpp"

#include <string>
#include <string_view>

using namespace e2r;
using namespace e2r::fleet;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const BackupRecords backup = parseBackup(text);
    if (!backup.error.empty()) {
        FUZZ_CHECK(backup.records.empty(), "a refused file keeps no records");
        FUZZ_CHECK(backup.error.rfind("entry ", 0) == 0 || backup.error.rfind("line ", 0) == 0 ||
                       backup.error == "a backup is a JSON array of records",
                   "an error names the entry (or, for JSON that breaks, its line and column)");
        return 0;
    }
    const BackupRecords back = parseBackup(backupText(backup.records));
    FUZZ_CHECK(back.error.empty(), "a written backup reads back");
    FUZZ_CHECK(back.records.size() == backup.records.size(), "with every record");
    for (std::size_t i = 0; i < back.records.size(); ++i)
        FUZZ_CHECK(back.records[i].bytes == backup.records[i].bytes, "byte for byte");
    return 0;
}
