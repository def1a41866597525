// The words of a job's outcome, as the results and the logs give them.
#include "fleet/engine/engine.hpp"

namespace e2r::fleet {

std::string describe(const JobOutcome& o) {
    // A job the run left before its end (the runner's time bound) has no reason yet.
    if (o.result == Result::Pending)
        return "not finished when the run ended";
    if (o.result == Result::NotAttempted)
        return "not attempted";
    if (o.result == Result::NotYetSeen) {
        const std::string state = "stored and acknowledged, not yet seen at the new address";
        return o.reason == Reason::CannotSend ? state + ": " + o.sendError : state;
    }
    if (o.result == Result::Written && o.acknowledgementLost)
        return "the acknowledgement was lost; the record read back is the one stored";
    switch (o.reason) {
    case Reason::None:
        return "";
    case Reason::CannotSend:
        return o.sendError;
    case Reason::NoReply:
        return "no reply to the fetch";
    case Reason::ShortReply:
        return "short reply: " + std::to_string(o.replyLength) + " bytes";
    case Reason::LongReply:
        return "reply longer than a record: " + std::to_string(o.replyLength) + " bytes";
    case Reason::NotAcknowledged:
        return "not acknowledged";
    case Reason::NoReadBack:
        return "no reply to the read-back";
    case Reason::ReadBackDiffers:
        return "read-back differs";
    case Reason::NotAtNewAddress:
        return "not at its new address";
    case Reason::ReadBackShort:
        return "short reply to the read-back: " + std::to_string(o.replyLength) + " bytes";
    case Reason::ReadBackLong:
        return "read-back reply longer than a record: " + std::to_string(o.replyLength) + " bytes";
    }
    return "";
}

} // namespace e2r::fleet
