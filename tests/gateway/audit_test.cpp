#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "audit.h"
#include "fixtures/files.h"
#include "json_text.h"
#include "processes.h"
#include "time_text.h"

namespace {

using testing_support::parse_json;
using fixtures::TempDir;

gateway::WriteAttempt attempt(const std::string& unit, const std::string& payload)
{
    return {gateway::Door::http, std::string("night-shift"), "127.0.0.1:40404", unit, "write", payload};
}

// A write of registers 20 and 21 that the unit echoed and that read back.
runtime::WriteResult confirmed()
{
    runtime::WriteResult result;
    result.verdict = runtime::Verdict::confirmed;
    result.detail = "registers 20 to 21 := 7, 8; the unit echoed 2 registers from 20 (control result 1)";
    result.written = modbus_line::ModbusRequest{};
    result.answer.echo_address = 20;
    result.answer.words = {16, 2};
    result.control_result = 1;
    result.read_back = true;
    result.registers = {7, 8};
    return result;
}

long file_size(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? static_cast<long>(info.st_size) : -1;
}

// A line holds the attempt (who, from where, what, for which unit) and how it ended
// (verdict, detail, the unit's echo and control result, what was read back), in ASCII
// whatever bytes the payload held, its time in UTC to the millisecond.
TEST(Audit, LineHoldsTheAttemptAndItsEnd)
{
    TempDir dir;
    gateway::Audit audit({dir.file("audit.log"), 1 << 20, 30});
    audit.open();
    audit.record(attempt("room-a", "{\"address\":20,\"values\":[7,8]} \xE6\xB8\xA9\xFF"), confirmed());
    audit.record({gateway::Door::mqtt, std::nullopt, "hr31vnt/room-b/set/power", "room-b", "power", "ON"},
                 runtime::refused("a retained command is not carried out"));
    audit.close();

    const auto lines = testing_support::lines_of(fixtures::read_file(dir.file("audit.log")));
    ASSERT_EQ(lines.size(), 2u);
    Json::Value first = parse_json(lines[0]);
    const std::string time = first["time"].asString();
    EXPECT_EQ(time.size(), 24u);
    EXPECT_TRUE(gateway::Audit::usable_since(time)) << time;
    first.removeMember("time");
    EXPECT_EQ(testing_support::parse_json(R"j({"command":"write","control_result":1,
        "detail":"registers 20 to 21 := 7, 8; the unit echoed 2 registers from 20 (control result 1)",
        "echo":{"address":20,"words":[16,2]},"identity":"night-shift",
        "payload":"{\"address\":20,\"values\":[7,8]} \u6e29\ufffd","read_back":[7,8],
        "source":"127.0.0.1:40404","unit":"room-a","verdict":"confirmed","via":"http"})j"),
              first);
    EXPECT_EQ(lines[0].find_first_of("\x80\xFF"), std::string::npos);  // ASCII alone
    Json::Value second = parse_json(lines[1]);
    second.removeMember("time");
    EXPECT_EQ(parse_json(R"({"command":"power","control_result":null,"detail":"a retained command is not carried out",
        "echo":null,"identity":null,"payload":"ON","read_back":null,"source":"hr31vnt/room-b/set/power",
        "unit":"room-b","verdict":"refused","via":"mqtt"})"),
              second);
}

// The files together stay within the bound: the current one is set aside at a quarter of
// it, three kept; the lines read back are the newest, oldest first, those of one unit
// alone when asked, from a time on.
TEST(Audit, StaysWithinItsBoundAndReadsBack)
{
    TempDir dir;
    const std::uint64_t bound = 8192;
    gateway::Audit audit({dir.file("audit.log"), bound, 30});
    audit.open();
    for (int i = 0; i < 200; ++i)
        audit.record(attempt(i % 2 ? "room-b" : "room-a", std::to_string(i)), confirmed());
    long total = 0;
    for (const char* name : {"audit.log", "audit.log.1", "audit.log.2", "audit.log.3"}) {
        EXPECT_GT(file_size(dir.file(name)), 0) << name;
        total += file_size(dir.file(name));
    }
    EXPECT_LE(total, static_cast<long>(bound));
    EXPECT_EQ(file_size(dir.file("audit.log.4")), -1);

    const auto newest = audit.lines("", "", 5);
    ASSERT_EQ(newest.size(), 5u);
    for (std::size_t i = 0; i < newest.size(); ++i) EXPECT_EQ(parse_json(newest[i])["payload"].asString(), std::to_string(195 + i));
    const auto room_b = audit.lines("room-b", "", 1000);
    ASSERT_FALSE(room_b.empty());
    for (const std::string& line : room_b) EXPECT_EQ(parse_json(line)["unit"].asString(), "room-b");
    EXPECT_EQ(parse_json(room_b.back())["payload"].asString(), "199");
    const std::string now = tools::utc_text_ms(std::chrono::system_clock::now() + std::chrono::hours(1));
    EXPECT_TRUE(audit.lines("", now.substr(0, 13), 1000).empty());
    EXPECT_EQ(audit.lines("", now.substr(0, 4), 1000).size(), audit.lines("", "", 1000).size());
}

// What `since` takes: a time as the lines write it, or a leading part of one.
TEST(Audit, SinceIsATimeOrItsLeadingPart)
{
    for (const char* good : {"", "2025", "2025-01-31", "2025-01-31T08:30", "2025-01-31T08:30:00.000Z"})
        EXPECT_TRUE(gateway::Audit::usable_since(good)) << good;
    for (const char* bad : {"yesterday", "2025-1-31", "2025-01-31 08:30", "2025-01-31T08:30Z", "1738312200",
                            "2025-01-31T08:30:00.000Z0"})
        EXPECT_FALSE(gateway::Audit::usable_since(bad)) << bad;
}

}  // namespace
