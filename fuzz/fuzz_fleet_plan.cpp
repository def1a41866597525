// The plan readers over any text: CSV as spreadsheets export it, and JSON.
// Holds: no crash, hang or leak; a good plan has each MAC once and each entry placed; a
// refused one names the line or entry (JSON's line and column). A CSV text that reads
// well is written back cell by cell and reads back to the same cells.
#include "fleet/values/csv.hpp"
#include "fleet/values/plan.hpp"
#include "fuzz_support.hpp"

#include <set>
#include <string>
#include <string_view>
#include <vector>

using namespace e2r;
using namespace e2r::fleet;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    Plan judged = readPlan(text);
    // readPlan says which format it assumed before the reader's own words.
    for (std::string_view said : {"read as CSV, ", "read as JSON, "}) {
        if (judged.error.rfind(said, 0) == 0)
            judged.error.erase(0, said.size());
    }
    for (const Plan& plan : {judged, readCsvPlan(text), readJsonPlan(text)}) {
        if (plan.error.empty()) {
            std::set<Mac> macs;
            for (const PlanEntry& entry : plan.entries) {
                FUZZ_CHECK(macs.insert(entry.mac).second, "each MAC is planned once");
                FUZZ_CHECK(entry.where.rfind("line ", 0) == 0 ||
                               entry.where.rfind("entry ", 0) == 0,
                           "each entry knows its place");
                FUZZ_CHECK(entry.changes.size() <= settableFields.size(),
                           "at most one change a field");
            }
        } else {
            FUZZ_CHECK(plan.entries.empty() || plan.error.rfind("line ", 0) == 0 ||
                           plan.error.rfind("entry ", 0) == 0,
                       "an error names its place");
            FUZZ_CHECK(plan.error.rfind("line ", 0) == 0 || plan.error.rfind("entry ", 0) == 0 ||
                           plan.error == "a plan in JSON is an array of objects",
                       "an error names the line or entry");
        }
    }

    const CsvTable table = readCsv(text);
    if (table.error.empty()) {
        // Behind a byte order mark of its own, so that a first cell starting with those
        // three bytes stays a cell's content.
        std::string written = "\xEF\xBB\xBF";
        for (const CsvRow& row : table.rows)
            written += csvLine(row.cells);
        const CsvTable back = readCsv(written);
        FUZZ_CHECK(back.error.empty(), "written CSV reads back");
        FUZZ_CHECK(back.rows.size() == table.rows.size(), "written CSV has the same rows");
        for (std::size_t i = 0; i < back.rows.size(); ++i) {
            // Cells come back behind the formula guard, which csvCellValue takes off.
            std::vector<std::string> cells;
            for (const std::string& cell : back.rows[i].cells)
                cells.emplace_back(csvCellValue(cell));
            FUZZ_CHECK(cells == table.rows[i].cells, "written CSV has the same cells");
        }
    }
    return 0;
}
