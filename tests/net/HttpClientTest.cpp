#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "common/FormEncoder.h"
#include "framework/base/buffer.h"
#include "framework/data/compression.h"
#include "framework/net/http_client.h"
#include "framework/net/resolve.h"
#include "tests/net/NetTestSupport.h"

namespace {

using nettest::DiagnosticCatcher;
using nettest::HttpPeer;
using nettest::PeerPayload;
using nettest::PeerText;
using test_support::RunShell;
using test_support::ShellQuote;
using namespace std::string_literals;

// The result of one PostTo call. Progress starts at -1, a value that survives only if the client
// never writes it, so a test can tell "not reported" from a reported 0 or 1.
struct Exchange {
    int status = 0;
    std::string body;
    float progress = -1.0f;
};

// One peer for every test here; it is killed when the suite ends.
class HttpClientTest : public ::testing::Test {
protected:
    // Networking is initialised before the peer starts and shut down after it is gone. A peer that
    // fails to start is deleted and left null, which SetUp turns into a failure of each test
    // instead of a null dereference in its body.
    static void SetUpTestSuite() {
        InitNetworking();
        peer = new HttpPeer;
        if (!peer->Start()) {
            delete peer;
            peer = nullptr;
        }
    }
    static void TearDownTestSuite() {
        delete peer;
        peer = nullptr;
        ShutdownNetworking();
    }
    // A fatal failure here makes GoogleTest skip the test body, so the tests may use peer without
    // checking it.
    void SetUp() override { ASSERT_NE(peer, nullptr) << "the python3 peer did not start"; }

    // The report sender's road: look up, connect with 2 passes, post, disconnect.
    static Exchange PostTo(const std::string &target, std::string_view body = {},
                           const std::string &mimeType = {}, bool withProgress = true) {
        Exchange exchange;
        HttpClient client;
        // EXPECT is used because the ASSERT macros return without a value and cannot stand in a
        // function that returns an Exchange. After a failed step the post still runs, and its
        // status then shows the failure too.
        EXPECT_TRUE(client.LookUpHost("127.0.0.1", peer->port()));
        EXPECT_TRUE(client.Connect(2));
        Buffer output;
        // Without progress the client gets a null pointer, so exchange.progress keeps its -1.
        exchange.status = client.Post(target.c_str(), body, mimeType, &output,
                                      withProgress ? &exchange.progress : nullptr);
        client.Disconnect();
        exchange.body = output.ToString();
        return exchange;
    }

    // What curl makes of the same reply: its exit code and the body it wrote.
    static std::string Curl(const std::string &target, const std::string &options, int *exitCode) {
        // Only the URL is quoted. The options go to the shell as written, so one string can carry
        // several flags, as in "--compressed -o /dev/null".
        return RunShell("curl -s " + options + " " + ShellQuote(peer->Url(target)), exitCode);
    }

