// The ad-hoc modules as guest programs reach them: the tables against their listing and the SHA-1
// of their names, the callback stub, the library's start and end with its guest thread, callback
// delivery to control and matching handlers, the unimplemented functions, and the module's
// start-up and teardown with the relay server and the host sockets.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "Core/HLE/proAdhoc.h"
#include "Core/HLE/proAdhocMatching.h"
#include "Core/HLE/proAdhocServer.h"
#include "Core/HLE/sceNetAdhoc.h"
#include "KernelTestSupport.h"
#include "TableListingSupport.h"
#include "common/ChunkFile.h"
#include "common/Config.h"
#include "tests/support/TestSupport.h"

namespace {

using kernel_test::Records;

// The codes that refused library calls give: the first comes from a second sceNetAdhocInit while
// the library runs, the next from sceNetAdhocTerm when it is not running.
constexpr uint32_t kAlreadyInitialized = 0x80410713;
constexpr uint32_t kNotInitialized = 0x800201CA;
// The stub test encodes its syscall with this NID, and the table test expects it for
// __NetTriggerCallbacks in place of a hash.
constexpr uint32_t kTriggerNid = 0x756E6E6F;

// Register 4 is $a0, so n from 0 to 3 reaches $a0 to $a3. The wrappers below put their result in
// register 2, which is $v0.
uint32_t &TestArg(int n) {
    return CurrentCpuState->r[4 + n];
}

// What the guest saw of the library's thread when it asked.
struct ThreadSeen {
    SceUID id = 0;
    uint32_t entry = 0;
    int32_t priority = 0;
    std::string name;
};
// The list is one static object for the whole test program, so SetUp empties it before each test.
std::vector<ThreadSeen> &ThreadsSeen() {
    static std::vector<ThreadSeen> seen;
    return seen;
}

// Runs when a guest program says ADHOC(adhocThread). The thread's fields are copied at that moment
// because its kernel object may be gone by the time the test checks them.
void WrapAdhocThread() {
    ThreadSeen seen;
    seen.id = NetAdhocThreadId();
    uint32_t error = 0;
    if (Thread *thread = seen.id > 0 ? kernelObjects.Get<Thread>(seen.id, error) : nullptr) {
        seen.entry = thread->nt.entry;
        seen.priority = thread->nt.initialPriority;
        seen.name = thread->nt.name;
    }
    // An entry is added even when there is no thread; its id is then 0 and its name empty. The
    // number of entries therefore equals the number of adhocThread calls the guest made.
    ThreadsSeen().push_back(seen);
    CurrentCpuState->r[2] = static_cast<uint32_t>(seen.id);
}
void WrapPostEvent() {
    PostAdhocctlEvent(static_cast<int32_t>(TestArg(0)), static_cast<int32_t>(TestArg(1)));
    CurrentCpuState->r[2] = 0;
}
// Deletes the context with that id, as deleting a matching context does.
void WrapDeleteContext() {
    std::lock_guard<std::recursive_mutex> guard(peerLock);
    // The loop walks the address of each link, not the contexts themselves, so removing the head
    // needs no case of its own. With the list 8, 7 and the id 8, link still points at the global
    // head, which then becomes 7. An unknown id changes nothing.
    for (MatchingContext **link = &contexts; *link; link = &(*link)->next) {
        if ((*link)->id == static_cast<int32_t>(TestArg(0))) {
            MatchingContext *gone = *link;
            *link = gone->next;
            delete gone;
            break;
        }
    }
    CurrentCpuState->r[2] = 0;
}

const HLETableEntry kAdhocTestRows[] = {
    {0x2000, WrapAdhocThread, "adhocThread", 'x', "", 0, 0},
    {0x2001, WrapPostEvent, "postEvent", 'x', "xx", 0, 0},
    {0x2002, WrapDeleteContext, "deleteContext", 'x', "x", 0, 0},
};

// Puts a new context at the head of the global list, so adding 7 and then 8 gives the order 8, 7.
// The list owns it: the returned pointer dangles once deleteContext or DeleteAllMatchingContexts
// has removed the context.
MatchingContext *AddContext(int32_t id, uint32_t handler) {
    auto *context = new MatchingContext();
    context->id = id;
    context->callbackAddr = handler;
    std::lock_guard<std::recursive_mutex> guard(peerLock);
    context->next = contexts;
    contexts = context;
    return context;
}

// Hands an event with the MAC address 02:00:00:00:00:<id> and the data to the callback queue, as
// the context's event thread does, without waiting for the handler.
void PostContextEvent(MatchingContext *context, int32_t event, const std::vector<uint8_t> &data) {
    MatchingQueueRecord record;
    record.code = event;
    // The id doubles as the last MAC byte, so the handler of context 7 must read 7 both as its id
    // and from the block. Only the low eight bits of an id fit here.
    const uint8_t mac[6] = {0x02, 0, 0, 0, 0, static_cast<uint8_t>(context->id)};
    std::memcpy(record.mac, mac, 6);
    record.data = data;
    DeliverMatchingEvent(context, record, false);
}

// F_GETFD fails on a closed descriptor. Descriptor numbers are reused, so ask before anything else
// opens a file or socket, or a closed one may look open again.
bool IsOpenDescriptor(int fd) {
    return fcntl(fd, F_GETFD) != -1;
}

// Each test runs between one __NetAdhocStartup and one __NetAdhocTeardown. A test that tears the
// module down itself starts it again before it ends, so that TearDown finds it in the state SetUp
// left.
class AdhocModuleTest : public kernel_test::KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        HLEStartup();
        RegisterModuleTable("AdhocTest", sizeof(kAdhocTestRows) / sizeof(kAdhocTestRows[0]), kAdhocTestRows);
        ThreadsSeen().clear();
        savedWlan_ = g_Config.bEnableWlan;
        savedServer_ = g_Config.bEnableAdhocServer;
        // Both settings must be off before __NetAdhocStartup, which decides there whether the
        // relay server thread starts. The tests that need the server or the network change them
        // and start the module again.
        g_Config.bEnableWlan = false;
        g_Config.bEnableAdhocServer = false;
        __NetAdhocStartup();
    }
    void TearDown() override {
        __NetAdhocTeardown();
        {
            // Events posted while no guest thread drains them stay in this global queue, and
            // without this they would reach the handlers of the next test.
            std::lock_guard<std::recursive_mutex> guard(adhocEventLock);
            adhocctlEvents.clear();
        }
        DeleteAllMatchingContexts();
        g_Config.bEnableWlan = savedWlan_;
        g_Config.bEnableAdhocServer = savedServer_;
        KernelTest::TearDown();
    }
    // The guest program with its "ADHOC(name)" test rows, run from main to its done call.
    void RunAdhoc(const std::string &source) {
        RunMain(kernel_test::WithModuleCalls(source, "ADHOC", "AdhocTest"));
    }
    // The values the given thread recorded, in order.
    static std::vector<uint32_t> RecordedBy(SceUID thread) {
        // The main thread and the ad-hoc thread record into one shared list in the order they run.
        // Filtering by thread gives a sequence that does not depend on how the two interleave.
        std::vector<uint32_t> out;
        for (const kernel_test::Record &r : Records())
            if (r.thread == thread)
                out.push_back(r.value);
        return out;
    }

    bool savedWlan_ = false;
    bool savedServer_ = false;
};

