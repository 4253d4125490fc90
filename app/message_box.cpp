/*
 * Sends message boxes to one process-wide handler, a stderr printer until another is installed, so
 * the stored pointer is never null.
 */
#include "app/message_box.h"

#include <atomic>
#include <cstdio>

namespace tarvel {

namespace {

class CConsoleMessageBox final : public CMessageBoxHandler {
public:
    int Show(void*, const char* text, const char* caption, unsigned type) override {
        std::fprintf(stderr, "%s: %s\n", caption ? caption : DEFAULT_MESSAGE_BOX_CAPTION, text);
        // Nobody can answer on stderr, so a yes/no question gets the declining answer: an exit
        // confirmation leaves the window open.
        return (type & BOX_BUTTONS_MASK) == BOX_YESNO ? ANSWER_NO : ANSWER_OK;
    }
};

CConsoleMessageBox g_consoleBox;
std::atomic<CMessageBoxHandler*> g_handler{&g_consoleBox};

} // namespace

void SetMessageBoxHandler(CMessageBoxHandler* handler) {
    // Just the pointer is kept, so a handler must outlive its installation.
    g_handler.store(handler ? handler : &g_consoleBox);
}

int ShowMessageBox(const char* text, const char* caption, unsigned type, void* owner) {
    return g_handler.load()->Show(owner, text, caption, type);
}

int ShowMessageBoxWith(CMessageBoxHandler* handler, const char* text, const char* caption,
                       unsigned type) {
    if (!handler)
        return ShowMessageBox(text, caption, type);
    return handler->Show(nullptr, text, caption, type);
}

} // namespace tarvel