    static HttpPeer *peer;
};

HttpPeer *HttpClientTest::peer = nullptr;

std::vector<std::string> HeaderLines(const std::vector<std::string> &parsed) {
    std::vector<std::string> headers;
    for (const std::string &line : parsed) {
        if (line.rfind("header ", 0) == 0)
            headers.push_back(line.substr(7));
    }
    return headers;
}

TEST_F(HttpClientTest, PostSendsOneWellFormedRequest) {
    std::string token = HttpPeer::NewToken();
    std::string target = "/echo?n=" + token;
    // The s suffix builds the string with its full length; a plain literal would end at the zero
    // byte. The size is 7 for "binary ", 1 for the zero, 4 for the line ends, 5 for "bytes" and 1
    // for the last byte, 18 in all. The blank line inside the body would cut it short if either
    // side searched for the end of the head twice.
    std::string body = "binary \0\r\n\r\nbytes\xff"s;
    ASSERT_EQ(body.size(), 18u);
    Exchange reply = PostTo(target, body, "application/octet-stream");
    EXPECT_EQ(reply.status, 200);
    // Comparing inside EXPECT_TRUE keeps the binary bytes out of the failure message.
    EXPECT_TRUE(reply.body == body);

    // Python's own parser read it as this, and nothing came after the body.
    EXPECT_EQ(peer->ParsedRequest(token),
              (std::vector<std::string>{"method POST", "target " + target, "version HTTP/1.1",
                                        "header Host: 127.0.0.1",
                                        "header User-Agent: KORVELTON 1.0",
                                        "header Connection: close",
                                        "header Content-Length: " + std::to_string(body.size()),
                                        "header Content-Type: application/octet-stream",
                                        "extra 0"}));
    EXPECT_TRUE(peer->RequestBody(token) == body);
    // The raw record also pins what a parser hides: the exact spacing, the CR LF line ends and the
    // order of the headers.
    EXPECT_EQ(peer->RawRequest(token),
              "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: KORVELTON 1.0\r\n"
              "Connection: close\r\nContent-Length: 18\r\nContent-Type: application/octet-stream\r\n\r\n" +
                  body);
}

TEST_F(HttpClientTest, PostWithoutTypeOrBodySendsOnlyTheLength) {
    struct Case {
        std::string body;
        std::string type;
        std::vector<std::string> lastHeaders;
    } cases[] = {
        {"abc", "", {"Connection: close", "Content-Length: 3"}},
        {"", "", {"Connection: close", "Content-Length: 0"}},
        {"", "text/plain", {"Content-Length: 0", "Content-Type: text/plain"}},
    };
    for (const Case &c : cases) {
        std::string token = HttpPeer::NewToken();
        Exchange reply = PostTo("/echo?n=" + token, c.body, c.type);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, c.body);
        std::vector<std::string> headers = HeaderLines(peer->ParsedRequest(token));
        ASSERT_GE(headers.size(), 2u);
        // Comparing the last two headers proves more than their presence. With an empty type,
        // Content-Length must be the very last line, so no Content-Type was sent; with a type,
        // Content-Type follows the length even when the body is empty. The size check above keeps
        // end() - 2 inside the vector.
        EXPECT_EQ(std::vector<std::string>(headers.end() - 2, headers.end()), c.lastHeaders);
    }
}

TEST_F(HttpClientTest, PostedFormIsReadBackByPython) {
    FormEncoder form;
    form.AddText("game", "ULUS10041");
    form.AddText("title", "Ratchet & Clank: Size Matters");
    // This value holds characters that have a meaning of their own in form data or in a line-based
    // format: a percent sign, CR LF, an equals sign, a semicolon and UTF-8 bytes. The title adds
    // an ampersand and a colon.
    form.AddText("notes", "50% speed\r\nline=two; \xc3\xa9t\xc3\xa9");
    form.AddText("empty", "");
    form.AddFormattedInt("status", "%d", 3);
    form.AddFormattedFloat("fps", "%.2f", 59.94);
    form.Finish();
    Exchange reply = PostTo("/echo-form?n=" + HttpPeer::NewToken(), form.Body(), form.MimeType());
    EXPECT_EQ(reply.status, 200) << reply.body;
    // The peer answers with one name=value line per field, in the order they were added. The CR LF
    // inside the notes must come back unchanged, the empty field must still be there, and 59.94
    // printed with two decimals stays 59.94.
    EXPECT_EQ(reply.body,
              "game=ULUS10041\ntitle=Ratchet & Clank: Size Matters\n"
              "notes=50% speed\r\nline=two; \xc3\xa9t\xc3\xa9\nempty=\nstatus=3\nfps=59.94\n");
}

