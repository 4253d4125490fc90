#pragma once
// The file calls CTextFile makes, one backend file per system (file_access_posix.cpp). Bytes
// are read as they stand (binary); paths are UTF-8.

#include <cstddef>
#include <cstdint>

namespace tarvel {

using FileHandle = intptr_t;
constexpr FileHandle NO_FILE = -1;

// Opens path ("-": standard input) for reading. A regular file is read in place; anything else
// that can be read from start to end (a pipe, a FIFO) is first copied whole into a private,
// sealed snapshot, and so is a regular file when snapshotAlways is set and it is not sealed
// already. Directories, device nodes and a standard input that is a terminal are refused. On
// failure NO_FILE, with the system's reason in error (errorSize bytes) and, where kind is given,
// what kind of failure it was.
enum class FileOpenFailure { None, NotFound, NoAccess, Other };
FileHandle FileOpenForReading(const char* path, bool snapshotAlways, char* error, size_t errorSize,
                              FileOpenFailure* kind = nullptr);
// A private, sealed file holding size bytes of data, read from its start; a child process given
// it reads the same bytes. NO_FILE on failure, with the reason in error.
FileHandle FileFromBytes(const char* data, size_t size, char* error, size_t errorSize);
// Reads at most size bytes: the bytes read, 0 at the end of the file, -1 on an error.
long FileRead(FileHandle file, char* buffer, size_t size);
// Reads at most size bytes from offset, whatever the file position: the bytes read, 0 past the
// end, -1 on an error.
long FileReadAt(FileHandle file, uint64_t offset, char* buffer, size_t size);
// Writes all size bytes (at the end of the file where it was opened for appending), as many
// writes as the system takes; false on an error, with the system's error left as it set it.
bool FileWriteAll(FileHandle file, const char* data, size_t size);
// Back to the first byte; false on failure.
bool FileRewind(FileHandle file);
// The file's size in bytes; 0 when the system does not say.
uint64_t FileSize(FileHandle file);
void FileClose(FileHandle file);

} // namespace tarvel
