// The evaluation steps of `main`, each with what it reads and what it makes
// in its signature.
//
// Each step answers true, or false with a host exception pending that
// already carries its traceback entry. What a step reads comes in as
// `Borrowed` values; what it makes goes to a `Ref&` (after a failure that
// may hold a part of it, released with the other working values of the
// call). Every step is handed the Context, for the fixed values, the
// late-bound names and the traceback entries.
#pragma once

#include "coverage/context.hpp"

namespace kestrin {

// Request record and model lookup (request.cpp).
bool read_identity(Context& context, host::Borrowed input_info, host::Ref& model_id, host::Ref& version);
bool fetch_model(Context& context, host::Borrowed model_id, host::Borrowed version, host::Ref& model_info);
bool build_point_list(Context& context, host::Borrowed model_info, host::Ref& points);
// `points` is a list of our own, as build_point_list makes it. The strict
// list replaces `items` (the loose list) once it is made.
bool build_loose_items(Context& context, host::Borrowed points, host::Ref& items);
bool build_strict_items(Context& context, host::Borrowed points, host::Ref& items);

// Sampling windows (windows.cpp).
bool build_windows(Context& context, host::Borrowed input_info, host::Ref& windows);

// Cleaning conditions (conditions.cpp). The strict condition releases the
// loose one in `condition` before anything else.
bool choose_loose_condition(Context& context, host::Borrowed input_info, host::Borrowed model_info,
                            host::Ref& condition);
bool build_strict_condition(Context& context, host::Borrowed model_info, host::Ref& condition);

// Counting and coverage (counting.cpp).
//
// What a counting pass hands the cleaning service.
struct Query {
    host::Borrowed items, windows, condition;
};
// `count` is 0 from the start of the pass and the service's count once it
// has one; it is inserted into `result` under its key. `rest` takes what
// the service answered after the count (the old one released then).
bool count_expected(Context& context, Query query, host::Borrowed result, host::Ref& count, host::Ref& rest);
bool count_actual(Context& context, Query query, host::Borrowed result, host::Ref& count, host::Ref& rest);
// result["load_coverage"]
bool insert_coverage(Context& context, host::Borrowed expected, host::Borrowed actual, host::Borrowed result);

}  // namespace kestrin
