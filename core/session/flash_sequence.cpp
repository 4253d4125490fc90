#include "core/session/flash_sequence.h"

namespace tarvel {

bool CFlashSequence::Start(const SequenceValues& values, SequenceStart start) {
    m_values = values;
    m_result = {};
    m_chain = start == SequenceStart::Chain;
    // Rounds count from 1 in a chain; 0 marks a single step.
    m_round = m_chain ? 1 : 0;
    m_running = true;
    m_deviceCrc = 0;
    switch (start) {
    case SequenceStart::Chain:
    case SequenceStart::Erase:
        return Send(Step::Erase);
    case SequenceStart::Program:
        return Send(Step::Program);
    case SequenceStart::Verify:
        return Send(Step::Verify);
    }
    return false;
}

bool CFlashSequence::Send(Step step) {
    m_step = step;
    BoardPhase phase = BoardPhase::Connecting;
    RequestValues request = REQUEST_CONNECT;
    switch (step) {
    case Step::Erase:
        phase = BoardPhase::Erasing;
        request = m_values.erase;
        break;
    case Step::Program:
        phase = BoardPhase::Programming;
        request = m_values.program;
        break;
    case Step::Verify:
        phase = BoardPhase::Verifying;
        request = m_values.verify;
        break;
    case Step::Connect:
    case Step::None:
        break;
    }
    m_host.Phase(phase, m_round);
    if (m_host.Send(request))
        return true;
    OnNotSent();
    return false;
}

void CFlashSequence::OnAnswer(uint8_t code, intptr_t data) {
    switch (code) {
    case CMD_GET_VERSION:
        // The device is still there: the round begins.
        if (m_running && m_step == Step::Connect)
            Send(Step::Erase);
        break;
    case CMD_ERASE:
        m_host.Log(TEXT_FLASH_ERASED);
        if (!m_running)
            break;
        if (m_chain)
            Send(Step::Program);
        else
            End(StepOutcome::Done);
        break;
    case CMD_PROGRAM:
        m_host.Programmed();
        m_host.Log(TEXT_PROGRAMMING_COMPLETED);
        // Resent frames may have laid data outside the range that verification covers.
        if (m_values.strayDataEndsProgram && m_link.StrayDataPossible()) {
            m_host.Log(TEXT_STRAY_DATA);
            if (!m_running)
                break;
            if (!m_chain) {
                End(StepOutcome::StrayData);
                break;
            }
            m_host.Log(TEXT_VERIFY_FAILED); // the round is not trusted, whatever the CRC says
            EndRound(StepOutcome::StrayData, RoundOutcome::StrayData);
            break;
        }
        if (!m_running)
            break;
        if (m_chain)
            Send(Step::Verify);
        else
            End(StepOutcome::Done);
        break;
    case CMD_VERIFY: {
        m_deviceCrc = tarvel::DeviceCrc(data);
        bool match = VerifyMatches(data, m_link.GetImageCrc());
        // A match proves nothing where resent frames may have laid data outside the range.
        if (match && !m_values.strayDataEndsProgram && m_link.StrayDataPossible()) {
            m_host.Log(TEXT_STRAY_DATA);
            match = false;
        }
        m_host.Log(match ? TEXT_VERIFY_OK : TEXT_VERIFY_FAILED);
        StepOutcome outcome = match ? StepOutcome::Done : StepOutcome::Mismatch;
        if (!m_running)
            break;
        if (m_chain)
            EndRound(outcome, match ? RoundOutcome::Verified : RoundOutcome::VerificationFailed);
        else
            End(outcome);
        break;
    }
    default:
        break;
    }
}

void CFlashSequence::OnSilence(uint8_t code) {
    if (code < CMD_GET_VERSION || code > CMD_VERIFY)
        return;
    m_host.Log(TEXT_NO_RESPONSE);
    if (!m_running)
        return;
    if (m_chain && m_step != Step::Connect)
        EndRound(StepOutcome::NoResponse, RoundOutcome::NoAnswer);
    else
        End(StepOutcome::NoResponse);
}

void CFlashSequence::OnNotSent() {
    if (m_running)
        End(StepOutcome::NothingToSend);
}

void CFlashSequence::Cancel() {
    if (m_running)
        End(StepOutcome::Cancelled);
}

void CFlashSequence::EndRound(StepOutcome step, RoundOutcome outcome) {
    m_result.outcome = step;
    m_result.rounds.emplace_back(outcome);
    m_host.RoundEnded(m_round, m_values.rounds, outcome);
    if (step == StepOutcome::Done || m_round >= m_values.rounds) {
        End(step);
        return;
    }
    ++m_round;
    // A device that stopped answering is asked whether it is there before it is erased again.
    Send(step == StepOutcome::NoResponse && m_values.reconnect ? Step::Connect : Step::Erase);
}

// The state is cleared before the host is told, so a Start made from within Ended would not be
// undone here.
void CFlashSequence::End(StepOutcome outcome) {
    m_result.outcome = outcome;
    m_running = false;
    m_step = Step::None;
    m_round = 0;
    m_host.Ended();
}

} // namespace tarvel
