#pragma once
// The simulator on loopback for a test, and the image a file describes.

#include "core/image/hex_source.h"
#include "sim/sim_server.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvel {

// A simulated device serving on 127.0.0.1 (a free port) on its own thread.
struct SimOnLoopback {
    explicit SimOnLoopback(const SimFaults& faults = {}, const SimDeviceConfig& config = {})
        : server(config, faults) {
        std::string error;
        EXPECT_TRUE(server.Bind("127.0.0.1", 0, error)) << error;
        server.Start();
    }
    std::string Target() const { return "127.0.0.1:" + std::to_string(server.Port()); }
    CSimServer server;
};

// The flash window as the file fills it, built by the engine's own image builder.
inline std::vector<uint8_t> ImageOf(const std::string& path) {
    CHexSource source;
    EXPECT_TRUE(source.LoadPath(path));
    std::vector<uint8_t> flash(FLASH_IMAGE_SIZE);
    if (FirmwarePtr firmware = source.Firmware())
        firmware->LayImage(flash.data());
    return flash;
}

} // namespace tarvel