// The record call takes its value from $a0, so the result is moved there from $v0. This overwrites
// $a0, and a program must load its arguments again before its next call.
std::string CallAndRecord(const std::string &call) {
    return "    CALL(" + call + ")\n    move $a0, $v0\n    SYS(record)\n";
}

TEST_F(AdhocModuleTest, TablesMatchTheirListingAndTheirNidsAreTheSha1OfTheNames) {
    const std::map<std::string, int> rows = hle_test::ExpectTablesMatchListing("adhoc/adhoc_tables.txt");
    // The row counts are fixed here as well as in the listing, so adding or removing a table row
    // means changing both.
    EXPECT_EQ(rows.at("sceNetAdhoc"), 27);
    EXPECT_EQ(rows.at("sceNetAdhocMatching"), 16);
    EXPECT_EQ(rows.at("sceNetAdhocDiscover"), 6);
    EXPECT_EQ(rows.at("sceNetAdhocctl"), 22);
    // The kernel numbers the modules in registration order.
    EXPECT_EQ(FindModuleIndex("sceNetAdhocMatching"), FindModuleIndex("sceNetAdhoc") + 1);
    EXPECT_EQ(FindModuleIndex("sceNetAdhocDiscover"), FindModuleIndex("sceNetAdhoc") + 2);
    EXPECT_EQ(FindModuleIndex("sceNetAdhocctl"), FindModuleIndex("sceNetAdhoc") + 3);

    // The script reads the first four digest bytes as a little-endian word: a digest starting 01
    // 02 03 04 prints as 04030201. It prints one line for each argument, in argument order.
    const std::string script =
        "import hashlib, struct, sys\n"
        "for n in sys.argv[1:]:\n"
        "    print(n, '%08X' % struct.unpack('<I', hashlib.sha1(n.encode()).digest()[:4])[0])\n";
    for (const char *module : {"sceNetAdhoc", "sceNetAdhocMatching", "sceNetAdhocDiscover", "sceNetAdhocctl"}) {
        SCOPED_TRACE(module);
        const ModuleTableRecord *table = GetModuleRecord(FindModuleIndex(module));
        ASSERT_NE(table, nullptr);
        std::string names;
        for (int i = 0; i < table->numFunctions; i++)
            names += " " + test_support::ShellQuote(table->funcTable[i].name);
        int status = -1;
        const std::string listing =
            test_support::RunShell("python3 -c " + test_support::ShellQuote(script) + names, &status);
        ASSERT_EQ(status, 0) << listing;
        std::istringstream lines(listing);
        std::string name, hash;
        // The names were passed in table order, so output line i belongs to row i.
        for (int i = 0; lines >> name >> hash; i++) {
            SCOPED_TRACE(name);
            ASSERT_LT(i, table->numFunctions);
            // The drain call is the emulator's own: its NID is no hash of its name.
            const uint32_t expected = name == "__NetTriggerCallbacks" ? kTriggerNid : std::stoul(hash, nullptr, 16);
            EXPECT_EQ(table->funcTable[i].nid, expected);
        }
    }
}

