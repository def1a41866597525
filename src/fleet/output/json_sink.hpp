// The JSON form: one object a row, its keys in the field list's order; the whole output
// one array document.
#pragma once

#include "fleet/output/field_sink.hpp"
#include "fleet/values/record_json.hpp"

namespace e2r::fleet {

class JsonSink final : public FieldSink {
  public:
    void heading(const Column&) override {}
    void beginRow() override { rows_.push_back(Json::object()); }
    void field(const Column& column, const FieldValue& value) override;
    void endRow() override {}

    const Json& rows() const { return rows_; }
    std::string text() const; // the array, indented by two, with a final line end

  private:
    Json rows_ = Json::array();
};

// One row's object, as the server's API sends it.
template <class Row> Json jsonObjectOf(const std::vector<RowField<Row>>& fields, const Row& row) {
    JsonSink sink;
    sink.beginRow();
    for (const RowField<Row>& f : fields)
        sink.field(f.column, f.value(row));
    return sink.rows().back();
}

} // namespace e2r::fleet
