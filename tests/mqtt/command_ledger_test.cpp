// The command ledger on its own: what a restart finds of the commands taken and their
// results, its bounds, the keys a new session forgets, a file damaged or torn, and a file
// that takes no writes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "fixtures/files.h"
#include "ledger/command_ledger.h"
#include "ledger/ledger_file.h"
#include "small_disk.h"

using fixtures::read_file;
using fixtures::TempDir;
using fixtures::write_file;
using gateway_ledger::CommandLedger;
namespace ledger_file = gateway_ledger::ledger_file;

namespace {

constexpr std::chrono::seconds a_day{24 * 3600};
const CommandLedger::Clock::time_point t0 = CommandLedger::Clock::time_point(std::chrono::seconds(1766138400));

// A log that keeps its lines in `lines`.
CommandLedger::Log kept_in(std::vector<std::string>& lines)
{
    return [&lines](const std::string& line) { lines.push_back(line); };
}

// The result the ledger knows of the command known by `key`: "-" when it has none yet,
// "?" when it knows no such command.
std::string result_of(const CommandLedger& ledger, const std::string& key,
                      CommandLedger::Clock::time_point now = CommandLedger::Clock::now())
{
    const auto earlier = ledger.find({key}, now);
    return !earlier ? "?" : earlier->result.value_or("-");
}

std::uint64_t file_size(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

}  // namespace

// A command is found by any of its keys, with its result once it has one; a restart finds
// the same in the file, one taken and never finished among them (it may have been carried
// out), and one in memory alone is gone with the ledger.
TEST(CommandLedger, KeepsWhatWasTakenAcrossARestart)
{
    const TempDir dir;
    const std::string path = dir.file("mqtt-commands");
    {
        CommandLedger ledger(path, 16, a_day);
        ledger.take({"delivery 7 t 22.5", "id t c-1"});
        EXPECT_EQ(result_of(ledger, "id t c-1"), "-");
        ledger.finish("delivery 7 t 22.5", R"({"verdict":"confirmed"})");
        ledger.take({"delivery 8 t ON"});
        EXPECT_EQ(result_of(ledger, "id t c-1"), R"({"verdict":"confirmed"})");
        EXPECT_EQ(result_of(ledger, "delivery 9 t ON"), "?");
    }
    EXPECT_EQ(read_file(path).rfind(ledger_file::header, 0), 0u);
    const CommandLedger again(path, 16, a_day);
    EXPECT_EQ(again.size(), 2u);
    EXPECT_EQ(result_of(again, "delivery 7 t 22.5"), R"({"verdict":"confirmed"})");
    EXPECT_EQ(result_of(again, "id t c-1"), R"({"verdict":"confirmed"})");
    EXPECT_EQ(result_of(again, "delivery 8 t ON"), "-");

    {
        CommandLedger in_memory("", 16, a_day);
        in_memory.take({"k"});
        EXPECT_EQ(result_of(in_memory, "k"), "-");
    }
    EXPECT_EQ(CommandLedger("", 16, a_day).size(), 0u);
}

// The newest `most` commands are kept, none longer than `keep_for`, in memory and in what
// a restart finds; however many come, the file stays within a few times what they need.
TEST(CommandLedger, KeepsTheNewestWithinItsBounds)
{
    const TempDir dir;
    const std::string path = dir.file("mqtt-commands");
    {
        CommandLedger ledger(path, 3, std::chrono::seconds(60));
        for (int i = 0; i < 5; ++i) ledger.take({"k" + std::to_string(i)}, t0 + std::chrono::seconds(i));
        EXPECT_EQ(ledger.size(), 3u);
        for (const auto& [key, known] : {std::pair{"k0", "?"}, {"k1", "?"}, {"k2", "-"}, {"k4", "-"}})
            EXPECT_EQ(result_of(ledger, key, t0 + std::chrono::seconds(5)), known) << key;
        // k2 was taken 61 s before: as good as gone.
        EXPECT_EQ(result_of(ledger, "k2", t0 + std::chrono::seconds(63)), "?");
        EXPECT_EQ(result_of(ledger, "k4", t0 + std::chrono::seconds(63)), "-");
    }
    // Started long after: every command is older than its keep.
    EXPECT_EQ(CommandLedger(path, 3, std::chrono::seconds(60)).size(), 0u);

    const std::string busy = dir.file("busy");
    CommandLedger ledger(busy, 4, a_day);
    std::uint64_t largest = 0;
    for (int i = 0; i < 500; ++i) {
        const std::string key = "delivery " + std::to_string(i) + " hr31vnt/unit-1/set/setpoint 22.5";
        ledger.take({key});
        ledger.finish(key, std::string(200, 'r'));
        largest = std::max(largest, file_size(busy));
    }
    EXPECT_EQ(ledger.size(), 4u);
    // 4 commands need 8 records of about 300 bytes.
    EXPECT_LT(largest, 8u * 4 * 300);
}

// Forgetting a prefix drops those keys and each command left with none, for good; a
// command still known by another key stays.
TEST(CommandLedger, ForgetsTheKeysOfAPrefix)
{
    const TempDir dir;
    const std::string path = dir.file("mqtt-commands");
    {
        CommandLedger ledger(path, 16, a_day);
        ledger.take({"delivery 1 t ON", "id t c-1"});
        ledger.take({"delivery 2 t OFF"});
        ledger.finish("delivery 1 t ON", "R");
        ledger.forget("delivery ");
        EXPECT_EQ(ledger.size(), 1u);
        EXPECT_EQ(result_of(ledger, "delivery 1 t ON"), "?");
        EXPECT_EQ(result_of(ledger, "delivery 2 t OFF"), "?");
        EXPECT_EQ(result_of(ledger, "id t c-1"), "R");
    }
    const CommandLedger again(path, 16, a_day);
    EXPECT_EQ(again.size(), 1u);
    EXPECT_EQ(result_of(again, "id t c-1"), "R");
    EXPECT_EQ(result_of(again, "delivery 1 t ON"), "?");
}

// A byte flipped in the first, a middle or the last record, or a power cut at any byte
// of the last one, costs that record alone: the ledger reads on at the next line, says
// what it skipped and where in one line, and writes the file anew, so that the next start
// finds nothing to skip.
TEST(CommandLedger, SkipsADamagedOrTornRecordAndKeepsTheRest)
{
    const TempDir dir;
    const std::string whole = dir.file("whole");
    std::vector<std::uint64_t> starts;  // of each record
    {
        CommandLedger ledger(whole, 16, a_day);
        for (int i = 0; i < 5; ++i) {
            starts.push_back(file_size(whole));
            ledger.take({"k" + std::to_string(i)});
        }
    }
    const std::string bytes = read_file(whole);
    starts.push_back(bytes.size());

    struct Case {
        std::string name;
        std::string bytes;
        std::size_t record;  // the one lost
    };
    std::vector<Case> cases;
    for (const std::size_t record : {std::size_t{0}, std::size_t{2}, std::size_t{4}}) {
        std::string flipped = bytes;
        flipped[starts[record] + 12] ^= 0x20;
        cases.push_back({"flipped in record " + std::to_string(record), flipped, record});
    }
    for (std::uint64_t cut = starts[4] + 1; cut < starts[5]; ++cut)
        cases.push_back({"cut at " + std::to_string(cut), bytes.substr(0, cut), 4});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("damaged");
        write_file(path, c.bytes);
        std::vector<std::string> said;
        {
            const CommandLedger ledger(path, 16, a_day, kept_in(said));
            EXPECT_EQ(ledger.size(), 4u);
            for (std::size_t i = 0; i < 5; ++i)
                EXPECT_EQ(result_of(ledger, "k" + std::to_string(i)), i == c.record ? "?" : "-") << i;
        }
        const std::uint64_t from = starts[c.record];
        const std::uint64_t to = std::min<std::uint64_t>(starts[c.record + 1], c.bytes.size());
        const std::string bytes_text = std::to_string(to - from) + (to - from == 1 ? " byte" : " bytes");
        EXPECT_EQ(said, std::vector<std::string>{"damaged or torn records skipped in the command ledger " + path +
                                                       ": 1 line, " + bytes_text + " from byte " +
                                                       std::to_string(from) + "; 4 whole ones read"});
        std::vector<std::string> next;
        EXPECT_EQ(CommandLedger(path, 16, a_day, kept_in(next)).size(), 4u);
        EXPECT_TRUE(next.empty()) << next.front();
    }
}

