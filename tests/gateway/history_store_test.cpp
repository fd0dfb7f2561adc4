#include <gtest/gtest.h>

#include <filesystem>

#include "history_store.h"
#include "processes.h"
#include "record_appender.h"

namespace {

using namespace std::chrono_literals;
using testing_support::TempDir;

// Records go to the file of their day; opening a new day's file removes the days past
// the retention and leaves every other file in the folder alone.
TEST(HistoryStore, OneFilePerDayAndOldDaysPruned)
{
    TempDir dir;
    gateway::HistoryStore store(dir.path(), "room-a", 2);
    store.open();
    const auto now = std::chrono::system_clock::now();
    const unsigned char record[105] = {1, 2, 3};
    ASSERT_TRUE(store.append(record, sizeof record, now - 72h));
    ASSERT_TRUE(store.append(record, sizeof record, now - 72h));
    const std::string old_file = store.file_for(now - 72h);
    EXPECT_EQ(std::filesystem::file_size(old_file), 210u);
    testing_support::write_file(store.folder() + "/notes.txt", "kept");

    ASSERT_TRUE(store.append(record, sizeof record, now - 24h));
    ASSERT_TRUE(store.append(record, sizeof record, now));
    EXPECT_FALSE(std::filesystem::exists(old_file));
    EXPECT_EQ(std::filesystem::file_size(store.file_for(now - 24h)), 105u);
    EXPECT_EQ(std::filesystem::file_size(store.file_for(now)), 105u);
    EXPECT_TRUE(std::filesystem::exists(store.folder() + "/notes.txt"));
}

// The one writer of both programs' histories: records appended raw, after what the file
// held; each failure names the file and the reason.
TEST(RecordAppender, AppendsRawAndNamesEachFailure)
{
    TempDir dir;
    testing_support::write_file(dir.file("history"), "old");
    tools::RecordAppender file;
    ASSERT_TRUE(file.open(dir.file("history")));
    const unsigned char record[] = {1, 0, 2};
    ASSERT_TRUE(file.append(record, sizeof record));
    ASSERT_TRUE(file.append(record, sizeof record));
    file.close();
    EXPECT_EQ(testing_support::read_file(dir.file("history")),
              std::string("old\x01\x00\x02\x01\x00\x02", 9));

    EXPECT_FALSE(file.open(dir.file("missing/history")));
    EXPECT_EQ(file.error, "cannot open the history file " + dir.file("missing/history") +
                              ": No such file or directory");
    EXPECT_FALSE(file.is_open());
    ASSERT_TRUE(file.open("/dev/full"));
    EXPECT_FALSE(file.append(record, sizeof record));
    EXPECT_EQ(file.error, "cannot append to the history file /dev/full: No space left on device");
}

}  // namespace
