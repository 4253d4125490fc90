/*
 * Implements two widgets on top of Qt: a read-only log that keeps its text apart from what it
 * shows and translates caret positions between the two, and an IPv4 entry that joins four line
 * edits into one 32-bit value.
 */
#include "ui/controls.h"

#include <QHBoxLayout>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QTextCursor>

#include <algorithm>

namespace tarvel {

CLogEdit::CLogEdit(QWidget* parent) : QPlainTextEdit(parent) {
    setReadOnly(true);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
}

void CLogEdit::SetText(const std::string& text) {
    m_text = text;
    QString shown = QString::fromStdString(text);
    shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    setPlainText(shown);
    // A shorter text pulls the kept caret back to its end; placing the visible cursor is left to
    // SetCaret.
    m_caret = std::min<int>(m_caret, static_cast<int>(m_text.size()));
}

void CLogEdit::SetCaret(int position) {
    m_caret = std::clamp<int>(position, 0, static_cast<int>(m_text.size()));
    // The shown text has one character where the kept text has CR LF.
    int pairs = 0;
    // Only pairs that lie wholly before the caret count. With "a\r\nb" and position 3, k = 1 finds
    // one pair, and the cursor goes to 2, just before the b.
    for (int k = 0; k + 1 < m_caret; ++k)
        if (m_text[k] == '\r' && m_text[k + 1] == '\n')
            ++pairs;
    QTextCursor cursor = textCursor();
    cursor.setPosition(std::min(m_caret - pairs, static_cast<int>(toPlainText().size())));
    setTextCursor(cursor);
}

CIpAddressCtrl::CIpAddressCtrl(QWidget* parent) : QWidget(parent) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(2, 0, 2, 0);
    layout->setSpacing(0);
    for (int k = 0; k < 4; ++k) {
        m_fields[k] = new QLineEdit(this);
        m_fields[k]->setMaxLength(3);
        m_fields[k]->setValidator(new QIntValidator(0, 255, m_fields[k]));
        m_fields[k]->setAlignment(Qt::AlignCenter);
        m_fields[k]->setFrame(false);
        layout->addWidget(m_fields[k], 1);
        if (k < 3)
            layout->addWidget(new QLabel(QStringLiteral("."), this));
    }
    setAutoFillBackground(true);
    setFocusProxy(m_fields[0]);
}

uint32_t CIpAddressCtrl::Address() const {
    uint32_t address = 0;
    for (QLineEdit* field : m_fields)
        address = (address << 8) | (std::min(field->text().toUInt(), 255u) & 0xFF);
    return address;
}

void CIpAddressCtrl::SetAddress(uint32_t address) {
    for (int k = 0; k < 4; ++k)
        m_fields[k]->setText(QString::number((address >> (24 - 8 * k)) & 0xFF));
}

void CIpAddressCtrl::SetOctetText(int index, const QString& text) {
    if (index >= 0 && index < 4)
        m_fields[index]->setText(text);
}

} // namespace tarvel
