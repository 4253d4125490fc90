#pragma once
// Message boxes: the links' failure reports (no owner window), the exit confirmation and the
// dialog layer's validation message.
//
// The handler is process-wide: a console program prints to stderr (the default), the window
// shows real boxes, tests record the calls and answer them. Show runs on the window's thread
// (or the command line's main thread).

#include <string>

namespace tarvel {

// Box types, combinable: one button set and one icon. The values are the system's message-box
// flags and answers, so a backend hands them to its platform unchanged (a Windows backend checks
// that with static assertions); the names are our own, so <windows.h> can meet this header.
enum : unsigned {
    BOX_OK = 0x00,
    BOX_YESNO = 0x04,
    BOX_ICONERROR = 0x10,
    BOX_ICONQUESTION = 0x20,
    BOX_ICONWARNING = 0x30,
    BOX_ICONINFORMATION = 0x40,
};
constexpr unsigned BOX_BUTTONS_MASK = 0x0F;
constexpr unsigned BOX_ICON_MASK = 0xF0;

// The button that closed a box.
enum : int { ANSWER_OK = 1, ANSWER_CANCEL = 2, ANSWER_YES = 6, ANSWER_NO = 7 };

// Caption used when a caller gives none.
constexpr const char* DEFAULT_MESSAGE_BOX_CAPTION = "Error";

class CMessageBoxHandler {
public:
    virtual ~CMessageBoxHandler() = default;
    // owner: the window that owns the box, or nullptr. caption: nullptr for the platform
    // default. Returns the button chosen.
    virtual int Show(void* owner, const char* text, const char* caption, unsigned type) = 0;
};

// Installs the handler; nullptr restores the console handler (text and caption on stderr;
// answers ANSWER_OK, or ANSWER_NO to a yes/no question).
void SetMessageBoxHandler(CMessageBoxHandler* handler);

int ShowMessageBox(const char* text, const char* caption, unsigned type, void* owner = nullptr);
// The same through handler; nullptr: the process's handler.
int ShowMessageBoxWith(CMessageBoxHandler* handler, const char* text, const char* caption,
                       unsigned type);

} // namespace tarvel
