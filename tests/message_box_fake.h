#pragma once
// The window's message boxes, recorded and answered in a test.

#include "app/message_box.h"

#include <string>
#include <vector>

namespace tarvel {

// Records message boxes.
class CRecordingMessageBox final : public CMessageBoxHandler {
public:
    struct Box {
        std::string text;
        std::string caption; // "(default)" when none was given
        unsigned type;
        void* owner;
    };
    CRecordingMessageBox() { SetMessageBoxHandler(this); }
    ~CRecordingMessageBox() override { SetMessageBoxHandler(nullptr); }
    int Show(void* owner, const char* text, const char* caption, unsigned type) override {
        boxes.push_back({text, caption ? caption : "(default)", type, owner});
        return answer;
    }
    std::vector<Box> boxes;
    int answer = ANSWER_OK;
};

} // namespace tarvel
