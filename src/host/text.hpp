// Long texts assembled from pieces.
//
// A condition text grows by one clause per point. Joining the texts at
// every step would copy the whole text each time; the builder copies each
// piece's characters once into a buffer of its own, which grows by
// doubling and widens (one, two, four bytes a character) when a wider
// piece arrives, and makes the host text once at the end.
#pragma once

#include "host/compat.hpp"
#include "host/ref.hpp"
#include "host/site.hpp"

#include <cstring>
#include <type_traits>
#include <utility>

namespace host {

// memcpy, inline for the short pieces most are
[[gnu::always_inline]] inline void copy_bytes(char* to, const char* from, size_t bytes) {
    if (bytes > 16) {
        std::memcpy(to, from, bytes);
    } else if (bytes >= 8) {
        // two copies of 8 bytes, overlapping in the middle
        std::memcpy(to, from, 8);
        std::memcpy(to + bytes - 8, from + bytes - 8, 8);
    } else if (bytes >= 4) {
        std::memcpy(to, from, 4);
        std::memcpy(to + bytes - 4, from + bytes - 4, 4);
    } else {
        for (size_t i = 0; i < bytes; ++i) to[i] = from[i];
    }
}

// `Char`, const when `Void` is.
template <class Void, class Char>
using ConstLike = typename std::conditional<std::is_const<Void>::value, const Char, Char>::type;

// The one dispatch on a text's kind: `act` called with the characters at
// `data`, `kind` bytes each, as a pointer to their type (Py_UCS1, Py_UCS2
// or Py_UCS4; const when `data` is). Every instantiation of `act` returns
// the same type.
template <class Void, class Act>
[[gnu::always_inline]] inline decltype(auto) with_chars(int kind, Void* data, Act&& act) {
    static_assert(std::is_void<Void>::value, "characters are handed over as void*");
    switch (kind) {
    case PyUnicode_1BYTE_KIND: return act(static_cast<ConstLike<Void, Py_UCS1>*>(data));
    case PyUnicode_2BYTE_KIND: return act(static_cast<ConstLike<Void, Py_UCS2>*>(data));
    default: return act(static_cast<ConstLike<Void, Py_UCS4>*>(data));
    }
}
// The characters of a ready text (compat::ready).
template <class Act>
[[gnu::always_inline]] inline decltype(auto) with_chars(PyObject* text, Act&& act) {
    return with_chars(PyUnicode_KIND(text), PyUnicode_DATA(text), std::forward<Act>(act));
}

class TextBuilder {
public:
    TextBuilder() = default;
    TextBuilder(const TextBuilder&) = delete;
    TextBuilder& operator=(const TextBuilder&) = delete;
    ~TextBuilder() { clear(); }

    // Adds the characters of a text (an exact `str` or an instance of a
    // subclass) at the end.
    bool append(At at, Borrowed text) {
        if (injected(at)) return false;
        PyObject* piece = text.get();
        // most pieces are short ASCII texts, whose characters follow the
        // object's header
        if (PyUnicode_IS_COMPACT_ASCII(piece))
            return add(reinterpret_cast<PyASCIIObject*>(piece) + 1, PyUnicode_1BYTE_KIND,
                       reinterpret_cast<PyASCIIObject*>(piece)->length, 127);
        if (!compat::ready(piece)) return false;
        return add(PyUnicode_DATA(piece), PyUnicode_KIND(piece), PyUnicode_GET_LENGTH(piece),
                   PyUnicode_MAX_CHAR_VALUE(piece));
    }
    // Whether the buffer holds one byte a character (every text so far is
    // Latin-1), so ASCII characters may be written into it directly.
    bool one_byte() const { return kind_ == 1; }
    // Makes room for `bytes` more characters of one byte at the end, while
    // one_byte(). The caller then writes ASCII characters from ascii_end()
    // on and says where it stopped with wrote_ascii().
    bool room_for_ascii(At at, size_t bytes) {
        if (injected(at)) return false;
        return bytes <= capacity_bytes_ - static_cast<size_t>(length_) ||
               make_room(static_cast<Py_ssize_t>(bytes), 1);
    }
    char* ascii_end() { return data_ + length_; }
    void wrote_ascii(const char* end) {
        length_ = end - data_;
        if (widest_ < 127) widest_ = 127;
    }
    // Adds the characters of `other` at the end and empties it.
    bool append_all(At at, TextBuilder& other);
    // Keeps the first `length` characters (0 <= length <= this->length()).
    bool truncate(At at, Py_ssize_t length);
    // The whole text as an exact `str`; with `line_feeds_to_blanks`, every
    // "\n" in it becomes " ". The builder keeps its characters.
    Ref build(At at, bool line_feeds_to_blanks = false) const;
    // The characters from `start` on as an exact `str`.
    Ref build_from(At at, Py_ssize_t start) const;
    // A new exact `str` of length() + `extra` characters, wide enough for
    // the builder's and for `extra_widest`, that begins with the builder's
    // characters. The caller writes the `extra` characters that follow
    // before anything else may see the text (nothing allocated meanwhile).
    Ref build_with_room(At at, Py_ssize_t extra, Py_UCS4 extra_widest) const;

    Py_ssize_t length() const { return length_; }
    void clear();

private:
    // The common case inline: a piece no wider than the buffer that fits.
    bool add(const void* chars, int kind, Py_ssize_t count, Py_UCS4 widest) {
        const size_t at_byte = static_cast<size_t>(length_) * static_cast<size_t>(kind_);
        const size_t bytes = static_cast<size_t>(count) * static_cast<size_t>(kind_);
        if (kind != kind_ || bytes > capacity_bytes_ - at_byte) return add_slowly(chars, kind, count, widest);
        copy_bytes(data_ + at_byte, static_cast<const char*>(chars), bytes);
        length_ += count;
        if (widest > widest_) widest_ = widest;
        return true;
    }
    bool add_slowly(const void* chars, int kind, Py_ssize_t count, Py_UCS4 widest);
    bool make_room(Py_ssize_t count, int kind);

    // Short texts live here and allocate nothing.
    static constexpr size_t inline_bytes = 256;
    alignas(8) char inline_[inline_bytes];
    char* data_ = inline_;
    size_t capacity_bytes_ = inline_bytes;
    int kind_ = 1;            // bytes a character in data_
    Py_ssize_t length_ = 0;   // characters
    Py_UCS4 widest_ = 0;      // the largest character value the kind of any piece allows
};

// Every "\n" of a new text, which nothing else holds yet, made " ".
void blank_line_feeds_of(PyObject* text);

}  // namespace host
