// The Windows HID layer against a fake of the Win32 calls it makes: enumeration through
// SetupAPI, how the device is opened, report writes and bounded overlapped reads. Wine has no
// HID device to talk to; this is where the Windows HID path is tested.

#include "core/transport/hid_link.h"
#include "core/transport/hid_win32.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <map>
#include <string>
#include <vector>

using namespace tarvel;

namespace {

using Bytes = std::vector<uint8_t>;

// One HID interface the fake system lists. Its index in FakeWin32::devices is its identity: the
// enumeration index, the handle values and the device node number are all worked out from it.
struct FakeDevice {
    std::wstring path;
    USHORT vendorId = 0, productId = 0;
    std::wstring serial, manufacturer, product;
    bool queryOpens = true; // an open without access (enumeration) works
    // When false, the query open still works but GetAttributes fails, so enumeration has to drop
    // the device after opening it and still close the handle.
    bool hasAttributes = true;
    DWORD openError = 0; // non-zero: a read-write open fails with it
};

// Device nodes: an interface's node is 100 + its index; the rest are in FakeWin32::nodes.
struct FakeNode {
    // 0 marks the top of the tree: GetParentFake then reports that there is no parent, which ends
    // a climb.
    DEVINST parent;
    std::wstring id;
    std::wstring locationPaths; // NUL-separated, ends in two NULs; "" for none
};

// How the next pending request ends.
enum class Ending { AtOnce, Signalled, TimesOut, DoneAtCancel, Fails };

// State shared by all the fake calls. A test sets the devices, nodes, input and ending; the calls
// record what was asked of them. The ending holds for every request until the test changes it.
struct FakeWin32 {
    std::vector<FakeDevice> devices;
    int openHandles = 0;
    bool listDestroyed = false;
    std::vector<std::pair<DWORD, DWORD>> opens; // access and flags of each read-write open
    DWORD lastError = 0;
    // Reads and writes.
    Ending ending = Ending::AtOnce;
    // Deliver copies all of it into the reader's buffer, so it must not be longer than the 65
    // bytes that ReadFileFake expects to be offered.
    Bytes input;                // the next input report, ID first
    std::vector<Bytes> written; // every report written
    int cancels = 0;
    DWORD waitedMs = 0;
    // Set when a read is left pending and cleared by ResultFake, which also uses it to tell a
    // read's result from a write's.
    bool pendingRead = false;
    void* pendingBuffer = nullptr;
    std::map<DEVINST, FakeNode> nodes;
};
// The Win32 calls are plain function pointers with no context argument, so they find their state
// here. It is set from SetUp to TearDown only; a fake call outside that span would go through a
// null pointer.
FakeWin32* g_fake = nullptr;

// A recognisable value that is only compared, never dereferenced. It shows that the list handed
// out by GetClassDevs is the one used and released.
HDEVINFO const FAKE_SET = reinterpret_cast<HDEVINFO>(0x7700);
// Handle values carry the device index and the kind of open. Device 1 gets 0x1002 for a query and
// 0x2002 for read-write. The ranges stay apart as long as there are fewer than 2048 devices.
constexpr uintptr_t QUERY_BASE = 0x1000, OPEN_BASE = 0x2000;

void WINAPI GetHidGuid(LPGUID guid) {
    *guid = GUID{0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};
}

// Undoes the coding of CreateFileFake: 0x2002 is at or above OPEN_BASE, so (0x2002 - 0x2000) / 2
// gives device 1. Only handles made there give a valid index.
size_t IndexOf(HANDLE h) {
    auto v = reinterpret_cast<uintptr_t>(h);
    return (v >= OPEN_BASE ? v - OPEN_BASE : v - QUERY_BASE) / 2;
}

BOOLEAN WINAPI GetAttributes(HANDLE h, PHIDD_ATTRIBUTES a) {
    const FakeDevice& d = g_fake->devices[IndexOf(h)];
    // As with the real call, the caller must fill in Size beforehand; a structure without it is
    // refused just like a device without attributes.
    if (!d.hasAttributes || a->Size != sizeof(HIDD_ATTRIBUTES))
        return FALSE;
    a->VendorID = d.vendorId;
    a->ProductID = d.productId;
    a->VersionNumber = 0x0100;
    return TRUE;
}

// The limit is in bytes, not characters, and includes the closing NUL: "SN7" needs 8 bytes. An
// empty text fails, as for a device that has no such string, so callers must cope with FALSE.
BOOLEAN CopyText(const std::wstring& text, PVOID buffer, ULONG bytes) {
    if (text.empty() || (text.size() + 1) * sizeof(wchar_t) > bytes)
        return FALSE;
    std::memcpy(buffer, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
    return TRUE;
}
BOOLEAN WINAPI GetSerial(HANDLE h, PVOID b, ULONG n) {
    return CopyText(g_fake->devices[IndexOf(h)].serial, b, n);
}
BOOLEAN WINAPI GetManufacturer(HANDLE h, PVOID b, ULONG n) {
    return CopyText(g_fake->devices[IndexOf(h)].manufacturer, b, n);
}
BOOLEAN WINAPI GetProduct(HANDLE h, PVOID b, ULONG n) {
    return CopyText(g_fake->devices[IndexOf(h)].product, b, n);
}

HDEVINFO WINAPI GetClassDevs(const GUID*, PCWSTR, HWND, DWORD flags) {
    EXPECT_EQ(flags, DWORD(DIGCF_PRESENT | DIGCF_DEVICEINTERFACE));
    // Cleared for each new list, so that finding it true later proves that the most recent list
    // was released.
    g_fake->listDestroyed = false;
    return FAKE_SET;
}

BOOL WINAPI EnumInterfaces(HDEVINFO set, PSP_DEVINFO_DATA, const GUID*, DWORD index,
                           PSP_DEVICE_INTERFACE_DATA item) {
    EXPECT_EQ(set, FAKE_SET);
    EXPECT_EQ(item->cbSize, sizeof(SP_DEVICE_INTERFACE_DATA));
    if (index >= g_fake->devices.size())
        return FALSE;
    // The index travels in the field SetupAPI keeps for itself; GetDetail reads it back to find
    // the device. Callers only have to pass the item on unchanged.
    item->Reserved = index;
    return TRUE;
}

// Serves the usual two-step use: a call without a buffer fails but tells the size needed, and a
// second call with that much room gets the path.
BOOL WINAPI GetDetail(HDEVINFO, PSP_DEVICE_INTERFACE_DATA item,
                      PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail, DWORD size, PDWORD required,
                      PSP_DEVINFO_DATA device) {
    const std::wstring& path = g_fake->devices[item->Reserved].path;
    // The fixed part before the path plus the path and its NUL. For the 14 characters of
    // \\?\hid#locked that is 4 + 15 * 2 = 34 bytes.
    DWORD need = static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) +
                                    (path.size() + 1) * sizeof(wchar_t));
    if (required)
        *required = need;
    if (!detail || size < need)
        return FALSE;
    // cbSize has to be the size of the declared structure, not of the larger buffer that holds it;
    // the real call refuses anything else.
    EXPECT_EQ(detail->cbSize, sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W));
    std::memcpy(detail->DevicePath, path.c_str(), (path.size() + 1) * sizeof(wchar_t));
    if (device) {
        EXPECT_EQ(device->cbSize, sizeof(SP_DEVINFO_DATA));
        // Ties the interface to the node tree: the device at index 1 has node 101, which is its
        // key in FakeWin32::nodes.
        device->DevInst = static_cast<DEVINST>(100 + item->Reserved);
    }
    return TRUE;
}

