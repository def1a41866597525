/*
 * Puts the exception being handled into words by throwing it again to learn its type; one not
 * derived from std::exception adds nothing.
 */
#include "fleet/platform/last_words.hpp"

#include <exception>

namespace e2r::fleet {

std::string uncaughtWords() {
    std::string words = "e2r-fleet: ended by an error that no part of it caught";
    // Null when std::terminate ran without an exception.
    if (const std::exception_ptr thrown = std::current_exception()) {
        try {
            std::rethrow_exception(thrown);
        } catch (const std::exception& e) {
            words += std::string(": ") + e.what();
        } catch (...) {
        }
    }
    return words;
}

} // namespace e2r::fleet
