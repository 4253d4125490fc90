/*
 * Forwards each message to one process-wide handler held in an atomic pointer, which starts at the
 * stderr printer. The pointer is borrowed: an installed handler must stay alive until another one
 * or nullptr replaces it.
 */
#include "platform/message_box.h"

#include <atomic>
#include <cstdio>

namespace {

class CConsoleMessageBox final : public CMessageBoxHandler {
  public:
    void Show(const char* text, const char* caption, MessageBoxIcon) override {
        std::fprintf(stderr, "%s: %s\n", caption ? caption : DEFAULT_MESSAGE_BOX_CAPTION, text);
    }
};

CConsoleMessageBox g_consoleBox;
std::atomic<CMessageBoxHandler*> g_handler{&g_consoleBox};

} // namespace

void SetMessageBoxHandler(CMessageBoxHandler* handler) {
    g_handler.store(handler ? handler : &g_consoleBox);
}

void ShowMessageBox(const char* text, const char* caption, MessageBoxIcon icon) {
    g_handler.load()->Show(text, caption, icon);
}
