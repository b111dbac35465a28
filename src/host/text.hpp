// Long texts assembled from pieces.
//
// A condition text grows by one clause per point. Joining the texts at
// every step would copy the whole text each time; the builder keeps the
// pieces and copies every character once, when the text is finally needed.
#pragma once

#include "host/ref.hpp"
#include "host/site.hpp"

namespace host {

class TextBuilder {
public:
    TextBuilder() = default;
    TextBuilder(const TextBuilder&) = delete;
    TextBuilder& operator=(const TextBuilder&) = delete;
    ~TextBuilder() { clear(); }

    // Adds the characters of a text (an exact `str` or an instance of a
    // subclass) at the end.
    bool append(At at, Borrowed text);
    // Moves every piece of `other` to the end of this one, leaving it empty.
    bool append_all(At at, TextBuilder& other);
    // Keeps the first `length` characters (0 <= length <= this->length()).
    bool truncate(At at, Py_ssize_t length);
    // The whole text as an exact `str`; with `line_feeds_to_blanks`, every
    // "\n" in it becomes " ". The builder keeps its pieces.
    Ref build(At at, bool line_feeds_to_blanks = false) const;

    Py_ssize_t length() const { return length_; }
    void clear();

private:
    bool reserve(Py_ssize_t count);

    // Short texts keep their pieces here and allocate nothing.
    static constexpr Py_ssize_t inline_pieces = 24;
    PyObject* inline_[inline_pieces];
    PyObject** pieces_ = inline_;
    Py_ssize_t count_ = 0;
    Py_ssize_t capacity_ = inline_pieces;
    Py_ssize_t length_ = 0;
    Py_UCS4 widest_ = 0;
};

}  // namespace host
