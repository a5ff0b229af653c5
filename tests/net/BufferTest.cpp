/*
 * Exercises Buffer, a byte queue that is filled at the back and emptied from the front, by
 * appending, taking, splitting into lines, formatting, decoding chunked bodies and moving bytes
 * over sockets. Most cases queue bytes with Holding, make one call, and then compare the text
 * handed out, the bytes still queued and the diagnostics. The socket cases use real descriptors.
 * Where a blocking call needs a live peer, a second thread plays it, and that thread is joined
 * before the results it shares are read.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "framework/base/buffer.h"
#include "tests/net/NetTestSupport.h"

namespace {

using nettest::DiagnosticCatcher;
using namespace std::string_literals;

// Goes through AppendString with a std::string, so NUL bytes in a test's literal are queued as
// well.
Buffer Holding(const std::string &bytes) {
    Buffer buffer;
    buffer.AppendString(bytes);
    return buffer;
}

// A connected pair of stream sockets; either end may be closed early.
struct SocketPair {
    SocketPair() { EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd)); }
    ~SocketPair() {
        CloseEnd(0);
        CloseEnd(1);
    }
    // The -1 marks the end as closed, so the destructor skips it. Closing the number twice could
    // hit another descriptor that had taken it over in the meantime.
    void CloseEnd(int end) {
        if (fd[end] >= 0)
            close(fd[end]);
        fd[end] = -1;
    }
    // Set before the constructor body runs, so if socketpair fails the destructor has nothing to
    // close.
    int fd[2] = {-1, -1};
};

// Blocks until the other end is closed. A read error ends the loop as well and returns what came
// so far.
std::string ReadAll(int fd) {
    std::string all;
    char block[4096];
    ssize_t n;
    while ((n = read(fd, block, sizeof(block))) > 0)
        all.append(block, static_cast<size_t>(n));
    return all;
}

// The i / 251 term keeps the pattern from repeating every 256 bytes: byte 0 is 0 but byte 256 is
// 1. Blocks that are lost, doubled or swapped therefore show in a comparison.
std::string Pattern(size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
    return bytes;
}

TEST(BufferTest, AppendedBytesComeOutInOrderWithNulsKept) {
    Buffer buffer;
    // The s suffix makes a std::string of four bytes; as a plain literal the text would end at the
    // NUL.
    buffer.AppendString("ab\0c"s);
    Buffer other = Holding("\r\nxyz");
    buffer.AppendBuffer(other);
    // The source grows while it is being read here. The 9 bytes must become 18, without an endless
    // copy or a lost half.
    buffer.AppendBuffer(buffer);  // a buffer appended to itself doubles
    EXPECT_EQ(other.ToString(), "\r\nxyz");

    std::string text = "previous content";
    // Take replaces the string it is given rather than appending to it, which is why a count of 0
    // leaves it empty.
    buffer.Take(3, &text);
    EXPECT_EQ(text, "ab\0"s);
    buffer.Take(0, &text);
    EXPECT_EQ(text, "");
    EXPECT_EQ(buffer.ToString(), "c\r\nxyzab\0c\r\nxyz"s);

    uint8_t bytes[4];
    buffer.TakeBytes(4, bytes);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(bytes), 4), "c\r\nx");
    EXPECT_EQ(buffer.ToString(), "yzab\0c\r\nxyz"s);
}

// Asking for too much is not an error for the caller: it gets what is there and a diagnostic is
// written. A count equal to the size is still fine, so 5 is silent and 6 is not. UINT64_MAX makes
// sure that no sum with the count wraps around.
TEST(BufferTest, TakeAndSkipBeyondTheSizeAreCutToIt) {
    DiagnosticCatcher diagnostics;
    Buffer buffer = Holding("hello");
    std::string text;
    buffer.Take(6, &text);
    EXPECT_EQ(text, "hello");
    EXPECT_TRUE(buffer.empty());
    ASSERT_EQ(diagnostics.Lines().size(), 1u);
    const std::string &line = diagnostics.Lines()[0];
    EXPECT_EQ(line.rfind("E: base\\buffer.cpp:", 0), 0u) << line;
    EXPECT_TRUE(line.ends_with(": E: Truncating length in Buffer::Take()\n")) << line;

    struct Case {
        uint64_t count;
        const char *left;
        bool diagnostic;
    } cases[] = {{0, "hello", false}, {2, "llo", false}, {5, "", false}, {6, "", true},
                 {UINT64_MAX, "", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.count);
        diagnostics.Clear();
        buffer = Holding("hello");
        buffer.Skip(c.count);
        EXPECT_EQ(buffer.ToString(), c.left);
        EXPECT_EQ(diagnostics.Has("E: Truncating length in Buffer::Skip()"), c.diagnostic);
    }
}

// TakeLine returns the length of the line without its CR LF. An empty line gives 0, so "no
// complete line yet" needs the separate value -1, and then both the string and the queue stay as
// they were, ready for another try when more bytes have come.
TEST(BufferTest, TakeLineNeedsACompleteCrLf) {
    struct Case {
        std::string queued;
        int32_t result;
        std::string line;  // the text after the call; "untouched" when no line was taken
        std::string left;
    } cases[] = {
        {"\r\n", 0, "", ""},
        {"x", -1, "untouched", "x"},
        {"", -1, "untouched", ""},
        {"abc\r", -1, "untouched", "abc\r"},   // the LF may still be on the way
        {"ab\r\ncd\r\n", 2, "ab", "cd\r\n"},
        {"\r\r\n", 1, "\r", ""},
        {"a\nb\rc\r\nd", 5, "a\nb\rc", "d"},    // lone LF and CR are line content
        {"\0\0\r\n\0"s, 2, "\0\0"s, "\0"s},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.queued);
        Buffer buffer = Holding(c.queued);
        std::string text = "untouched";
        EXPECT_EQ(buffer.TakeLine(&text), c.result);
        EXPECT_EQ(text, c.line);
        EXPECT_EQ(buffer.ToString(), c.left);
    }
}

// The limit holds for each call, not for the whole buffer. Exactly 2047 bytes succeed. One byte
// more returns false, yet the first 2047 are still appended, so after such a failure the queue
// holds 5 + 2047 bytes here. If formatting itself fails, nothing is added.
TEST(BufferTest, PrintfAppendsAtMost2047Bytes) {
    DiagnosticCatcher diagnostics;
    Buffer buffer;
    EXPECT_TRUE(buffer.Printf("%s %d %05.1f|", "x", -12, 3.14159));
    EXPECT_EQ(buffer.ToString(), "x -12 003.1|");

    buffer = Buffer();
    EXPECT_TRUE(buffer.Printf("%s", std::string(2047, 'a').c_str()));
    EXPECT_EQ(buffer.size(), 2047u);
    EXPECT_TRUE(diagnostics.Lines().empty());

    buffer = Holding("head:");
    EXPECT_FALSE(buffer.Printf("%s%s", std::string(2047, 'b').c_str(), "TAIL"));
    EXPECT_EQ(buffer.ToString(), "head:" + std::string(2047, 'b'));
    EXPECT_TRUE(diagnostics.Has("E: Buffer::Printf truncated output"));

    // A wide character with no form in the C locale makes formatting itself fail.
    diagnostics.Clear();
    buffer = Holding("kept");
    EXPECT_FALSE(buffer.Printf("%ls", L"\u00e9"));
    EXPECT_EQ(buffer.ToString(), "kept");
    EXPECT_TRUE(diagnostics.Has("E: Buffer::Printf failed"));
}

// The rows fit a sixteenth of the expected length, rounded down and held between 1024 and 65536:
// 160000 gives 10000, while 16383 would give 1023 and is raised to 1024. An unknown length, zero
// or negative, takes the smallest block.
TEST(BufferTest, ReadBlockSizeFollowsTheExpectedLength) {
    struct Case {
        int32_t expected;
        size_t block;
    } cases[] = {{-5, 1024},       {0, 1024},         {16383, 1024},     {16384, 1024},
                 {160000, 10000},  {1048575, 65535},  {1048576, 65536},  {INT32_MAX, 65536}};
    for (const Case &c : cases)
        EXPECT_EQ(Buffer::ReadBlockSize(c.expected), c.block) << c.expected;
}

// The size counts data bytes only, and the CR LF after the data is extra. In the third case A
// means 10, which covers "0123", CR LF and "5678"; b means 11, which covers a CR LF and nine
// letters. Data must therefore be taken by count and not searched for line ends. On success the
// raw buffer ends up empty, trailer included.
TEST(BufferTest, ChunkedBodiesDecode) {
    struct Case {
        const char *what;
        std::string raw;
        std::string decoded;
    } cases[] = {
        {"one chunk", "4\r\nWiki\r\n0\r\n\r\n", "Wiki"},
        {"extension", "1a;name=\"v\"\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\n\r\n",
         "abcdefghijklmnopqrstuvwxyz"},
        {"hex both cases, CR LF inside data", "A\r\n0123\r\n5678\r\nb\r\n\r\nabcdefghi\r\n0\r\n\r\n",
         "0123\r\n5678\r\nabcdefghi"},
        {"trailer dropped", "3\r\nabc\r\n0\r\nX-Sum: 1\r\nX-More: 2\r\n\r\n", "abc"},
        {"last chunk without the final empty line", "3\r\nabc\r\n0\r\n", "abc"},
        {"leading zeros", "0003\r\nabc\r\n000\r\n\r\n", "abc"},
        {"0x prefix and plus sign, as %x reads them", "0x4\r\nWiki\r\n +0X3\r\nabc\r\n0x0\r\n\r\n", "Wikiabc"},
        {"a 0x prefix without digits is the number 0", "3\r\nabc\r\n0xz\r\n\r\n", "abc"},
        {"binary data", "3\r\n\0\r\0\r\n0\r\n\r\n"s, "\0\r\0"s},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        DiagnosticCatcher diagnostics;
        Buffer raw = Holding(c.raw);
        Buffer out;
        EXPECT_TRUE(raw.DecodeChunkedBody(&out, 0, nullptr));
        EXPECT_EQ(out.ToString(), c.decoded);
        EXPECT_TRUE(raw.empty());
        EXPECT_TRUE(diagnostics.Lines().empty()) << diagnostics.Joined();
    }
}

// Chunks decoded before the fault remain in the output, so a caller must go by the return value
// and not by whether text arrived. A chunk fits only when its closing CR LF is there too, which is
// why "4", CR LF, "Wiki" is refused although all four bytes are present. Sizes are hexadecimal:
// 100 asks for 256 bytes.
TEST(BufferTest, MalformedChunkedBodiesFail) {
    struct Case {
        const char *what;
        std::string raw;
        std::string decodedBefore;
        const char *diagnostic;
    } cases[] = {
        {"no last chunk", "4\r\nWiki\r\n", "Wiki", "ends before its last chunk"},
        {"empty body", "", "", "ends before its last chunk"},
        {"empty size line", "\r\n4\r\nWiki\r\n0\r\n\r\n", "", "ends before its last chunk"},
        {"size line not hex", "zz\r\nabc\r\n0\r\n\r\n", "", "Bad chunk size line"},
        {"negative size", "3\r\nabc\r\n-4\r\nWiki\r\n0\r\n\r\n", "abc", "Bad chunk size line"},
        {"size beyond the data", "4\r\nWiki\r\n100\r\nshort\r\n0\r\n\r\n", "Wiki",
         "Chunk of 256 bytes does not fit the data"},
        // As a signed 32-bit value this size would be -1.
        {"size of 4 GiB", "ffffffff\r\nabc\r\n0\r\n\r\n", "", "Chunk of 4294967295 bytes"},
        {"size over 64 bits", "10000000000000000\r\nabc\r\n0\r\n\r\n", "", "does not fit in 64 bits"},
        {"data without its CR LF", "4\r\nWikiXX0\r\n\r\n", "", "not followed by CR LF"},
        {"CR LF cut off", "4\r\nWiki", "", "does not fit the data"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        DiagnosticCatcher diagnostics;
        Buffer raw = Holding(c.raw);
        Buffer out;
        EXPECT_FALSE(raw.DecodeChunkedBody(&out, 0, nullptr));
        EXPECT_EQ(out.ToString(), c.decodedBefore);
        EXPECT_TRUE(diagnostics.Has(c.diagnostic)) << diagnostics.Joined();
    }
}

TEST(BufferTest, ChunkedProgressCountsDecodedBytes) {
    Buffer raw = Holding("2\r\nab\r\n6\r\ncdefgh\r\n0\r\n\r\n");
    Buffer out;
    float progress = -1.0f;
    EXPECT_TRUE(raw.DecodeChunkedBody(&out, 16, &progress));
    // Eight decoded bytes out of 16. Size lines and line ends do not count, or the value would be
    // higher.
    EXPECT_FLOAT_EQ(progress, 0.5f);

    // No expected length leaves the progress alone.
    raw = Holding("2\r\nab\r\n0\r\n\r\n");
    progress = -1.0f;
    EXPECT_TRUE(raw.DecodeChunkedBody(&out, 0, &progress));
    EXPECT_EQ(progress, -1.0f);
    // Decoding appends to the output: the second body's "ab" follows the eight bytes of the first.
    EXPECT_EQ(out.ToString(), "abcdefghab");
}

TEST(BufferTest, FlushSocketSendsEverythingAndEmptiesTheQueue) {
    SocketPair pair;
    std::string bytes = Pattern(3 << 20);  // far more than the socket buffers hold
    Buffer buffer = Holding(bytes);
    std::string received;
    // Has to run alongside the flush. Without a reader the socket would fill up and FlushSocket
    // would wait forever.
    std::thread reader([&] { received = ReadAll(pair.fd[1]); });
    EXPECT_TRUE(buffer.FlushSocket(pair.fd[0]));
    // The reader stops only at end of stream, so the close must come before the join; the other
    // way round both would hang.
    pair.CloseEnd(0);
    reader.join();
    EXPECT_TRUE(buffer.empty());
    EXPECT_TRUE(received == bytes) << received.size() << " bytes received";
}

TEST(BufferTest, FlushSocketToAGonePeerFailsWithoutSigpipe) {
    // With the default disposition a SIGPIPE would end this process.
    struct sigaction previous;
    struct sigaction byDefault = {};
    byDefault.sa_handler = SIG_DFL;
    // The old handler is put back at the end. The checks in between are non-fatal so that this
    // line is reached even when one fails.
    sigaction(SIGPIPE, &byDefault, &previous);

    DiagnosticCatcher diagnostics;
    SocketPair pair;
    pair.CloseEnd(1);
    Buffer buffer = Holding("request bytes");
    EXPECT_FALSE(buffer.FlushSocket(pair.fd[0]));
    // Bytes that could not be sent stay queued.
    EXPECT_EQ(buffer.ToString(), "request bytes");
    EXPECT_TRUE(diagnostics.Has("E: base\\buffer.cpp:"));
    EXPECT_TRUE(diagnostics.Has(": E: FlushSocket failed\n"));

    sigaction(SIGPIPE, &previous, nullptr);
}

// 5000 bytes fit in the socket's own buffer, so the write needs no reader thread. The first read
// takes 3000 of them and must return although more are waiting. The second asks for 4096, gets the
// remaining 2000 and ends because the peer has closed. With nothing left, the third returns 0.
TEST(BufferTest, ReadSocketUpToStopsAtTheLimitOrTheClose) {
    SocketPair pair;
    std::string bytes = Pattern(5000);
    ASSERT_EQ(write(pair.fd[1], bytes.data(), bytes.size()), 5000);

    // The peer stays open: the limit alone ends the read.
    Buffer buffer = Holding("kept:");
    EXPECT_GE(buffer.ReadSocketUpTo(pair.fd[0], 3000), 0);
    EXPECT_EQ(buffer.ToString(), "kept:" + bytes.substr(0, 3000));

    pair.CloseEnd(1);
    EXPECT_GE(buffer.ReadSocketUpTo(pair.fd[0], 4096), 0);
    EXPECT_EQ(buffer.ToString(), "kept:" + bytes);
    EXPECT_EQ(buffer.ReadSocketUpTo(pair.fd[0], 4096), 0);

    // A receive error is negative and keeps what was queued.
    int pipeFds[2];
    ASSERT_EQ(0, pipe(pipeFds));
    // A pipe is not a socket, so a receive call on it fails at once. Its write end is still open,
    // so a plain read would block instead.
    EXPECT_LT(buffer.ReadSocketUpTo(pipeFds[0], 10), 0);
    EXPECT_EQ(buffer.size(), 5005u);
    close(pipeFds[0]);
    close(pipeFds[1]);
}

// The expected length is a hint and not a limit: all 300000 bytes must arrive whether it is
// missing, too small or too large. By ReadBlockSize these hints give blocks of 1024, 1024, 6250
// and 65536 bytes.
TEST(BufferTest, ReadSocketToEndReadsUntilThePeerCloses) {
    for (int32_t expected : {0, 1000, 100000, 2000000}) {
        SCOPED_TRACE(expected);
        SocketPair pair;
        std::string bytes = Pattern(300000);
        std::thread writer([&] {
            // Pieces of 7001 bytes do not line up with those block sizes, so reads end in the
            // middle of blocks. The last piece has 5958 bytes.
            for (size_t at = 0; at < bytes.size(); at += 7001)
                EXPECT_GT(write(pair.fd[1], bytes.data() + at, std::min<size_t>(7001, bytes.size() - at)), 0);
            pair.CloseEnd(1);
        });
        Buffer buffer = Holding("x");
        float progress = -1.0f;
        bool ok = expected == 1000 ? buffer.ReadSocketToEndWithProgress(pair.fd[0], expected, &progress)
                                   : buffer.ReadSocketToEnd(pair.fd[0], expected);
        // The writer uses the pair and the bytes by reference, so it must have ended before they
        // go out of scope.
        writer.join();
        EXPECT_TRUE(ok);
        EXPECT_TRUE(buffer.ToString() == "x" + bytes);
        if (expected == 1000) {
            EXPECT_FLOAT_EQ(progress, 300.0f);  // more than expected shows above 1
        }
    }
}

TEST(BufferTest, ReadSocketToEndReportsAResetAndKeepsWhatArrived) {
    // A real TCP reset over loopback: the peer closes with a zero linger time.
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof(address)));
    ASSERT_EQ(0, listen(listener, 1));
    // bind was given port 0, so the system chose a free one; this call stores it in the address
    // that connect uses next.
    ASSERT_EQ(0, getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length));
    int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Connecting before accept works in a single thread because the system completes the handshake
    // for a listening socket.
    ASSERT_EQ(0, connect(client, reinterpret_cast<sockaddr *>(&address), sizeof(address)));
    int server = accept(listener, nullptr, nullptr);
    ASSERT_GE(server, 0);

    DiagnosticCatcher diagnostics;
    Buffer buffer;
    std::thread resetter([&] {
        EXPECT_EQ(write(server, "partial", 7), 7);
        // Gives the client time to read the seven bytes, since a reset can discard data that is
        // still waiting.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Linger switched on with zero seconds makes close send a reset instead of the normal end
        // of stream, which ReadSocketToEnd would count as success.
        linger hard = {1, 0};
        setsockopt(server, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
        close(server);
    });
    EXPECT_FALSE(buffer.ReadSocketToEnd(client, 0));
    resetter.join();
    EXPECT_EQ(buffer.ToString(), "partial");
    EXPECT_TRUE(diagnostics.Has(": E: Error reading from buffer: -1\n")) << diagnostics.Joined();
    close(client);
    close(listener);
}

}  // namespace
