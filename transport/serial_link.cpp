#include "transport/serial_link.h"

#include "platform/message_box.h"

void CSerialLink::Open(int32_t, int32_t) {
    m_open = false;
    ShowMessageBox("Not able to open com port!", nullptr, MB_OK);
}

long CSerialLink::Write(const uint8_t*, uint16_t) {
    return 0;
}

uint16_t CSerialLink::Read(uint8_t*, uint16_t) {
    return 0;
}