BOOL WINAPI DestroyList(HDEVINFO set) {
    EXPECT_EQ(set, FAKE_SET);
    g_fake->listDestroyed = true;
    return TRUE;
}

// Access 0 is a query open, as enumeration uses; anything else counts as a read-write open. The
// path must match exactly here, case included, while OpenInterfaceFake ignores case.
HANDLE WINAPI CreateFileFake(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES,
                             DWORD disposition, DWORD flags, HANDLE) {
    EXPECT_EQ(share, DWORD(FILE_SHARE_READ | FILE_SHARE_WRITE));
    EXPECT_EQ(disposition, DWORD(OPEN_EXISTING));
    for (size_t k = 0; k < g_fake->devices.size(); ++k) {
        const FakeDevice& d = g_fake->devices[k];
        if (d.path != path)
            continue;
        if (access == 0) {
            if (!d.queryOpens) {
                g_fake->lastError = ERROR_ACCESS_DENIED;
                return INVALID_HANDLE_VALUE;
            }
            ++g_fake->openHandles;
            return reinterpret_cast<HANDLE>(QUERY_BASE + 2 * k);
        }
        // Noted before the refusal below, so failed attempts are in the list too.
        g_fake->opens.push_back({access, flags});
        if (d.openError) {
            g_fake->lastError = d.openError;
            return INVALID_HANDLE_VALUE;
        }
        ++g_fake->openHandles;
        return reinterpret_cast<HANDLE>(OPEN_BASE + 2 * k);
    }
    g_fake->lastError = ERROR_FILE_NOT_FOUND;
    return INVALID_HANDLE_VALUE;
}

