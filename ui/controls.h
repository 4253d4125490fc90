#pragma once
// Controls of the dialog framework that Qt has no direct equivalent for.

#include <QPlainTextEdit>
#include <QWidget>

#include <cstdint>
#include <string>

class QLineEdit;

namespace tarvel {

// The log: a read-only multi-line edit whose text is kept exactly as set (CR LF line breaks,
// bare line feeds) and shown with each CR LF as one line break. Caret positions count the
// characters of the text as set.
class CLogEdit final : public QPlainTextEdit {
public:
    explicit CLogEdit(QWidget* parent);
    const std::string& Text() const { return m_text; }
    void SetText(const std::string& text);
    // Puts the caret at position (clamped to the text's length) with an empty selection.
    void SetCaret(int position);
    int Caret() const { return m_caret; }
    void ScrollCaret() { ensureCursorVisible(); }

private:
    std::string m_text;
    int m_caret = 0;
};

// An IPv4 address in four octet fields. A blank field reads as 0.
class CIpAddressCtrl final : public QWidget {
public:
    explicit CIpAddressCtrl(QWidget* parent);
    // The address with the first octet most significant.
    uint32_t Address() const;
    void SetAddress(uint32_t address);
    void SetOctetText(int index, const QString& text);

private:
    QLineEdit* m_fields[4];
};

} // namespace tarvel
