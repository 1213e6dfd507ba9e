// The arithmetic of a sparse input's copy: which of the copy's bytes a hole in the input leaves
// unwritten.
#ifndef TRIMLEAD_REPAIR_HOLES_H
#define TRIMLEAD_REPAIR_HOLES_H

#include <sys/types.h>

// The copy's bytes from its byte from up to, not including, its byte to.
struct CopyRange {
    off_t from = 0;
    off_t to = 0;

    constexpr bool empty() const { return to <= from; }
};

// A hole in the input, as its file system tells it: from its byte start up to its byte end, where
// data begins again or, for the last hole, where the input ends.
struct InputHole {
    off_t start = 0;
    off_t end = 0;
    bool last = false;
};

constexpr off_t round_down(off_t offset, off_t block) {
    return offset / block * block;
}

constexpr off_t round_up(off_t offset, off_t block) {
    return round_down(offset + block - 1, block);
}

// The block that the copy leaves unwritten whole: its file system's, where that is a whole number
// of pages, so that the writes after a hole still start on a page boundary; the page otherwise.
constexpr off_t copy_block(long file_system_block, off_t page) {
    return file_system_block > 0 && file_system_block % page == 0 ? file_system_block : page;
}

// The copy's byte n is the input's byte n + 1, so a hole from a to b is the copy's from a - 1 to
// b - 1 (from 0 for a hole at the input's start, whose first byte is dropped). Only the copy's
// whole blocks inside it are left unwritten: its edges share a block with data and are written
// with the zeros read from the hole, so that every write after a hole starts on a block boundary.
// A last hole is left unwritten to the copy's end, whose size is set at the end of the copy.
// Empty when the hole holds no whole block of the copy.
constexpr CopyRange unwritten_part(const InputHole& hole, off_t block) {
    const off_t from = round_up(hole.start > 0 ? hole.start - 1 : 0, block);
    const off_t to = hole.last ? hole.end - 1 : round_down(hole.end - 1, block);
    return from < to ? CopyRange{from, to} : CopyRange{};
}

#endif
