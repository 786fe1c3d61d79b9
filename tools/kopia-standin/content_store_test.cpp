#include "content_store.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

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

// A folder backend whose pack writes wait until the test opens the gate: storage slower
// than the workers that fill packs.
class GatedBackend final : public testing::ForwardingBackend {
 public:
  using ForwardingBackend::ForwardingBackend;

  Result<> put(const std::string& name, ByteView data) override {
    if (name.front() == kPackPrefix) {
      std::unique_lock guard(mutex_);
      ++waiting_;
      changed_.notify_all();
      changed_.wait(guard, [&] { return open_; });
      --waiting_;
    }
    return ForwardingBackend::put(name, data);
  }

  void wait_for_writers(std::size_t count) {
    std::unique_lock guard(mutex_);
    changed_.wait(guard, [&] { return waiting_ >= count; });
  }
  void open() {
    std::lock_guard guard(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t waiting_ = 0;  // guarded by mutex_
  bool open_ = false;        // guarded by mutex_
};

// Workers faster than the storage wait once a few full packs are unstored, instead of
// each holding one more pack in memory; once the storage catches up every chunk is stored.
TEST_F(ContentStoreFaults, FullPacksWaitingForSlowStorageAreBounded) {
  GatedBackend gated(tmp_.path());
  ContentStore s = store(gated);
  ASSERT_TRUE(s.load_index());
  constexpr int kThreads = 10, kChunksEach = 3;
  std::vector<std::thread> workers;
  std::atomic<int> failures = 0;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      for (int c = 0; c < kChunksEach; ++c) {
        if (!s.put(chunk(static_cast<std::uint8_t>(t * kChunksEach + c)), 0)) ++failures;
      }
    });
  }
  gated.wait_for_writers(3);  // as many packs as are written at once
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Every chunk here fills a pack: four packs held, the others' chunks not even sealed.
  EXPECT_LE(s.stats().chunks_stored, 4u);
  gated.open();
  for (auto& w : workers) w.join();
  EXPECT_EQ(failures, 0);
  ASSERT_TRUE(s.flush());
  EXPECT_EQ(s.stats().chunks_stored, std::uint64_t{kThreads * kChunksEach});
  for (int i = 0; i < kThreads * kChunksEach; ++i) {
    auto read = s.get(content_id(repo_.keys().content_hash, chunk(static_cast<std::uint8_t>(i))));
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, chunk(static_cast<std::uint8_t>(i)));
  }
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

namespace hk::standin {
namespace {

// Ranges read through descriptors the backend keeps open: more blobs than it keeps, each
// read back right, and a blob deleted or cut short is not read from a kept descriptor.
TEST(FilesystemBackendReads, KeptDescriptorsReadWhatTheFolderHolds) {
  testing::TempDir tmp;
  FilesystemBackend backend(tmp.path() / "repo");
  auto content = [](int i) { return fmt::format("blob number {:04} with some bytes", i); };
  auto name = [](int i) { return fmt::format("p{:032x}", i * 7919); };
  for (int i = 0; i < 80; ++i) ASSERT_TRUE(backend.put(name(i), as_bytes(content(i))));
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 80; ++i) {
      auto read = backend.get_range(name(i), 5, 6);
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(std::string(read->begin(), read->end()), content(i).substr(5, 6));
    }
  }
  ASSERT_TRUE(backend.remove(name(79)));
  auto gone = backend.get_range(name(79), 0, 4);
  ASSERT_FALSE(gone);
  EXPECT_NE(gone.error().find(name(79)), std::string::npos) << gone.error();

  fs::resize_file(backend.blob_path(name(78)), 10);
  auto cut = backend.get_range(name(78), 5, 20);
  ASSERT_FALSE(cut);
  EXPECT_NE(cut.error().find("truncated"), std::string::npos) << cut.error();
}

}  // namespace
}  // namespace hk::standin
