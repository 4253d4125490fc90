#pragma once
// One flasher per device on this host, whoever runs it: a session holds an advisory lock named
// after its device's identity (a file under /run/lock, or where that is not writable under
// /tmp/tarvel-lock, a folder every user can make locks in; never a folder of one user's own)
// for as long as it talks to the device, and removes the file when it is done. A run that cannot
// take a lock is refused, never run unlocked. A second tarvel-flash that names the same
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

    // Takes the lock of identity without waiting. False when another process or another
    // session of this one holds it (error names the holder; Held() is true) or the lock file
    // cannot be had (error says why).
    bool Acquire(const std::string& identity, std::string& error);
    void Release();
    // The last Acquire failed because the lock is held (not because of the lock file).
    bool Held() const { return m_held; }

    // The lock file of identity.
    static std::string PathOf(const std::string& identity);
    // The refusal when process pid (0: not known) holds the lock; self is this process's id.
    static std::string HeldBy(long pid, long self);

private:
    intptr_t m_lock = -1; // the open lock file, -1 when none
    std::string m_path;   // its name
    bool m_held = false;
};

// The folder lock files live in, ending in its separator (the backend's); "" when there is none
// that every user can make locks in.
std::string LockFolder();
// POSIX: base/tarvel-lock, made with mode 1777 when missing; "" unless it is a folder (not a
// link) of mode 1777.
std::string SharedLockFolder(const std::string& base);

} // namespace tarvel
