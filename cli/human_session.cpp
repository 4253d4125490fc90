#include "cli/human_session.h"

#include "cli/board_plans.h"
#include "cli/output.h"
#include "cli/progress.h"

#include <cstdio>
#include <cstring>

namespace tarvel {

namespace {

// Log lines on stdout, progress on stderr, notes as "tarvel-flash: ..." on stderr.
class CHumanReporter final : public CCliBoardEvents {
public:
    explicit CHumanReporter(bool quiet) : m_progress(quiet) {}
    void ImageLoaded(uint32_t bytes) override { m_progress.SetImageBytes(bytes); }
    void Log(const std::string& line) override {
        m_progress.Finish();
        WriteOut(line + "\n");
    }
    void Phase(BoardPhase phase, int) override {
        if (phase == BoardPhase::Programming)
            m_progress.Restart();
    }
    void Progress(int32_t records, int32_t total) override { m_progress.Update(records, total); }
    void Note(const std::string& text) override {
        m_progress.Finish();
        std::fprintf(stderr, "tarvel-flash: %s\n", text.c_str());
    }

private:
    CProgressDisplay m_progress;
};

} // namespace

BoardResult RunHumanSession(const CliOptions& options) {
    BoardResult result;
    if (options.targets.empty())
        return result; // the parser names a target for every device command
    CHumanReporter reporter(options.quiet);
    return RunBoardJob(PlanOf(options), options.targets.front(), reporter);
}

int RunDeviceCommand(const CliOptions& options) {
    return RunHumanSession(options).exitCode;
}

} // namespace tarvel
