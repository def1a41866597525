#include "fleet/values/record_json.hpp"

#include "fleet/output/json_sink.hpp"
#include "fleet/output/record_fields.hpp"
#include "fleet/values/fields.hpp"
#include "fleet/values/text.hpp"

#include <algorithm>

namespace e2r::fleet {

std::string dumpJson(const Json& value, int indent) {
    return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

namespace {

// "line L, column C" of byte `at`, as an editor counts them (columns in bytes, from 1).
std::string placeIn(std::string_view text, std::size_t at) {
    const std::string_view before = text.substr(0, std::min(at, text.size()));
    const std::size_t lastBreak = before.rfind('\n');
    const std::size_t line =
        1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    const std::size_t column =
        lastBreak == std::string_view::npos ? before.size() + 1 : before.size() - lastBreak;
    return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

// Thrown by the parser's callback at the first array or object past the depth bound.
struct TooDeep {};

// The byte where nesting first passes the bound, for the message (strings skipped).
std::size_t tooDeepAt(std::string_view text) {
    int depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > JsonDepthLimit)
                return i;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return 0;
}

} // namespace

std::optional<Json> parseJsonText(std::string_view text, std::string& error,
                                  const Json::parser_callback_t& callback) {
    if (text.substr(0, 3) == "\xEF\xBB\xBF")
        text.remove_prefix(3);
    // `depth` counts the levels open around the event: 0 at the document's own start.
    const auto bounded = [&callback](int depth, Json::parse_event_t event, Json& parsed) {
        using Event = Json::parse_event_t;
        if ((event == Event::object_start || event == Event::array_start) &&
            depth >= JsonDepthLimit)
            throw TooDeep{};
        return callback ? callback(depth, event, parsed) : true;
    };
    try {
        return Json::parse(text, bounded, true);
    } catch (const TooDeep&) {
        error = placeIn(text, tooDeepAt(text)) + ": not valid JSON (arrays and objects nest " +
                "deeper than " + std::to_string(JsonDepthLimit) + " levels)";
        return std::nullopt;
    } catch (const Json::parse_error& e) {
        // The parser counts the byte it stopped at from 1.
        const std::size_t at = e.byte == 0 ? 0 : e.byte - 1;
        // The parser's own words, after its "parse error at line L, column C: ".
        std::string_view words = e.what();
        const std::size_t colon = words.find(": ", words.find("column"));
        if (colon != std::string_view::npos)
            words.remove_prefix(colon + 2);
        error =
            placeIn(text, at) + ": not valid JSON (" + clipText(words, 2 * QuotedClipBytes) + ")";
        return std::nullopt;
    } catch (const Json::out_of_range& e) {
        // A number too large for any type ("number overflow parsing '1e999'"): the parser
        // gives no place, the number's first appearance in the text is it.
        const std::string_view words = e.what();
        const std::size_t open = words.find('\'');
        const std::size_t close = words.rfind('\'');
        const std::string_view number =
            open < close ? words.substr(open + 1, close - open - 1) : std::string_view{};
        const std::size_t at = number.empty() ? 0 : text.find(number);
        error = placeIn(text, at) + ": not valid JSON (the number " + clipText(number) +
                " is too large)";
        return std::nullopt;
    }
}

Json recordJson(const ModuleConfig& config) {
    return jsonObjectOf(recordFields(), config);
}

namespace {

// A number written as a string (or the reverse) says the same: "port": "4001" is 4001.
bool sameValue(const Json& written, const Json& shown) {
    if (written == shown)
        return true;
    const auto text = [](const Json& v) {
        return v.is_string() ? v.get<std::string>() : dumpJson(v);
    };
    return (written.is_string() != shown.is_string()) && !written.is_null() && !shown.is_null() &&
           text(written) == text(shown);
}

} // namespace

std::optional<ModuleConfig> recordFromJson(const Json& entry, std::string& error) {
    if (!entry.is_object()) {
        error = "not an object";
        return std::nullopt;
    }
    const auto raw = entry.find("raw");
    if (raw == entry.end() || !raw->is_string()) {
        error = "no \"raw\" string";
        return std::nullopt;
    }
    const std::string text = raw->get<std::string>();
    const auto bytes = parseHexText(text);
    if (text.size() != ConfigSize * 2 || !bytes) {
        error = "\"raw\" must be 96 hex digits (48 bytes), got " + quotedClip(text);
        return std::nullopt;
    }
    ModuleConfig config;
    for (std::size_t i = 0; i < ConfigSize; ++i)
        config.bytes[i] = (*bytes)[i];
    // The MAC beside raw names the module; one that disagrees with the bytes is an edited
    // file that would restore a module other than the one it names.
    const auto mac = entry.find("mac");
    if (mac != entry.end()) {
        const auto written =
            mac->is_string() ? parseMacAddress(mac->get<std::string>()) : std::optional<Mac>{};
        if (!written || *written != readField<6>(config.bytes, cfg::macAddress)) {
            error = "\"mac\" " + clipText(dumpJson(*mac)) +
                    " does not match the MAC inside \"raw\" (" +
                    macText(readField<6>(config.bytes, cfg::macAddress)) + ")";
            return std::nullopt;
        }
    }
    // `raw` is what is stored: a field edited by hand beside it would be dropped without a
    // word, so every other field must say what the bytes say, and no key may be unknown.
    const Json shown = recordJson(config);
    for (const auto& item : entry.items()) {
        if (item.key() == "raw" || item.key() == "mac")
            continue;
        const auto expected = shown.find(item.key());
        if (expected == shown.end()) {
            error = "unknown key \"" + item.key() + "\"";
            return std::nullopt;
        }
        if (!sameValue(item.value(), *expected)) {
            error = "\"" + item.key() + "\" is " + dumpJson(item.value()) + ", but \"raw\" holds " +
                    dumpJson(*expected) + " (raw is what is restored: edit it, or drop the field)";
            return std::nullopt;
        }
    }
    return config;
}

} // namespace e2r::fleet
