#pragma once
// One flasher per device on this host: a session holds an advisory lock named after its
// device's identity (a file under /run/lock, or the temporary folder where that is not
// writable) for as long as it talks to the device. A second tarvel-flash that names the same
// device is refused with the first one's process id. The lock goes with the process, however
// it ends. One backend file per system (target_lock_posix.cpp: flock; target_lock_win32.cpp:
// LockFileEx).

#include <cstdint>
#include <string>

namespace tarvel {

class CTargetLock {
public:
    CTargetLock() = default;
    CTargetLock(const CTargetLock&) = delete;
    CTargetLock& operator=(const CTargetLock&) = delete;
    ~CTargetLock() { Release(); }

    // Takes the lock of identity without waiting. False when another process holds it (error
    // names its process id) or the lock file cannot be had (error says why).
    bool Acquire(const std::string& identity, std::string& error);
    void Release();

    // The lock file of identity.
    static std::string PathOf(const std::string& identity);
    // The refusal when process pid (0: not known) holds the lock.
    static std::string HeldBy(long pid);

private:
    intptr_t m_lock = -1; // the open lock file, -1 when none
};

// The folder lock files live in, ending in its separator (the backend's).
std::string LockFolder();

} // namespace tarvel
