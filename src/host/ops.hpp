// The host operations the evaluation uses, one small function each.
//
// Each takes the call site first (`HERE(line)`), so that the fault-injection
// build can make any one of them fail, and each says "failed" by the rule of
// ref.hpp.
#pragma once

#include "host/compat.hpp"
#include "host/fast_paths.hpp"
#include "host/number_text.hpp"
#include "host/ref.hpp"
#include "host/site.hpp"

#include <cstring>

namespace host {

using compat::arguments_offset;

// --- creating -------------------------------------------------------------

inline Ref new_dict(At at) {
    if (injected(at)) return Ref();
    return Ref::consume(PyDict_New());
}

inline Ref new_list(At at) {
    if (injected(at)) return Ref();
    return Ref::consume(PyList_New(0));
}

// A list of `size` empty slots, each to be filled once with fill_slot()
// before anything else is allocated: a collection could show a list with
// empty slots to host code.
inline Ref new_list_of(At at, Py_ssize_t size) {
    if (injected(at)) return Ref();
    return Ref::consume(PyList_New(size));
}

inline void fill_slot(Borrowed list, Py_ssize_t index, Ref&& item) {
    PyList_SET_ITEM(list.get(), index, item.relinquish());
}

// Guard (list room): the list is an exact list made here, and nothing runs
// between making it and showing it empty.
// An empty list of ours with room for `room` items, which append_own()
// puts in place without growing it. The list never shows an empty slot:
// it holds exactly the items put in so far.
inline Ref new_list_with_room(At at, Py_ssize_t room) {
    if (injected(at)) return Ref();
    if (!fast::list_room) return Ref::consume(PyList_New(0));
    Ref list = Ref::consume(PyList_New(room));
    if (list) compat::set_size(list.get(), 0);
    return list;
}

// list.append(item) for an exact list of ours: into the next slot while the
// list has room for it now (read afresh each time, as host code run in
// between may have changed the list), else the host's append.
inline bool append_own(At at, Borrowed list, Borrowed item) {
    if (injected(at)) return false;
    PyListObject* object = reinterpret_cast<PyListObject*>(list.get());
    const Py_ssize_t size = Py_SIZE(object);
    if (fast::list_room && size < object->allocated) {
        object->ob_item[size] = Ref::own(item).relinquish();
        compat::set_size(list.get(), size + 1);
        fast::took(fast::Path::list_room);
        return true;
    }
    return PyList_Append(list.get(), item.get()) == 0;
}

// A new dict with the entries of an exact dict, in its order.
inline Ref copy_dict(At at, Borrowed dict) {
    if (injected(at)) return Ref();
    return Ref::consume(PyDict_Copy(dict.get()));
}

// --- inserting ------------------------------------------------------------

inline bool set_item(At at, Borrowed dict, Borrowed key, Borrowed value) {
    if (injected(at)) return false;
    return PyDict_SetItem(dict.get(), key.get(), value.get()) == 0;
}

inline bool append(At at, Borrowed list, Borrowed item) {
    if (injected(at)) return false;
    return PyList_Append(list.get(), item.get()) == 0;
}

// --- reading --------------------------------------------------------------

// The KeyError a dict raises for a missing key: its argument is the key,
// even when the key is itself a tuple. Raises (or fails trying): either way
// an exception is pending afterwards.
inline void raise_key_error(Borrowed key) {
    const Ref args = Ref::consume(PyTuple_Pack(1, key.get()));
    if (args) PyErr_SetObject(PyExc_KeyError, args.get());
}

// `record[key]`: an exact dict is read directly, anything else through the
// host's generic subscript, so that a mapping's own lookup rules apply.
inline Ref lookup_key(At at, Borrowed record, Borrowed key) {
    if (injected(at)) return Ref();
    if (PyDict_CheckExact(record.get())) {
        PyObject* value = PyDict_GetItemWithError(record.get(), key.get());
        if (value != nullptr) return Ref::own(value);
        if (!PyErr_Occurred()) raise_key_error(key);
        return Ref();
    }
    return Ref::consume(PyObject_GetItem(record.get(), key.get()));
}

// `record[key]` where a missing key of an exact dict is an answer, not an
// exception: yes and the value; no when an exact dict has no such key
// (nothing raised); failed otherwise, a mapping's own KeyError included.
inline Answer find_key(At at, Borrowed record, Borrowed key, Ref& value) {
    if (injected(at)) return Answer::failed;
    if (PyDict_CheckExact(record.get())) {
        PyObject* found = PyDict_GetItemWithError(record.get(), key.get());
        if (found != nullptr) {
            value = Ref::own(found);
            return Answer::yes;
        }
        return PyErr_Occurred() ? Answer::failed : Answer::no;
    }
    value = Ref::consume(PyObject_GetItem(record.get(), key.get()));
    return value ? Answer::yes : Answer::failed;
}

// Whether `record` is an exact dict whose keys are all exact texts: looking
// a text up in it then runs no code but the host's own (no key's __eq__).
// Answered from the dict's own record of its keys, at once; false when
// that record cannot be read (compat.hpp).
inline bool text_keyed_dict(Borrowed record) {
    PyObject* dict = record.get();
    return PyDict_CheckExact(dict) && compat::has_text_keys_only(dict);
}

// Whether the end of `object` can run no code and be seen by none: an
// exact str, int or float (no finaliser, no weak reference), None or a bool.
inline bool lifetime_unseen(PyObject* object) {
    return PyUnicode_CheckExact(object) || PyLong_CheckExact(object) || PyFloat_CheckExact(object) ||
           object == Py_None || PyBool_Check(object);
}

// `sequence[index]` for a small constant index, whose integer object is
// `index_object`: an exact list or tuple is read directly when the index is
// in range; anything else, and every error, is the host's subscript.
inline Ref item_at(At at, Borrowed sequence, Py_ssize_t index, Borrowed index_object) {
    if (injected(at)) return Ref();
    PyObject* object = sequence.get();
    if (PyList_CheckExact(object) && index < PyList_GET_SIZE(object))
        return Ref::own(PyList_GET_ITEM(object, index));
    if (PyTuple_CheckExact(object) && index < PyTuple_GET_SIZE(object))
        return Ref::own(PyTuple_GET_ITEM(object, index));
    return Ref::consume(PyObject_GetItem(object, index_object.get()));
}

inline Ref getattr(At at, Borrowed object, Borrowed name) {
    if (injected(at)) return Ref();
    return Ref::consume(PyObject_GetAttr(object.get(), name.get()));
}

// --- calling --------------------------------------------------------------

// callable(*args), positional arguments only.
template <class... Args>
Ref call(At at, Borrowed callable, const Args&... args) {
    if (injected(at)) return Ref();
    // One free slot in front lets the callee reuse the array for a bound call.
    PyObject* argv[] = {nullptr, Borrowed(args).get()...};
    return Ref::consume(compat::call(callable.get(), argv + 1, sizeof...(Args) | arguments_offset));
}

// callable(name=value) for one keyword, `keyword_names` being the tuple (name,).
inline Ref call_with_keyword(At at, Borrowed callable, Borrowed keyword_names, Borrowed value) {
    if (injected(at)) return Ref();
    PyObject* argv[] = {nullptr, value.get()};
    return Ref::consume(compat::call(callable.get(), argv + 1, 0 | arguments_offset, keyword_names.get()));
}

// --- testing --------------------------------------------------------------

// The host's truth test; True, False and None are decided without a call.
inline Answer truth(At at, Borrowed value) {
    if (injected(at)) return Answer::failed;
    if (value.get() == Py_True) return Answer::yes;
    if (value.get() == Py_False || value.get() == Py_None) return Answer::no;
    return answer_of(PyObject_IsTrue(value.get()));
}

// Whether two exact texts hold the same characters.
inline Answer same_characters(At at, Borrowed a, Borrowed b) {
    if (injected(at)) return Answer::failed;
    if (!compat::ready(a.get()) || !compat::ready(b.get())) return Answer::failed;
    const Py_ssize_t length = PyUnicode_GET_LENGTH(a.get());
    if (length != PyUnicode_GET_LENGTH(b.get())) return Answer::no;
    if (PyUnicode_KIND(a.get()) != PyUnicode_KIND(b.get())) return Answer::no;
    return std::memcmp(PyUnicode_DATA(a.get()), PyUnicode_DATA(b.get()),
                       static_cast<size_t>(length) * PyUnicode_KIND(a.get())) == 0
               ? Answer::yes
               : Answer::no;
}

// `value == text` tested for truth, `text` being an exact text: the very
// object is equal; an exact text compares its characters; None is unequal
// without a comparison; anything else is the host's rich comparison, with
// `value` on the left, and the outcome's truth.
inline Answer equals_text(At at, Borrowed value, Borrowed text) {
    if (value.is(text)) return Answer::yes;
    if (PyUnicode_CheckExact(value.get())) return same_characters(at, value, text);
    if (value.get() == Py_None) return Answer::no;
    if (injected(at)) return Answer::failed;
    Ref outcome = Ref::consume(PyObject_RichCompare(value.get(), text.get(), Py_EQ));
    if (!outcome) return Answer::failed;
    return truth(at, outcome);
}

// --- converting and computing ---------------------------------------------

// str(value): the host's str type called with one argument. For exact
// texts, integers and floats the outcome is the value's own str form.
inline Ref str_of(At at, Borrowed value) {
    if (injected(at)) return Ref();
    PyObject* object = value.get();
    if (PyUnicode_CheckExact(object)) return Ref::own(object);
    if (fast::number_text && (PyLong_CheckExact(object) || PyFloat_CheckExact(object))) {
        fast::took(fast::Path::number_text);
        return number_text(value);
    }
    PyObject* argv[] = {nullptr, object};
    return Ref::consume(compat::call(reinterpret_cast<PyObject*>(&PyUnicode_Type), argv + 1,
                                     1 | arguments_offset));
}

// The text of a value placed into a larger text: an exact text as it is, an
// exact integer or float by its str form, anything else as format(value, "").
inline Ref text_of(At at, Borrowed value, Borrowed empty_text) {
    if (injected(at)) return Ref();
    PyObject* object = value.get();
    if (PyUnicode_CheckExact(object)) return Ref::own(object);
    if (PyLong_CheckExact(object) || PyFloat_CheckExact(object))
        return Ref::consume(PyObject_Str(object));
    return Ref::consume(PyObject_Format(object, empty_text.get()));
}

inline Ref add(At at, Borrowed a, Borrowed b) {
    if (injected(at)) return Ref();
    return Ref::consume(PyNumber_Add(a.get(), b.get()));
}

inline Ref add_in_place(At at, Borrowed a, Borrowed b) {
    if (injected(at)) return Ref();
    return Ref::consume(PyNumber_InPlaceAdd(a.get(), b.get()));
}

inline Ref subtract(At at, Borrowed a, Borrowed b) {
    if (injected(at)) return Ref();
    return Ref::consume(PyNumber_Subtract(a.get(), b.get()));
}

inline Ref true_divide(At at, Borrowed a, Borrowed b) {
    if (injected(at)) return Ref();
    return Ref::consume(PyNumber_TrueDivide(a.get(), b.get()));
}

// len(object), into `length`.
inline bool length(At at, Borrowed object, Py_ssize_t& length) {
    if (injected(at)) return false;
    length = PyObject_Size(object.get());
    return length >= 0;
}

inline Ref new_int(At at, Py_ssize_t value) {
    if (injected(at)) return Ref();
    return Ref::consume(PyLong_FromSsize_t(value));
}

inline Ref new_float(At at, double value) {
    if (injected(at)) return Ref();
    return Ref::consume(PyFloat_FromDouble(value));
}

// object[:stop]
inline Ref slice_to(At at, Borrowed object, Borrowed stop) {
    if (injected(at)) return Ref();
    Ref slice = Ref::consume(PySlice_New(nullptr, stop.get(), nullptr));
    if (!slice) return Ref();
    return Ref::consume(PyObject_GetItem(object.get(), slice.get()));
}

// --- iterating ------------------------------------------------------------

inline Ref iterate(At at, Borrowed iterable) {
    if (injected(at)) return Ref();
    return Ref::consume(PyObject_GetIter(iterable.get()));
}

// Draws the next item into `item`: yes; no when the iterator is exhausted
// (a StopIteration it raised is cleared), `item` then empty.
inline Answer next_item(At at, Borrowed iterator, Ref& item) {
    if (injected(at)) return Answer::failed;
    item = Ref::consume(PyIter_Next(iterator.get()));
    if (item) return Answer::yes;
    return PyErr_Occurred() ? Answer::failed : Answer::no;
}

// list(iterator): everything the iterator has left.
inline Ref rest_of(At at, Borrowed iterator) {
    if (injected(at)) return Ref();
    return Ref::consume(PySequence_List(iterator.get()));
}

// A walk over the elements of a value: an exact list or tuple by index while
// the index is below its current length, anything else through the host's
// iteration protocol.
//
// What it holds goes as in Python's `for` loop: the value itself as soon as
// it has handed out its iterator (an exact list or tuple is its own
// iterator here, and is held); each element until the next one is drawn
// (by the caller's `item`); and at the end the iterator, or the list or
// tuple as their iterators let go of it once exhausted, before the last
// element.
class Walk {
public:
    bool start(At at, Ref&& iterable) {
        Ref value = std::move(iterable);
        if (injected(at)) return false;
        by_index_ = PyList_CheckExact(value.get()) || PyTuple_CheckExact(value.get());
        if (by_index_) {
            sequence_ = std::move(value);
            return true;
        }
        sequence_ = Ref::consume(PyObject_GetIter(value.get()));
        return static_cast<bool>(sequence_);
    }

