// The updater window's layout table against the dialog template that the resource script made
// of it in tarvel-update.exe: every control in order, with its id, class, caption, rectangle,
// visibility and styles, so that the two windows cannot drift apart.

#include "app/updater_layout.h"
#include "core/system/win32_text.h"

#include <windows.h>

#include <commctrl.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

using namespace tarvel;

namespace {

#ifndef IDC_STATIC
#define IDC_STATIC (-1)
#endif

struct Row {
    int id;
    const char* kind;
    const char* caption;
    short x, y, cx, cy;
    bool shown;
    DWORD styles;
};

#define TEST_SHOWN true
#define TEST_HIDDEN false
#define TEST_ROW(id, kind, text, x, y, cx, cy, shown, styles)                                      \
    {id, #kind, text, x, y, cx, cy, TEST_##shown, static_cast<DWORD>(styles)},
const Row ROWS[] = {UPDATER_CONTROLS(TEST_ROW)};

// The class a kind's statement gives its control: an ordinal of the system's, or a name (in
// upper case: class names are told apart without regard to case, and the resource compiler
// keeps them so).
std::string ClassOf(const std::string& kind) {
    if (kind == "PushButton" || kind == "GroupBox")
        return "#128";
    if (kind == "CheckBox")
        return "BUTTON";
    if (kind == "Edit" || kind == "LogEdit")
        return "#129";
    if (kind == "Label")
        return "#130";
    if (kind == "ComboBox")
        return "#133";
    if (kind == "ProgressBar")
        return "MSCTLS_PROGRESS32";
    if (kind == "IpAddress")
        return "SYSIPADDRESS32";
    return "?";
}

// Reads a dialog template in the extended form, as the dialog manager does.
class CTemplateReader {
public:
    CTemplateReader(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    uint16_t Word() { return Take<uint16_t>(); }
    uint32_t Dword() { return Take<uint32_t>(); }
    int16_t Short() { return Take<int16_t>(); }
    // A name or ordinal field: "" (none), "#N" (ordinal), or the name.
    std::string NameOrOrdinal() {
        uint16_t first = Word();
        if (first == 0)
            return "";
        if (first == 0xFFFF)
            return "#" + std::to_string(Word());
        std::wstring text(1, static_cast<wchar_t>(first));
        for (uint16_t c = Word(); c != 0 && m_ok; c = Word())
            text += static_cast<wchar_t>(c);
        return WideToUtf8(text.c_str());
    }
    std::string Text() {
        std::wstring text;
        for (uint16_t c = Word(); c != 0 && m_ok; c = Word())
            text += static_cast<wchar_t>(c);
        return WideToUtf8(text.c_str());
    }
    void Skip(size_t n) { m_at += n; }
    void AlignDword() { m_at = (m_at + 3) & ~size_t(3); }
    bool Ok() const { return m_ok && m_at <= m_size; }

private:
    template <typename T> T Take() {
        T value{};
        if (m_at + sizeof value > m_size) {
            m_ok = false;
            return value;
        }
        std::memcpy(&value, m_data + m_at, sizeof value);
        m_at += sizeof value;
        return value;
    }
    const uint8_t* m_data;
    size_t m_size;
    size_t m_at = 0;
    bool m_ok = true;
};

TEST(UpdaterLayout, TheResourceTemplateIsTheLayoutTable) {
    HMODULE exe = ::LoadLibraryExW(Utf8ToWide(TARVEL_UPDATE_EXE).c_str(), nullptr,
                                   LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(exe, nullptr) << TARVEL_UPDATE_EXE;
    // RT_DIALOG is 5.
    HRSRC found = ::FindResourceW(exe, MAKEINTRESOURCEW(IDD_UPDATER_DIALOG), MAKEINTRESOURCEW(5));
    ASSERT_NE(found, nullptr);
    const auto* data = static_cast<const uint8_t*>(::LockResource(::LoadResource(exe, found)));
    CTemplateReader in(data, ::SizeofResource(exe, found));

    ASSERT_EQ(in.Word(), 1);      // dlgVer
    ASSERT_EQ(in.Word(), 0xFFFF); // the extended form
    in.Dword();                   // help id
    in.Dword();                   // extended style
    DWORD style = in.Dword();
    const size_t count = in.Word();
    in.Short();
    in.Short();
    EXPECT_EQ(in.Short(), UPDATER_DIALOG_WIDTH);
    EXPECT_EQ(in.Short(), UPDATER_DIALOG_HEIGHT);
    EXPECT_EQ(in.NameOrOrdinal(), ""); // menu
    EXPECT_EQ(in.NameOrOrdinal(), ""); // class
    EXPECT_EQ(in.Text().rfind(UPDATER_DIALOG_CAPTION_PREFIX, 0), 0u);
    ASSERT_TRUE(style & DS_SETFONT);
    in.Word();
    in.Word();
    in.Skip(2);
    in.Text(); // the font

    ASSERT_EQ(count, sizeof ROWS / sizeof ROWS[0]);
    for (const Row& row : ROWS) {
        in.AlignDword();
        in.Dword(); // help id
        in.Dword(); // extended style
        DWORD itemStyle = in.Dword();
        short x = in.Short(), y = in.Short(), cx = in.Short(), cy = in.Short();
        int id = static_cast<int>(in.Dword());
        std::string windowClass = in.NameOrOrdinal();
        std::string caption = in.NameOrOrdinal();
        in.Skip(in.Word()); // creation data
        ASSERT_TRUE(in.Ok());
        SCOPED_TRACE(std::string(row.kind) + " '" + row.caption + "' " + std::to_string(row.id));
        EXPECT_EQ(id, row.id);
        for (char& c : windowClass)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_EQ(windowClass, ClassOf(row.kind));
        EXPECT_EQ(caption, row.caption);
        EXPECT_EQ(x, row.x);
        EXPECT_EQ(y, row.y);
        EXPECT_EQ(cx, row.cx);
        EXPECT_EQ(cy, row.cy);
        EXPECT_EQ((itemStyle & WS_VISIBLE) != 0, row.shown);
        EXPECT_EQ(itemStyle & row.styles, row.styles);
        EXPECT_TRUE(itemStyle & WS_CHILD);
    }
    ::FreeLibrary(exe);
}

} // namespace
