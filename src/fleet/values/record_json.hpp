// One module record as the fleet tool writes it (get, backup, the journal) and reads it
// back (restore): every field of the 48 bytes, plus `raw`, the bytes themselves.
#pragma once

#include "protocol/records.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace e2r::fleet {

using Json = nlohmann::ordered_json;

// A JSON text; bytes that are not UTF-8 (an interface's name, say) are replaced, not fatal.
std::string dumpJson(const Json& value, int indent = -1);

// How deep arrays and objects may nest in any JSON the program reads (files and request
// bodies alike). A record, a plan or a journal needs three levels; the bound keeps the
// recursive copy and dump of a parsed document far from the end of a thread's stack.
inline constexpr int JsonDepthLimit = 64;

// A whole JSON document (after a UTF-8 byte order mark), or nothing with `error` naming
// where it breaks: "line 3, column 14: not valid JSON (syntax error ...)". Nesting deeper
// than JsonDepthLimit is such an error too, found while parsing.
std::optional<Json> parseJsonText(std::string_view text, std::string& error,
                                  const Json::parser_callback_t& callback = nullptr);

// The record's object, written from the one field list of records (output/record_fields).
Json recordJson(const ModuleConfig& config);

// A record read back takes its `raw`: 96 hex digits. On failure `error` says what is wrong.
std::optional<ModuleConfig> recordFromJson(const Json& entry, std::string& error);

} // namespace e2r::fleet
