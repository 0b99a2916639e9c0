/*
 * Talks to the keyring through libsecret's blocking calls. The three functions share one schema
 * and differ in how many attributes they give: storing sets user, server and type, the existence
 * check asks for user and server, and the listing asks for server alone. Errors are freed and not
 * reported, so callers see a failure as false or as an empty list.
 */
#include "tests/support/StoredSecrets.h"

#include <libsecret/secret.h>

namespace testsupport {

namespace {

// As the earlier version filed its entries; it matches by attributes alone,
// whatever an entry's schema, so it finds network passwords by server too.
const SecretSchema* earlierSchema() {
    // Static, because callers get its address. The entry with a null name ends the attribute list.
    static const SecretSchema schema = {"org.qt.keychain",
                                        SECRET_SCHEMA_DONT_MATCH_NAME,
                                        {{"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {"server", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {"type", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                        0,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr};
    return &schema;
}

} // namespace

// The service is passed twice, as the label and as the "server" attribute. Storing again under the
// same name and service updates the entry instead of adding a second one.
bool StoreEarlierSecret(const std::string& service, const std::string& name,
                        const std::string& secret) {
    GError* error = nullptr;
    // The attributes are variadic name and value pairs; without the closing nullptr libsecret
    // would read past the last one.
    const bool ok = secret_password_store_sync(
        earlierSchema(), SECRET_COLLECTION_DEFAULT, service.c_str(), secret.c_str(), nullptr,
        &error, "user", name.c_str(), "server", service.c_str(), "type", "plaintext", nullptr);
    if (error)
        g_error_free(error);
    return ok;
}

bool EarlierSecretExists(const std::string& service, const std::string& name) {
    GError* error = nullptr;
    // "type" is left out, so an entry matches whatever its type is. A failed lookup also gives
    // null and counts as not there.
    gchar* found = secret_password_lookup_sync(earlierSchema(), nullptr, &error, "user",
                                               name.c_str(), "server", service.c_str(), nullptr);
    if (error)
        g_error_free(error);
    // Noted before the free, which also accepts null.
    const bool there = found != nullptr;
    secret_password_free(found);
    return there;
}

std::vector<TStoredEntry> EntriesForServer(const std::string& server) {
    std::vector<TStoredEntry> out;
    GError* error = nullptr;
    // SECRET_SEARCH_ALL is needed to get more than one match, and SECRET_SEARCH_LOAD_SECRETS
    // fetches the secrets along with the items. On failure the list is null, the loop does not run
    // and the result is empty.
    GList* items = secret_password_search_sync(
        earlierSchema(),
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK |
                                       SECRET_SEARCH_LOAD_SECRETS),
        nullptr, &error, "server", server.c_str(), nullptr);
    if (error)
        g_error_free(error);
    for (GList* l = items; l != nullptr; l = l->next) {
        auto* item = static_cast<SecretRetrievable*>(l->data);
        TStoredEntry e;
        gchar* label = secret_retrievable_get_label(item);
        e.Label = label ? label : "";
        g_free(label);
        GHashTable* attributes = secret_retrievable_get_attributes(item);
        GHashTableIter it;
        gpointer k, v;
        g_hash_table_iter_init(&it, attributes);
        // Keys and values belong to the table, so they are copied into strings before it is
        // released.
        while (g_hash_table_iter_next(&it, &k, &v))
            e.Attributes[static_cast<const char*>(k)] = static_cast<const char*>(v);
        g_hash_table_unref(attributes);
        // An entry whose secret cannot be had is still listed, with Secret empty; the same goes
        // for a value that is not text.
        if (SecretValue* value = secret_retrievable_retrieve_secret_sync(item, nullptr, nullptr)) {
            e.Secret = secret_value_get_text(value) ? secret_value_get_text(value) : "";
            secret_value_unref(value);
        }
        out.push_back(std::move(e));
    }
    // Frees the list nodes and drops the reference held on each item.
    g_list_free_full(items, g_object_unref);
    return out;
}

} // namespace testsupport
