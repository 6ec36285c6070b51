/*
 * Joins an error's chain of messages in order, separated by a colon and a space.
 */
#include "noverra/error.hpp"

namespace noverra {

std::string Error::full_form() const {
    std::string out;
    for (size_t i = 0; i < chain.size(); ++i) {
        if (i) out += ": ";
        out += chain[i];
    }
    return out;
}

}  // namespace noverra
