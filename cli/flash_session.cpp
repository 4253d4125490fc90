#include "cli/flash_session.h"

#include "cli/progress.h"
#include "platform/file_chooser.h"
#include "platform/format_message.h"

#include <chrono>
#include <cstdio>

void CNoticeQueue::Post(uint32_t message, uintptr_t wParam, intptr_t lParam) {
    {
        std::lock_guard lock(m_mutex);
        if (m_count == CAPACITY) { // the oldest is dropped rather than blocking the worker
            m_head = (m_head + 1) % CAPACITY;
            --m_count;
        }
        m_ring[(m_head + m_count) % CAPACITY] = {message, wParam, lParam};
        ++m_count;
    }
    m_ready.notify_one();
}

bool CNoticeQueue::Wait(Notice& notice, uint32_t timeoutMs) {
    std::unique_lock lock(m_mutex);
    if (!m_ready.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                          [this] { return m_count > 0; }))
        return false;
    notice = m_ring[m_head];
    m_head = (m_head + 1) % CAPACITY;
    --m_count;
    return true;
}

void PrintHexFaults(const std::string& file, const HexCheck& check) {
    char what[160];
    for (int k = 0; k < check.Kept(); ++k)
        std::fprintf(stderr, "%s:%u: %s\n", file.c_str(), check.faults[k].line,
                     DescribeHexFault(check.faults[k], what, sizeof what));
    if (check.faultCount > static_cast<uint32_t>(check.Kept()))
        std::fprintf(stderr, "%s: %u more faulty lines\n", file.c_str(),
                     check.faultCount - static_cast<uint32_t>(check.Kept()));
}