TEST_F(AdhocModuleTest, TheStubLoopsOverTheDrainCallAndTeardownReturnsItsBlock) {
    const uint32_t stub = NetAdhocStubAddress();
    ASSERT_NE(stub, 0u);
    EXPECT_GE(stub, kKernelPartitionStart);
    EXPECT_LT(stub, kKernelPartitionStart + kKernelPartitionSize);

    // The same loop, as the binutils assembler makes it at that address.
    char syscall[32];
    // A syscall instruction keeps its code above the low six bits, and the assembler wants the
    // code alone. For code 1 the word is 0x4C, and shifting it right by 6 gives 1 again.
    snprintf(syscall, sizeof(syscall), "0x%x", EncodeSyscallOp("sceNetAdhoc", kTriggerNid) >> 6);
    // With noreorder the assembler leaves the branch's delay slot to the source, so the nop is the
    // third word. Without it the assembler could fill the slot itself and the words would no
    // longer line up with the stub.
    const guest_test::GuestProgram loop =
        kernel_test::Assemble(std::string(".set noreorder\nloop:\n    syscall ") + syscall + "\n    b loop\n    nop\n", stub);
    ASSERT_TRUE(loop.ok());
    // Only the first three words are compared, so padding the assembler may add after the loop
    // does no harm.
    ASSERT_GE(loop.words.size(), 3u);
    for (uint32_t i = 0; i < 3; i++)
        EXPECT_EQ(ReadGuestU32(stub + 4 * i), loop.words[i]) << "word " << i;

    __NetAdhocTeardown();
    EXPECT_EQ(NetAdhocStubAddress(), 0u);
    EXPECT_FALSE(KernelPartitionAllocator.Release(stub));
    // A new start-up builds it again.
    __NetAdhocStartup();
    // Nothing else was allocated in between, so the block just released is expected to be handed
    // out again at the same address.
    EXPECT_EQ(NetAdhocStubAddress(), stub);
}

