// Device sign-in: a link from the service, kept as the pending sign-in while the
// user approves it in a browser, polled until the device gets its token.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <limits>
#include <algorithm>
#include <sstream>
#include <thread>

#include "cloud/internal.hpp"
#include "cloud/record_reader.hpp"
#include "cloud/sign_in_internal.hpp"
#include "noverra/cloud_account.hpp"
#include "noverra/db.hpp"
#include "noverra/text.hpp"

// POSIX leaves this declaration to the program; it is handed to posix_spawnp so that xdg-open runs
// with this process's environment, which tells it the desktop and display.
extern char** environ;

namespace noverra {

using json = nlohmann::json;
using namespace cloud_detail;

// The first field that is missing or of the wrong type ends the reading with its error. expires_in
// is a duration in seconds; start_sign_in_link turns it into a point in time.
Result<LinkStart> read_link_start(const json& value) {
    NV_TRY(require_object(value, "struct Start"));
    LinkStart start;
    NV_TRY_ASSIGN(start.code, required_string(value, "code"));
    NV_TRY_ASSIGN(start.url, required_string(value, "url"));
    NV_TRY_ASSIGN(start.link_id, required_string(value, "link_id"));
    NV_TRY_ASSIGN(start.secret, required_string(value, "secret"));
    NV_TRY_ASSIGN(start.expires_in, required_i64(value, "expires_in"));
    return start;
}

// The expiry is stored as an absolute time in milliseconds, so it still holds after a restart.
// Bytes that are not UTF-8 become replacement characters instead of making dump throw.
std::string write_sign_in(const SignIn& s) {
    nlohmann::ordered_json out;
    out["code"] = s.code;
    out["url"] = s.url;
    out["link_id"] = s.link_id;
    out["secret"] = s.secret;
    out["expires_at"] = s.expires_at;
    return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Parsing runs without exceptions: damaged text yields a discarded value and so no sign-in. One
// unusable field is enough to drop the whole record.
std::optional<SignIn> read_sign_in(std::string_view text) {
    json value = json::parse(text, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    SignIn s;
    auto code = required_string(value, "code");
    auto url = required_string(value, "url");
    auto link_id = required_string(value, "link_id");
    auto secret = required_string(value, "secret");
    auto expires_at = required_i64(value, "expires_at");
    if (!code || !url || !link_id || !secret || !expires_at) return std::nullopt;
    return SignIn{*code, *url, *link_id, *secret, *expires_at};
}

// The link's id and secret, which polling sends to the service, stay out of what is shown to the
// user.
nlohmann::ordered_json sign_in_prompt_json(const SignInPrompt& prompt) {
    nlohmann::ordered_json out;
    out["code"] = prompt.code;
    out["url"] = prompt.url;
    return out;
}

// A failed read, nothing stored, unreadable text and a passed expiry all look the same to the
// caller: none. A link whose expiry equals the current millisecond already counts as expired, and
// its record is left in place.
std::optional<SignIn> pending_sign_in(Database& db) {
    auto stored = secret_get(db, SECRET_LINK);
    if (!stored || !*stored) return std::nullopt;
    auto sign_in = read_sign_in(**stored);
    if (!sign_in || sign_in->expires_at <= now_unix_ms()) return std::nullopt;
    return sign_in;
}

// ---------------------------------------------------------------------------
// Device name

namespace cloud_detail {

// Only a line that begins with the key counts, so an indented or commented one is skipped. The
// value "My \"big\" box" in double quotes gives My "big" box; text after the closing quote is
// ignored. An empty value gives an empty string, not none.
std::optional<std::string> pretty_host_name(std::string_view machine_info) {
    std::optional<std::string> found;
    std::istringstream in{std::string(machine_info)};
    std::string line;
    while (std::getline(in, line)) {
        constexpr std::string_view KEY = "PRETTY_HOSTNAME=";
        if (line.compare(0, KEY.size(), KEY) != 0) continue;
        std::string_view value(line);
        value.remove_prefix(KEY.size());
        std::string out;
        // The file is an environment file: a value may be quoted, and inside
        // double quotes a backslash escapes the next character.
        if (!value.empty() && (value.front() == '"' || value.front() == '\'')) {
            const char quote = value.front();
            for (size_t i = 1; i < value.size() && value[i] != quote; ++i) {
                // A backslash that ends the value has nothing to escape and is kept as it is;
                // within single quotes every backslash is literal.
                if (quote == '"' && value[i] == '\\' && i + 1 < value.size()) ++i;
                out.push_back(value[i]);
            }
        } else {
            out.assign(value);
        }
        found = std::move(out);  // the last assignment wins, as for the shell
    }
    return found;
}

// The list order is the preference. A candidate that is blank or not UTF-8 does not end the
// search, so an empty pretty name still falls back to the host name.
std::string device_name_from(std::optional<std::string_view> machine_info, std::optional<std::string_view> host_name) {
    for (const auto& candidate : {machine_info ? pretty_host_name(*machine_info) : std::nullopt,
                                  host_name ? std::optional<std::string>(std::string(*host_name)) : std::nullopt}) {
        // Tested before trimming, and needed because the name is sent to the service inside JSON,
        // which must be UTF-8.
        if (!candidate || !is_valid_utf8(*candidate)) continue;
        std::string trimmed = trim_unicode(*candidate);
        if (!trimmed.empty()) return trimmed;
    }
    return "Mac";
}

}  // namespace cloud_detail

std::string device_name() {
    std::optional<std::string> machine_info;
    if (std::ifstream in("/etc/machine-info", std::ios::binary); in) {
        std::ostringstream text;
        text << in.rdbuf();
        machine_info = text.str();
    }
    std::optional<std::string> host;
    char buffer[256] = {};
    // One byte less than the zero-filled buffer is offered, so the text is terminated even when a
    // long name is cut without a closing zero.
    if (gethostname(buffer, sizeof buffer - 1) == 0) host = std::string(buffer);
    return device_name_from(machine_info, host);
}

// ---------------------------------------------------------------------------
// Opening the approval page

namespace cloud_detail {

// The address comes from the service's answer and ends up as a program argument, so its form is
// checked first. The messages quote it as a JSON string, which escapes line breaks and other
// characters below 0x20.
Status check_sign_in_address(std::string_view url) {
    const auto refuse = [&](std::string_view why) {
        return Error(std::string("refusing to open the sign-in page ")
                         .append(json(std::string(url)).dump(-1, ' ', false, json::error_handler_t::replace))
                         .append(": ")
                         .append(why));
    };
    // xdg-open would read a leading dash as an option rather than an address.
    if (url.empty() || url.front() == '-') return refuse("not a web address");
    // The loop variable is unsigned so that bytes of 0x80 and above do not turn negative and fall
    // under the 0x20 limit.
    for (unsigned char c : url)
        if (c <= 0x20 || c == 0x7f) return refuse("it holds blanks or control characters");
    const auto scheme_is = [&](std::string_view scheme) {
        if (url.size() < scheme.size()) return false;
        for (size_t i = 0; i < scheme.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
        return true;
    };
    if (scheme_is("https://")) return {};
    if (scheme_is("http://")) {
        // Plain http is meant for a server on this computer; an address whose host cannot be read
        // is refused as well.
        auto host = url_host(std::string(url));
        if (host && is_loopback_host(*host)) return {};
        return refuse("http: only to this computer, https: elsewhere");
    }
    return refuse("only https: addresses are opened");
}

}  // namespace cloud_detail

Status open_sign_in_page(std::string_view url) {
    NV_TRY(check_sign_in_address(url));
    // The view need not end in a zero byte, which argv requires; this copy does.
    const std::string address(url);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The opener gets no input from this process's terminal and cannot mix its own lines into this
    // process's standard output. Standard error stays shared.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    const char* argv[] = {"xdg-open", address.c_str(), nullptr};
    pid_t child = 0;
    // The address is one argument and no shell sees it, so characters such as & need no quoting.
    // The error number is the return value, not errno, hence strerror(rc) below.
    const int rc = posix_spawnp(&child, "xdg-open", &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return Error(std::string("could not open the sign-in page: xdg-open: ").append(std::strerror(rc)));

    // A desktop's opener hands the address over and exits at once; one that runs
    // the browser itself keeps going, and is then left to finish on its own.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    int status = 0;
    while (true) {
        const pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child) break;
        // The child's exit status can no longer be learned, for instance because ignored SIGCHLD
        // signals let the system reap it; the page is then taken as opened.
        if (done < 0 && errno != EINTR) return {};
        if (std::chrono::steady_clock::now() >= give_up) {
            // Someone must still wait for the child, or it would stay a zombie after it ends. The
            // thread outlives this call, so it holds its own copy of the process id.
            std::thread([child] {
                int ignored = 0;
                while (waitpid(child, &ignored, 0) < 0 && errno == EINTR) {}
            }).detach();
            return {};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    if (WIFEXITED(status))
        return Error(std::string("could not open the sign-in page: xdg-open exited with status ")
                         .append(std::to_string(WEXITSTATUS(status))));
    // Without WUNTRACED, waitpid reports only children that ended, so one that did not exit was
    // killed by a signal.
    return Error("could not open the sign-in page: xdg-open was stopped by a signal");
}

// ---------------------------------------------------------------------------
// The link and its polling

Result<SignIn> start_sign_in_link(Database& db) {
    // The client carries no token: the device has yet to earn one through this link.
    CloudClient client = cloud_client(cloud_server_url(db), std::nullopt);
    NV_TRY_ASSIGN(json answer, cloud_call(client, "POST", "/v1/link/start", json{{"device_name", device_name()}}));
    NV_TRY_ASSIGN(LinkStart start, read_link_start(answer));
    // A lifetime too large to count in milliseconds is as good as none ending.
    const int64_t now = now_unix_ms();
    const int64_t limit = (std::numeric_limits<int64_t>::max() - now) / 1000;
    // With now at 1,700,000,000,000, a lifetime of 600 seconds gives 1,700,000,600,000. Clamping
    // at -limit keeps the product from overflowing for a hugely negative lifetime, which then
    // simply lies in the past.
    const int64_t expires_at = start.expires_in > limit ? std::numeric_limits<int64_t>::max()
                                                         : now + 1000 * std::max<int64_t>(start.expires_in, -limit);
    SignIn sign_in{start.code, start.url, start.link_id, start.secret, expires_at};
    // Stored before it is returned, so a later call that opens the database anew can poll the
    // link. It takes the place of an earlier pending one.
    NV_TRY(secret_set(db, SECRET_LINK, write_sign_in(sign_in)));
    return sign_in;
}

namespace {

// Steps after the service approved the link: the token, a change of account,
// the e-mail address, the end of the pending sign-in.
Status finish_sign_in(Database& db, const json& answer) {
    auto token = answer.find("token");
    if (token == answer.end() || !token->is_string()) return Error("no token");
    auto email_it = answer.find("email");
    const std::string email = email_it != answer.end() && email_it->is_string() ? email_it->get<std::string>() : "";

    // Read before the new address is written below, since the comparison needs the earlier one. An
    // answer without an address counts as an empty one, and so differs from any non-empty stored
    // address.
    NV_TRY_ASSIGN(auto stored_email, get_setting(db, "cloud.email"));
    if (stored_email && *stored_email != email) {
        // Another account: nothing of the earlier one may sync into it.
        NV_TRY(clear_sync_state(db));
        NV_TRY(delete_settings_pair(db, "cloud.enabled", "cloud.me"));
        NV_TRY(secret_delete(db, SECRET_KEY));
    }
    // Comes after the clearing, so a failure there returns before the new account's token is
    // stored beside the old account's state.
    NV_TRY(secret_set(db, SECRET_TOKEN, token->get<std::string>()));
    NV_TRY(set_setting(db, "cloud.email", email));
    // Removed only once the token is stored; a failure before that leaves the pending sign-in in
    // place.
    NV_TRY(secret_delete(db, SECRET_LINK));
    (void)fetch_account(db);  // refreshed later by the status or turning sync on
    return {};
}

}  // namespace

Result<LinkPoll> poll_sign_in_link(Database& db, const SignIn& pending) {
    CloudClient client = cloud_client(cloud_server_url(db), std::nullopt);
    auto answer = cloud_call(client, "POST", "/v1/link/poll",
                             json{{"link_id", pending.link_id}, {"secret", pending.secret}});
    if (!answer) {
        // Only the service's own link_expired ends the sign-in here. Other errors, such as a lost
        // connection, are passed on and leave the stored link for another poll.
        const ApiError* api = find_api_error(answer.error());
        if (api && api->code == "link_expired") {
            NV_TRY(secret_set(db, SECRET_LINK, ""));
            return Error("sign_in_expired");
        }
        return std::move(answer).error();
    }
    const json& value = *answer;
    // Whatever is not plainly "approved", an unknown status included, counts as waiting, so the
    // caller keeps polling.
    if (!value.is_object()) return LinkPoll::waiting;
    auto status = value.find("status");
    if (status == value.end() || !status->is_string() || status->get<std::string>() != "approved")
        return LinkPoll::waiting;
    NV_TRY(finish_sign_in(db, value));
    return LinkPoll::approved;
}

Result<SignInPrompt> sign_in_start(const std::filesystem::path& data_folder) {
    NV_TRY_ASSIGN(Database db, open_database(data_folder));
    NV_TRY_ASSIGN(SignIn sign_in, start_sign_in_link(db));
    // The link stays stored when the browser cannot be opened: polling still completes it.
    NV_TRY(open_sign_in_page(sign_in.url));
    return SignInPrompt{sign_in.code, sign_in.url};
}

Result<bool> sign_in_poll(const std::filesystem::path& data_folder) {
    NV_TRY_ASSIGN(Database db, open_database(data_folder));
    // A stored token answers at once, without a request and whichever link brought it.
    if (auto token = secret_get(db, SECRET_TOKEN); token && *token) return true;
    auto pending = pending_sign_in(db);
    // Never started, unreadable and run out all give this same error; false is returned only while
    // the link awaits approval.
    if (!pending) return Error("sign_in_expired");
    NV_TRY_ASSIGN(LinkPoll outcome, poll_sign_in_link(db, *pending));
    return outcome == LinkPoll::approved;
}

// ---------------------------------------------------------------------------
// Signing out

Status cloud_sign_out_remote(Database& db) {
    // Without a readable token there is nothing to tell the service, and only the local sign-out
    // runs.
    auto token = secret_get(db, SECRET_TOKEN);
    if (token && *token) {
        NV_TRY_ASSIGN(CloudClient client, authorized_client(db));
        (void)cloud_call(client, "POST", "/v1/device/sign-out");  // signed out here whatever it answers
    }
    return local_sign_out(db);
}

Status delete_account(Database& db) {
    NV_TRY_ASSIGN(CloudClient client, authorized_client(db));
    auto deleted = cloud_call(client, "DELETE", "/v1/me");
    // Local data goes only after the service confirms the deletion; when it cannot be reached, the
    // device stays signed in and the call can be repeated.
    if (deleted) return local_sign_out(db);
    const ApiError* api = find_api_error(deleted.error());
    // The service no longer accepts this device's token, so it is signed out here too, yet the
    // caller still gets the error because the account was not deleted.
    if (api && api->code == "signed_out") {
        NV_TRY(local_sign_out(db));
        return std::move(deleted).error();
    }
    return std::move(deleted).error();
}

}  // namespace noverra
