// The cloud status: one record built afresh from the secrets, the `cloud.`
// settings, the account record and the count of waiting changes.
#include "cloud/internal.hpp"
#include "noverra/cloud_account.hpp"
#include "noverra/db.hpp"
#include "sync/internal.hpp"

namespace noverra {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {

bool token_stored(Database& db) {
    auto token = secret_get(db, SECRET_TOKEN);
    return token && *token;
}

// A stored report that does not read as one is shown as none, not as an error.
std::optional<Report> stored_report(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    auto value = sync_detail::parse_strict(*text);
    if (!value || !value->is_object()) return std::nullopt;
    auto report = read_report(*value);
    if (!report) return std::nullopt;
    return std::move(report).value();
}

template <class T>
ojson or_null(const std::optional<T>& value) {
    return value ? ojson(*value) : ojson(nullptr);
}

}  // namespace

Result<CloudStatus> build_cloud_status(Database& db, bool refresh) {
    CloudStatus status;
    std::optional<Me> account;
    const bool had_token = token_stored(db);
    // The account request and the count of waiting changes each take a few
    // milliseconds: the count runs while the request is out, with the key as
    // stored now. Only a sign-out on the answer can change the key meanwhile,
    // and then the count is not shown. The request goes out once the count's
    // threads run: its first use loads libcurl, and they would wait for that.
    std::optional<cloud_detail::AccountFetch> fetch;
    std::optional<std::pair<std::string, Result<uint64_t>>> early;
    if (had_token && refresh) {
        if (auto text = secret_get(db, SECRET_KEY); text && *text) {
            if (auto key = parse_sync_key(**text)) {
                early.emplace(**text, sync_detail::count_outgoing_spread(db, *key, sync_detail::count_spread(),
                                                                         [&] { fetch.emplace(db); }));
            }
        }
        if (!fetch) fetch.emplace(db);
    }
    bool signed_out_here = false;
    if (had_token) {
        if (!refresh) {
            account = cached_account(db);
        } else if (auto fetched = fetch->finish(db)) {
            account = std::move(fetched).value();
        } else {
            status.offline = true;
            const ApiError* api = find_api_error(fetched.error());
            if (api && api->code == "signed_out") {
                NV_TRY(local_sign_out(db));
                signed_out_here = true;
            }
            account = cached_account(db);
        }
    }
    status.signed_in = token_stored(db);

    Result<std::optional<std::string>> stored_key = std::optional<std::string>();
    if (early && !signed_out_here) stored_key = std::optional<std::string>(early->first);
    else stored_key = secret_get(db, SECRET_KEY);
    NV_TRY_ASSIGN(auto key_text, std::move(stored_key));
    std::optional<SyncKey> key;
    if (key_text) {
        NV_TRY_ASSIGN(key, parse_sync_key(*key_text));
    }
    status.has_key = key.has_value();
    if (status.signed_in && key) {
        if (early && early->first == *key_text) {
            NV_TRY_ASSIGN(status.pending, std::move(early->second));
        } else {
            NV_TRY_ASSIGN(status.pending, count_outgoing(db, *key));
        }
    }

    status.server = cloud_server_url(db);
    if (status.signed_in) {
        if (auto email = get_setting(db, "cloud.email"); email && *email) status.email = **email;
    }
    if (account) {
        status.usage = CloudUsage{account->sync.items, account->sync.bytes};
        status.account_has_key = account->sync.key_id.has_value();
    }
    if (status.signed_in) {
        auto enabled = get_setting(db, "cloud.enabled");
        status.enabled = enabled && *enabled && **enabled == "on";
    }
    status.syncing = sync_in_progress();
    NV_TRY_ASSIGN(status.last_sync_at, get_setting(db, "cloud.last_sync"));
    NV_TRY_ASSIGN(auto report_text, get_setting(db, "cloud.last_report"));
    status.last_report = stored_report(report_text);
    NV_TRY_ASSIGN(status.last_error, get_setting(db, "cloud.last_error"));
    if (!status.signed_in) {
        if (auto pending = pending_sign_in(db)) status.sign_in = SignInPrompt{pending->code, pending->url};
    }
    return status;
}

ojson sync_report_json(const Report& r) {
    ojson out;
    out["pulled"] = r.pulled;
    out["pushed"] = r.pushed;
    out["conflicts"] = r.conflicts;
    out["kept_local"] = r.kept_local;
    out["errors"] = r.errors;
    if (r.last_problem) out["last_problem"] = *r.last_problem;
    out["at"] = r.at;
    return out;
}

ojson cloud_status_json(const CloudStatus& s) {
    ojson out;
    out["server"] = s.server;
    out["signed_in"] = s.signed_in;
    out["email"] = or_null(s.email);
    if (s.usage) {
        ojson usage;
        usage["items"] = s.usage->items;
        usage["bytes"] = s.usage->bytes;
        out["usage"] = std::move(usage);
    } else {
        out["usage"] = nullptr;
    }
    out["account_has_key"] = or_null(s.account_has_key);
    out["enabled"] = s.enabled;
    out["has_key"] = s.has_key;
    out["syncing"] = s.syncing;
    out["last_sync_at"] = or_null(s.last_sync_at);
    if (s.last_report) {
        out["last_report"] = sync_report_json(*s.last_report);
    } else {
        out["last_report"] = nullptr;
    }
    out["last_error"] = or_null(s.last_error);
    out["pending"] = or_null(s.pending);
    if (s.sign_in) {
        out["sign_in"] = sign_in_prompt_json(*s.sign_in);
    } else {
        out["sign_in"] = nullptr;
    }
    out["offline"] = s.offline;
    return out;
}

std::string cloud_status_text(const CloudStatus& status) {
    return cloud_status_json(status).dump(2, ' ', false, json::error_handler_t::replace).append("\n");
}

std::string sync_report_text(const Report& report) {
    return sync_report_json(report).dump(2, ' ', false, json::error_handler_t::replace).append("\n");
}

}  // namespace noverra
