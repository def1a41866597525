// One field of an output row, as a row writer hands it to a sink: its key (the JSON key and
// the CSV header), its table title, and its value, typed for JSON and worded for CSV and the
// table. Each form (table, CSV, JSON) is a sink of its own, written from the fields alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace e2r::fleet {

// The forms a column appears in.
inline constexpr unsigned InTable = 1, InCsv = 2, InJson = 4;
inline constexpr unsigned InEveryForm = InTable | InCsv | InJson;
inline constexpr unsigned InData = InCsv | InJson; // the columns scripts read, not people

struct Column {
    std::string_view key;   // the JSON key and the CSV header
    std::string_view title; // the table's column heading
    unsigned forms = InEveryForm;
    bool dashWhenEmpty = false; // the table shows "-" for an empty value
};

// One field's old and new text, shown with --diff and --dry-run.
struct ValueChange {
    std::string key;
    std::string before;
    std::string after;
};

class FieldValue {
  public:
    enum class Kind {
        Text,
        Number,
        Boolean,
        Null,    // JSON null; an empty cell
        Absent,  // no JSON key; an empty cell
        List,    // a JSON array; cells joined by ';' (CSV) or ',' (table)
        Changes, // a JSON object of old and new; lines beneath the table's row
    };

    static FieldValue text(std::string value);
    static FieldValue number(std::uint64_t value);
    static FieldValue boolean(bool value);
    static FieldValue null();
    static FieldValue absent();
    static FieldValue list(std::vector<std::string> items);
    static FieldValue changes(std::vector<ValueChange> changes);
    // The table's words where people read other words than scripts ("on" for true).
    FieldValue shownAs(std::string words) &&;

    Kind kind() const { return kind_; }
    const std::string& textValue() const { return text_; }
    std::uint64_t numberValue() const { return number_; }
    bool booleanValue() const { return boolean_; }
    const std::vector<std::string>& items() const { return items_; }
    const std::vector<ValueChange>& changeList() const { return changes_; }

    // The text of a cell: `separator` joins a list's items.
    std::string cellText(std::string_view separator) const;
    // The table's text: its own words when it has them, else the cell's.
    std::string tableText() const;

  private:
    Kind kind_ = Kind::Null;
    std::string text_;
    std::uint64_t number_ = 0;
    bool boolean_ = false;
    std::vector<std::string> items_;
    std::vector<ValueChange> changes_;
    std::optional<std::string> shown_;
};

// Where a row writer puts its fields: the headings once, then each row's fields in order.
class FieldSink {
  public:
    virtual ~FieldSink() = default;
    virtual void heading(const Column& column) = 0;
    virtual void beginRow() = 0;
    virtual void field(const Column& column, const FieldValue& value) = 0;
    virtual void endRow() = 0;
};

// A kind of row's field list: each column with the function that reads its value.
template <class Row> struct RowField {
    Column column;
    FieldValue (*value)(const Row& row);
};

template <class Row>
void writeRows(const std::vector<RowField<Row>>& fields, const std::vector<Row>& rows,
               FieldSink& sink) {
    for (const RowField<Row>& f : fields)
        sink.heading(f.column);
    for (const Row& row : rows) {
        sink.beginRow();
        for (const RowField<Row>& f : fields)
            sink.field(f.column, f.value(row));
        sink.endRow();
    }
}

} // namespace e2r::fleet
