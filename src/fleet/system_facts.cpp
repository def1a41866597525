#include "fleet/system_facts.hpp"

namespace e2r::fleet {
SystemFacts gatherSystemFacts(std::uint16_t, long) {
    return {};
}
} // namespace e2r::fleet
