// The working values of one call of `main`, and the evaluation steps.
//
// Every value is owned by the Evaluation and released when it goes out of
// scope, on success and on failure alike. Each step answers true, or false
// with a host exception pending that already carries its traceback entry.
#pragma once

#include "host/ref.hpp"
#include "module/fixed.hpp"
#include "module/state.hpp"

namespace kestrin {

// What a failed operation answers: false to a step, an empty reference to
// a helper that makes a value.
struct Failed {
    operator bool() const { return false; }             // NOLINT: implicit by design
    operator host::Ref() const { return host::Ref(); }  // NOLINT: implicit by design
};

struct Evaluation {
    explicit Evaluation(host::Borrowed request) : input_info(request) {}

    host::Borrowed input_info;  // the request record, the caller's
    host::Ref result;           // the result document
    host::Ref model_id, version;
    host::Ref model_info;
    host::Ref points;
    host::Ref items_info;     // loose, then strict
    host::Ref sampling_time;  // the window list
    host::Ref constraints;    // loose, then strict
    host::Ref expected_num, actual_num;
    host::Ref rest;  // what a counting pass drew after the count

    // Adds the traceback entry of `main` with `line` to the pending
    // exception.
    Failed failed_at(int line);
};

// Request record and model lookup.
bool read_identity(Evaluation& ev);       // model_id, version
bool fetch_model(Evaluation& ev);         // model_info
bool build_point_list(Evaluation& ev);    // points
bool build_loose_items(Evaluation& ev);   // items_info
bool build_strict_items(Evaluation& ev);  // items_info

// Sampling windows.
bool build_windows(Evaluation& ev);  // sampling_time

// Cleaning conditions.
bool choose_loose_condition(Evaluation& ev);  // constraints
bool build_strict_condition(Evaluation& ev);  // constraints

// Counting and coverage.
bool count_expected(Evaluation& ev);  // expected_num, result["expectedSampleNum"]
bool count_actual(Evaluation& ev);    // actual_num, result["actualSampleNum"]
bool insert_coverage(Evaluation& ev); // result["load_coverage"]

}  // namespace kestrin
