// The Secret Service (GNOME Keyring, KWallet, KeePassXC...) as the store of the
// cloud secrets, through libsecret. Items carry the service and the account as
// attributes; the store's own replace-on-save stands in for add-then-update.

#include <libsecret/secret.h>

#include "noverra/cloud.hpp"

namespace noverra {

namespace {

// The trailing null name ends the attribute list. With SECRET_SCHEMA_NONE the schema name takes
// part in matching too, so changing the name or an attribute would leave secrets already stored
// unfound.
const SecretSchema* schema() {
    static const SecretSchema s = {
        "org.noverra.Cloud",
        SECRET_SCHEMA_NONE,
        {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
         {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
         {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &s;
}

const std::string& service_name() {
    static const std::string name(SECRET_SERVICE_NAME);
    return name;
}

// Takes ownership of `error`: the message is copied into the reply before the free, so callers
// must not touch the error afterwards.
SecretReply failure(GError* error) {
    SecretReply r;
    r.outcome = SecretOutcome::failed;
    r.message = error->message ? error->message : "";
    r.code = error->code;
    g_error_free(error);
    return r;
}

SecretReply lookup(const std::string& account) {
    GError* error = nullptr;
    // The attribute pairs are variadic and must end with NULL. A null result without an error
    // means that no item matched, hence the order of the two checks below.
    SecretValue* value = secret_password_lookup_binary_sync(schema(), nullptr, &error, "service",
                                                            service_name().c_str(), "account", account.c_str(), NULL);
    if (error) return failure(error);
    if (!value) return {SecretOutcome::not_found, {}, {}, 0};
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    SecretReply r;
    // Copied by length, so zero bytes inside a secret survive. The bytes belong to `value`, so the
    // copy must come before the unref.
    if (bytes)
        r.data.assign(bytes, length);
    else
        r.outcome = SecretOutcome::no_data;
    secret_value_unref(value);
    return r;
}

SecretReply store(const std::string& account, std::string_view data) {
    GError* error = nullptr;
    // The explicit length matters: a string_view need not end in a zero byte.
    SecretValue* value = secret_value_new(data.data(), static_cast<gssize>(data.size()), "text/plain");
    const std::string label = service_name() + " (" + account + ")";
    gboolean stored = secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                                                        nullptr, &error, "service", service_name().c_str(), "account",
                                                        account.c_str(), NULL);
    // Released before the outcome is looked at, so the failure returns do not leak it.
    secret_value_unref(value);
    if (error) return failure(error);
    if (!stored) return {SecretOutcome::failed, "the secret could not be stored", {}, 0};
    return {};
}

SecretReply remove(const std::string& account) {
    GError* error = nullptr;
    gboolean removed = secret_password_clear_sync(schema(), nullptr, &error, "service", service_name().c_str(),
                                                  "account", account.c_str(), NULL);
    if (error) return failure(error);
    // Nothing removed and no error means there was no such item; secret_delete accepts that as
    // success.
    return {removed ? SecretOutcome::ok : SecretOutcome::not_found, {}, {}, 0};
}

}  // namespace

const SecretBackend& secret_service_backend() {
    // `store` fills both the add and the update slot, since libsecret replaces an item with equal
    // attributes. It does not report a duplicate, so secret_set finishes with its first call.
    static const SecretBackend backend{lookup, store, store, remove};
    return backend;
}

}  // namespace noverra
