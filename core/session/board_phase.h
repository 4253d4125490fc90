#pragma once
// What a board's session is doing, and how a flash round ended: values, each with the one
// name every front end tells it by (JSON, the C interface's enums, the station's page).

#include <cstdint>

namespace tarvel {

enum class BoardPhase : uint8_t { Connecting, Erasing, Programming, Verifying, Running };

// "connecting", "erasing", "programming", "verifying", "running".
constexpr const char* PhaseName(BoardPhase phase) {
    switch (phase) {
    case BoardPhase::Connecting:
        return "connecting";
    case BoardPhase::Erasing:
        return "erasing";
    case BoardPhase::Programming:
        return "programming";
    case BoardPhase::Verifying:
        return "verifying";
    case BoardPhase::Running:
        return "running";
    }
    return "connecting";
}

enum class RoundOutcome : uint8_t { Verified, VerificationFailed, StrayData, NoAnswer };

// "verified", "verification-failed", "stray-data", "no-answer".
constexpr const char* RoundOutcomeName(RoundOutcome outcome) {
    switch (outcome) {
    case RoundOutcome::Verified:
        return "verified";
    case RoundOutcome::VerificationFailed:
        return "verification-failed";
    case RoundOutcome::StrayData:
        return "stray-data";
    case RoundOutcome::NoAnswer:
        return "no-answer";
    }
    return "no-answer";
}

} // namespace tarvel