TEST_F(AdhocModuleTest, InitStartsOneAdhocThreadAndTermEndsIt) {
    // Four library calls record their results and three adhocThread calls take snapshots between
    // them: after the first start, after the refused start and after the end.
    RunAdhoc("main:\n" + CallAndRecord("sceNetAdhoc.sceNetAdhocInit") + "    ADHOC(adhocThread)\n" +
             CallAndRecord("sceNetAdhoc.sceNetAdhocInit") + "    ADHOC(adhocThread)\n" +
             CallAndRecord("sceNetAdhoc.sceNetAdhocTerm") + "    ADHOC(adhocThread)\n" +
             CallAndRecord("sceNetAdhoc.sceNetAdhocTerm") + "    SYS(done)\n");
    const SceUID main = Records().front().thread;
    EXPECT_EQ(RecordedBy(main), (std::vector<uint32_t>{0, kAlreadyInitialized, 0, kNotInitialized}));
    ASSERT_EQ(ThreadsSeen().size(), 3u);
    const ThreadSeen &first = ThreadsSeen()[0];
    EXPECT_GT(first.id, 0);
    EXPECT_EQ(first.name, "AdhocThread");
    EXPECT_EQ(first.entry, NetAdhocStubAddress());
    EXPECT_EQ(first.priority, 0x10);
    // The second start is refused and leaves the first thread running.
    EXPECT_EQ(ThreadsSeen()[1].id, first.id);
    EXPECT_EQ(ThreadsSeen()[1].name, "AdhocThread");
    EXPECT_EQ(ThreadsSeen()[2].id, 0);
    uint32_t error = 0;
    // The thread's object itself must be gone, not merely stopped, so a lookup with its old id
    // finds nothing.
    EXPECT_EQ(kernelObjects.Get<Thread>(first.id, error), nullptr);
    EXPECT_FALSE(netAdhocInited);
}

TEST_F(AdhocModuleTest, TermWithoutInitStillEndsControlAndMatching) {
    // The states are set by hand, without the calls that normally lead to them. The ad-hoc library
    // itself is never started here, so sceNetAdhocTerm reports an error and must still clear
    // everything below.
    netAdhocctlInited = true;
    netAdhocMatchingInited = true;
    friendFinderRunning = true;
    adhocctlHandlers[0] = {0x08804000, 1};
    AddContext(1, 0x08804000);
    RunAdhoc("main:\n" + CallAndRecord("sceNetAdhoc.sceNetAdhocTerm") + "    SYS(done)\n");
    EXPECT_EQ(kernel_test::KernelTest::RecordedValues(), (std::vector<uint32_t>{kNotInitialized}));
    EXPECT_FALSE(netAdhocctlInited);
    EXPECT_FALSE(netAdhocMatchingInited);
    EXPECT_FALSE(friendFinderRunning);
    EXPECT_TRUE(adhocctlHandlers.empty());
    EXPECT_EQ(contexts, nullptr);
}

// The handlers record event << 16 | error << 8 | their argument.
const std::string kControlHandler =
    "handler:\n"
    "    sll $a0, $a0, 16\n"
    "    sll $a1, $a1, 8\n"
    "    or $a0, $a0, $a1\n"
    "    or $a0, $a0, $a2\n"
    "    SYS(record)\n"
    "    jr $ra\n"
    "    nop\n";

TEST_F(AdhocModuleTest, ControlEventsReachEveryHandlerInQueueOrderOnTheAdhocThread) {
    // Queued before the guest thread exists.
    PostAdhocctlEvent(1, 0);
    PostAdhocctlEvent(3, 4);
    const std::string source = "main:\n" + CallAndRecord("sceNetAdhoc.sceNetAdhocInit") +
                               "    li $a0, 3000\n    li $a1, 0\n    SYS(delay)\n"
                               "    li $a0, 9\n    li $a1, 0x77\n    ADHOC(postEvent)\n"
                               "    li $a0, 0xBEEF\n    SYS(record)\n"
                               "    li $a0, 3000\n    li $a1, 0\n    SYS(delay)\n"
                               "    SYS(done)\n" +
                               kControlHandler;
    // The program is loaded before the handlers are registered because Symbol can give an address
    // only for loaded code. The root thread starts last, so both handlers are in place before the
    // first drain.
    ASSERT_TRUE(Load(kernel_test::WithModuleCalls(kernel_test::WithCalls(source), "ADHOC", "AdhocTest")));
    // Ids ascending, not in the order they were added.
    adhocctlHandlers[5] = {Symbol("handler"), 0x22};
    adhocctlHandlers[1] = {Symbol("handler"), 0x11};
    StartRoot("main");
    ASSERT_TRUE(Run());

    const SceUID main = Records().front().thread;
    EXPECT_EQ(RecordedBy(main), (std::vector<uint32_t>{0, 0xBEEF}));
    // Only handlers record outside the main thread, so another thread id in the list is the one
    // that ran them. If none ran, this stays 0 and the assertion below stops the test.
    SceUID adhoc = 0;
    for (const kernel_test::Record &r : Records())
        if (r.thread != main)
            adhoc = r.thread;
    ASSERT_GT(adhoc, 0);
    // Both handlers get one event before the next event is taken. Event 3 with error 4 gives 3 <<
    // 16 | 4 << 8 | 0x11 = 0x030411 from handler 1, then 0x030422 from handler 5.
    EXPECT_EQ(RecordedBy(adhoc),
              (std::vector<uint32_t>{0x010011, 0x010022, 0x030411, 0x030422, 0x097711, 0x097722}));

    // An event posted later is drained within one 1 ms round of the loop, and its calls run when
    // the thread wakes from that drain's wait: at most two rounds.
    uint64_t posted = 0, delivered = 0;
    for (const kernel_test::Record &r : Records()) {
        if (r.value == 0xBEEF)
            posted = r.ticks;
        if (r.value == 0x097711)
            delivered = r.ticks;
    }
    // This must hold before the subtraction below: the ticks are unsigned, and a delivery that was
    // never recorded would leave 0 and wrap to a huge difference.
    ASSERT_GT(delivered, posted);
    // Ticks are CPU cycles, so the division gives microseconds. Two rounds of 1 ms make 2000, and
    // the other 100 leave room for the instructions run in between.
    EXPECT_LE((delivered - posted) / kCyclesPerUs, 2100u);
    std::lock_guard<std::recursive_mutex> guard(adhocEventLock);
    EXPECT_TRUE(adhocctlEvents.empty());
}

