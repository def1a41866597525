// The doctor's report as `doctor --json` writes its one object, from the platform facts; the
// command and the server's API both give it.
#pragma once

#include "fleet/platform/system_facts.hpp"
#include "fleet/values/record_json.hpp"

namespace e2r::fleet {

Json doctorReport(const SystemFacts& facts);

// Why UDP 1022 cannot be bound, in words (empty when it can), and what to do about it.
std::string bindCause(const SystemFacts& facts);
std::string bindRemedy(const SystemFacts& facts);

// The sentences doctor ends with: what the protocol has, and (Windows) the firewall rule.
extern const char* const protocolNote;
extern const char* const firewallNote;

} // namespace e2r::fleet
