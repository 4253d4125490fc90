#pragma once
// A file read as text in line pieces, with a fixed read buffer.
//
// A carriage return right before a line feed is dropped, so CR LF and LF files read alike;
// any other carriage return is kept. Nothing is allocated after Open.

#include <cstddef>
#include <cstdint>

class CTextFile {
public:
    CTextFile() = default;
    CTextFile(const CTextFile&) = delete;
    CTextFile& operator=(const CTextFile&) = delete;
    ~CTextFile() { Close(); }

    // Opens path for reading; false when it cannot be opened or is not a regular file.
    bool Open(const char* path);
    void Close();
    bool IsOpen() const { return m_fd >= 0; }

    // Back to the first character; clears the end-of-file state. False when not open.
    bool Rewind();

    // True once a read has met the end of the file (as feof after fgets).
    bool AtEnd() const { return m_eof; }

    // Reads at most limit - 1 characters into dest, stopping after a line feed, and terminates
    // them with a NUL (as fgets). Returns the number of characters read; 0 at end of file.
    size_t ReadPiece(char* dest, size_t limit);

private:
    bool Refill();

    static constexpr size_t BUFFER_SIZE = 1 << 16;

    int m_fd = -1;
    bool m_eof = false;
    bool m_heldCarriageReturn = false; // a CR ended the last raw chunk; its LF may follow
    size_t m_pos = 0;
    size_t m_end = 0;
    char m_buffer[BUFFER_SIZE + 1];
};
