#pragma once
// --results FILE: the production record, one JSON line per board result and per run summary,
// appended to a file that several runs and stations may share. Each line is written whole
// under the file's lock (so lines of two writers never mix), after a line end for a line a
// killed writer left torn, and is on the disk before Append returns: a board is reported done
// only once its line is kept. One backend file per system (results_file_posix.cpp).

#include <cstdint>
#include <string>

namespace tarvel {

// How long Append waits for another writer's lock before it gives up.
constexpr int RESULTS_LOCK_WAIT_MS = 10000;

class CResultsFile {
public:
    CResultsFile() = default;
    ~CResultsFile() { Close(); }
    CResultsFile(const CResultsFile&) = delete;
    CResultsFile& operator=(const CResultsFile&) = delete;
    // Opens path for appending, made when it is absent; false with the system's reason.
    bool Open(const std::string& path, std::string& error);
    // How long Append waits for another writer's lock (RESULTS_LOCK_WAIT_MS unless a test
    // shortens it).
    void SetLockWait(int ms) { m_lockWaitMs = ms; }
    // Appends line (which ends with '\n') and flushes it to the disk; false with the reason. A
    // file removed or replaced since it was opened takes no line: the line would be lost.
    bool Append(const std::string& line, std::string& error);
    void Close();

private:
    intptr_t m_handle = -1;
    std::string m_path;
    int m_lockWaitMs = RESULTS_LOCK_WAIT_MS;
};

// A lock wait in words: "10 s"; "0.05 s" for one shorter than a second.
inline std::string LockWaitText(int ms) {
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s"
                          : std::to_string(ms / 1000) + "." +
                                std::to_string(1000 + ms % 1000).substr(1) + " s";
}

// Why Append refuses a file that is gone from its name.
constexpr const char* RESULTS_FILE_GONE =
    "the file was removed or replaced since the run opened it";

} // namespace tarvel
