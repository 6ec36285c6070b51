// The cloud client's system libraries (libcurl, libsecret with GLib, libsodium),
// loaded when first needed. `noverra` starts once for every Claude Code hook,
// and having the dynamic loader map libcurl, libsecret and their forty-odd
// dependencies at every start cost several times a hook's own work; only
// `noverra cloud` needs them. This file defines the few functions the cloud
// code calls; each looks its library's function up once and calls through.
//
// Only programs built with the on-demand variant of the cloud library contain
// it; the app and the tests link the libraries as usual.
#define CURL_DISABLE_TYPECHECK  // curl_easy_setopt is defined below, not used through its checking macro
#include <curl/curl.h>
#include <dlfcn.h>
#include <libsecret/secret.h>
#include <sodium.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace {

enum Lib { CURL_LIB, SECRET_LIB, GLIB_LIB, SODIUM_LIB, LIB_COUNT };
constexpr const char* SONAMES[LIB_COUNT] = {"libcurl.so.4", "libsecret-1.so.0", "libglib-2.0.so.0",
                                             "libsodium.so.23"};

// Each library is opened when one of its functions is first called, so a
// status that makes no request and reads no secret loads none of them.
void* library(Lib lib) {
    static std::once_flag once[LIB_COUNT];
    static void* handles[LIB_COUNT] = {};
    std::call_once(once[lib], [lib] { handles[lib] = dlopen(SONAMES[lib], RTLD_NOW | RTLD_LOCAL); });
    return handles[lib];
}

// These functions cannot return an error value to the cloud code, so a library
// missing from this computer (or older than the one this program was built
// against) ends the command the way any failed command ends.
void* bind(Lib lib, const char* name) {
    void* handle = library(lib);
    void* fn = handle ? dlsym(handle, name) : nullptr;
    if (!fn) {
        const char* why = dlerror();
        std::fprintf(stderr, "Error: the cloud client needs %s: %s\n", SONAMES[lib], why ? why : name);
        std::exit(1);
    }
    return fn;
}

template <class F>
F bound(Lib lib, const char* name) {
    return reinterpret_cast<F>(bind(lib, name));
}

}  // namespace

