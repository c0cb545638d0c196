// The one reader of SMTP reply lines: codes by one rule, and replies found
// at every line start however the chunks split them.

#include "relay/reply_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct TChunkResult {
    bool StartsReply = false; // a byte of the chunk began a line
    bool GoAhead = false;     // a line with code 354 ended in the chunk
};

TChunkResult Read(TReplyLineReader& Reader, const std::string& Chunk)
{
    TChunkResult result;
    for (const char c : Chunk) {
        if (Reader.AtLineStart())
            result.StartsReply = true;
        if (Reader.Take(c) && Reader.CodeIs(354))
            result.GoAhead = true;
    }
    return result;
}

} // namespace

TEST(ReplyLine, CodesFollowOneRule)
{
    struct Case {
        std::string Line;
        int Code;
    };
    const Case cases[] = {
        {"221 bye\r\n", 221}, {"221-more\r\n", 221}, {"221\r\n", 221},  {"221\n", 221},   {"221", 221},
        {"2210 x\r\n", 0},    {"3540\r\n", 0},       {"354x\r\n", 0},   {"35\r\n", 0},    {"x21 a\r\n", 0},
        {"\r\n", 0},          {"", 0},               {"250\tx\r\n", 0}, {"999 z\r\n", 999},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ReplyCodeOf(c.Line), c.Code) << c.Line;
        TReplyLineReader reader;
        for (const char ch : c.Line)
            reader.Take(ch);
        if (!c.Line.empty() && c.Line.back() == '\n') {
            EXPECT_EQ(reader.Code(), c.Code) << "read: " << c.Line;
        }
    }
    TReplyLineReader reader;
    for (const char ch : std::string("221"))
        reader.Take(ch);
    EXPECT_EQ(reader.Code(), 0) << "three digits alone say nothing yet: a fourth may follow";
    reader.Take('0');
    EXPECT_EQ(reader.Code(), 0);
}

TEST(ReplyLine, ContinuationAndText)
{
    TReplyLineReader reader;
    for (const char ch : std::string("250-PIPELINING\r\n"))
        reader.Take(ch);
    EXPECT_TRUE(reader.AtLineStart());
    EXPECT_TRUE(reader.Continues());
    EXPECT_EQ(reader.Text(), "PIPELINING\r\n");
    for (const char ch : std::string("250 ok\r\n"))
        reader.Take(ch);
    EXPECT_FALSE(reader.Continues());
}

TEST(ReplyLine, FindsTheGoAheadAtAnyReplyLineStartAcrossChunks)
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
        TReplyLineReader reader;
        for (std::size_t i = 0; i < c.Chunks.size(); ++i)
            EXPECT_EQ(Read(reader, c.Chunks[i]).GoAhead, c.Found[i])
                << "chunk " << i << " of case starting " << c.Chunks[0];
    }
}

TEST(ReplyLine, TellsANewReplyFromTheRestOfASplitLine)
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
        TReplyLineReader reader;
        for (std::size_t i = 0; i < c.Chunks.size(); ++i)
            EXPECT_EQ(Read(reader, c.Chunks[i]).StartsReply, c.Starts[i])
                << "chunk " << i << " of case starting " << c.Chunks[0];
    }
}