TEST_F(AdhocModuleTest, MatchingHandlersGetTheirOwnEventBlockAndTheirReturnReleasesIt) {
    // The handler records its context id, event, length, the MAC's last byte and the first data
    // byte as it finds them in the block, and the block's address.
    const std::string source = "main:\n" + CallAndRecord("sceNetAdhoc.sceNetAdhocInit") +
                               "    li $a0, 3000\n    li $a1, 0\n    SYS(delay)\n"
                               "    SYS(done)\n"
                               "matching:\n"
                               "    addiu $sp, $sp, -32\n"
                               "    sw $ra, 0($sp)\n"
                               "    sw $a1, 4($sp)\n    sw $a2, 8($sp)\n    sw $a3, 12($sp)\n    sw $t0, 16($sp)\n"
                               "    SYS(record)\n"
                               "    lw $a0, 4($sp)\n    SYS(record)\n"
                               "    lw $a0, 12($sp)\n    SYS(record)\n"
                               "    lw $t1, 8($sp)\n    lbu $a0, 5($t1)\n    SYS(record)\n"
                               "    lw $t1, 16($sp)\n    lbu $a0, 0($t1)\n    SYS(record)\n"
                               "    lw $t1, 8($sp)\n    lw $t2, 16($sp)\n    subu $a0, $t2, $t1\n    SYS(record)\n"
                               "    lw $a0, 8($sp)\n    SYS(record)\n"
                               "    lw $ra, 0($sp)\n"
                               "    addiu $sp, $sp, 32\n"
                               "    jr $ra\n"
                               "    li $v0, 0x55\n"
                               // Its context goes away while it runs.
                               "deleting:\n"
                               "    addiu $sp, $sp, -16\n"
                               "    sw $ra, 0($sp)\n"
                               "    ADHOC(deleteContext)\n"
                               "    li $a0, 0xDEAD\n    SYS(record)\n"
                               "    lw $ra, 0($sp)\n"
                               "    jr $ra\n"
                               "    addiu $sp, $sp, 16\n";
    ASSERT_TRUE(Load(kernel_test::WithModuleCalls(kernel_test::WithCalls(source), "ADHOC", "AdhocTest")));
    MatchingContext *kept = AddContext(7, Symbol("matching"));
    // This handler changes only $sp before it calls deleteContext, so $a0 still holds the context
    // id 8 it was called with. That is how it deletes its own context.
    MatchingContext *deleted = AddContext(8, Symbol("deleting"));
    // Two events of one context in flight at once: each has its own block.
    PostContextEvent(kept, 3, {0xA1, 0xA2, 0xA3, 0xA4});
    PostContextEvent(kept, 11, {0xB1});
    // An event without data still gets a block, which must be released although its context is
    // deleted before the handler returns.
    PostContextEvent(deleted, 5, {});
    StartRoot("main");
    ASSERT_TRUE(Run());

    const SceUID main = Records().front().thread;
    std::vector<uint32_t> delivered;
    for (const kernel_test::Record &r : Records())
        if (r.thread != main)
            delivered.push_back(r.value);
    // The first handler records seven values in each of its two calls, and the deleting handler
    // records one: 2 * 7 + 1 = 15.
    ASSERT_EQ(delivered.size(), 15u);
    // The block address is the last of the seven values of a call, hence the indexes 6 and 13. The
    // value before it is the data address minus the MAC address: 8, so the data starts 8 bytes
    // into the block, after the 6-byte MAC.
    const uint32_t firstBlock = delivered[6], secondBlock = delivered[13];
    EXPECT_EQ(delivered, (std::vector<uint32_t>{7, 3, 4, 7, 0xA1, 8, firstBlock, 7, 11, 1, 7, 0xB1, 8, secondBlock,
                                                0xDEAD}));
    EXPECT_NE(firstBlock, secondBlock);
    EXPECT_GE(firstBlock, kUserPartitionStart);
    // Every block went back, the deleted context's too.
    EXPECT_EQ(PendingMatchingDeliveries(), 0);
    // Release refuses an address that is not allocated, so false shows that the block was already
    // returned.
    EXPECT_FALSE(UserPartitionAllocator.Release(firstBlock));
    EXPECT_FALSE(kept->inCallback);
    std::lock_guard<std::recursive_mutex> guard(peerLock);
    EXPECT_EQ(FindMatchingContext(8), nullptr);
    EXPECT_EQ(contexts, kept);
    // The handler sets 0x55 in the delay slot of its return, and the after-call action logs it as
    // the return value. No such line may appear for context 8, which no longer exists when its
    // handler returns.
    EXPECT_TRUE(log_->Contains("Leaving AfterMatchingMipsCall::run [ID=7][Event=11] [retV0: 00000055]"));
    EXPECT_FALSE(log_->Contains("[ID=8]"));
}