// The handle's value is not looked at; only the count changes. A test that ends at 0 has closed as
// many handles as it opened, and one close too many would show as a negative count.
BOOL WINAPI CloseHandleFake(HANDLE) {
    --g_fake->openHandles;
    return TRUE;
}

DWORD WINAPI GetLastErrorFake() {
    return g_fake->lastError;
}

BOOL WINAPI WriteFileFake(HANDLE, LPCVOID data, DWORD length, LPDWORD written, LPOVERLAPPED o) {
    EXPECT_NE(o, nullptr); // overlapped, so that the wait is bounded
    auto bytes = static_cast<const uint8_t*>(data);
    // Recorded before the outcome is chosen, so a report that fails or times out is in the list as
    // well.
    g_fake->written.emplace_back(bytes, bytes + length);
    switch (g_fake->ending) {
    case Ending::AtOnce:
        *written = length;
        return TRUE;
    case Ending::Fails:
        g_fake->lastError = ERROR_DEVICE_NOT_CONNECTED;
        return FALSE;
    default:
        g_fake->lastError = ERROR_IO_PENDING;
        // A pending write keeps its length in the OVERLAPPED, where ResultFake picks it up as the
        // number of bytes written.
        o->InternalHigh = length;
        return FALSE;
    }
}

void Deliver(void* buffer, DWORD* got) {
    std::memcpy(buffer, g_fake->input.data(), g_fake->input.size());
    *got = static_cast<DWORD>(g_fake->input.size());
}

BOOL WINAPI ReadFileFake(HANDLE, LPVOID buffer, DWORD length, LPDWORD got, LPOVERLAPPED o) {
    EXPECT_NE(o, nullptr);
    // One byte of report ID and 64 bytes of payload.
    EXPECT_EQ(length, 65u);
    EXPECT_FALSE(g_fake->pendingRead) << "a read started while the last one was pending";
    switch (g_fake->ending) {
    case Ending::AtOnce:
        Deliver(buffer, got);
        return TRUE;
    case Ending::Fails:
        g_fake->lastError = ERROR_DEVICE_NOT_CONNECTED;
        return FALSE;
    default:
        g_fake->pendingRead = true;
        // Nothing is copied yet. ResultFake fills this buffer later, so it has to stay alive until
        // the result has been fetched, as with a real overlapped read.
        g_fake->pendingBuffer = buffer;
        g_fake->lastError = ERROR_IO_PENDING;
        return FALSE;
    }
}