// A file that takes no writes (here: files this process writes may not grow) leaves what
// is taken in memory, said once; once it takes writes again, it is written whole, said
// once, and a restart finds every command.
TEST(CommandLedger, RemembersInMemoryWhileTheFileTakesNoWrites)
{
    const TempDir dir;
    const std::string path = dir.file("mqtt-commands");
    std::vector<std::string> said;
    {
        CommandLedger ledger(path, 16, a_day, kept_in(said));
        ledger.take({"k0"});
        {
            const testing_support::FileSizeLimit full(file_size(path));
            ledger.take({"k1"});
            ledger.finish("k1", "R1");
            ledger.take({"k2"});
        }
        EXPECT_EQ(result_of(ledger, "k1"), "R1");
        ASSERT_EQ(said.size(), 1u);
        EXPECT_EQ(said[0].rfind("cannot write the command ledger " + path + ": File too large; until it can", 0), 0u)
            << said[0];
        ledger.take({"k3"});
    }
    EXPECT_EQ(said.back(), "writing the command ledger " + path + " again");
    EXPECT_EQ(said.size(), 2u);
    const CommandLedger again(path, 16, a_day);
    EXPECT_EQ(again.size(), 4u);
    EXPECT_EQ(result_of(again, "k1"), "R1");
}
