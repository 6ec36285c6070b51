// The records exchanged with the cloud service during a sync, and the report of
// one sync. Readers accept an object by member name or an array of the values
// in member order, and refuse what does not match.
#include <set>
#include <vector>

#include "noverra/sync.hpp"
#include "sync/internal.hpp"

namespace noverra {

using json = nlohmann::json;

namespace sync_detail {

namespace {
// Thrown by the callback in parse_strict to carry the repeated name out of the parser. It does not
// derive from json::exception, so it gets its own catch and its own message.
struct DuplicateMember {
    std::string name;
};
}  // namespace

// The library alone would accept an object that repeats a member. The callback therefore keeps a
// stack with one set of names per open object: `{"a":{"id":1},"b":{"id":2}}` passes because the
// two ids fall into different sets, while `{"id":1,"id":2}` fails with "duplicate field `id`".
Result<json> parse_strict(std::string_view text) {
    std::vector<std::set<std::string>> seen;
    auto callback = [&seen](int, json::parse_event_t event, json& parsed) {
        switch (event) {
            case json::parse_event_t::object_start: seen.emplace_back(); break;
            // Going back to the enclosing object's set keeps the names read before the nested
            // object, so a repeat after it is still caught.
            case json::parse_event_t::object_end: seen.pop_back(); break;
            case json::parse_event_t::key:
                if (!seen.back().insert(parsed.get<std::string>()).second)
                    throw DuplicateMember{parsed.get<std::string>()};
                break;
            default: break;
        }
        // Returning false would make the parser drop the value silently, so refusal goes through
        // the throw instead.
        return true;
    };
    try {
        return json::parse(text.begin(), text.end(), callback);
    } catch (const DuplicateMember& d) {
        return Error("duplicate field `" + d.name + "`");
    } catch (const json::exception& e) {
        return Error(e.what());
    }
}

}  // namespace sync_detail

namespace {

std::string type_name(const json& v) {
    if (v.is_null()) return "null";
    if (v.is_boolean()) return "boolean `" + v.dump() + "`";
    // Floats are tested before is_number, which is true for them as well.
    if (v.is_number_float()) return "floating point `" + v.dump() + "`";
    if (v.is_number()) return "integer `" + v.dump() + "`";
    if (v.is_string()) return "string " + v.dump();
    if (v.is_array()) return "sequence";
    return "map";
}

Error invalid_type(const json& v, std::string_view expected) {
    return Error("invalid type: " + type_name(v) + ", expected " + std::string(expected));
}

// One record being read: by name from an object, by position from an array.
struct Fields {
    // Borrowed, not copied: the JSON value must outlive this struct and the pointers that get
    // returns.
    const json& value;
    std::string record;  // "struct PullPage"
    size_t length;       // members of the record
    // The shortest array accepted, which is the position of the last required member plus one. An
    // optional member before that point may be missing from an object but not from an array.
    size_t required_prefix;

