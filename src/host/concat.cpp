#include "host/concat.hpp"

namespace host {

bool Concatenation::set(At at, Ref&& value) {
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
    Ref right = left ? other.value(at) : Ref();
    if (!right) return false;
    return set(at, host::add_in_place(at, left, right));
}

Ref Concatenation::value(At at) const {
    if (object_) return Ref::own(object_);
    return text_.build(at);
}

}  // namespace host