TEST_F(AdhocModuleTest, DeletingContextsDropsTheirQueuedCallbacks) {
    MatchingContext *context = AddContext(2, 0x08804000);
    // The library is not started, so no guest thread drains the queue and the event is still
    // waiting when the contexts are deleted. The handler address is therefore never called.
    PostContextEvent(context, 1, {1, 2});
    DeleteAllMatchingContexts();
    EXPECT_EQ(PendingMatchingDeliveries(), 0);
    std::lock_guard<std::recursive_mutex> guard(adhocEventLock);
    EXPECT_TRUE(matchingEvents.empty());
}

TEST_F(AdhocModuleTest, AfterMatchingActionSavesItsEventButNotItsContext) {
    const int factory = __KernelAddActionFactory(&AfterMatchingMipsCall::Create);
    MipsCallAction *made = __KernelMakeAction(factory);
    auto *action = dynamic_cast<AfterMatchingMipsCall *>(made);
    ASSERT_NE(action, nullptr);
    // Sets context id 9 and event 5. The values differ so that the checks below can tell which of
    // the two came through the saved state.
    action->SetData(9, 5);

    std::vector<uint8_t> first(64), second(64);
    StateStream save(first.data(), first.size(), StateStreamMode::Save);
    action->SerializeState(save);
    ASSERT_EQ(save.ErrorLevel(), 0);
    // Cut to the bytes actually written, so that the comparison at the end also covers the length.
    first.resize(save.Position());

    AfterMatchingMipsCall loaded;
    StateStream load(first.data(), first.size(), StateStreamMode::Load);
    loaded.SerializeState(load);
    ASSERT_EQ(load.ErrorLevel(), 0);
    EXPECT_EQ(loaded.EventId(), 5);
    EXPECT_EQ(loaded.ContextId(), 0);

    StateStream again(second.data(), second.size(), StateStreamMode::Save);
    loaded.SerializeState(again);
    second.resize(again.Position());
    // The first action held context id 9 and the loaded one holds 0, yet both must save the same
    // bytes. Had the id been written, the two buffers would differ.
    EXPECT_EQ(first, second);
    // The action made by the factory belongs to the test here, since it was never attached to a
    // guest call.
    delete made;
}