    // Returns a pointer into `value`, or null when an optional member is absent. A member present
    // as JSON null is not absent: its pointer is returned and the reader decides. Object members
    // with other names are never looked at.
    Result<const json*> get(size_t index, const char* name, bool required) const {
        if (value.is_object()) {
            auto it = value.find(name);
            if (it == value.end()) {
                if (required) return Error(std::string("missing field `") + name + "`");
                return static_cast<const json*>(nullptr);
            }
            return &*it;
        }
        // Indexing by position needs an array, so check_shape has to run before the first get.
        if (index < value.size()) return &value[index];
        if (required) return Error(invalid_length());
        return static_cast<const json*>(nullptr);
    }
    std::string invalid_length() const {
        return "invalid length " + std::to_string(value.size()) + ", expected " + record + " with " +
               std::to_string(length) + " elements";
    }
    // An object passes whatever it holds, since get reports its missing members one at a time. For
    // an array the length is settled here.
    Status check_shape() const {
        if (value.is_object()) return {};
        if (!value.is_array()) return invalid_type(value, record);
        if (value.size() < required_prefix || value.size() > length) return Error(invalid_length());
        return {};
    }
    // Reads the member with `read` into `out`; an optional member that is absent
    // leaves `out` as it is.
    template <class T>
    Status read_into(size_t index, const char* name, bool required, Result<T> (*read)(const json&), T& out) const {
        NV_TRY_ASSIGN(const json* member, get(index, name, required));
        if (member) {
            NV_TRY_ASSIGN(out, read(*member));
        }
        return {};
    }
};

Result<int64_t> read_i64(const json& v) {
    if (v.is_number_integer()) {
        // The parser stores non-negative integers as unsigned. Without this check
        // 9223372036854775808, one above the i64 maximum, would turn negative in the conversion.
        if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
            return Error("invalid value: integer `" + v.dump() + "`, expected i64");
        return v.get<int64_t>();
    }
    return invalid_type(v, "i64");
}
Result<uint64_t> read_u64(const json& v) {
    if (v.is_number_unsigned()) return v.get<uint64_t>();
    // An integer from the parser that is not stored as unsigned is negative, so -1 gets "invalid
    // value" here, while 1.0 falls through to "invalid type".
    if (v.is_number_integer()) return Error("invalid value: integer `" + v.dump() + "`, expected u64");
    return invalid_type(v, "u64");
}
Result<std::string> read_string(const json& v) {
    if (v.is_string()) return v.get<std::string>();
    return invalid_type(v, "a string");
}
Result<bool> read_bool(const json& v) {
    if (v.is_boolean()) return v.get<bool>();
    return invalid_type(v, "a boolean");
}

Result<RemoteItem> read_remote_item(const json& v) {
    // Five is the shortest array because "deleted" at position 4 is required. Only "payload" can
    // be left off the end; "device" at position 3 needs its slot in an array although an object
    // may omit it.
    Fields f{v, "struct RemoteItem", 6, 5};
    NV_TRY(f.check_shape());
    RemoteItem item;
    NV_TRY(f.read_into(0, "id", true, read_string, item.id));
    NV_TRY(f.read_into(1, "rev", true, read_i64, item.rev));
    NV_TRY(f.read_into(2, "ts", true, read_i64, item.ts));
    NV_TRY(f.read_into(3, "device", false, read_string, item.device));
    NV_TRY(f.read_into(4, "deleted", true, read_bool, item.deleted));
    NV_TRY(f.read_into(5, "payload", false, read_string, item.payload));
    return item;
}

Result<std::vector<RemoteItem>> read_remote_items(const json& v) {
    if (!v.is_array()) return invalid_type(v, "a sequence");
    std::vector<RemoteItem> out;
    out.reserve(v.size());
    for (const json& e : v) {
        // One bad item refuses the whole list; no partial list is returned.
        NV_TRY_ASSIGN(RemoteItem item, read_remote_item(e));
        out.push_back(std::move(item));
    }
    return out;
}

Result<Accepted> read_accepted(const json& v) {
    Fields f{v, "struct Accepted", 2, 2};
    NV_TRY(f.check_shape());
    Accepted a;
    NV_TRY(f.read_into(0, "id", true, read_string, a.id));
    NV_TRY(f.read_into(1, "rev", true, read_i64, a.rev));
    return a;
}

}  // namespace

Result<PullPage> read_pull_page(const json& v) {
    // An array holding only the items is accepted, and `more` then keeps the value PullPage starts
    // with.
    Fields f{v, "struct PullPage", 2, 1};
    NV_TRY(f.check_shape());
    PullPage page;
    NV_TRY(f.read_into(0, "items", true, read_remote_items, page.items));
    NV_TRY(f.read_into(1, "more", false, read_bool, page.more));
    return page;
}

Result<PushResult> read_push_result(const json& v) {
    Fields f{v, "struct PushResult", 2, 2};
    NV_TRY(f.check_shape());
    PushResult r;
    NV_TRY_ASSIGN(const json* accepted, f.get(0, "accepted", true));
    if (!accepted->is_array()) return invalid_type(*accepted, "a sequence");
    // Both members are fetched before the accepted entries are read, so a missing "rejected" is
    // reported ahead of a bad entry in "accepted".
    NV_TRY_ASSIGN(const json* rejected, f.get(1, "rejected", true));
    for (const json& e : *accepted) {
        NV_TRY_ASSIGN(Accepted a, read_accepted(e));
        r.accepted.push_back(std::move(a));
    }
    NV_TRY_ASSIGN(r.rejected, read_remote_items(*rejected));
    return r;
}

Result<Report> read_report(const json& v) {
    Fields f{v, "struct Report", 7, 7};
    NV_TRY(f.check_shape());
    Report r;
    // The two arrays run in parallel and the index is also the position in the array form, so all
    // three orders must change together.
    const char* names[] = {"pulled", "pushed", "conflicts", "kept_local", "errors"};
    uint64_t* counts[] = {&r.pulled, &r.pushed, &r.conflicts, &r.kept_local, &r.errors};
    for (size_t i = 0; i < 5; ++i) NV_TRY(f.read_into(i, names[i], true, read_u64, *counts[i]));
    NV_TRY_ASSIGN(const json* problem, f.get(5, "last_problem", false));
    // Null and absent both leave last_problem empty. In the array form the slot must still be
    // there, as "at" follows it and all 7 elements are required.
    if (problem && !problem->is_null()) {
        NV_TRY_ASSIGN(r.last_problem, read_string(*problem));
    }
    NV_TRY(f.read_into(6, "at", true, read_string, r.at));
    return r;
}

// Assembled by hand, the members come out in the order read_report uses for positions; a json
// object would sort them by name. The counts are plain digits and need no escaping.
std::string write_report(const Report& r) {
    std::string out = "{\"pulled\":" + std::to_string(r.pulled) + ",\"pushed\":" + std::to_string(r.pushed) +
                      ",\"conflicts\":" + std::to_string(r.conflicts) +
                      ",\"kept_local\":" + std::to_string(r.kept_local) + ",\"errors\":" + std::to_string(r.errors);
    // An empty last_problem is left out, which read_report accepts. The replace handler swaps
    // invalid UTF-8 for the replacement character, where the default would throw.
    if (r.last_problem)
        out += ",\"last_problem\":" + json(*r.last_problem).dump(-1, ' ', false, json::error_handler_t::replace);
    out += ",\"at\":" + json(r.at).dump(-1, ' ', false, json::error_handler_t::replace) + "}";
    return out;
}

}  // namespace noverra
