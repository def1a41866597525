/*
 * Queues one fetch per typed address on a single engine, runs them together and prints the records
 * that arrived. A module that did not deliver gets an error line and turns the exit status,
 * without holding back the records of the others.
 */
#include "fleet/address_lists.hpp"
#include "fleet/commands.hpp"
#include "fleet/text.hpp"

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
    Engine engine = session.makeEngine();
    std::vector<JobId> jobs;
    for (const Ipv4& address : modules)
        jobs.push_back(engine.fetch(PeerAddress{address, ModulePort}));
    session.run(engine, "fetching", jobs.size());

    std::vector<ModuleConfig> records;
    int status = ExitOk;
    // jobs was filled in the order of modules, so index i means the same module in both.
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        const JobOutcome& outcome = engine.outcome(jobs[i]);
        if (outcome.result == Result::Fetched) {
            records.push_back(outcome.record);
            continue;
        }
        sayError(ipv4Text(modules[i]) + ": " + describe(outcome));
        status = ExitModuleProblem;
    }
    printOut(recordsOutput(records, common.format()));
    return status;
}

} // namespace e2r::fleet
