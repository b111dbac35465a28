/*
 * Exact texts gather in a builder until another kind of piece turns the value into a host object.
 * A Clause writes into its target's builder, so nothing else may change the target between start()
 * and finish().
 */
#include "host/concat.hpp"

namespace host {

bool Concatenation::set(At at, Ref&& value) {
    // An empty Ref is a failed operation handed on by add(); the old value stays.
    if (!value) return false;
    text_.clear();
    if (PyUnicode_CheckExact(value.get())) {
        object_.reset();
        return text_.append(at, value);
    }
    object_ = std::move(value);
    return true;
}

bool Concatenation::add(At at, Borrowed piece) {
    if (!object_ && PyUnicode_CheckExact(piece.get())) return text_.append(at, piece);
    Ref left = value(at);
    if (!left) return false;
    return set(at, host::add(at, left, piece));
}

bool Concatenation::add_in_place(At at, Concatenation& other) {
    if (!object_ && !other.object_) return text_.append_all(at, other.text_);
    Ref left = value(at);
    // An empty left leaves right empty, so one test covers both.
    Ref right = left ? other.value(at) : Ref();
    if (!right) return false;
    return set(at, host::add_in_place(at, left, right));
}

Ref Concatenation::value(At at) const {
    if (object_) return Ref::own(object_);
    return text_.build(at);
}

bool Clause::start(At at, Borrowed first) {
    if (target_.is_text() && PyUnicode_CheckExact(first.get())) {
        mark_ = target_.text_length();
        return target_.text_.append(at, first);
    }
    mark_ = -1;
    return own_.set(at, Ref::own(first));
}

bool Clause::add_slowly(At at, Borrowed piece) {
    if (mark_ >= 0) {
        // the clause's characters move out of the target into a text of
        // their own, which the host then adds the piece to
        Ref so_far = target_.text_.build_from(at, mark_);
        // Copy before cutting: with mark_ 10 and 14 characters, the last 4 are copied, then 10
        // remain.
        if (!so_far || !target_.text_.truncate(at, mark_)) return false;
        mark_ = -1;
        if (!own_.set(at, std::move(so_far))) return false;
    }
    return own_.add(at, piece);
}

bool Clause::finish(At at) {
    // The characters are already in the target; only an injected fault can fail here.
    if (mark_ >= 0) return !injected(at);
    return target_.add_in_place(at, own_);
}

}  // namespace host
