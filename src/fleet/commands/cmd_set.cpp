#include "fleet/commands/commands.hpp"
#include "fleet/commands/write_command.hpp"
#include "fleet/values/address_lists.hpp"
#include "fleet/values/set_fields.hpp"
#include "fleet/values/text.hpp"

#include <algorithm>

namespace e2r::fleet {

int setCommand(const CommonOptions& common, const SetOptions& set) {
    std::string error;
    const auto address = parseModuleAddress(set.address, error);
    if (!address) {
        sayError(error);
        return ExitUsage;
    }
    std::vector<TypedField> typed;
    for (const std::string& assignment : set.assignments) {
        const std::size_t equals = assignment.find('=');
        const std::string name = assignment.substr(0, equals);
        if (equals == std::string::npos || !settableFieldByName(name)) {
            sayError(quotedClip(assignment) + " is not FIELD=VALUE with a field of name, mode, " +
                     "dhcp, ip, mask, gateway, remote_ip, port, remote_port, baud, mac");
            return ExitUsage;
        }
        typed.push_back({name, assignment.substr(equals + 1)});
    }
    // Every refusal at once: a script's author mends them in one go.
    SetFields parsed = parseSetFields(typed);
    for (const FieldRefusal& refusal : parsed.refusals)
        sayError(refusal.error);
    if (!parsed.refusals.empty())
        return ExitUsage;
    const std::vector<Change> changes = std::move(parsed.changes);
    const std::vector<Field> named = std::move(parsed.fields);
    if (!journalOptionUsable(set.journal))
        return ExitUsage;

    Session session(common);
    if (const auto status = session.open())
        return *status;
    if (!session.canAsk({*address}))
        return ExitUsage;
    // A new MAC is checked against every module the search finds: two modules with one
    // MAC could not be told apart, nor the store undone by its journal.
    PlantView plant = unscannedPlant();
    if (changesMac(changes)) {
        if (!session.canScan({}))
            return ExitUsage;
        ScanOptions search;
        plant = plantView(session, search, {}, scanPlant(session, search, {}).rows);
    }
    WriteRun run = setRun(*address, std::nullopt, changes, plant);
    WriteSettings& settings = run.settings;
    settings.dryRun = set.dryRun;
    settings.verify = !set.noVerify;
    settings.journalPath = set.journal;
    // A store that changes the MAC is read back with the new one: no second module.
    AnswerLog answers;
    if (std::find(named.begin(), named.end(), Field::Mac) == named.end())
        session.answers = &answers;
    const WriteReport report = writeModules(session, run.targets, settings);
    for (const std::string& warning : answers.warnings())
        sayError(warning);
    return finishResults(common, report, set.dryRun);
}

} // namespace e2r::fleet