TEST_F(AdhocModuleTest, UnimplementedFunctionsLogAndGiveTheirFixedResults) {
    const uint32_t mac = kDataBase, flags = kDataBase + 0x10;
    const uint8_t macBytes[6] = {0x00, 0x11, 0x22, 0xAA, 0xBB, 0xFF};
    std::memcpy(GuestMemoryBase + mac, macBytes, 6);
    // All bits are set first, so the 0 read at the end can only come from the GetSocketAlert call
    // that was given this address.
    WriteGuestU32(0xFFFFFFFF, flags);
    struct Case {
        const char *call;
        uint32_t a0, a1, a2;
        uint32_t result;
        const char *log;
    };
    // The cases run in this order in one guest program, and result i belongs to case i. Log texts
    // ending in " at " stop where the rest of the line is not checked. The address 0x10 is not
    // valid guest memory, so as a MAC pointer it must be logged as (null).
    const Case cases[] = {
        {"sceNetAdhocDiscover.sceNetAdhocDiscoverInitStart", 0, 0, 0, 0, "UNIMPL sceNetAdhocDiscoverInitStart()"},
        {"sceNetAdhocDiscover.sceNetAdhocDiscoverRequestSuspend", 0, 0, 0, 0,
         "UNIMPL sceNetAdhocDiscoverRequestSuspend()"},
        {"sceNetAdhoc.sceNetAdhocGameModeCreateMaster", 0x08A00040, 16, 0, 0xFFFFFFFF,
         "UNIMPL sceNetAdhocGameModeCreateMaster(08a00040, 16) at "},
        {"sceNetAdhoc.sceNetAdhocGameModeCreateReplica", mac, 0x08A00040, 8, 0xFFFFFFFF,
         "UNIMPL sceNetAdhocGameModeCreateReplica(00:11:22:aa:bb:ff, 08a00040, 8) at "},
        {"sceNetAdhoc.sceNetAdhocGameModeCreateReplica", 0x10, 0, 8, 0xFFFFFFFF,
         "UNIMPL sceNetAdhocGameModeCreateReplica((null), 00000000, 8) at "},
        {"sceNetAdhoc.sceNetAdhocGameModeUpdateMaster", 0, 0, 0, 0xFFFFFFFF, "UNIMPL sceNetAdhocGameModeUpdateMaster()"},
        {"sceNetAdhoc.sceNetAdhocGameModeUpdateReplica", 3, 0x08A00040, 0, 0xFFFFFFFF,
         "UNIMPL sceNetAdhocGameModeUpdateReplica(3, 08a00040)"},
        {"sceNetAdhoc.sceNetAdhocGameModeDeleteMaster", 0, 0, 0, 0xFFFFFFFF, "UNIMPL sceNetAdhocGameModeDeleteMaster()"},
        {"sceNetAdhoc.sceNetAdhocGameModeDeleteReplica", 4, 0, 0, 0xFFFFFFFF,
         "UNIMPL sceNetAdhocGameModeDeleteReplica(4)"},
        {"sceNetAdhoc.sceNetAdhocSetSocketAlert", 2, 0x80, 0, 0, "UNIMPL sceNetAdhocSetSocketAlert(2, 00000080)"},
        {"sceNetAdhoc.sceNetAdhocGetSocketAlert", 2, flags, 0, 0, "UNIMPL sceNetAdhocGetSocketAlert(2, 08a00010)"},
        // A flags word that cannot be written is left alone.
        {"sceNetAdhoc.sceNetAdhocGetSocketAlert", 2, 0x10, 0, 0, "UNIMPL sceNetAdhocGetSocketAlert(2, 00000010)"},
    };
    std::string source = "main:\n";
    // All three argument registers are loaded for each case, because recording the previous result
    // changed $a0 and a call may leave any of them altered.
    for (const Case &c : cases)
        source += "    li $a0, " + std::to_string(c.a0) + "\n    li $a1, " + std::to_string(c.a1) + "\n    li $a2, " +
                  std::to_string(c.a2) + "\n" + CallAndRecord(c.call);
    RunMain(source + "    SYS(done)\n");
    const std::vector<uint32_t> results = RecordedValues();
    ASSERT_EQ(results.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); i++) {
        SCOPED_TRACE(cases[i].call);
        EXPECT_EQ(results[i], cases[i].result);
        EXPECT_TRUE(log_->Contains(cases[i].log)) << cases[i].log;
    }
    EXPECT_EQ(ReadGuestU32(flags), 0u);
}

