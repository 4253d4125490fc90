#pragma once
// A file read as text in line pieces, with a fixed read buffer.
//
// Any run of carriage returns right before a line feed is dropped, so LF, CR LF and CR CR LF
// files read alike; any other carriage return is kept. A UTF-8 byte-order mark at the very start of
// the file is skipped. Nothing is allocated after Open.
//
// What a file is read from: a regular file is read in place. Anything else that can be read
// once from start to end (standard input as "-", a pipe, a FIFO, <(...)) is copied whole into a
// private snapshot first, so that it can be read again from its start. With snapshots on
// (SetSnapshot), a regular file is copied too, so that the file is read exactly once and later
// reads see those bytes whatever happens to the file meanwhile. A snapshot is sealed against
// change; a sealed file (one this program handed to another) is read in place. Directories and
// device nodes are refused.

#include "core/image/file_access.h"

#include <cstddef>
#include <cstdint>

namespace tarvel {

// The largest file a snapshot takes: far beyond any firmware for the 5 MiB flash window.
constexpr uint64_t TEXT_FILE_SNAPSHOT_LIMIT = uint64_t{256} << 20;

class CTextFile {
public:
    CTextFile() = default;
    CTextFile(const CTextFile&) = delete;
    CTextFile& operator=(const CTextFile&) = delete;
    ~CTextFile() { Close(); }

    // Copy regular files into a snapshot on Open as well (see above).
    void SetSnapshot(bool always) { m_snapshotAlways = always; }

    // Opens path ("-": standard input) for reading; false when it cannot be opened or read
    // (ErrorText tells why).
    bool Open(const char* path);
    // Reads a file opened already (FileOpenForReading), which it then owns, from its start.
    bool Adopt(FileHandle file);
    void Close();
    bool IsOpen() const { return m_fd != NO_FILE; }
    // Why the last Open failed, as the system words it ("No such file or directory").
    const char* ErrorText() const { return m_error; }
    // The descriptor read from: a sealed snapshot when one was made. -1 when not open.
    FileHandle Descriptor() const { return m_fd; }

    // Back to the first character; clears the end-of-file state. False when not open.
    bool Rewind();

    // The size of what is read, in bytes; 0 when the system does not say or none is open.
    uint64_t Size() const { return IsOpen() ? FileSize(m_fd) : 0; }

    // True once a read has met the end of the file (as feof after fgets).
    bool AtEnd() const { return m_eof; }

    // Reads at most limit - 1 characters into dest, stopping after a line feed, and terminates
    // them with a NUL (as fgets). Returns the number of characters read; 0 at end of file.
    size_t ReadPiece(char* dest, size_t limit);

    // The next piece as ReadPiece reads it, left where it lies in the read buffer when it lies
    // there whole (line then points into the buffer, valid until the next read), otherwise
    // copied into dest as ReadPiece does (line points to dest). Not terminated with a NUL.
    size_t NextPiece(char* dest, size_t limit, const char*& line);

    // The next n characters where they lie in the read buffer (valid until the next read), or
    // nullptr when fewer lie there now; Skip(n) then passes them as a read would.
    const char* Peek(size_t n) const {
        return m_ordinaryCarriageReturns == 0 && m_end - m_pos >= n ? m_buffer + m_pos : nullptr;
    }
    void Skip(size_t n) { m_pos += n; }

private:
    bool Refill();
    bool Fail(const char* text);

    static constexpr size_t BUFFER_SIZE = 1 << 16;

    FileHandle m_fd = NO_FILE;
    bool m_snapshotAlways = false;
    bool m_eof = false;
    bool m_atStart = false;               // the next chunk is the file's first: skip a BOM
    size_t m_heldCarriageReturns = 0;     // CRs that ended the last raw chunk; an LF may follow
    size_t m_ordinaryCarriageReturns = 0; // CRs no LF followed, handed out before the buffer
    size_t m_pos = 0;
    size_t m_end = 0;
    char m_error[160] = "";
    char m_buffer[BUFFER_SIZE + 1];
};

} // namespace tarvel
