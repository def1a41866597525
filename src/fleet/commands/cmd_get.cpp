/*
 * Fetches the records of the modules at the addresses given, prints them and returns the exit
 * status. Addresses are parsed and checked with the session before a fetch is asked for. Records
 * that did arrive are printed even when others failed, and a stop's status takes precedence over a
 * module failure.
 */
#include "fleet/commands/commands.hpp"
#include "fleet/values/address_lists.hpp"
#include "fleet/values/text.hpp"

namespace e2r::fleet {

int getCommand(const CommonOptions& common, const std::vector<std::string>& addresses) {
    std::vector<Ipv4> modules;
    if (std::string error; !parseModuleAddresses(addresses, modules, error)) {
        sayError(error);
        return ExitUsage;
    }
    Session session(common);
    if (const auto status = session.open())
        return *status;
    if (!session.canAsk(modules))
        return ExitUsage;
    AnswerLog answers;
    // The session holds a pointer to this local log, set before the fetch so that the warnings can
    // be read after it.
    session.answers = &answers;
    std::vector<ModuleConfig> records;
    const int status = fetchRecords(session, modules, records) ? ExitOk : ExitModuleProblem;
    for (const std::string& warning : answers.warnings())
        sayError(warning);
    printOut(recordsOutput(records, common.format()));
    if (const int stopped = session.stoppedStatus())
        return stopped; // the records fetched before the stop are printed
    return status;
}

} // namespace e2r::fleet
