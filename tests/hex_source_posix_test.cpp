// What is not a regular file, on a POSIX system: FIFOs, directories and device nodes.

#include "core/image/hex_source.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace tarvel;

TEST(HexSource, WhatIsNotARegularFile) {
    const std::string text = TwentyFiveRecords();
    // A FIFO is read whole once: the records come again after a rewind.
    std::string fifo = "/tmp/tarvel-test-fifo-" + std::to_string(::getpid());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::thread writer([&] {
        FILE* f = std::fopen(fifo.c_str(), "wb");
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    });
    CHexSource source;
    EXPECT_TRUE(source.LoadPath(fifo));
    writer.join();
    ::unlink(fifo.c_str());
    EXPECT_EQ(source.LineCount(), 25);
    for (int pass = 0; pass < 2; ++pass) {
        ASSERT_TRUE(source.Rewind());
        uint8_t record[500];
        int records = 0;
        while (source.ReadRecord(record, 995) > 0)
            ++records;
        EXPECT_EQ(records, 25);
    }
    // A directory, a device node and a missing file are refused with the reason.
    struct Case {
        const char* path;
        const char* reason;
    } cases[] = {{"/tmp", "Is a directory"},
                 {"/dev/null", "a device node, not a file"},
                 {"/nonexistent/fw.hex", "No such file or directory"}};
    for (const auto& c : cases) {
        EXPECT_FALSE(source.LoadPath(c.path)) << c.path;
        EXPECT_STREQ(source.OpenError(), c.reason);
    }
}
