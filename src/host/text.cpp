#include "host/text.hpp"

#include <cstring>

namespace host {

void TextBuilder::clear() {
    // Releasing a piece may run host code; the builder is empty by then.
    PyObject* kept[inline_pieces];
    PyObject** pieces = pieces_;
    const Py_ssize_t count = count_;
    if (pieces == inline_) {
        for (Py_ssize_t i = 0; i < count; ++i) kept[i] = inline_[i];
        pieces = kept;
    }
    pieces_ = inline_;
    capacity_ = inline_pieces;
    count_ = length_ = 0;
    widest_ = 0;
    for (Py_ssize_t i = 0; i < count; ++i) Py_DECREF(pieces[i]);
    if (pieces != kept) PyMem_Free(pieces);
}

bool TextBuilder::reserve(Py_ssize_t count) {
    if (count <= capacity_) return true;
    Py_ssize_t capacity = capacity_;
    while (capacity < count) {
        if (capacity > PY_SSIZE_T_MAX / 2 / static_cast<Py_ssize_t>(sizeof(PyObject*))) {
            PyErr_NoMemory();
            return false;
        }
        capacity *= 2;
    }
    const size_t bytes = static_cast<size_t>(capacity) * sizeof(PyObject*);
    void* grown;
    if (pieces_ == inline_) {
        grown = PyMem_Malloc(bytes);
        if (grown != nullptr) std::memcpy(grown, inline_, static_cast<size_t>(count_) * sizeof(PyObject*));
    } else {
        grown = PyMem_Realloc(pieces_, bytes);
    }
    if (grown == nullptr) {
        PyErr_NoMemory();
        return false;
    }
    pieces_ = static_cast<PyObject**>(grown);
    capacity_ = capacity;
    return true;
}

bool TextBuilder::append(At at, Borrowed text) {
    if (injected(at)) return false;
    PyObject* piece = text.get();
    if (!compat::ready(piece)) return false;
    const Py_ssize_t piece_length = PyUnicode_GET_LENGTH(piece);
    if (piece_length == 0) return true;
    if (length_ > PY_SSIZE_T_MAX - piece_length) {
        PyErr_SetString(PyExc_OverflowError, "strings are too large to concat");
        return false;
    }
    if (!reserve(count_ + 1)) return false;
    Py_INCREF(piece);
    pieces_[count_++] = piece;
    length_ += piece_length;
    const Py_UCS4 widest = PyUnicode_MAX_CHAR_VALUE(piece);
    if (widest > widest_) widest_ = widest;
    return true;
}

bool TextBuilder::append_all(At at, TextBuilder& other) {
    if (injected(at)) return false;
    if (other.count_ == 0) return true;
    if (length_ > PY_SSIZE_T_MAX - other.length_) {
        PyErr_SetString(PyExc_OverflowError, "strings are too large to concat");
        return false;
    }
    if (!reserve(count_ + other.count_)) return false;
    std::memcpy(pieces_ + count_, other.pieces_, static_cast<size_t>(other.count_) * sizeof(PyObject*));
    count_ += other.count_;
    length_ += other.length_;
    if (other.widest_ > widest_) widest_ = other.widest_;
    other.count_ = other.length_ = 0;
    other.widest_ = 0;
    return true;
}

bool TextBuilder::truncate(At at, Py_ssize_t length) {
    if (injected(at)) return false;
    while (length_ > length) {
        PyObject* last = pieces_[count_ - 1];
        const Py_ssize_t last_length = PyUnicode_GET_LENGTH(last);
        const Py_ssize_t excess = length_ - length;
        if (last_length <= excess) {
            --count_;
            length_ -= last_length;
            Py_DECREF(last);
            continue;
        }
        PyObject* kept = PyUnicode_Substring(last, 0, last_length - excess);
        if (kept == nullptr) return false;
        pieces_[count_ - 1] = kept;
        length_ = length;
        Py_DECREF(last);
    }
    return true;
}

namespace {

template <class Char>
void blank_line_feeds(void* data, Py_ssize_t length) {
    Char* chars = static_cast<Char*>(data);
    for (Py_ssize_t i = 0; i < length; ++i)
        if (chars[i] == '\n') chars[i] = ' ';
}

template <>
void blank_line_feeds<Py_UCS1>(void* data, Py_ssize_t length) {
    Py_UCS1* chars = static_cast<Py_UCS1*>(data);
    Py_UCS1* const end = chars + length;
    while ((chars = static_cast<Py_UCS1*>(std::memchr(chars, '\n', static_cast<size_t>(end - chars)))) != nullptr)
        *chars++ = ' ';
}

}  // namespace

Ref TextBuilder::build(At at, bool line_feeds_to_blanks) const {
    if (injected(at)) return Ref();
    if (count_ == 1 && !line_feeds_to_blanks && PyUnicode_CheckExact(pieces_[0]))
        return Ref::own(pieces_[0]);
    Ref text = Ref::consume(PyUnicode_New(length_, widest_));
    if (!text) return Ref();
    const int kind = PyUnicode_KIND(text.get());
    char* data = static_cast<char*>(PyUnicode_DATA(text.get()));
    Py_ssize_t at_char = 0;
    for (Py_ssize_t i = 0; i < count_; ++i) {
        PyObject* piece = pieces_[i];
        const Py_ssize_t piece_length = PyUnicode_GET_LENGTH(piece);
        if (PyUnicode_KIND(piece) == kind) {
            std::memcpy(data + at_char * kind, PyUnicode_DATA(piece), static_cast<size_t>(piece_length) * kind);
        } else if (PyUnicode_CopyCharacters(text.get(), at_char, piece, 0, piece_length) < 0) {
            return Ref();
        }
        at_char += piece_length;
    }
    if (line_feeds_to_blanks) {
        switch (PyUnicode_KIND(text.get())) {
        case PyUnicode_1BYTE_KIND:
            blank_line_feeds<Py_UCS1>(PyUnicode_DATA(text.get()), length_);
            break;
        case PyUnicode_2BYTE_KIND:
            blank_line_feeds<Py_UCS2>(PyUnicode_DATA(text.get()), length_);
            break;
        default:
            blank_line_feeds<Py_UCS4>(PyUnicode_DATA(text.get()), length_);
            break;
        }
    }
    return text;
}

}  // namespace host
