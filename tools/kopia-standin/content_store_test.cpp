#include "content_store.h"

#include <filesystem>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "test_support.h"

namespace hk::standin {
namespace {

namespace fs = std::filesystem;
using testing::blob_names;
using testing::FullDiskBackend;
using testing::TempDir;

// Small packs, so that every chunk of the tests fills one.
constexpr std::size_t kPackSize = 32 << 10;

class ContentStoreFaults : public ::testing::Test {
 protected:
  ContentStoreFaults() : repo_(testing::make_repository(tmp_.path())) {}

  ContentStore store(Backend& backend) { return ContentStore(backend, repo_.keys(), kPackSize); }
  // Incompressible and the same for the same seed.
  static Bytes chunk(std::uint8_t seed) {
    std::mt19937 rng(seed);
    Bytes data(kPackSize + 100);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    return data;
  }
  fs::path blob_file(const std::string& name) {
    return FilesystemBackend(tmp_.path()).blob_path(name);
  }

  TempDir tmp_;
  Repository repo_;
};

TEST_F(ContentStoreFaults, AFailedWriteFailsEveryLaterOneAndTakesItsChunksOut) {
  // Room for one pack, not for the second nor for the index.
  FullDiskBackend full(tmp_.path(), kPackSize + 300);
  ContentStore s = store(full);
  ASSERT_TRUE(s.load_index());
  auto first = s.put(chunk(1), 0);
  ASSERT_TRUE(first) << first.error();
  auto second = s.put(chunk(2), 0);
  ASSERT_FALSE(second);
  const std::string expected = "cannot write to the repository in " + tmp_.path().string();
  EXPECT_EQ(second.error().rfind(expected, 0), 0u) << second.error();
  EXPECT_NE(second.error().find("No space left on device"), std::string::npos);
  EXPECT_FALSE(s.contains(content_id(repo_.keys().content_hash, chunk(2))));
  EXPECT_EQ(s.storage_error(), second.error());

  // Nothing is written any more, even where there would be room.
  full.make_room(1 << 30);
  EXPECT_EQ(s.put(random_bytes(10), 0).error(), second.error());
  EXPECT_EQ(s.flush().error(), second.error());

  // The pack that was stored goes with the run.
  EXPECT_EQ(blob_names(full, "p").size(), 1u);
  s.discard_written();
  EXPECT_TRUE(blob_names(full, "p").empty());
  EXPECT_TRUE(blob_names(full, "x").empty());
}

TEST_F(ContentStoreFaults, TheIndexHoldsOnlyWhatThePacksHold) {
  FilesystemBackend backend(tmp_.path());
  ContentId ids[3];
  {
    ContentStore s = store(backend);
    ASSERT_TRUE(s.load_index());
    for (std::uint8_t i = 0; i < 3; ++i) ids[i] = s.put(chunk(i), 0).value();
    ASSERT_TRUE(s.flush());
  }
  auto pack_of = [&](const ContentId& id) {
    ContentStore s = store(backend);
    EXPECT_TRUE(s.load_index());
    return s.index().at(id).pack;
  };
  const std::string gone = pack_of(ids[0]);
  const std::string cut = pack_of(ids[1]);
  fs::remove(blob_file(gone));
  fs::resize_file(blob_file(cut), 100);

  {
    ContentStore s = store(backend);
    ASSERT_TRUE(s.load_index());
    EXPECT_FALSE(s.contains(ids[0]));
    EXPECT_FALSE(s.contains(ids[1]));
    EXPECT_TRUE(s.contains(ids[2]));
    EXPECT_TRUE(s.has_drops());
    auto repairs = s.repairs();
    ASSERT_EQ(repairs.size(), 2u);
    for (const Repair& r : repairs) {
      EXPECT_EQ(r.problem, r.blob == gone ? "missing" : "truncated");
      EXPECT_EQ(r.chunks.size(), 1u);
    }
    EXPECT_NE(s.get(ids[0]).error().find(gone + " is missing"), std::string::npos);
    ASSERT_TRUE(s.record_drops());
    // The next put of the same content stores it again.
    EXPECT_EQ(s.put(chunk(0), 0).value(), ids[0]);
    EXPECT_EQ(s.stats().chunks_stored, 1u);
    ASSERT_TRUE(s.flush());
  }
  // Later runs leave the recorded entries out without reporting them again, and find the
  // chunk stored again rather than the dropped entry, whatever order the indexes load in.
  ContentStore s = store(backend);
  ASSERT_TRUE(s.load_index());
  EXPECT_TRUE(s.repairs().empty());
  EXPECT_TRUE(s.has_drops());
  EXPECT_EQ(s.get(ids[0]).value(), chunk(0));
  EXPECT_FALSE(s.contains(ids[1]));
}

TEST_F(ContentStoreFaults, ADamagedRecordLeavesTheIndexWhenRead) {
  FilesystemBackend backend(tmp_.path());
  ContentId id;
  {
    ContentStore s = store(backend);
    ASSERT_TRUE(s.load_index());
    id = s.put(chunk(7), 0).value();
    ASSERT_TRUE(s.flush());
  }
  ContentStore s = store(backend);
  ASSERT_TRUE(s.load_index());
  const fs::path pack = blob_file(s.index().at(id).pack);
  {
    std::fstream f(pack, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(500);
    f.put('\x5a');
  }
  auto read = s.get(id);
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().find("corrupt blob"), std::string::npos) << read.error();
  EXPECT_FALSE(s.contains(id));
  EXPECT_TRUE(s.was_dropped(id));
  ASSERT_EQ(s.repairs().size(), 1u);
  EXPECT_EQ(s.repairs()[0].problem, "damaged");
  EXPECT_EQ(s.put(chunk(7), 0).value(), id);
  EXPECT_EQ(s.stats().chunks_stored, 1u);
}

}  // namespace
}  // namespace hk::standin
