// The account record: fetched from the service, cached in `cloud.me`, read back.
#include <system_error>

#include "cloud/internal.hpp"
#include "cloud/json_error.hpp"
#include "cloud/record_reader.hpp"
#include "noverra/cloud_account.hpp"
#include "noverra/db.hpp"

namespace noverra {

using json = nlohmann::json;
using namespace cloud_detail;

// Reads both the service's answer and the copy that write_me stored, so the field names in the two
// functions must agree. A record without "sync" is an error, while the e-mail address and key id
// are optional.
Result<Me> read_me(const json& value) {
    NV_TRY(require_object(value, "struct Me"));
    Me me;
    NV_TRY_ASSIGN(me.email, optional_string(value, "email"));
    auto sync = value.find("sync");
    if (sync == value.end()) return missing_field("sync");
    NV_TRY(require_object(*sync, "struct MeSync"));
    NV_TRY_ASSIGN(me.sync.key_id, optional_string(*sync, "key_id"));
    NV_TRY_ASSIGN(me.sync.items, required_i64(*sync, "items"));
    NV_TRY_ASSIGN(me.sync.bytes, required_i64(*sync, "bytes"));
    return me;
}

// The ordered type keeps fields in the order they are set, where plain json would sort them.
// Absent values are written as null.
std::string write_me(const Me& me) {
    nlohmann::ordered_json sync;
    sync["key_id"] = me.sync.key_id ? json(*me.sync.key_id) : json(nullptr);
    sync["items"] = me.sync.items;
    sync["bytes"] = me.sync.bytes;
    nlohmann::ordered_json out;
    out["email"] = me.email ? json(*me.email) : json(nullptr);
    out["sync"] = std::move(sync);
    // With `replace`, malformed UTF-8 in a string becomes U+FFFD; the default handler would throw
    // from dump.
    return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

namespace {

// Takes no Database, so it can run on AccountFetch's thread while database work stays with the
// callers of the constructor and finish().
Result<std::string> request_account(const std::string& base, std::string token) {
    CloudClient client = cloud_client(base, std::move(token));
    return cloud_request(client, HttpMethod::get, "/v1/me");
}

// The record of an answer, kept in `cloud.me` with its e-mail address.
Result<Me> keep_account(Database& db, const std::string& text) {
    json value;
    try {
        value = json::parse(text);
    } catch (const json::exception& ex) {
        return Error(json_reader_error(ex));
    }
    // The record is read in full before anything is stored, so a malformed answer leaves the
    // cached one untouched.
    NV_TRY_ASSIGN(Me me, read_me(value));
    NV_TRY(set_setting(db, "cloud.me", write_me(me)));
    // An answer without an address keeps the one stored before.
    if (me.email) NV_TRY(set_setting(db, "cloud.email", *me.email));
    return me;
}

}  // namespace

Result<Me> fetch_account(Database& db) {
    NV_TRY_ASSIGN(CloudClient client, authorized_client(db));
    NV_TRY_ASSIGN(std::string text, cloud_request(client, HttpMethod::get, "/v1/me"));
    return keep_account(db, text);
}

// Reads the token and server address here, then starts the request so the caller can do other work
// until finish(). A missing token is kept as an error for finish() to return.
cloud_detail::AccountFetch::AccountFetch(Database& db) {
    auto token = bearer_token(db, secret_service_backend());
    if (!token) {
        unsent_ = std::move(token).error();
        return;
    }
    base_ = cloud_server_url(db);
    token_ = std::move(token).value();
    try {
        // std::async copies its arguments, so the members remain for the fallback. The launch
        // policy forces a thread; without it the request might wait until get().
        answer_ = std::async(std::launch::async, request_account, base_, token_);
    } catch (const std::system_error&) {
        // No thread to be had: finish() asks itself.
    }
}

Result<Me> cloud_detail::AccountFetch::finish(Database& db) {
    if (unsent_) return *unsent_;
    // The future is not valid when no thread could be started, so the request then runs here and
    // blocks. get() also empties it, so another call would send a new request.
    NV_TRY_ASSIGN(std::string text, answer_.valid() ? answer_.get() : request_account(base_, token_));
    return keep_account(db, text);
}

// Makes no request. A missing, unparsable or incomplete record gives nullopt rather than an error.
std::optional<Me> cached_account(Database& db) {
    auto text = get_setting(db, "cloud.me");
    if (!text || !*text) return std::nullopt;
    json value = json::parse(**text, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    auto me = read_me(value);
    if (!me) return std::nullopt;
    return std::move(me).value();
}

}  // namespace noverra
