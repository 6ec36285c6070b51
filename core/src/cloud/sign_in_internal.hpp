// The pieces of device sign-in that tests reach without the system's own files.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "noverra/error.hpp"

namespace noverra::cloud_detail {

// PRETTY_HOSTNAME of an /etc/machine-info text, unquoted; none when not set.
std::optional<std::string> pretty_host_name(std::string_view machine_info);
// The pretty host name, else the host name, trimmed of white space; "Mac" when
// neither gives a non-empty UTF-8 text.
std::string device_name_from(std::optional<std::string_view> machine_info, std::optional<std::string_view> host_name);
// Nothing when the sign-in page may be handed to the browser opener.
Status check_sign_in_address(std::string_view url);

}  // namespace noverra::cloud_detail
