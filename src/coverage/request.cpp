// The request record, the model record from the registry, the point list
// and the two item lists.
#include "coverage/evaluation.hpp"
#include "coverage/lines.hpp"
#include "host/ops.hpp"

namespace kestrin {

using host::Borrowed;
using host::Ref;

bool read_identity(Evaluation& ev) {
    ev.model_id = host::lookup_key(HERE, ev.input_info, fixed.model_id);
    if (!ev.model_id) return ev.failed_at(line::read_model_id);
    ev.version = host::lookup_key(HERE, ev.input_info, fixed.version);
    if (!ev.version) return ev.failed_at(line::read_version);
    return true;
}

namespace {

// PCA_Test.<operation>, read now.
Ref registry_operation(Borrowed operation) {
    Ref registry = state.names.lookup(HERE, fixed.PCA_Test);
    return registry ? host::getattr(HERE, registry, operation) : Ref();
}

}  // namespace

// The test version is served by get_model_by_ID, every other version by
// get_model_by_id_and_version.
bool fetch_model(Evaluation& ev) {
    const int is_test = host::equals_text(HERE, ev.version, fixed.v_test);
    if (is_test < 0) return ev.failed_at(line::compare_version);
    if (is_test) {
        Ref operation = registry_operation(fixed.get_model_by_ID);
        ev.model_info = operation ? host::call(HERE, operation, ev.model_id) : Ref();
        return ev.model_info || ev.failed_at(line::model_by_id);
    }
    Ref operation = registry_operation(fixed.get_model_by_id_and_version);
    ev.model_info = operation ? host::call(HERE, operation, ev.model_id, ev.version) : Ref();
    return ev.model_info || ev.failed_at(line::model_by_version);
}

// The PointId of every point record, in the order pointInfo yields them.
bool build_point_list(Evaluation& ev) {
    ev.points = host::new_list(HERE);
    if (!ev.points) return ev.failed_at(line::point_list);
    host::Walk walk;
    Ref point_info = host::lookup_key(HERE, ev.model_info, fixed.pointInfo);
    if (!point_info || !walk.start(HERE, std::move(point_info))) return ev.failed_at(line::point_list);
    // Each point is held until the next one is drawn, as a loop variable is.
    Ref point;
    for (;;) {
        if (!walk.next(HERE, point)) return ev.failed_at(line::point_list);
        if (!point) return true;
        Ref id = host::lookup_key(HERE, point, fixed.PointId);
        if (!id || !host::append(HERE, ev.points, id)) return ev.failed_at(line::point_list);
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
// (The list grows by appending: a list with empty slots must not exist
// while records are made, as a collection could show it to host code.)
Ref item_list(Evaluation& ev, Borrowed record, int failure_line) {
    Ref items = host::new_list(HERE);
    if (!items) return ev.failed_at(failure_line);
    PyObject* points = ev.points.get();
    Ref point;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(points); ++i) {
        point = Ref::own(PyList_GET_ITEM(points, i));
        Ref item = host::copy_dict(HERE, record);
        if (!item || !host::set_item(HERE, item, fixed.ItemName, point) || !host::append(HERE, items, item))
            return ev.failed_at(failure_line);
    }
    return items;
}

}  // namespace

bool build_loose_items(Evaluation& ev) {
    ev.items_info = item_list(ev, fixed.loose_item, line::loose_items);
    return static_cast<bool>(ev.items_info);
}

bool build_strict_items(Evaluation& ev) {
    Ref strict = item_list(ev, fixed.strict_item, line::strict_items);
    if (!strict) return false;
    ev.items_info = std::move(strict);
    return true;
}

}  // namespace kestrin