DWORD WINAPI WaitFake(HANDLE, DWORD ms) {
    g_fake->waitedMs = ms;
    // TimesOut and DoneAtCancel both look like a timeout here. They part only in ResultFake, after
    // the cancel, so the caller cannot tell from the wait whether a report was lost.
    return g_fake->ending == Ending::Signalled ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

// Cancelling only counts. The request stays pending until ResultFake is called, because a real
// cancel merely asks for the end and does not wait for it.
BOOL WINAPI CancelFake(HANDLE) {
    ++g_fake->cancels;
    return TRUE;
}

// Ends the pending request. A read is recognised by pendingRead, which is cleared at once so that
// the next read may start; with no read pending, the call is taken as asking about a write.
BOOL WINAPI ResultFake(HANDLE, LPOVERLAPPED o, LPDWORD got, BOOL wait) {
    bool reading = g_fake->pendingRead;
    g_fake->pendingRead = false;
    if (!reading) { // a write
        *got = static_cast<DWORD>(o->InternalHigh);
        // Only this ending aborts a write; Signalled and DoneAtCancel report the full length as
        // written.
        if (g_fake->ending == Ending::TimesOut) {
            g_fake->lastError = ERROR_OPERATION_ABORTED;
            return FALSE;
        }
        return TRUE;
    }
    switch (g_fake->ending) {
    case Ending::Signalled:
        Deliver(g_fake->pendingBuffer, got);
        return TRUE;
    // The report came in between the timeout and the cancel. The result is a success with data, so
    // the reader has to look at it instead of assuming that a cancelled read is empty.
    case Ending::DoneAtCancel:
        EXPECT_TRUE(wait);
        Deliver(g_fake->pendingBuffer, got);
        return TRUE;
    default:
        // Until a cancelled request has really ended, the system may still write to its buffer and
        // OVERLAPPED, so returning without waiting could corrupt memory that has been reused.
        EXPECT_TRUE(wait) << "the cancelled request must be waited for";
        g_fake->lastError = ERROR_OPERATION_ABORTED;
        return FALSE;
    }
}

BOOL WINAPI OpenInterfaceFake(HDEVINFO set, PCWSTR path, DWORD, PSP_DEVICE_INTERFACE_DATA item) {
    EXPECT_EQ(set, FAKE_SET);
    for (size_t k = 0; k < g_fake->devices.size(); ++k)
        if (_wcsicmp(g_fake->devices[k].path.c_str(), path) == 0) {
            item->Reserved = k;
            return TRUE;
        }
    return FALSE;
}

const FakeNode* NodeOf(DEVINST node) {
    auto at = g_fake->nodes.find(node);
    return at == g_fake->nodes.end() ? nullptr : &at->second;
}

CONFIGRET WINAPI GetParentFake(PDEVINST parent, DEVINST node, ULONG) {
    // In the test's tree the keypad climbs 100, 10, 11, 1 and stops there, since node 1 has parent
    // 0. Interface nodes without an entry, such as 102, have no parent at all.
    if (node >= 100 && node < 200) { // an interface's node: its parent is listed under it
        const FakeNode* n = NodeOf(node);
        if (!n)
            return CR_NO_SUCH_DEVNODE;
        *parent = n->parent;
        return CR_SUCCESS;
    }
    const FakeNode* n = NodeOf(node);
    if (!n || n->parent == 0)
        return CR_NO_SUCH_DEVNODE;
    *parent = n->parent;
    return CR_SUCCESS;
}

CONFIGRET WINAPI GetDeviceIdFake(DEVINST node, PWCHAR buffer, ULONG length, ULONG) {
    const FakeNode* n = NodeOf(node);
    // The length counts characters, including the NUL, unlike the property call below, which
    // counts bytes.
    if (!n || n->id.size() + 1 > length)
        return CR_NO_SUCH_DEVNODE;
    std::memcpy(buffer, n->id.c_str(), (n->id.size() + 1) * sizeof(wchar_t));
    return CR_SUCCESS;
}

CONFIGRET WINAPI GetPropertyFake(DEVINST node, const DEVPROPKEY* key, DEVPROPTYPE* type,
                                 PBYTE buffer, PULONG bytes, ULONG) {
    const DEVPROPKEY paths = {
        {0xa45c254e, 0xdf1c, 0x4efd, {0x80, 0x20, 0x67, 0xd1, 0x46, 0xa8, 0x50, 0xe0}}, 37};
    const FakeNode* n = NodeOf(node);
    if (!n || n->locationPaths.empty() || std::memcmp(key, &paths, sizeof paths) != 0)
        return CR_NO_SUCH_VALUE;
    // The text carries its own two NULs, so nothing is added for an end. A path of 38 characters
    // makes 40 with them, or 80 bytes.
    ULONG need = static_cast<ULONG>(n->locationPaths.size() * sizeof(wchar_t));
    if (*bytes < need)
        return CR_BUFFER_SMALL;
    std::memcpy(buffer, n->locationPaths.data(), need);
    *bytes = need;
    *type = DEVPROP_TYPE_STRING_LIST;
    return CR_SUCCESS;
}

// Each test gets its own fake, table of calls and API object, so no recorded state passes from one
// test to the next.
class Win32Hid : public ::testing::Test {
protected:
    void SetUp() override {
        g_fake = &fake;
        calls.getHidGuid = GetHidGuid;
        calls.getAttributes = GetAttributes;
        calls.getSerialNumberString = GetSerial;
        calls.getManufacturerString = GetManufacturer;
        calls.getProductString = GetProduct;
        calls.getClassDevs = GetClassDevs;
        calls.enumDeviceInterfaces = EnumInterfaces;
        calls.getDeviceInterfaceDetail = GetDetail;
        calls.destroyDeviceInfoList = DestroyList;
        calls.createFile = CreateFileFake;
        calls.writeFile = WriteFileFake;
        calls.readFile = ReadFileFake;
        calls.getOverlappedResult = ResultFake;
        calls.waitForSingleObject = WaitFake;
        calls.cancelIo = CancelFake;
        calls.closeHandle = CloseHandleFake;
        calls.getLastError = GetLastErrorFake;
        calls.openDeviceInterface = OpenInterfaceFake;
        calls.getParent = GetParentFake;
        calls.getDeviceId = GetDeviceIdFake;
        calls.getDevNodeProperty = GetPropertyFake;
        // The order matters: tests reach the bootloader as devices[1], and nodes 100 and 101
        // belong to the first two. Three entries share one vendor and product ID, but only the
        // second of them can be enumerated.
        fake.devices = {
            {L"\\\\?\\hid#vid_1234&pid_0001#a", 0x1234, 0x0001, L"K1", L"Tarvel", L"Keypad"},
            {L"\\\\?\\hid#vid_04d8&pid_003c#b", 0x04D8, 0x003C, L"SN7", L"Tarvel", L"Bootloader"},
            {L"\\\\?\\hid#locked", 0x04D8, 0x003C, L"", L"", L"", false},
            {L"\\\\?\\hid#noattr", 0x04D8, 0x003C, L"", L"", L"", true, false},
        };
        api = MakeWin32HidApi(calls);
    }
    void TearDown() override { g_fake = nullptr; }

    FakeWin32 fake;
    Win32HidCalls calls;
    std::unique_ptr<CHidApi> api;
};

TEST_F(Win32Hid, EnumeratesWhatCanBeAskedAndReleasesTheList) {
    std::vector<HidDeviceEntry> found;
    ASSERT_EQ(api->Unavailable(), nullptr);
    api->Enumerate(found);
    ASSERT_EQ(found.size(), 2u); // the device that refused and the one without attributes left out
    EXPECT_EQ(found[0].path, "\\\\?\\hid#vid_1234&pid_0001#a");
    EXPECT_EQ(found[1].vendorId, 0x04D8);
    EXPECT_EQ(found[1].productId, 0x003C);
    EXPECT_EQ(found[1].serialNumber, "SN7");
    EXPECT_EQ(found[1].manufacturer, "Tarvel");
    EXPECT_EQ(found[1].product, "Bootloader");
    EXPECT_TRUE(fake.listDestroyed);
    // Three query opens succeed, including the one for the device without attributes, and each has
    // to be closed on its own path through the enumeration.
    EXPECT_EQ(fake.openHandles, 0);
    EXPECT_TRUE(fake.opens.empty()) << "enumeration opens devices for queries only";
}

TEST_F(Win32Hid, OpensTwoOverlappedHandlesOrSaysWhyNot) {
    void* device = api->Open("\\\\?\\hid#vid_04d8&pid_003c#b");
    ASSERT_NE(device, nullptr);
    // A single Open makes two read-write opens of the same path, so Close has to release both for
    // the count to return to 0.
    ASSERT_EQ(fake.opens.size(), 2u);
    for (auto [access, flags] : fake.opens) {
        EXPECT_EQ(access, DWORD(GENERIC_READ | GENERIC_WRITE));
        EXPECT_EQ(flags, DWORD(FILE_FLAG_OVERLAPPED));
    }
    api->Close(device);
    EXPECT_EQ(fake.openHandles, 0);

    struct Case {
        DWORD error;
        OpenFailure kind;
    } cases[] = {{ERROR_ACCESS_DENIED, OpenFailure::InUse},
                 {ERROR_SHARING_VIOLATION, OpenFailure::InUse},
                 {ERROR_FILE_NOT_FOUND, OpenFailure::NotFound},
                 {ERROR_GEN_FAILURE, OpenFailure::Other}};
    // The device stays listed and only its open fails. Access denied and a sharing violation both
    // have to come out as InUse, and no handle may be left behind after any of them.
    for (const Case& c : cases) {
        fake.devices[1].openError = c.error;
        EXPECT_EQ(api->Open("\\\\?\\hid#vid_04d8&pid_003c#b"), nullptr);
        LinkOpenError why = api->WhyNotOpened("\\\\?\\hid#vid_04d8&pid_003c#b");
        EXPECT_EQ(why.kind, c.kind) << c.error;
        EXPECT_FALSE(why.message.empty());
        EXPECT_EQ(fake.openHandles, 0);
    }
}

TEST_F(Win32Hid, ReadsAreBoundedAndDropTheReportId) {
    void* device = api->Open("\\\\?\\hid#vid_04d8&pid_003c#b");
    ASSERT_NE(device, nullptr);
    fake.input.assign(65, 0);
    // Each byte equals its place in the report, with the ID 0 in front. If the ID were passed on,
    // payload[0] would be 0 instead of 1 and payload[63] would be 63 instead of 64.
    for (size_t k = 1; k < 65; ++k)
        fake.input[k] = static_cast<uint8_t>(k);
    struct Case {
        Ending ending;
        int result;
        int cancels;
    } cases[] = {
        {Ending::AtOnce, 64, 0},       // a report was waiting
        {Ending::Signalled, 64, 0},    // one arrives within the wait
        {Ending::TimesOut, 0, 1},      // none: the request is cancelled and waited for
        {Ending::DoneAtCancel, 64, 1}, // one arrives as the wait ends: kept, not lost
        {Ending::Fails, -1, 0},        // the device went away
    };
    // All cases run on the same open device, so a request left pending by one would trip the check
    // in ReadFileFake during the next.
    for (const Case& c : cases) {
        fake.ending = c.ending;
        fake.cancels = 0;
        uint8_t payload[64] = {};
        EXPECT_EQ(api->Read(device, payload, sizeof payload, 100), c.result) << int(c.ending);
        EXPECT_EQ(fake.cancels, c.cancels) << int(c.ending);
        EXPECT_FALSE(fake.pendingRead) << int(c.ending);
        if (c.result == 64) {
            EXPECT_EQ(payload[0], 1);
            EXPECT_EQ(payload[63], 64);
        }
        // Requests that finish or fail at once never come to the wait, so waitedMs would be left
        // over from another case. The other endings must have waited for just the caller's 100 ms.
        if (c.ending != Ending::AtOnce && c.ending != Ending::Fails) {
            EXPECT_EQ(fake.waitedMs, 100u);
        }
    }
    api->Close(device);
}

TEST_F(Win32Hid, TheLinkWrites65ByteReportsAndABoundedWriteGivesUp) {
    // A monitor that refuses to start: the link has to open and write without it.
    struct NoMonitor final : CDeviceMonitor {
        bool Start(Callback, void*) override { return false; }
        void Stop() override {}
    } monitor;
    CHidLink link;
    link.SetBackend(api.get(), &monitor);
    ASSERT_EQ(link.Open(0x4D8, 0x3C, nullptr), 1);
    EXPECT_EQ(link.DevicePath(), "\\\\?\\hid#vid_04d8&pid_003c#b");
    // The same device spelt in capitals has to be recognised as the one that is open.
    EXPECT_TRUE(link.MatchesDevicePath("\\\\?\\HID#VID_04D8&PID_003C#B"));
    const uint8_t data[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    EXPECT_NE(link.Write(data, 10), 0);
    ASSERT_EQ(fake.written.size(), 1u);
    // The report has a fixed length: the ID 0, the 10 data bytes, then 54 bytes of 0xFF as filler,
    // 65 in all.
    Bytes expected(65, 0xFF);
    expected[0] = 0x00;
    std::memcpy(expected.data() + 1, data, 10);
    EXPECT_EQ(fake.written[0], expected);

    fake.ending = Ending::Signalled; // pending, then taken
    EXPECT_NE(link.Write(data, 10), 0);
    fake.ending = Ending::TimesOut; // never taken: cancelled after the bound
    fake.cancels = 0;
    // The zero result is the only sign of failure for the caller. The fake has recorded the report
    // all the same, so fake.written says nothing about success.
    EXPECT_EQ(link.Write(data, 10), 0);
    EXPECT_EQ(fake.cancels, 1);
    EXPECT_EQ(fake.waitedMs, HID_WRITE_TIMEOUT_MS);
    link.Close();
    EXPECT_EQ(fake.openHandles, 0);
}

TEST_F(Win32Hid, WithoutHidDllNothingIsCalled) {
    Win32HidCalls none;
    none.missing = "HID.DLL cannot be loaded";
    auto missing = MakeWin32HidApi(none); // every call is null: any use would crash
    EXPECT_STREQ(missing->Unavailable(), "HID.DLL cannot be loaded");
    // Starts with one entry, so the empty list afterwards shows that Enumerate clears old results
    // even when it can ask nothing.
    std::vector<HidDeviceEntry> found{{}};
    missing->Enumerate(found);
    EXPECT_TRUE(found.empty());
    EXPECT_EQ(missing->Open("\\\\?\\hid#x"), nullptr);
}

} // namespace

namespace {

// The system's catalog as the HID link asks it, over the fake calls.
class CLocationCatalog final : public CDeviceCatalog {
public:
    // Keeps a reference, so the table of calls has to outlive the catalog; in the test below it is
    // a member of the fixture.
    explicit CLocationCatalog(const Win32HidCalls& calls) : m_calls(calls) {}
    const char* Unavailable() override { return nullptr; }
    void SerialPorts(std::vector<SerialPortEntry>& ports) override { ports.clear(); }
    std::string UsbPathOf(const std::string& node) override { return UsbLocationOf(m_calls, node); }

private:
    const Win32HidCalls& m_calls;
};

} // namespace

// Device Manager's location path of the USB device above each HID interface: through a
// composite device's function, straight above, or none off USB.
TEST_F(Win32Hid, TellsTheUsbPortAsDeviceManagerWritesIt) {
    using namespace std::string_literals;
    // The s suffix keeps the embedded NULs; a plain literal would end at the first one. This list
    // holds two paths for one device, and the first is the one expected back.
    const std::wstring port4 = L"PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(1)#USB(4)\0"s
                               L"ACPI(_SB_)#ACPI(PCI0)#ACPI(XHC_)#ACPI(RHUB)#ACPI(HS04)\0\0"s;
    const std::wstring port2 = L"PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)\0\0"s;
    // Becomes index 4, hence node 104 in the tree below. It has the bootloader's IDs, so only the
    // port can tell the two apart.
    fake.devices.push_back({L"\\\\?\\hid#vid_04d8&pid_003c#c", 0x04D8, 0x003C, L"", L"", L""});
    // Node 10 has a USB ID and location paths of its own, but it is only a function of a composite
    // device, so the climb must pass it and take node 11. Node 12 has its ID in small letters to
    // show that case must not matter.
    fake.nodes = {
        // The keypad: HID node, composite function, USB device in port 4.
        {100, {10, L"HID\\VID_1234&PID_0001&MI_00\\7&1", L""}},
        {10, {11, L"USB\\VID_1234&PID_0001&MI_00\\6&2&0000", L"IGNORED\0\0"s}},
        {11, {1, L"USB\\VID_1234&PID_0001\\K1", port4}},
        // The bootloader with a serial number: straight on the USB device in port 2.
        {101, {12, L"HID\\VID_04D8&PID_003C\\7&2", L""}},
        {12, {1, L"usb\\vid_04d8&pid_003c\\SN7", port2}},
        // The one on another bus: no USB device above it.
        {104, {13, L"HID\\VID_04D8&PID_003C\\8&1", L""}},
        {13, {0, L"ROOT\\HIDCLASS\\0000", L""}},
        {1, {0, L"USB\\ROOT_HUB30\\4&1", L"PCIROOT(0)#PCI(1400)#USBROOT(0)\0\0"s}},
    };
    EXPECT_EQ(UsbLocationOf(calls, "\\\\?\\hid#vid_1234&pid_0001#a"),
              "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(1)#USB(4)");
    EXPECT_EQ(UsbLocationOf(calls, "\\\\?\\HID#VID_04D8&PID_003C#B"),
              "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)");
    // The climb goes from 104 to 13, which is not a USB device and has no parent, so it ends with
    // an empty location and not an error.
    EXPECT_EQ(UsbLocationOf(calls, "\\\\?\\hid#vid_04d8&pid_003c#c"), "");
    EXPECT_EQ(UsbLocationOf(calls, "\\\\?\\hid#gone"), "");
    // GetClassDevs clears this flag, so it speaks for the last list taken.
    EXPECT_TRUE(fake.listDestroyed);

    // --usb port=...: the link opens the device in that port, whatever its serial number.
    CLocationCatalog catalog(calls);
    CHidLink link;
    link.SetBackend(api.get(), &NoDeviceMonitor(), &catalog);
    link.SelectDevice("", "", "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)");
    // Two devices with these IDs can be enumerated; just the one whose location equals the
    // selected port counts as present.
    EXPECT_TRUE(link.DevicePresent(0x04D8, 0x003C));
    ASSERT_EQ(link.Open(0x04D8, 0x003C, nullptr), 1);
    EXPECT_EQ(link.DevicePath(), "\\\\?\\hid#vid_04d8&pid_003c#b");
    link.Close();
    link.SelectDevice("", "", "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(3)");
    // Nothing is plugged into port 3. Matching IDs on another port must not be accepted in its
    // place.
    EXPECT_FALSE(link.DevicePresent(0x04D8, 0x003C));
}
