#include "relay/reply_scan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(ReplyScan, FindsTheGoAheadAtAnyReplyLineStartAcrossChunks)
{
    struct Case {
        std::vector<std::string> Chunks;
        std::vector<bool> Found; // per chunk: a go-ahead completed
    };
    const Case cases[] = {
        {{"354 go\r\n"}, {true}},
        {{"250 ok\r\n354 go\r\n"}, {true}},
        {{"250 ok\r\n250 ok\r\n354 go\r\n"}, {true}},
        {{"250 ok\r\n"}, {false}},
        {{"35", "4 go\r\n"}, {false, true}},
        {{"250 ok\r\n3", "54", " go\r\n"}, {false, false, true}},
        {{"250 ok\r", "\n354 go\r\n"}, {false, true}},
        {{"354-first line\r\n354 last\r\n"}, {true}},
        {{"3540\r\n"}, {false}},
        {{"250 354 \r\n"}, {false}},
        {{"250 ok", " 354 \r\n"}, {false, false}},
        {{"220 hi\r\n", "354 go\r\n"}, {false, true}},
        {{std::string("\0" "354 \r\n", 7)}, {false}},
        // The code alone, or with a hyphen, is a go-ahead as well.
        {{"354\r\n"}, {true}},
        {{"354\n"}, {true}},
        {{"250 ok\r\n354\r\n"}, {true}},
        {{"354", "\r\n"}, {false, true}},
        {{"354-go\r\n"}, {true}},
        {{"3541\r\n"}, {false}},
        {{"354x\r\n"}, {false}},
    };
    for (const Case& c : cases) {
        TConnectionData d;
        for (std::size_t i = 0; i < c.Chunks.size(); ++i) {
            const std::string& chunk = c.Chunks[i];
            EXPECT_EQ(ScanReplies(d, chunk.data(), static_cast<int>(chunk.size())).GoAhead, c.Found[i])
                << "chunk " << i << " of case starting " << c.Chunks[0];
        }
    }
}

TEST(ReplyScan, TellsANewReplyFromTheRestOfASplitLine)
{
    struct Case {
        std::vector<std::string> Chunks;
        std::vector<bool> Starts;
    };
    const Case cases[] = {
        {{"354 go\r\n"}, {true}},
        {{"354 ", "go\r\n"}, {true, false}},
        {{"354 go\r", "\n"}, {true, false}},
        {{"354 go\r\n", "451 error\r\n"}, {true, true}},
        {{"250-a\r\n250-b", "\r\n250 c\r\n"}, {true, true}},
    };
    for (const Case& c : cases) {
        TConnectionData d;
        for (std::size_t i = 0; i < c.Chunks.size(); ++i) {
            const std::string& chunk = c.Chunks[i];
            EXPECT_EQ(ScanReplies(d, chunk.data(), static_cast<int>(chunk.size())).StartsReply, c.Starts[i])
                << "chunk " << i << " of case starting " << c.Chunks[0];
        }
    }
}