namespace {

constexpr const char* TEXT_NO_RESPONSE = "No Response from the device. Operation failed";
constexpr uint32_t WAIT_SLICE_MS = 50;
constexpr uint32_t WAIT_MARGIN_MS = 2000;
constexpr int MAX_REISSUES = 10;
constexpr int MAX_FLASH_ROUNDS = 3;

void Log(const char* text) {
    std::fputs(text, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

enum class Outcome { Answered, NoResponse, NotBuilt };

class CFlashSession {
public:
    explicit CFlashSession(const CliOptions& options) : m_options(options) {}
    ~CFlashSession() {
        m_link.StopWorker();
        if (m_link.IsLinkOpen(m_options.linkType))
            m_link.CloseLink();
    }

    int Run();

private:
    bool Connect();
    // Issues one request and waits for its answer. A foreign answer that ended the request
    // (a late or duplicated answer to an earlier one) gets the request issued again.
    Outcome Request(uint8_t cmd, uint16_t attempts, uint16_t intervalMs, intptr_t& data,
                    CProgressDisplay* progress = nullptr);
    int Erase();
    int Program(uint16_t intervalMs);
    int Verify();
    int RunApplication();
    // Reports and answers whether the programming run just ended may have left stray data.
    bool StrayDataPossible() const;

    const CliOptions& m_options;
    CLoaderLink m_link;
    CNoticeQueue m_queue;
    uint32_t m_imageStart = 0;
    uint32_t m_imageLength = 0;
};

Outcome CFlashSession::Request(uint8_t cmd, uint16_t attempts, uint16_t intervalMs, intptr_t& data,
                               CProgressDisplay* progress) {
    // The engine gives up after attempts x interval; while programming, each batch has that much.
    const auto quietLimit =
        std::chrono::milliseconds(uint32_t{attempts} * intervalMs + WAIT_MARGIN_MS);
    if (!m_link.SendCommand(cmd, attempts, intervalMs))
        return Outcome::NotBuilt;
    int reissues = 0;
    bool reissueWhenQuiet = false;
    auto lastActivity = std::chrono::steady_clock::now();
    int32_t lastPosition = -1;
    for (;;) {
        Notice notice{};
        if (m_queue.Wait(notice, WAIT_SLICE_MS)) {
            if (notice.message == WM_LINK_RESPONSE && notice.wParam == cmd) {
                data = notice.lParam;
                return Outcome::Answered;
            }
            if (notice.message == WM_LINK_NO_RESPONSE && notice.wParam == cmd)
                return Outcome::NoResponse;
            // A late or duplicated answer to an earlier request ends the request in flight
            // (it is dropped, or no longer resent). Once such answers stop coming, ask again.
            if (notice.message == WM_LINK_RESPONSE)
                reissueWhenQuiet = true;
            continue;
        }
        auto now = std::chrono::steady_clock::now();
        if (reissueWhenQuiet && !m_link.IsRequestPending()) {
            reissueWhenQuiet = false;
            if (++reissues > MAX_REISSUES)
                return Outcome::NoResponse;
            m_link.SendCommand(cmd, attempts, intervalMs);
            lastActivity = now;
        }
        int32_t position = 0, range = 0;
        m_link.GetProgress(position, range);
        if (progress)
            progress->Update(position, range);
        if (position != lastPosition) {
            lastPosition = position;
            lastActivity = now;
        }
        if (now - lastActivity > quietLimit)
            return Outcome::NoResponse;
    }
}

bool CFlashSession::Connect() {
    Log("Please reset device and invoke bootloader");
    intptr_t data = 0;
    if (Request(CMD_GET_VERSION, 30, 200, data) != Outcome::Answered) {
        Log(TEXT_NO_RESPONSE);
        return false;
    }
    Log("Tarvel connected");
    std::string line = FormatMessageText(
        "Bootloader Firmware Version: %1!d!.%2!d!",
        {static_cast<int8_t>(ResponseByte(data, 0)), static_cast<int8_t>(ResponseByte(data, 1))});
    Log(line.c_str());
    return true;
}

int CFlashSession::Erase() {
    intptr_t data = 0;
    if (Request(CMD_ERASE, 3, 5000, data) != Outcome::Answered) {
        Log(TEXT_NO_RESPONSE);
        return EXIT_DEVICE_FAILED;
    }
    Log("Flash Erased");
    return EXIT_OK;
}

int CFlashSession::Program(uint16_t intervalMs) {
    CProgressDisplay progress(m_options.quiet, m_imageLength);
    intptr_t data = 0;
    Outcome outcome = Request(CMD_PROGRAM, 3, intervalMs, data, &progress);
    if (outcome == Outcome::Answered) {
        int32_t position = 0, range = 0;
        m_link.GetProgress(position, range);
        progress.Update(position, range);
    }
    progress.Finish();
    if (outcome == Outcome::NotBuilt) {
        std::fprintf(stderr, "tarvel-flash: '%s' has no record on its first line; nothing sent\n",
                     m_options.file.c_str());
        return EXIT_USAGE;
    }
    if (outcome != Outcome::Answered) {
        Log(TEXT_NO_RESPONSE);
        return EXIT_DEVICE_FAILED;
    }
    Log("Programming completed");
    return EXIT_OK;
}

bool CFlashSession::StrayDataPossible() const {
    uint32_t resends = m_link.BaseShiftingResends();
    if (resends > 0)
        std::fprintf(
            stderr,
            "tarvel-flash: %u resent program frame(s) changed the address base after data; "
            "the device may hold stray data outside the verified range\n",
            resends);
    return resends > 0;
}

int CFlashSession::Verify() {
    intptr_t data = 0;
    if (Request(CMD_VERIFY, 3, 5000, data) != Outcome::Answered) {
        Log(TEXT_NO_RESPONSE);
        return EXIT_DEVICE_FAILED;
    }
    uint16_t deviceCrc = static_cast<uint16_t>(ResponseByte(data, 0) + 256 * ResponseByte(data, 1));
    uint16_t imageCrc = m_link.GetImageCrc();
    if (deviceCrc == imageCrc) {
        Log("Verification successfull");
        return EXIT_OK;
    }
    Log("Verification failed");
    return EXIT_DEVICE_FAILED;
}

int CFlashSession::RunApplication() {
    m_link.SendCommand(CMD_RUN_APP, RUN_APP_ATTEMPTS, RUN_APP_INTERVAL_MS);
    // Nothing answers this request: wait until the worker has sent it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (m_link.IsRequestPending() && std::chrono::steady_clock::now() < deadline) {
        int32_t position = 0, range = 0;
        m_link.GetProgress(position, range);
        if (range > 0 && position >= range)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    Log("\nCommand issued to run application");
    return EXIT_OK;
}

int CFlashSession::Run() {
    CFixedPathChooser chooser(m_options.file);
    if (CommandNeedsFile(m_options.command)) {
        m_link.HexSource().SetFileChooser(&chooser);
        if (!m_link.LoadHexFile()) {
            if (!m_link.HexSource().Check().Ok())
                PrintHexFaults(m_options.file, m_link.HexSource().Check());
            else
                std::fprintf(stderr, "tarvel-flash: cannot open hex file '%s'\n",
                             m_options.file.c_str());
            return EXIT_USAGE;
        }
        uint16_t crc = 0;
        m_link.HexSource().BuildImage(m_imageStart, m_imageLength, crc);
        if (m_imageLength == 0) {
            std::fprintf(stderr,
                         "tarvel-flash: '%s' holds no data for the flash window 0x%08X..0x%08X\n",
                         m_options.file.c_str(), FLASH_IMAGE_BASE, FLASH_IMAGE_END - 1);
            return EXIT_USAGE;
        }
    }

    m_link.SerialLink().SetDevicePath(m_options.serialPath);
    m_link.OpenLink(m_options.linkType, m_options.comPortIndex, m_options.baudIndex,
                    m_options.vendorId, m_options.productId, m_options.udpPort,
                    m_options.udpAddress, &m_queue);
    if (!m_link.IsLinkOpen(m_options.linkType))
        return EXIT_USAGE; // the link has printed why
    m_link.StartWorker(&m_queue);
    if (!Connect())
        return EXIT_DEVICE_FAILED;

    switch (m_options.command) {
    case CliCommand::Version:
        return EXIT_OK;
    case CliCommand::Erase:
        return Erase();
    case CliCommand::Program: {
        int code = Program(5000);
        if (code == EXIT_OK && StrayDataPossible()) {
            std::fprintf(stderr, "tarvel-flash: run 'flash' to erase and program again\n");
            return EXIT_DEVICE_FAILED;
        }
        return code;
    }
    case CliCommand::Verify:
        return Verify();
    case CliCommand::Flash:
        for (int round = 1;; ++round) {
            int code = Erase();
            if (code == EXIT_OK)
                code = Program(500);
            if (code != EXIT_OK)
                return code;
            bool stray = StrayDataPossible();
            if (!stray || round == MAX_FLASH_ROUNDS) {
                code = Verify();
                if (code == EXIT_OK && stray) {
                    std::fprintf(stderr,
                                 "tarvel-flash: stray data could not be ruled out after %d "
                                 "rounds; the flash is not trusted\n",
                                 round);
                    return EXIT_DEVICE_FAILED;
                }
                return code;
            }
            std::fprintf(stderr, "tarvel-flash: erasing and flashing again\n");
        }
    case CliCommand::Run:
        return RunApplication();
    default:
        return EXIT_USAGE;
    }
}

} // namespace

int RunDeviceCommand(const CliOptions& options) {
    CFlashSession session(options);
    return session.Run();
}
