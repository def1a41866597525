// The table form, for people: columns aligned two blanks apart, a heading line of titles,
// and a field's changes as lines beneath its row.
#pragma once

#include "fleet/output/field_sink.hpp"

#include <string>
#include <vector>

namespace e2r::fleet {

std::string alignedTable(const std::vector<std::string>& header,
                         const std::vector<std::vector<std::string>>& rows);

class TableSink final : public FieldSink {
  public:
    void heading(const Column& column) override;
    void beginRow() override;
    void field(const Column& column, const FieldValue& value) override;
    void endRow() override {}

    std::string text() const;

  private:
    std::vector<std::string> titles_;
    std::vector<std::vector<std::string>> cells_;
    std::vector<std::string> beneath_; // each row's lines under it
};

} // namespace e2r::fleet