TEST_F(AdhocModuleTest, TheRelayServerRunsOnlyWithBothSettingsAndTeardownWaitsForIt) {
    struct Case {
        bool wlan, server, runs;
    };
    for (const Case c : {Case{false, true, false}, Case{true, false, false}, Case{true, true, true}}) {
        SCOPED_TRACE(std::to_string(c.wlan) + " " + std::to_string(c.server));
        // The settings count only at start-up, so the module that SetUp or the previous round
        // started must end before they change.
        __NetAdhocTeardown();
        g_Config.bEnableWlan = c.wlan;
        g_Config.bEnableAdhocServer = c.server;
        __NetAdhocStartup();
        // The server may end by itself at once (its port taken), so only its handle tells.
        EXPECT_EQ(relayServerThread.IsSet(), c.runs);
        // The flag is checked only when no server may run. With both settings on it could be
        // either value, as the server may already have ended.
        if (!c.runs) {
            EXPECT_FALSE(adhocServerRunning.load());
        }
        __NetAdhocTeardown();
        EXPECT_FALSE(adhocServerRunning.load());
        EXPECT_FALSE(relayServerThread.IsSet());
        // Leaves a started module for the next round or for TearDown. After the last case both
        // settings are on, so this starts the server once more and TearDown has to end it.
        __NetAdhocStartup();
    }
}

TEST_F(AdhocModuleTest, TermAndTeardownCloseEveryHostSocket) {
    RunMain("main:\n" + CallAndRecord("sceNetAdhoc.sceNetAdhocInit") + "    SYS(done)\n");
    ASSERT_TRUE(netAdhocInited);
    const int udp = socket(AF_INET, SOCK_DGRAM, 0);
    const int tcp = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(udp, 0);
    ASSERT_GE(tcp, 0);
    // The tables own these records and their sockets from here on: the teardown must close the
    // descriptors and empty the slots, and the test frees nothing itself. The two slots lie far
    // apart, so a sweep that stops early would miss the second.
    pdpSockets[0] = new PdpSocketRecord();
    pdpSockets[0]->socket = udp;
    ptpSockets[254] = new PtpSocketRecord();
    ptpSockets[254]->socket = tcp;

    // The kernel's own teardown ends the thread; the module forgets it and ends the library.
    netAdhocctlInited = true;
    netAdhocMatchingInited = true;
    __NetAdhocTeardown();
    // The descriptors are checked straight after the teardown, before the new start-up can open
    // something under the same numbers.
    EXPECT_FALSE(IsOpenDescriptor(udp));
    EXPECT_FALSE(IsOpenDescriptor(tcp));
    EXPECT_EQ(pdpSockets[0], nullptr);
    EXPECT_EQ(ptpSockets[254], nullptr);
    EXPECT_FALSE(netAdhocInited);
    EXPECT_FALSE(netAdhocctlInited);
    EXPECT_FALSE(netAdhocMatchingInited);
    EXPECT_EQ(NetAdhocThreadId(), 0);
    __NetAdhocStartup();
}

}  // namespace

namespace {

TEST_F(AdhocModuleTest, TheNetworkLibrarysTermEndsControlAndTheAdhocLibrary) {
    // The control library is marked as started by hand, while the ad-hoc library is started by the
    // guest program. One sceNetTerm must end both.
    netAdhocctlInited = true;
    adhocctlHandlers[0] = {0x08804000, 1};
    RunAdhoc("main:\n" + CallAndRecord("sceNetAdhoc.sceNetAdhocInit") +
             "    ADHOC(adhocThread)\n" + CallAndRecord("sceNet.sceNetTerm") + "    ADHOC(adhocThread)\n" +
             CallAndRecord("sceNetAdhoc.sceNetAdhocTerm") + "    SYS(done)\n");
    // The results are those of sceNetAdhocInit, sceNetTerm and sceNetAdhocTerm. The last one is
    // refused because sceNetTerm has already ended the library, and its thread with it, as the
    // second snapshot shows.
    EXPECT_EQ(RecordedValues(), (std::vector<uint32_t>{0, 0, kNotInitialized}));
    ASSERT_EQ(ThreadsSeen().size(), 2u);
    EXPECT_GT(ThreadsSeen()[0].id, 0);
    EXPECT_EQ(ThreadsSeen()[1].id, 0);
    EXPECT_FALSE(netAdhocInited);
    EXPECT_FALSE(netAdhocctlInited);
    EXPECT_TRUE(adhocctlHandlers.empty());
}

}  // namespace
