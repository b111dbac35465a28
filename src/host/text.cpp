/*
 * Holds the builder's out-of-line paths. The header's inline `add` takes a piece of the buffer's
 * own kind that fits; other pieces go through `add_slowly` and `make_room`, which move the
 * characters to a larger or wider block. The fields describe `data_` together, so a step that
 * fails returns before it changes them. `kind_` never narrows until `clear`, whereas `widest_` may
 * drop after a cut, and it is `widest_` that `build` and `build_with_room` size the host text by.
 */
#include "host/text.hpp"

#include <cstring>
#include <type_traits>

namespace host {

namespace {

// Copies `count` characters of `from_kind` into `to` of `to_kind`; each
// fits the narrower kind when to_kind < from_kind.
void copy_chars(void* to, int to_kind, const void* from, int from_kind, Py_ssize_t count) {
    if (to_kind == from_kind) {
        std::memcpy(to, from, static_cast<size_t>(count) * static_cast<size_t>(to_kind));
        return;
    }
    // The outer dispatch fixes the source type and the inner one the target type, so the loop
    // tests no kind per character. The cast keeps only the low bits: 0x20AC written to one byte
    // would become 0xAC, hence the rule that each character fits.
    with_chars(from_kind, from, [&](auto* source) {
        with_chars(to_kind, to, [&](auto* target) {
            using Target = typename std::remove_pointer<decltype(target)>::type;
            for (Py_ssize_t i = 0; i < count; ++i) target[i] = static_cast<Target>(source[i]);
        });
    });
}

// The largest character value of `count` characters of `kind`.
Py_UCS4 widest_char(const void* data, int kind, Py_ssize_t count) {
    return with_chars(kind, data, [&](auto* chars) {
        Py_UCS4 widest = 0;
        for (Py_ssize_t i = 0; i < count; ++i)
            if (chars[i] > widest) widest = chars[i];
        return widest;
    });
}

template <class Char>
void blank_line_feeds(Char* chars, Py_ssize_t length) {
    for (Py_ssize_t i = 0; i < length; ++i)
        if (chars[i] == '\n') chars[i] = ' ';
}

// Overload resolution prefers this to the template for one-byte text, where `memchr` can skip from
// one line feed to the next. Stepping past each blank shrinks the range, down to zero bytes when
// the text ends in a line feed.
void blank_line_feeds(Py_UCS1* chars, Py_ssize_t length) {
    Py_UCS1* const end = chars + length;
    while ((chars = static_cast<Py_UCS1*>(std::memchr(chars, '\n', static_cast<size_t>(end - chars)))) != nullptr)
        *chars++ = ' ';
}

}  // namespace

void TextBuilder::clear() {
    if (data_ != inline_) PyMem_Free(data_);
    data_ = inline_;
    capacity_bytes_ = inline_bytes;
    kind_ = 1;
    length_ = 0;
    widest_ = 0;
}

// Room for `count` more characters of at least `kind` bytes each.
bool TextBuilder::make_room(Py_ssize_t count, int kind) {
    // Compared by subtraction, because `length_ + count` could itself overflow.
    if (length_ > PY_SSIZE_T_MAX - count) {
        PyErr_SetString(PyExc_OverflowError, "strings are too large to concat");
        return false;
    }
    const int new_kind = kind > kind_ ? kind : kind_;
    const size_t needed = static_cast<size_t>(length_ + count);
    if (needed > static_cast<size_t>(PY_SSIZE_T_MAX) / static_cast<size_t>(new_kind)) {
        PyErr_NoMemory();
        return false;
    }
    const size_t needed_bytes = needed * static_cast<size_t>(new_kind);
    // Widening takes a new block even when the bytes would fit: 100 one-byte characters plus 10 of
    // two bytes need 220 of the 256 inline bytes, but cannot be widened over themselves by
    // `copy_chars`.
    if (new_kind == kind_ && needed_bytes <= capacity_bytes_) return true;
    // Doubles from the present size, so 600 bytes needed turn 256 into 1024; beyond half the
    // maximum it takes the exact need, as doubling would pass the limit.
    size_t capacity = capacity_bytes_;
    while (capacity < needed_bytes) capacity = capacity > static_cast<size_t>(PY_SSIZE_T_MAX) / 2 ? needed_bytes : capacity * 2;
    char* grown = static_cast<char*>(PyMem_Malloc(capacity));
    if (grown == nullptr) {
        PyErr_NoMemory();
        return false;
    }
    copy_chars(grown, new_kind, data_, kind_, length_);
    if (data_ != inline_) PyMem_Free(data_);
    data_ = grown;
    capacity_bytes_ = capacity;
    kind_ = new_kind;
    return true;
}

bool TextBuilder::add_slowly(const void* chars, int kind, Py_ssize_t count, Py_UCS4 widest) {
    if (count == 0) return true;
    if (!make_room(count, kind)) return false;
    // The offset is worked out after `make_room`, which may have replaced both `data_` and
    // `kind_`.
    copy_chars(data_ + static_cast<size_t>(length_) * static_cast<size_t>(kind_), kind_, chars, kind, count);
    length_ += count;
    if (widest > widest_) widest_ = widest;
    return true;
}

bool TextBuilder::append_all(At at, TextBuilder& other) {
    if (injected(at)) return false;
    if (!add(other.data_, other.kind_, other.length_, other.widest_)) return false;
    // Emptied only after the copy has succeeded; on failure `other` still has its characters.
    other.clear();
    return true;
}

bool TextBuilder::truncate(At at, Py_ssize_t length) {
    if (injected(at)) return false;
    if (length >= length_) return true;
    length_ = length;
    // The characters cut off may have been the only wide ones: find the
    // widest kind that is left, so the text made is the host's canonical one.
    if (widest_ > 127) {
        // With 0x20AC cut off and 0xE9 left, the scan gives 233 and `widest_` becomes 255, while
        // the buffer stays at two bytes a character.
        const Py_UCS4 widest = widest_char(data_, kind_, length_);
        widest_ = widest < 128 ? 127 : widest < 256 ? 255 : widest < 65536 ? 65535 : 0x10FFFF;
    }
    return true;
}

Ref TextBuilder::build(At at, bool line_feeds_to_blanks) const {
    Ref text = build_with_room(at, 0, 0);
    if (text && line_feeds_to_blanks) blank_line_feeds_of(text.get());
    return text;
}

Ref TextBuilder::build_with_room(At at, Py_ssize_t extra, Py_UCS4 extra_widest) const {
    if (injected(at)) return Ref();
    if (extra > PY_SSIZE_T_MAX - length_) {
        PyErr_SetString(PyExc_OverflowError, "strings are too large to concat");
        return Ref();
    }
    // The wider of the two limits decides the kind: an ASCII builder with `extra_widest` 0x20AC
    // gets a two-byte text, and `copy_chars` widens into it.
    Ref text = Ref::consume(PyUnicode_New(length_ + extra, extra_widest > widest_ ? extra_widest : widest_));
    if (!text) return Ref();
    // (narrower than the buffer when it was widened for pieces that were
    // later cut off)
    copy_chars(PyUnicode_DATA(text.get()), PyUnicode_KIND(text.get()), data_, kind_, length_);
    return text;
}

// Works in place, since a blank takes the same room as a line feed in every kind.
void blank_line_feeds_of(PyObject* text) {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    with_chars(text, [&](auto* chars) { blank_line_feeds(chars, length); });
}

// `start` counts characters and must lie within 0 and `length()`. With two bytes a character,
// length 10 and start 4, reading begins at byte 8 and takes 6 characters.
Ref TextBuilder::build_from(At at, Py_ssize_t start) const {
    if (injected(at)) return Ref();
    // the host finds the narrowest kind that holds these characters
    return Ref::consume(PyUnicode_FromKindAndData(kind_, data_ + static_cast<size_t>(start) * static_cast<size_t>(kind_),
                                                  length_ - start));
}

}  // namespace host