// One forwarding function per library function the cloud code calls.
#define NV_FORWARD(lib, ret, name, params, args)                                   \
    extern "C" ret name params {                                                    \
        static const auto fn = bound<decltype(&::name)>(lib, #name);               \
        return fn args;                                                            \
    }

// libcurl
NV_FORWARD(CURL_LIB, CURLcode, curl_global_init, (long flags), (flags))
NV_FORWARD(CURL_LIB, CURL*, curl_easy_init, (void), ())
NV_FORWARD(CURL_LIB, void, curl_easy_cleanup, (CURL * h), (h))
NV_FORWARD(CURL_LIB, void, curl_easy_reset, (CURL * h), (h))
NV_FORWARD(CURL_LIB, CURLcode, curl_easy_perform, (CURL * h), (h))
NV_FORWARD(CURL_LIB, const char*, curl_easy_strerror, (CURLcode code), (code))
NV_FORWARD(CURL_LIB, void, curl_free, (void* p), (p))
NV_FORWARD(CURL_LIB, curl_slist*, curl_slist_append, (curl_slist * list, const char* s), (list, s))
NV_FORWARD(CURL_LIB, void, curl_slist_free_all, (curl_slist * list), (list))
NV_FORWARD(CURL_LIB, CURLU*, curl_url, (void), ())
NV_FORWARD(CURL_LIB, void, curl_url_cleanup, (CURLU * u), (u))
NV_FORWARD(CURL_LIB, CURLUcode, curl_url_get, (CURLU * u, CURLUPart what, char** part, unsigned int flags),
           (u, what, part, flags))
NV_FORWARD(CURL_LIB, CURLUcode, curl_url_set, (CURLU * u, CURLUPart what, const char* part, unsigned int flags),
           (u, what, part, flags))

// These two keep libcurl's own declarations, whose last named parameter is an
// enum; clang calls va_start after such a parameter undefined, but on every ABI
// the program is built for an enum is passed exactly as the int it promotes to.
#ifdef __clang__
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wvarargs"
#endif

// The option's number tells the type of its one argument.
extern "C" CURLcode curl_easy_setopt(CURL* h, CURLoption option, ...) {
    static const auto fn = bound<decltype(&::curl_easy_setopt)>(CURL_LIB, "curl_easy_setopt");
    va_list ap;
    va_start(ap, option);
    CURLcode rc;
    if (option < CURLOPTTYPE_OBJECTPOINT) {
        rc = fn(h, option, va_arg(ap, long));
    } else if (option < CURLOPTTYPE_OFF_T) {
        rc = fn(h, option, va_arg(ap, void*));  // object and function pointers alike
    } else if (option < CURLOPTTYPE_BLOB) {
        rc = fn(h, option, va_arg(ap, curl_off_t));
    } else {
        rc = fn(h, option, va_arg(ap, void*));
    }
    va_end(ap);
    return rc;
}

// Every piece of information is written through a pointer.
extern "C" CURLcode curl_easy_getinfo(CURL* h, CURLINFO info, ...) {
    static const auto fn = bound<decltype(&::curl_easy_getinfo)>(CURL_LIB, "curl_easy_getinfo");
    va_list ap;
    va_start(ap, info);
    void* out = va_arg(ap, void*);
    va_end(ap);
    return fn(h, info, out);
}

#ifdef __clang__
#pragma clang diagnostic pop
#endif

// libsecret: the calls with attribute lists go to their forms that take a
// built table, as libsecret's own do.
NV_FORWARD(SECRET_LIB, SecretValue*, secret_value_new, (const gchar* secret, gssize length, const gchar* type),
           (secret, length, type))
NV_FORWARD(SECRET_LIB, const gchar*, secret_value_get, (SecretValue * value, gsize* length), (value, length))
NV_FORWARD(SECRET_LIB, void, secret_value_unref, (gpointer value), (value))
NV_FORWARD(GLIB_LIB, void, g_error_free, (GError * error), (error))

namespace {

// The attribute table built from a call's name and value pairs, as libsecret's
// own variadic calls build it; dropped when the call is done.
struct Attributes {
    GHashTable* table;
    Attributes(const SecretSchema* schema, va_list ap) {
        static const auto build =
            bound<decltype(&::secret_attributes_buildv)>(SECRET_LIB, "secret_attributes_buildv");
        table = build(schema, ap);
    }
    ~Attributes() {
        static const auto unref = bound<decltype(&::g_hash_table_unref)>(GLIB_LIB, "g_hash_table_unref");
        if (table) unref(table);
    }
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;
};

}  // namespace

extern "C" SecretValue* secret_password_lookup_binary_sync(const SecretSchema* schema, GCancellable* cancellable,
                                                           GError** error, ...) {
    static const auto fn =
        bound<decltype(&::secret_password_lookupv_binary_sync)>(SECRET_LIB, "secret_password_lookupv_binary_sync");
    va_list ap;
    va_start(ap, error);
    const Attributes attrs(schema, ap);
    va_end(ap);
    return fn(schema, attrs.table, cancellable, error);
}

extern "C" gboolean secret_password_store_binary_sync(const SecretSchema* schema, const gchar* collection,
                                                      const gchar* label, SecretValue* value,
                                                      GCancellable* cancellable, GError** error, ...) {
    static const auto fn =
        bound<decltype(&::secret_password_storev_binary_sync)>(SECRET_LIB, "secret_password_storev_binary_sync");
    va_list ap;
    va_start(ap, error);
    const Attributes attrs(schema, ap);
    va_end(ap);
    return fn(schema, attrs.table, collection, label, value, cancellable, error);
}

extern "C" gboolean secret_password_clear_sync(const SecretSchema* schema, GCancellable* cancellable, GError** error,
                                               ...) {
    static const auto fn = bound<decltype(&::secret_password_clearv_sync)>(SECRET_LIB, "secret_password_clearv_sync");
    va_list ap;
    va_start(ap, error);
    const Attributes attrs(schema, ap);
    va_end(ap);
    return fn(schema, attrs.table, cancellable, error);
}

// libsodium
NV_FORWARD(SODIUM_LIB, int, sodium_init, (void), ())
NV_FORWARD(SODIUM_LIB, int, sodium_memcmp, (const void* const a, const void* const b, size_t len), (a, b, len))
NV_FORWARD(SODIUM_LIB, void, randombytes_buf, (void* const buf, const size_t size), (buf, size))
NV_FORWARD(SODIUM_LIB, int, crypto_hash_sha256, (unsigned char* out, const unsigned char* in, unsigned long long n),
           (out, in, n))
NV_FORWARD(SODIUM_LIB, int, crypto_auth_hmacsha256,
           (unsigned char* out, const unsigned char* in, unsigned long long n, const unsigned char* k), (out, in, n, k))
NV_FORWARD(SODIUM_LIB, int, crypto_auth_hmacsha256_init,
           (crypto_auth_hmacsha256_state * state, const unsigned char* key, size_t keylen), (state, key, keylen))
NV_FORWARD(SODIUM_LIB, int, crypto_auth_hmacsha256_update,
           (crypto_auth_hmacsha256_state * state, const unsigned char* in, unsigned long long n), (state, in, n))
NV_FORWARD(SODIUM_LIB, int, crypto_auth_hmacsha256_final, (crypto_auth_hmacsha256_state * state, unsigned char* out),
           (state, out))
NV_FORWARD(SODIUM_LIB, int, crypto_aead_xchacha20poly1305_ietf_encrypt,
           (unsigned char* c, unsigned long long* clen, const unsigned char* m, unsigned long long mlen,
            const unsigned char* ad, unsigned long long adlen, const unsigned char* nsec, const unsigned char* npub,
            const unsigned char* k),
           (c, clen, m, mlen, ad, adlen, nsec, npub, k))
NV_FORWARD(SODIUM_LIB, int, crypto_aead_xchacha20poly1305_ietf_decrypt,
           (unsigned char* m, unsigned long long* mlen, unsigned char* nsec, const unsigned char* c,
            unsigned long long clen, const unsigned char* ad, unsigned long long adlen, const unsigned char* npub,
            const unsigned char* k),
           (m, mlen, nsec, c, clen, ad, adlen, npub, k))
