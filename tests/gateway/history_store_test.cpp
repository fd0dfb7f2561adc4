#include <gtest/gtest.h>

#include <filesystem>

#include "fixtures/files.h"
#include "history_store.h"
#include "record_appender.h"
#include "small_disk.h"

namespace {

using namespace std::chrono_literals;
using fixtures::read_file;
using fixtures::TempDir;
using fixtures::write_file;

constexpr std::size_t record_size = 105;

// A record whose every byte is `mark`.
std::string record_of(char mark) { return std::string(record_size, mark); }

bool append(tools::RecordAppender& file, const std::string& record)
{
    return file.append(reinterpret_cast<const unsigned char*>(record.data()), record.size());
}

// A store of the unit room-a in `folder`, what it logs kept in `logged`.
gateway::HistoryStore store_in(const std::string& folder, std::vector<std::string>& logged,
                               int retention_days = 0)
{
    return gateway::HistoryStore(folder, "room-a", retention_days, record_size,
                                 [&logged](const std::string& line) { logged.push_back(line); });
}

// Records go to the file of their day; opening a new day's file removes the days past
// the retention and leaves every other file in the folder alone.
TEST(HistoryStore, OneFilePerDayAndOldDaysPruned)
{
    TempDir dir;
    std::vector<std::string> logged;
    gateway::HistoryStore store = store_in(dir.path(), logged, 2);
    store.open();
    const auto now = std::chrono::system_clock::now();
    const unsigned char record[105] = {1, 2, 3};
    ASSERT_TRUE(store.append(record, sizeof record, now - 72h));
    ASSERT_TRUE(store.append(record, sizeof record, now - 72h));
    const std::string old_file = store.file_for(now - 72h);
    EXPECT_EQ(std::filesystem::file_size(old_file), 210u);
    write_file(store.folder() + "/notes.txt", "kept");

    ASSERT_TRUE(store.append(record, sizeof record, now - 24h));
    ASSERT_TRUE(store.append(record, sizeof record, now));
    EXPECT_FALSE(std::filesystem::exists(old_file));
    EXPECT_EQ(std::filesystem::file_size(store.file_for(now - 24h)), 105u);
    EXPECT_EQ(std::filesystem::file_size(store.file_for(now)), 105u);
    EXPECT_TRUE(std::filesystem::exists(store.folder() + "/notes.txt"));
    EXPECT_TRUE(logged.empty());
}

// The one writer of both programs' histories: records appended raw, after what the file
// held; each failure names the file and the reason, and a record of another size is
// never written.
TEST(RecordAppender, AppendsRawAndNamesEachFailure)
{
    TempDir dir;
    write_file(dir.file("history"), "old");
    tools::RecordAppender file(3);
    ASSERT_TRUE(file.open(dir.file("history")));
    EXPECT_EQ(file.cut_bytes(), 0u);
    const unsigned char record[] = {1, 0, 2};
    ASSERT_TRUE(file.append(record, sizeof record));
    ASSERT_TRUE(file.append(record, sizeof record));
    EXPECT_FALSE(file.append(record, 2));
    EXPECT_EQ(file.error, "cannot append to the history file " + dir.file("history") +
                              ": a record of 2 bytes, not 3");
    file.close();
    EXPECT_EQ(read_file(dir.file("history")), std::string("old\x01\x00\x02\x01\x00\x02", 9));

    EXPECT_FALSE(file.open(dir.file("missing/history")));
    EXPECT_EQ(file.error, "cannot open the history file " + dir.file("missing/history") +
                              ": No such file or directory");
    EXPECT_FALSE(file.is_open());
    ASSERT_TRUE(file.open("/dev/full"));
    EXPECT_FALSE(file.append(record, sizeof record));
    EXPECT_EQ(file.error, "cannot append to the history file /dev/full: No space left on device");
}

// A write cut short (here at the size a file may reach, as a filling disk cuts it) leaves
// the file at its last whole record, each time; once there is room the next records
// follow whole.
TEST(RecordAppender, AShortWriteIsCutBackToTheLastWholeRecord)
{
    TempDir dir;
    const std::string path = dir.file("history");
    tools::RecordAppender file(record_size);
    ASSERT_TRUE(file.open(path));
    {
        const testing_support::FileSizeLimit limit(2 * record_size + 50);
        ASSERT_TRUE(append(file, record_of('1')));
        ASSERT_TRUE(append(file, record_of('2')));
        for (const char mark : {'3', '4'}) {
            EXPECT_FALSE(append(file, record_of(mark)));
            EXPECT_EQ(file.error, "cannot append to the history file " + path +
                                      ": short write (50 of 105 bytes); cut back to its last "
                                      "whole record");
            EXPECT_EQ(std::filesystem::file_size(path), 2 * record_size);
        }
    }
    ASSERT_TRUE(append(file, record_of('5')));
    file.close();
    EXPECT_EQ(read_file(path), record_of('1') + record_of('2') + record_of('5'));
}

// A day's file that ends in part of a record (torn before the store could cut it) is cut
// back when the store opens it at the start, with one line giving the bytes dropped; the
// next record follows the last whole one.
TEST(HistoryStore, ATornFileIsCutBackAtTheStart)
{
    TempDir dir;
    std::vector<std::string> logged;
    gateway::HistoryStore store = store_in(dir.path(), logged);
    const std::string file = store.file_for(std::chrono::system_clock::now());
    std::filesystem::create_directories(store.folder());
    write_file(file, std::string(93 * record_size + 2, 'x'));

    store.open();
    EXPECT_EQ(logged, std::vector<std::string>{"cut " + file +
                                               " back to its last whole record: 2 bytes dropped"});
    EXPECT_EQ(std::filesystem::file_size(file), 93 * record_size);
    ASSERT_TRUE(store.append(reinterpret_cast<const unsigned char*>(record_of('n').data()),
                             record_size));
    EXPECT_EQ(read_file(file), std::string(93 * record_size, 'x') + record_of('n'));
    EXPECT_EQ(logged.size(), 1u);
}

bool append_to(gateway::HistoryStore& store, const std::string& record,
               std::chrono::system_clock::time_point when)
{
    return store.append(reinterpret_cast<const unsigned char*>(record.data()), record.size(),
                        when);
}

// A unit's folder deleted while the gateway runs is made again, said once, and takes the
// next record in a file of its own, whether that record falls on the same day (it would
// have gone into the deleted file) or on the next.
TEST(HistoryStore, AFolderDeletedIsMadeAgain)
{
    const auto now = std::chrono::system_clock::now();
    for (const auto next : {now, now + 24h}) {
        TempDir dir;
        std::vector<std::string> logged;
        gateway::HistoryStore store = store_in(dir.path(), logged);
        store.open();
        ASSERT_TRUE(append_to(store, record_of('1'), now));
        std::filesystem::remove_all(store.folder());

        ASSERT_TRUE(append_to(store, record_of('2'), next)) << store.error;
        EXPECT_EQ(logged, std::vector<std::string>{"the history folder " + store.folder() +
                                                   " was gone: made it again"});
        EXPECT_EQ(read_file(store.file_for(next)), record_of('2'));
        ASSERT_TRUE(append_to(store, record_of('3'), next));
        EXPECT_EQ(read_file(store.file_for(next)), record_of('2') + record_of('3'));
        EXPECT_EQ(logged.size(), 1u);
    }
}

// A unit's folder that a file took the place of cannot take records: each append fails
// with the reason (which the gateway logs once) until the place is free, when the folder
// is made again.
TEST(HistoryStore, AFolderReplacedByAFileIsReported)
{
    TempDir dir;
    std::vector<std::string> logged;
    gateway::HistoryStore store = store_in(dir.path(), logged);
    store.open();
    const auto now = std::chrono::system_clock::now();
    ASSERT_TRUE(append_to(store, record_of('1'), now));
    std::filesystem::remove_all(store.folder());
    write_file(store.folder(), "not a folder");

    for (const char mark : {'2', '3'}) {
        EXPECT_FALSE(append_to(store, record_of(mark), now));
        EXPECT_EQ(store.error, "cannot keep the history in " + store.folder() + ": it is not a folder");
    }
    EXPECT_TRUE(logged.empty());
    std::filesystem::remove(store.folder());
    ASSERT_TRUE(append_to(store, record_of('4'), now)) << store.error;
    EXPECT_EQ(read_file(store.file_for(now)), record_of('4'));
    EXPECT_EQ(logged.size(), 1u);
}

}  // namespace
