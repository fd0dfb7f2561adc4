#include <gtest/gtest.h>

#include <filesystem>

#include "history_store.h"
#include "processes.h"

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

}  // namespace
