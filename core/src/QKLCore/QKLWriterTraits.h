#pragma once

namespace QKL {

class QKLMessageIterator;

/// What every field writer says about the elements it creates. These defaults mean no namespace and no type.
///
/// A value type brings two functors:
///     struct Writer : QKLWriterTraits { int operator()(QKLMessageIterator&, const T&) const; };
///     struct Reader { int operator()(const QKLMessageIterator&, T&) const; };
struct QKLWriterTraits {
    static constexpr int NO_TYPE_ID = 50;
    static constexpr int FIRST_TYPE_ID = 101;

    static int getNSID() { return 0; }
    static const char* getStrNSID() { return ""; }
    static int getTypeID() { return NO_TYPE_ID; }
    static const char* getStrTypeID() { return ""; }
};

}  // namespace QKL
