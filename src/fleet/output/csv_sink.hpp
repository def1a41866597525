// The CSV form, for spreadsheets and scripts: a header of the keys, then one line a row.
#pragma once

#include "fleet/output/field_sink.hpp"

#include <string>
#include <vector>

namespace e2r::fleet {

class CsvSink final : public FieldSink {
  public:
    void heading(const Column& column) override;
    void beginRow() override { line_.clear(); }
    void field(const Column& column, const FieldValue& value) override;
    void endRow() override;

    std::string text() const;

  private:
    std::vector<std::string> header_;
    std::vector<std::string> line_;
    std::string lines_;
};

} // namespace e2r::fleet
