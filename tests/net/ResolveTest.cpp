/*
 * Checks host resolution, the client's connect logic, MAC address parsing and the cancelling of
 * downloads. Resolver tests either use the system's lookup on loopback names or install
 * ScriptedLookup, a table of functions that answers from static lists, through SetAddressLookup.
 * ScriptedResolver resets those lists and puts the previous table back when its scope ends. The
 * connect tests pair the scripted addresses with real loopback sockets from LocalPort, so the
 * order of attempts shows in which listener has a connection waiting. Descriptor counts taken
 * before and after reveal sockets left open.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "framework/net/http_client.h"
#include "framework/net/resolve.h"
#include "tests/net/NetTestSupport.h"

namespace {

using nettest::DiagnosticCatcher;

// A scripted lookup: answers with the listed codes in turn; a 0 answers with the listed
// numeric addresses (family decided by the text) at the requested port, or at the port
// given after an "@".
struct ScriptedLookup {
    // The lookup table holds plain function pointers, so the script and its counters have to be
    // static. ScriptedResolver resets them for each use.
    static inline std::vector<int> codes;
    static inline std::vector<std::string> addresses;
    static inline int calls = 0;
    static inline int released = 0;

    // One allocation holds a list entry and the address it points to. info must stay the first
    // member, because Release casts the entry's pointer back to Node.
    struct Node {
        addrinfo info;
        sockaddr_storage address;
    };

    static int LookUp(const char *, const char *service, const addrinfo *hints, addrinfo **list) {
        // A call past the end of the script gets EAI_FAIL, so one lookup too many shows up as a
        // failure and not as a repeat of the last answer. With codes {EAI_AGAIN, 0}, the first
        // call fails and the second returns the addresses.
        int code = calls < static_cast<int>(codes.size()) ? codes[calls] : EAI_FAIL;
        ++calls;
        if (code != 0)
            return code;
        uint16_t port = htons(static_cast<uint16_t>(service ? atoi(service) : 0));
        // tail points at the link to fill next, first the caller's list pointer and then the
        // ai_next of the newest entry. The entries therefore keep the order of the script, which
        // the connect tests depend on.
        addrinfo **tail = list;
        for (const std::string &entry : addresses) {
            std::string text = entry.substr(0, entry.find('@'));
            uint16_t entryPort = entry.find('@') == std::string::npos
                                     ? port
                                     : htons(static_cast<uint16_t>(atoi(entry.c_str() + entry.find('@') + 1)));
            // The braces zero the node, so ai_next is null and the last entry ends the list.
            Node *node = new Node{};
            node->info.ai_socktype = hints->ai_socktype;
            node->info.ai_protocol = hints->ai_protocol;
            node->info.ai_addr = reinterpret_cast<sockaddr *>(&node->address);
            // Only IPv6 text contains a colon here, because the port is set off by "@" and is
            // already cut away.
            if (text.find(':') != std::string::npos) {
                auto *v6 = reinterpret_cast<sockaddr_in6 *>(&node->address);
                v6->sin6_family = AF_INET6;
                v6->sin6_port = entryPort;
                inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr);
                node->info.ai_family = AF_INET6;
                node->info.ai_addrlen = sizeof(sockaddr_in6);
            } else {
                auto *v4 = reinterpret_cast<sockaddr_in *>(&node->address);
                v4->sin_family = AF_INET;
                v4->sin_port = entryPort;
                inet_pton(AF_INET, text.c_str(), &v4->sin_addr);
                node->info.ai_family = AF_INET;
                node->info.ai_addrlen = sizeof(sockaddr_in);
            }
            *tail = &node->info;
            tail = &node->info.ai_next;
        }
        return 0;
    }

    static void Release(addrinfo *list) {
        ++released;
        while (list) {
            // The next pointer is read before the node that holds it is deleted.
            addrinfo *next = list->ai_next;
            delete reinterpret_cast<Node *>(list);  // info is the first member
            list = next;
        }
    }

    static void Describe(int code, char *text, size_t size) {
        snprintf(text, size, "scripted failure %d", code);
    }
};

const AddressLookup scriptedLookup = {&ScriptedLookup::LookUp, &ScriptedLookup::Release,
                                      &ScriptedLookup::Describe};

// Installs the scripted lookup for one test; the system's comes back at the end.
class ScriptedResolver {
public:
    // The script and the counters are set before the table is installed, so the first lookup
    // already sees the new values. The counters are not reset at the end of the scope, only by the
    // next resolver.
    ScriptedResolver(std::vector<int> codes, std::vector<std::string> addresses = {}) {
        ScriptedLookup::codes = std::move(codes);
        ScriptedLookup::addresses = std::move(addresses);
        ScriptedLookup::calls = 0;
        ScriptedLookup::released = 0;
        previous_ = SetAddressLookup(&scriptedLookup);
    }
    ~ScriptedResolver() { SetAddressLookup(previous_); }

private:
    const AddressLookup *previous_;
};

// A loopback TCP socket bound to a port the system picks; listening or not.
struct LocalPort {
    // Without listening, the socket still holds its port, so no other process can start listening
    // there and a connection attempt is refused.
    explicit LocalPort(bool listening, int family = AF_INET) {
        fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage address = {};
        socklen_t length;
        if (family == AF_INET6) {
            auto *v6 = reinterpret_cast<sockaddr_in6 *>(&address);
            v6->sin6_family = AF_INET6;
            v6->sin6_addr = in6addr_loopback;
            length = sizeof(*v6);
        } else {
            auto *v4 = reinterpret_cast<sockaddr_in *>(&address);
            v4->sin_family = AF_INET;
            v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            length = sizeof(*v4);
        }
        // The address was left with port 0, which makes bind pick a free one, and getsockname then
        // writes the chosen port back into the same struct. The chain stops at the first failure
        // and leaves ok false, so port may be used only after ok has been checked.
        ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&address), length) == 0 &&
             (!listening || listen(fd, 4) == 0) &&
             getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0;
        port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&address)->sin6_port
                                        : reinterpret_cast<sockaddr_in *>(&address)->sin_port);
    }
    ~LocalPort() {
        if (fd >= 0)
            close(fd);
    }
    // Whether a connection is waiting to be accepted.
    bool HasPendingConnection() const {
        // A listening socket is readable when a finished connection waits in its queue. The
        // timeout of 0 makes this a look at the present state, without waiting and without
        // accepting.
        pollfd entry{fd, POLLIN, 0};
        return poll(&entry, 1, 0) == 1;
    }
    int fd = -1;
    int port = 0;
    bool ok = false;
};

// The count includes the descriptor that opendir itself uses. That one is there in each call, so
// differences between two counts are exact although a single count is one too high. The test on
// the dot skips "." and "..".
int OpenDescriptorCount() {
    int count = 0;
    DIR *dir = opendir("/proc/self/fd");
    while (dirent *entry = readdir(dir))
        count += entry->d_name[0] != '.';
    closedir(dir);
    return count;
}

std::vector<std::string> Ipv4Entries(const addrinfo *list) {
    std::vector<std::string> entries;
    for (; list; list = list->ai_next) {
        if (list->ai_family != AF_INET)
            continue;
        auto *v4 = reinterpret_cast<const sockaddr_in *>(list->ai_addr);
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &v4->sin_addr, text, sizeof(text));
        entries.push_back(std::string(text) + ":" + std::to_string(ntohs(v4->sin_port)) +
                          (list->ai_socktype == SOCK_STREAM ? " stream" : " other"));
    }
    return entries;
}

TEST(ResolveTest, LocalNamesResolveToStreamAddresses) {
    addrinfo *list = nullptr;
    // A successful lookup must not touch the error text; this marker would show it.
    std::string error = "untouched";
    ASSERT_TRUE(ResolveHost("localhost", "8080", &list, &error));
    std::vector<std::string> entries = Ipv4Entries(list);
    FreeResolvedList(list);
    // The name may resolve to more than one address, so the test only asks that this one is among
    // them.
    EXPECT_NE(std::find(entries.begin(), entries.end(), "127.0.0.1:8080 stream"), entries.end());
    EXPECT_EQ(error, "untouched");

    // No service: the port stays 0.
    ASSERT_TRUE(ResolveHost("127.0.0.1", "", &list, &error));
    EXPECT_EQ(Ipv4Entries(list), std::vector<std::string>{"127.0.0.1:0 stream"});
    FreeResolvedList(list);
}

// The number of calls is the point here. EAI_AGAIN leads to a second lookup and no more, so the 0
// in third place of {EAI_AGAIN, EAI_AGAIN, 0} is never reached. Another error such as EAI_NONAME
// ends the attempt at once, even with a success next in the script.
TEST(ResolveTest, ATemporaryFailureIsRetriedOnce) {
    struct Case {
        std::vector<int> codes;
        bool resolved;
        int calls;
    } cases[] = {
        {{0}, true, 1},
        {{EAI_AGAIN, 0}, true, 2},
        {{EAI_AGAIN, EAI_AGAIN, 0}, false, 2},
        {{EAI_NONAME, 0}, false, 1},
        {{EAI_AGAIN, EAI_NONAME}, false, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.calls);
        ScriptedResolver resolver(c.codes, {"10.1.2.3"});
        addrinfo *list = nullptr;
        std::string error;
        EXPECT_EQ(ResolveHost("example.test", "80", &list, &error), c.resolved);
        EXPECT_EQ(ScriptedLookup::calls, c.calls);
        if (c.resolved) {
            EXPECT_EQ(Ipv4Entries(list), std::vector<std::string>{"10.1.2.3:80 stream"});
            FreeResolvedList(list);
        } else {
            EXPECT_EQ(list, nullptr);
            // The text must come from the last lookup made, not the first: for {EAI_AGAIN,
            // EAI_NONAME} with 2 calls that is codes[1], EAI_NONAME.
            EXPECT_EQ(error, "scripted failure " + std::to_string(c.codes[c.calls - 1]));
        }
    }
}

TEST(ResolveTest, FailuresCarryTheSystemsText) {
    // The system's lookup is asked nothing here: only its texts are used.
    struct SystemTexts {
        static int LookUp(const char *, const char *, const addrinfo *, addrinfo **) {
            return ScriptedLookup::codes[0];
        }
    };
    const AddressLookup *system = SetAddressLookup(nullptr);
    // A copy of the system's table with only the lookup replaced, so the error texts still come
    // from the system. The copy lives on this stack frame, which is why the system's table must be
    // put back before the test returns.
    AddressLookup failing = *system;
    failing.lookUp = &SystemTexts::LookUp;
    SetAddressLookup(&failing);
    struct Case {
        int code;
        const char *text;
    } cases[] = {{EAI_NONAME, "Name or service not known"},
                 {EAI_AGAIN, "Temporary failure in name resolution"}};
    for (const Case &c : cases) {
        ScriptedLookup::codes = {c.code};
        addrinfo *list = nullptr;
        std::string error;
        EXPECT_FALSE(ResolveHost("example.test", "", &list, &error));
        EXPECT_EQ(error, c.text);
    }
    SetAddressLookup(system);
}

TEST(ResolveTest, LookUpHostChecksHostAndPort) {
    struct Case {
        const char *host;
        int32_t port;
        bool accepted;
    } cases[] = {{"127.0.0.1", 1, true},    {"127.0.0.1", 65535, true}, {"127.0.0.1", 0, false},
                 {"127.0.0.1", 65536, false}, {"127.0.0.1", -1, false},  {nullptr, 80, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.port);
        DiagnosticCatcher diagnostics;
        HttpClient client;
        EXPECT_EQ(client.LookUpHost(c.host, c.port), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(client.port(), c.port);
            EXPECT_EQ(client.host(), c.host);
            EXPECT_NE(client.resolved(), nullptr);
            EXPECT_TRUE(diagnostics.Lines().empty()) << diagnostics.Joined();
        } else {
            // Refused arguments leave the port at -1, as on a client that was never used. A lookup
            // that was tried and failed leaves 0 instead, as the next test shows.
            EXPECT_EQ(client.port(), -1);
            EXPECT_EQ(diagnostics.Count("E: net\\http_client.cpp:"), 1);
            EXPECT_TRUE(diagnostics.Has(": E: Resolve: Invalid host or port (" + std::to_string(c.port) +
                                        ")\n"))
                << diagnostics.Joined();
        }
    }
}

TEST(ResolveTest, AFailedLookUpMakesConnectFailWithBadPort) {
    DiagnosticCatcher diagnostics;
    ScriptedResolver resolver({EAI_NONAME});
    HttpClient client;
    EXPECT_FALSE(client.LookUpHost("no.such.host", 80));
    EXPECT_TRUE(diagnostics.Has(": E: Failed to resolve host no.such.host: scripted failure " +
                                std::to_string(EAI_NONAME) + "\n"))
        << diagnostics.Joined();
    // Port 0 with no list marks a failed lookup. Connect rejects it the same way as the -1 of a
    // fresh client.
    EXPECT_EQ(client.port(), 0);
    EXPECT_EQ(client.resolved(), nullptr);

    diagnostics.Clear();
    EXPECT_FALSE(client.Connect(2));
    EXPECT_TRUE(diagnostics.Has(": E: Bad port\n"));
    EXPECT_EQ(client.socket(), -1);
    // Still one call: Connect works from the stored result and does not look the name up again.
    EXPECT_EQ(ScriptedLookup::calls, 1);

    // Never looked up: the port is still -1.
    diagnostics.Clear();
    HttpClient fresh;
    EXPECT_FALSE(fresh.Connect(2));
    EXPECT_TRUE(diagnostics.Has(": E: Bad port\n"));
}

TEST(ResolveTest, ConnectTakesTheFirstIpv4AddressThatAccepts) {
    LocalPort server(true);
    LocalPort later(true);
    LocalPort refusing(false);  // bound without listening: connecting is refused
    ASSERT_TRUE(server.ok && later.ok && refusing.ok);
    // 127.0.0.2 is loopback too, but nothing listens there; the IPv6 entry is passed over.
    ScriptedResolver resolver({0}, {"::1", "127.0.0.2", "127.0.0.1@" + std::to_string(refusing.port),
                                    "127.0.0.1@" + std::to_string(server.port),
                                    "127.0.0.1@" + std::to_string(later.port)});
    HttpClient client;
    ASSERT_TRUE(client.LookUpHost("example.test", server.port));
    // One pass is enough, because a single pass walks the whole list and goes past the refused
    // entries to the first one that accepts.
    EXPECT_TRUE(client.Connect(1));
    ASSERT_NE(client.socket(), -1);
    sockaddr_in peer = {};
    socklen_t length = sizeof(peer);
    ASSERT_EQ(0, getpeername(client.socket(), reinterpret_cast<sockaddr *>(&peer), &length));
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &peer.sin_addr, text, sizeof(text));
    EXPECT_STREQ(text, "127.0.0.1");
    EXPECT_EQ(ntohs(peer.sin_port), server.port);
    // The kernel completes a connection into the listen queue without accept being called, so the
    // pending check shows which listener was reached. An idle second listener proves that the walk
    // stopped at the first success.
    EXPECT_TRUE(server.HasPendingConnection());
    EXPECT_FALSE(later.HasPendingConnection());

    // While connected, a new look-up is refused.
    DiagnosticCatcher diagnostics;
    EXPECT_FALSE(client.LookUpHost("example.test", server.port));
    EXPECT_TRUE(diagnostics.Has(": E: Resolve: Already have a socket\n"));
    client.Disconnect();
    EXPECT_EQ(client.socket(), -1);
}

TEST(ResolveTest, AnIpv6EntryIsSkippedEvenWhenItWouldAccept) {
    LocalPort v6(true, AF_INET6);
    if (!v6.ok)
        GTEST_SKIP() << "no IPv6 loopback on this machine";
    LocalPort refusing(false);
    ASSERT_TRUE(refusing.ok);
    // Only the v6 entry points at a listener; the v4 one is refused.
    ScriptedResolver resolver({0}, {"::1@" + std::to_string(v6.port),
                                    "127.0.0.1@" + std::to_string(refusing.port)});
    HttpClient client;
    // The port 9 is never used, because both entries carry their own. Connect must fail although a
    // listener waits behind the first entry, and that listener must have seen no attempt.
    ASSERT_TRUE(client.LookUpHost("example.test", 9));
    EXPECT_FALSE(client.Connect(2));
    EXPECT_FALSE(v6.HasPendingConnection());
}

TEST(ResolveTest, ConnectFailsQuietlyWhenNoAddressAccepts) {
    LocalPort refusing(false);
    ASSERT_TRUE(refusing.ok);
    DiagnosticCatcher diagnostics;
    HttpClient client;
    ASSERT_TRUE(client.LookUpHost("127.0.0.1", refusing.port));
    // Counted after the lookup, so only Connect can change the number. Each of the 3 passes opens
    // a socket for the refused address, and each must be closed again.
    int before = OpenDescriptorCount();
    EXPECT_FALSE(client.Connect(3));
    EXPECT_EQ(client.socket(), -1);
    EXPECT_EQ(OpenDescriptorCount(), before);
    EXPECT_TRUE(diagnostics.Lines().empty()) << diagnostics.Joined();
    // Still resolved: a later attempt may succeed.
    EXPECT_EQ(client.port(), refusing.port);
}

TEST(ResolveTest, ConnectingAgainClosesTheFirstSocket) {
    LocalPort server(true);
    ASSERT_TRUE(server.ok);
    HttpClient client;
    ASSERT_TRUE(client.LookUpHost("127.0.0.1", server.port));
    ASSERT_TRUE(client.Connect(1));
    // This count includes the first connection. If the second Connect left the old socket open,
    // the next count would be one higher.
    int connected = OpenDescriptorCount();
    ASSERT_TRUE(client.Connect(1));
    EXPECT_EQ(OpenDescriptorCount(), connected);
    client.Disconnect();
    // One fewer than while connected: Disconnect closes the client's only socket, and the listener
    // stays open.
    EXPECT_EQ(OpenDescriptorCount(), connected - 1);
    // Disconnected: looking up again is allowed and replaces the list.
    EXPECT_TRUE(client.LookUpHost("localhost", server.port));
}

TEST(ResolveTest, ConnectReportsASocketThatCannotBeMade) {
    HttpClient client;
    // The lookup happens before the fork because it may need descriptors, which the child will not
    // be able to open.
    ASSERT_TRUE(client.LookUpHost("127.0.0.1", 9));
    // Output still buffered at the fork would exist in both processes and could be printed twice.
    fflush(nullptr);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // No descriptor may be opened in here, so socket() must fail.
        DiagnosticCatcher diagnostics;
        rlimit none = {0, 0};
        // The limit holds only in the child, so the rest of the test run is not affected. It stops
        // new descriptors from being opened; those already open keep working.
        setrlimit(RLIMIT_NOFILE, &none);
        bool connected = client.Connect(1);
        bool reported = diagnostics.Has(": E: Bad socket\n");
        // The child reports through its exit code, 0 if all three conditions hold. _exit leaves
        // without running exit handlers or returning into GoogleTest, which would otherwise go on
        // with the remaining tests in a second process.
        _exit(!connected && reported && client.socket() == -1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A field has one or two hex digits in either case, so "a" reads as 0x0a and "123" is refused.
// Text after the sixth field is ignored, but five fields are too few.
TEST(ResolveTest, ParseMacAddressReadsSixHexFields) {
    struct Case {
        const char *text;
        bool ok;
        uint8_t bytes[6];
    } cases[] = {
        {"a:b:c:d:e:f", true, {0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f}},
        {"00:1A:2b:FF:00:01", true, {0x00, 0x1a, 0x2b, 0xff, 0x00, 0x01}},
        {"01:02:03:04:05:06 and more", true, {1, 2, 3, 4, 5, 6}},
        {"01:02:03:04:05", false, {}},
        {"zz:02:03:04:05:06", false, {}},
        {"123:02:03:04:05:06", false, {}},
        {"", false, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // The 0xee bytes show whether the output was written. A failed parse must leave all six
        // alone, even for "01:02:03:04:05", where five good fields come before the failure.
        uint8_t out[6] = {0xee, 0xee, 0xee, 0xee, 0xee, 0xee};
        EXPECT_EQ(ParseMacAddress(c.text, out), c.ok);
        if (c.ok) {
            EXPECT_EQ(memcmp(out, c.bytes, 6), 0);
        } else {
            for (uint8_t b : out)
                EXPECT_EQ(b, 0xee);
        }
    }
}

TEST(DownloadListTest, EndingTheListCancelsItsDownloads) {
    EXPECT_EQ(g_DownloadList.Count(), 0u);
    // This second reference keeps the download alive after the list is gone, so its cancelled flag
    // can still be read.
    auto kept = std::make_shared<Download>();
    {
        DownloadList list;
        list.Add(kept);
        list.Add(std::make_shared<Download>());
        EXPECT_EQ(list.Count(), 2u);
        EXPECT_FALSE(kept->IsCancelled());
    }
    // Leaving the scope destroyed the list, and nothing else here cancels the download, so the
    // list's end must have done it.
    EXPECT_TRUE(kept->IsCancelled());
}

}  // namespace
