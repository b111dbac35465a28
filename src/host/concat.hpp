// A value built with the host's `+` and `+=`.
//
// While the value and every piece added to it are exact `str` objects, the
// outcome of each operation is known (the characters, one after the other),
// so the pieces are only collected and copied once at the end. The first
// piece that is anything else makes the value a host object, and from then
// on each operation is the host's own `+` or `+=`, so objects with their own
// __add__, __radd__ or __iadd__ see exactly the calls they would see in
// Python.
#pragma once

#include "host/ops.hpp"
#include "host/text.hpp"

namespace host {

class Concatenation {
public:
    // The value becomes `value`.
    bool set(At at, Ref&& value);
    // value = value + piece
    bool add(At at, Borrowed piece);
    // value += other
    bool add_in_place(At at, Concatenation& other);
    // Adds the characters of a text (an exact `str` or a subclass's
    // instance), as joining texts does; only while is_text().
    bool join(At at, Borrowed text) { return text_.append(at, text); }
    // While is_text() and every character so far is Latin-1: where `bytes`
    // more ASCII characters go, and where they end (TextBuilder).
    bool one_byte_text() const { return !object_ && text_.one_byte(); }
    bool room_for_ascii(At at, size_t bytes) { return text_.room_for_ascii(at, bytes); }
    char* ascii_end() { return text_.ascii_end(); }
    void wrote_ascii(const char* end) { text_.wrote_ascii(end); }

    bool is_text() const { return !object_; }
    // The length in characters, while is_text().
    Py_ssize_t text_length() const { return text_.length(); }
    // Keeps the first `length` characters, while is_text().
    bool truncate(At at, Py_ssize_t length) { return text_.truncate(at, length); }

    // The value itself.
    Ref value(At at) const;
    // The value, while it is not an exact text (!is_text()): nothing to build.
    Borrowed object() const { return object_; }
    // The value as an exact text with every "\n" made " ", while is_text().
    Ref text_with_blank_line_feeds(At at) const { return text_.build(at, true); }
    // The value as a new exact text with room for `extra` more characters
    // after it, while is_text() (TextBuilder::build_with_room).
    Ref text_with_room(At at, Py_ssize_t extra, Py_UCS4 extra_widest) const {
        return text_.build_with_room(at, extra, extra_widest);
    }

private:
    friend class Clause;

    TextBuilder text_;
    Ref object_;  // set once the value is not an exact text
};

// A value built with `+` from a first piece, to be added to a
// Concatenation with `+=` at the end:
//
//     clause = first + piece + piece ...
//     target += clause
//
// While the target and every piece are exact texts, the pieces go straight
// to the end of the target's characters and the clause is never copied.
// The first piece that is anything else makes the clause a value of its
// own (its characters so far taken back from the target), built and added
// with the host's operations from then on.
class Clause {
public:
    explicit Clause(Concatenation& target) : target_(target) {}
    Clause(const Clause&) = delete;
    Clause& operator=(const Clause&) = delete;

    // clause = first
    bool start(At at, Borrowed first);
    // clause = clause + piece (inline: a clause adds several pieces a point)
    [[gnu::always_inline]] bool add(At at, Borrowed piece) {
        if (mark_ >= 0 && PyUnicode_CheckExact(piece.get())) return target_.text_.append(at, piece);
        return add_slowly(at, piece);
    }
    // target += clause
    bool finish(At at);

private:
    bool add_slowly(At at, Borrowed piece);

    Concatenation& target_;
    // Where the clause's characters begin in the target's, while they are
    // there; -1 when the clause is a value of its own, in `own_`.
    Py_ssize_t mark_ = -1;
    Concatenation own_;
};

}  // namespace host
