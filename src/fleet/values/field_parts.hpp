// What the fields' files share inside them: where each field lies in a record, and the
// case folding of words typed (field names, on and off).
#pragma once

#include "fleet/values/fields.hpp"

#include <cstddef>

namespace e2r::fleet {

struct FieldPlace {
    std::size_t offset;
    std::size_t width;
};

FieldPlace placeOf(Field field);
// ASCII A..Z as a..z, every other byte as it is.
char lowered(char c);

} // namespace e2r::fleet
