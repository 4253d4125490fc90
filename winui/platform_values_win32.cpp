// The values the project's own names stand for are Windows' own where they pass straight to a
// Windows call (message-box flags and answers, window messages): checked here, in the one place
// that sees both. The device-change events are checked beside their values, in the Windows HID
// layer.

#include "app/message_box.h"
#include "app/notify_window.h"

#include <windows.h>

namespace tarvel {

static_assert(BOX_OK == MB_OK && BOX_YESNO == MB_YESNO);
static_assert(BOX_ICONERROR == MB_ICONERROR && BOX_ICONQUESTION == MB_ICONQUESTION);
static_assert(BOX_ICONWARNING == MB_ICONWARNING && BOX_ICONINFORMATION == MB_ICONINFORMATION);
static_assert(ANSWER_OK == IDOK && ANSWER_CANCEL == IDCANCEL);
static_assert(ANSWER_YES == IDYES && ANSWER_NO == IDNO);
static_assert(USER_MESSAGE_BASE == WM_USER);

} // namespace tarvel