// Replies that are well-formed HTTP, what the client makes of them, and curl's view.
TEST_F(HttpClientTest, WellFormedRepliesDecodeAsCurlDecodesThem) {
    enum class Expect { Payload, Text, Curl };
    struct Case {
        const char *name;
        int status;
        Expect body;
        const char *curlOptions;  // curl's body must equal the client's
    } cases[] = {
        {"length", 200, Expect::Payload, ""},
        {"length-lower", 200, Expect::Payload, ""},
        {"length-nospace", 200, Expect::Payload, ""},  // ignored length: read to the end
        {"no-length", 200, Expect::Payload, ""},
        {"chunked", 200, Expect::Payload, ""},
        {"length-then-chunked", 200, Expect::Payload, "--raw"},
        {"gzip", 200, Expect::Text, "--compressed"},
        {"x-gzip", 200, Expect::Text, "--compressed"},
        {"gzip-chunked", 200, Expect::Text, "--compressed"},
        {"slow/small-chunked", 200, Expect::Curl, ""},
        {"slow/gzip", 200, Expect::Text, "--compressed"},
        {"slow/not-found", 404, Expect::Curl, ""},
        {"not-found", 404, Expect::Curl, ""},
        {"redirect", 302, Expect::Curl, ""},
        {"head-4096", 200, Expect::Curl, ""},
        // Not decoded by the client: it knows gzip only, and curl without --compressed agrees.
        {"deflate", 200, Expect::Curl, ""},
        // A length after the chunked coding turns the dechunking off; curl shows the raw body.
        {"chunked-then-length", 200, Expect::Curl, "--raw"},
        // The length ends the body; the bytes after it are not this reply's.
        {"length-extra", 200, Expect::Curl, ""},
        {"length-zero-extra", 200, Expect::Curl, ""},
        // No body for these statuses, whatever the length or coding lines say.
        {"not-modified", 304, Expect::Curl, ""},
        {"not-modified-gzip", 304, Expect::Curl, "--compressed"},
        {"no-content", 204, Expect::Curl, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DiagnosticCatcher diagnostics;
        // The s suffix makes this a std::string, since a plain literal and c.name are both
        // pointers and cannot be added.
        Exchange reply = PostTo("/"s + c.name);
        EXPECT_EQ(reply.status, c.status);
        // Progress must end at 1 for each accepted reply, including those that carry no body, such
        // as 204 and 304.
        EXPECT_EQ(reply.progress, 1.0f);
        EXPECT_TRUE(diagnostics.Lines().empty()) << diagnostics.Joined();

        // Starting at -1 keeps an exit code that was never filled in from passing as success.
        int curlExit = -1;
        std::string curlBody = Curl("/"s + c.name, c.curlOptions, &curlExit);
        EXPECT_EQ(curlExit, 0);
        // Payload and Text are checked against bytes built in this process, so the client and curl
        // cannot agree on the same wrong body unnoticed. Expect::Curl has no fixed body and rests
        // on the comparison below.
        if (c.body == Expect::Payload) {
            EXPECT_TRUE(reply.body == PeerPayload()) << reply.body.size() << " bytes";
        } else if (c.body == Expect::Text) {
            EXPECT_EQ(reply.body, PeerText());
        }
        // For this reply curl runs with --raw and leaves the chunk framing in its output, while
        // the client must return the decoded payload, so the two bodies are not compared. The s
        // suffix makes this a comparison of text, not of pointers.
        if (c.name != "length-then-chunked"s) {
            EXPECT_TRUE(reply.body == curlBody) << reply.body.size() << " vs " << curlBody.size();
        }
    }
}

// curl waits for a final status after an interim one; the client returns the one it got.
TEST_F(HttpClientTest, AnInterimStatusHasNoBody) {
    DiagnosticCatcher diagnostics;
    Exchange reply = PostTo("/early-hints");
    // The interim status itself is returned as the result. It counts as a complete reply: the body
    // is empty, progress reaches 1 and nothing is reported.
    EXPECT_EQ(reply.status, 103);
    EXPECT_EQ(reply.body, "");
    EXPECT_EQ(reply.progress, 1.0f);
    EXPECT_TRUE(diagnostics.Lines().empty()) << diagnostics.Joined();
}

TEST_F(HttpClientTest, UndecodedBodiesAreWhatTheServerSent) {
    // The client hands over a deflate body as received. Inflating it here must give the known
    // text, which proves that the undecoded bytes arrived whole and unaltered.
    Exchange deflate = PostTo("/deflate");
    std::string inflated;
    EXPECT_TRUE(InflateString(deflate.body, &inflated));
    EXPECT_EQ(inflated, PeerText());

    // The same check for chunk framing that the client left in place: decoding it afterwards with
    // Buffer must give the payload.
    Exchange raw = PostTo("/chunked-then-length");
    Buffer chunked;
    chunked.AppendString(raw.body);
    Buffer decoded;
    EXPECT_TRUE(chunked.DecodeChunkedBody(&decoded, 0, nullptr));
    EXPECT_TRUE(decoded.ToString() == PeerPayload());
}

// Replies the client must not take for a body; curl fails on nearly all of them too.
TEST_F(HttpClientTest, BrokenRepliesFail) {
    struct Case {
        const char *name;
        const char *diagnostic;  // null: fails without one
        int curlExit;            // curl's exit code for the same reply
    } cases[] = {
        {"early-close", "E: Body ends after 10 of its 100 bytes", 18},
        {"head-cut", "E: HTTP response head incomplete within 4096 bytes", 18},
        {"chunk-unfinished", "E: Chunked body ends before its last chunk", 18},
        {"chunk-too-big", "E: Chunk of 256 bytes does not fit the data", 18},
        {"chunk-4gib", "E: Chunk of 4294967295 bytes does not fit the data", 18},
        {"chunk-bad-size", "E: Bad chunk size line", 56},
        {"chunk-no-crlf", "E: Chunk data not followed by CR LF", 56},
        {"slow/chunk-unfinished", "E: Chunked body ends before its last chunk", 18},
        {"reset", ": E: Error reading from buffer: -1\n", 56},
        {"reset-now", "E: net\\http_client.cpp:", 56},
        {"huge-length", "E: Bad Content-Length: 99999999999", 18},
        {"negative-length", "E: Bad Content-Length: -5", 8},
        {"status-garbage", nullptr, 1},
        {"bad-gzip", "(-3) incorrect header check", 61},
        // curl writes what inflated and exits 0; a cut stream is still not the body.
        {"cut-gzip", "(-5) buffer error", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DiagnosticCatcher diagnostics;
        Exchange reply = PostTo("/"s + c.name);
        // Any negative status counts as failure here; the tests that follow pin -1 for some of
        // these replies.
        EXPECT_LT(reply.status, 0);
        // A null diagnostic demands complete silence, so a message that appears for
        // "status-garbage" fails the test as well.
        if (c.diagnostic)
            EXPECT_TRUE(diagnostics.Has(c.diagnostic)) << diagnostics.Joined();
        else
            EXPECT_TRUE(diagnostics.Lines().empty()) << diagnostics.Joined();
        int curlExit = -1;
        // Only curl's exit code matters, so its output is dropped. With --compressed curl decodes
        // gzip too, without which the damaged gzip replies would not make it fail.
        Curl("/"s + c.name, "--compressed -o /dev/null", &curlExit);
        EXPECT_EQ(curlExit, c.curlExit);
    }
}

TEST_F(HttpClientTest, ReceiveErrorBeforeTheHeadIsReported) {
    DiagnosticCatcher diagnostics;
    // The table above asks only for a negative status and the source file's tag for this reply.
    // Here the exact status and the message about the missing headers are pinned.
    EXPECT_EQ(PostTo("/reset-now").status, -1);
    EXPECT_TRUE(diagnostics.Has(": E: Failed to read HTTP headers :(\n")) << diagnostics.Joined();
}

TEST_F(HttpClientTest, GzipThatDoesNotInflateLeavesNoBody) {
    for (const char *name : {"/bad-gzip", "/gzip-bomb"}) {
        SCOPED_TRACE(name);
        DiagnosticCatcher diagnostics;
        Exchange reply = PostTo(name);
        EXPECT_EQ(reply.status, -1);
        EXPECT_EQ(reply.body, "");
        // Progress is 0, not the -1 it started with, so the client did write it and did not leave
        // it at a value that looks finished.
        EXPECT_EQ(reply.progress, 0.0f);
        EXPECT_TRUE(diagnostics.Has(": E: Error decompressing using zlib\n")) << diagnostics.Joined();
    }
    // A new catcher empties the shared list, so the lines checked below come from this one
    // exchange. The limit in the message, 67108864 bytes, is 64 MiB (64 * 1024 * 1024).
    DiagnosticCatcher diagnostics;
    PostTo("/gzip-bomb");
    EXPECT_TRUE(diagnostics.Has("E: data\\compression.cpp:")) << diagnostics.Joined();
    EXPECT_TRUE(diagnostics.Has("E: Decompressed data exceeds 67108864 bytes")) << diagnostics.Joined();
}

TEST_F(HttpClientTest, HeadsFollowTheirLimitsAndShape) {
    struct Case {
        const char *name;
        bool accepted;
        bool curlAccepts;
    } cases[] = {
        {"head-4096", true, true},
        {"head-4097", false, true},   // a head past the client's limit is refused, not read as body
        {"no-headers", false, true},  // a status line alone is not enough for the client
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Exchange reply = PostTo("/"s + c.name);
        // curl takes all three replies, so a refusal here is the client's own rule and not a
        // malformed reply from the peer. A refused head must also leave the body empty, with
        // nothing of the head in it.
        EXPECT_EQ(reply.status, c.accepted ? 200 : -1);
        EXPECT_EQ(reply.body, c.accepted ? "ok" : "");
        int curlExit = -1;
        Curl("/"s + c.name, "-o /dev/null", &curlExit);
        EXPECT_EQ(curlExit == 0, c.curlAccepts);
    }
}

// Takes the steps of an exchange one at a time: write the request, parse the head, read the body.
// The received buffer links the last two, because the bytes read past the head stay in it and
// ReadResponseBody starts from them.
TEST_F(HttpClientTest, ParseResponseHeadCollectsHeaderLinesAndLeavesTheBody) {
    HttpClient client;
    ASSERT_TRUE(client.LookUpHost("localhost", peer->port()));
    ASSERT_TRUE(client.Connect(2));
    ASSERT_EQ(client.WriteRequest("GET", "/not-found", {}, nullptr, nullptr), 0);
    Buffer received;
    std::vector<std::string> headers;
    EXPECT_EQ(client.ParseResponseHead(&received, headers, nullptr), 404);
    // The status line is not among the collected lines, and the lines carry no line ends. The
    // length 13 is "no such page" plus its newline.
    EXPECT_EQ(headers, (std::vector<std::string>{"Content-Type: text/plain", "Content-Length: 13"}));
    EXPECT_EQ(received.ToString(), "no such page\n");

    Buffer body;
    float progress = -1.0f;
    EXPECT_EQ(client.ReadResponseBody(&received, headers, &body, &progress), 0);
    EXPECT_EQ(body.ToString(), "no such page\n");
    EXPECT_EQ(progress, 1.0f);
}

// A client whose socket is one end of a local pair, to see exactly what it sends.
class PairedClient : public HttpClient {
public:
    explicit PairedClient(int fd) { sock_ = fd; }
};

TEST_F(HttpClientTest, ARequestHeadThatDoesNotFitIsNotSent) {
    struct Case {
        std::string resource;
        std::string type;
    } cases[] = {{std::string("/").append(3000, 'r'), ""}, {"/x", std::string(2100, 't')}};
    // Each case makes the head too long by another part: a target of 3001 characters, or a content
    // type of 2100. Neither fits the 2047 bytes that the last part of this test shows to be the
    // longest head.
    for (const Case &c : cases) {
        DiagnosticCatcher diagnostics;
        int fds[2];
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
        {
            PairedClient client(fds[0]);
            Buffer output;
            float progress = -1.0f;
            EXPECT_EQ(client.Post(c.resource.c_str(), "body", c.type, &output, &progress), -1);
            // 0.01 is the mark set before the request goes out; the failed send must not move it
            // further.
            EXPECT_EQ(progress, 0.01f);
        }  // closes fds[0]
        EXPECT_TRUE(diagnostics.Has(": E: Buffer::Printf truncated output\n")) << diagnostics.Joined();
        char byte;
        // The client's end is closed by now, so read returns 0 at once if nothing was written.
        // With that end still open, it would block instead.
        EXPECT_EQ(read(fds[1], &byte, 1), 0) << "something was sent";
        close(fds[1]);
    }

    // The longest head that fits goes out whole.
    int fds[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
    std::string sent;
    {
        PairedClient client(fds[0]);
        const std::string fixed = "GET / HTTP/1.1\r\nHost: \r\nUser-Agent: KORVELTON 1.0\r\n"
                                  "Connection: close\r\n\r\n";
        // The fixed text already holds the "/" of the target, so only the r's are added: 72 fixed
        // bytes plus 1975 of them give 2047. The null body and empty type add no header lines; any
        // such line would break the sum.
        std::string resource = std::string("/").append(2047 - fixed.size(), 'r');
        EXPECT_EQ(client.WriteRequest("GET", resource.c_str(), "", nullptr, nullptr), 0);
    }
    char block[4096];
    ssize_t n;
    // The bytes wait in the socket's buffer after the client has closed its end, so one thread can
    // write first and read afterwards. The loop ends when read returns 0.
    while ((n = read(fds[1], block, sizeof(block))) > 0)
        sent.append(block, static_cast<size_t>(n));
    close(fds[1]);
    EXPECT_EQ(sent.size(), 2047u);
    EXPECT_TRUE(sent.ends_with("\r\nConnection: close\r\n\r\n"));
}

// Connect is never called, so the client has an address but no connection. Post must still return
// -1 and report the failed send, so callers can rely on its status even if they ignored Connect's.
TEST_F(HttpClientTest, PostAfterAFailedConnectFailsAtTheSend) {
    HttpClient client;
    ASSERT_TRUE(client.LookUpHost("127.0.0.1", peer->port()));
    DiagnosticCatcher diagnostics;
    Buffer output;
    EXPECT_EQ(client.Post("/length", "x", "", &output, nullptr), -1);
    EXPECT_TRUE(diagnostics.Has(": E: FlushSocket failed\n")) << diagnostics.Joined();
}

TEST_F(HttpClientTest, ClientsOnSeveralThreadsKeepTheirOwnReplies) {
    // One reply trickles in byte by byte while the others come at once.
    auto bodyOf = [](size_t i) {
        // Length and letter both depend on the index: 300 times 'a' for the slow one, 4000 times
        // 'b' for index 1, up to 16000 times 'f' for index 5. A reply that reached the wrong
        // client would show in both.
        return std::string(i == 0 ? 300 : 1000 + 3000 * i, static_cast<char>('a' + i));
    };
    // The vector gets its full size before the threads start and never grows, so each thread can
    // write its own element without a lock. The results are read only after all the joins.
    std::vector<Exchange> replies(6);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < replies.size(); ++i) {
        threads.emplace_back([&replies, &bodyOf, i] {
            replies[i] = PostTo(i == 0 ? "/slow/echo" : "/echo", bodyOf(i), "text/plain");
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    for (size_t i = 0; i < replies.size(); ++i) {
        EXPECT_EQ(replies[i].status, 200) << i;
        EXPECT_TRUE(replies[i].body == bodyOf(i)) << i;
    }
}

TEST_F(HttpClientTest, ProgressIsOptional) {
    Exchange reply = PostTo("/gzip-chunked", {}, {}, false);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, PeerText());
    // PostTo passed a null pointer, so the -1 set at the start must still be there.
    EXPECT_EQ(reply.progress, -1.0f);
}

}  // namespace