    // How many elements an exact list or tuple holds now; 0 for anything
    // else, whose length is not known before the walk.
    Py_ssize_t known_length() const {
        if (!by_index_ || !sequence_) return 0;
        PyObject* sequence = sequence_.get();
        return PyList_CheckExact(sequence) ? PyList_GET_SIZE(sequence) : PyTuple_GET_SIZE(sequence);
    }

    // The next element into `item`: yes; no at the end, `item` then empty
    // (and let go after the iterator).
    Answer next(At at, Ref& item) {
        if (!by_index_) {
            Ref drawn;
            const Answer next = next_item(at, sequence_, drawn);
            if (next == Answer::no) sequence_.reset();
            item = std::move(drawn);
            return next;
        }
        if (injected(at)) return Answer::failed;
        PyObject* sequence = sequence_.get();
        if (sequence != nullptr && index_ < known_length()) {
            item = Ref::own(PyList_CheckExact(sequence) ? PyList_GET_ITEM(sequence, index_)
                                                        : PyTuple_GET_ITEM(sequence, index_));
            ++index_;
            return Answer::yes;
        }
        sequence_.reset();
        item.reset();
        return Answer::no;
    }

private:
    Ref sequence_;  // the list or tuple, or the iterator
    Py_ssize_t index_ = 0;
    bool by_index_ = false;
};

}  // namespace host
