// The request record, the model record from the registry, the point list
// and the two item lists.
#include "coverage/lines.hpp"
#include "coverage/steps.hpp"
#include "host/ops.hpp"

namespace kestrin {

using host::Answer;
using host::At;
using host::Borrowed;
using host::Ref;

bool read_identity(Context& context, Borrowed input_info, Ref& model_id, Ref& version) {
    const Fixed& fixed = context.fixed;
    const At id_at = HERE(line::read_model_id);
    model_id = host::lookup_key(id_at, input_info, fixed.model_id);
    if (!model_id) return context.fail(id_at);
    const At version_at = HERE(line::read_version);
    version = host::lookup_key(version_at, input_info, fixed.version);
    if (!version) return context.fail(version_at);
    return true;
}

namespace {

// PCA_Test.<operation>(args...), the registry and its operation read now.
template <class... Args>
Ref registry_call(const Context& context, At at, Borrowed operation, const Args&... args) {
    Ref registry = context.names.lookup(at, context.fixed.PCA_Test);
    Ref method = registry ? host::getattr(at, registry, operation) : Ref();
    return method ? host::call(at, method, args...) : Ref();
}

}  // namespace

// The test version is served by get_model_by_ID, every other version by
// get_model_by_id_and_version.
bool fetch_model(Context& context, Borrowed model_id, Borrowed version, Ref& model_info) {
    const Fixed& fixed = context.fixed;
    const At compare_at = HERE(line::compare_version);
    const Answer is_test = host::equals_text(compare_at, version, fixed.v_test);
    if (is_test == Answer::failed) return context.fail(compare_at);
    if (is_test == Answer::yes) {
        const At at = HERE(line::model_by_id);
        model_info = registry_call(context, at, fixed.get_model_by_ID, model_id);
        return model_info || context.fail(at);
    }
    const At at = HERE(line::model_by_version);
    model_info = registry_call(context, at, fixed.get_model_by_id_and_version, model_id, version);
    return model_info || context.fail(at);
}

// The PointId of every point record, in the order pointInfo yields them.
bool build_point_list(Context& context, Borrowed model_info, Ref& points) {
    const Fixed& fixed = context.fixed;
    const At at = HERE(line::point_list);
    host::Walk walk;
    Ref point_info = host::lookup_key(at, model_info, fixed.pointInfo);
    if (!point_info || !walk.start(at, std::move(point_info))) return context.fail(at);
    points = host::new_list_with_room(at, walk.known_length());
    if (!points) return context.fail(at);
    // Each point is held until the next one is drawn, as a loop variable is.
    Ref point;
    for (;;) {
        const Answer next = walk.next(at, point);
        if (next == Answer::failed) return context.fail(at);
        if (next == Answer::no) return true;
        Ref id = host::lookup_key(at, point, fixed.PointId);
        if (!id || !host::append_own(at, points, id)) return context.fail(at);
    }
}

namespace {

// One item record {ItemName: point, ClearDeadZone: ...} per point, each a
// copy of `record` (made at import, ItemName first) with the point put in.
// The point list is our own, but host code run while the records are made
// (a collection's callbacks and finalisers, at any allocation) can find it
// and change it: like Python's own walk, each entry is taken with a
// reference of ours at an index read against the list's current length,
// and held until the next one is taken.
// (The list has room for as many records as there are points, but holds
// only those made so far: a list with empty slots must not exist while
// records are made, as a collection could show it to host code.)
Ref item_list(const Context& context, At at, Borrowed points, Borrowed record) {
    PyObject* list = points.get();
    Ref items = host::new_list_with_room(at, PyList_GET_SIZE(list));
    if (!items) return Ref();
    Ref point;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
        point = Ref::own(PyList_GET_ITEM(list, i));
        Ref item = host::copy_dict(at, record);
        if (!item || !host::set_item(at, item, context.fixed.ItemName, point) || !host::append_own(at, items, item))
            return Ref();
    }
    return items;
}

}  // namespace

bool build_loose_items(Context& context, Borrowed points, Ref& items) {
    const At at = HERE(line::loose_items);
    items = item_list(context, at, points, context.fixed.loose_item);
    return items || context.fail(at);
}

bool build_strict_items(Context& context, Borrowed points, Ref& items) {
    const At at = HERE(line::strict_items);
    Ref strict = item_list(context, at, points, context.fixed.strict_item);
    if (!strict) return context.fail(at);
    items = std::move(strict);
    return true;
}

}  // namespace kestrin
