/*
 * Tests the ciphers and the format record together, from sealing single buffers to creating,
 * serialising, parsing and unlocking a whole repository format. The format tests use the cheap KDF
 * setting and stay in memory, so they need no repository folder. Damaged and versioned inputs are
 * made by editing the text of a freshly created record.
 */
#include "format.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "crypto.h"

namespace hk::standin {
namespace {

TEST(Crypto, SealedDataOpensOnlyWithTheSameKeyAndContext) {
  Key key = random_key();
  Bytes plain = random_bytes(1000);
  Bytes aad = {1, 2, 3};
  Bytes sealed = seal(key, plain, aad);
  EXPECT_EQ(sealed.size(), plain.size() + kSealOverhead);
  auto opened = unseal(key, sealed, aad);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(*opened, plain);

  EXPECT_FALSE(unseal(random_key(), sealed, aad));
  EXPECT_FALSE(unseal(key, sealed, Bytes{1, 2, 4}));
  // The sealed data is 1028 bytes long. Offset 0 falls in the nonce (bytes 0 to 11), 20 in the
  // ciphertext (12 to 1011) and the last byte in the tag, so each part is shown to be
  // authenticated.
  for (std::size_t at : {std::size_t{0}, std::size_t{20}, sealed.size() - 1}) {
    Bytes damaged = sealed;
    damaged[at] ^= 1;
    EXPECT_FALSE(unseal(key, damaged, aad)) << "flip at " << at;
  }
  // Ten bytes are fewer than the 28 of nonce and tag, so the length has to be refused before any
  // decryption.
  EXPECT_FALSE(unseal(key, ByteView(sealed).first(10), aad));
}

TEST(Crypto, ContentIdsAreKeyed) {
  Bytes data = random_bytes(64);
  Key a = random_key();
  EXPECT_EQ(content_id(a, data), content_id(a, data));
  // The same data under another key must get another id; an unkeyed hash would fail here.
  EXPECT_NE(content_id(a, data), content_id(random_key(), data));
}

TEST(Format, RoundTripsAndUnlocksOnlyWithThePassword) {
  auto created = new_repository_format("secret", true);
  ASSERT_TRUE(created) << created.error();
  auto parsed = format_from_json(format_to_json(created->format));
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->unique_id, created->format.unique_id);
  EXPECT_EQ(parsed->kdf.ops_limit, created->format.kdf.ops_limit);

  auto master = unlock_master_key(*parsed, "secret");
  ASSERT_TRUE(master) << master.error();
  EXPECT_EQ(*master, created->master_key);
  // Differs only in the case of one letter, and must give the exact message that callers may show.
  auto wrong = unlock_master_key(*parsed, "Secret");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "invalid repository password");
}

TEST(Format, RejectsDamagedOrForeignBlobs) {
  auto created = new_repository_format("pw", true);
  ASSERT_TRUE(created);
  std::string good = format_to_json(created->format);
  const std::string cases[] = {
      "",
      "{not json",
      R"({"engine":"something-else"})",
      good.substr(0, good.size() / 2),
  };
  for (const auto& text : cases) {
    auto parsed = format_from_json(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_NE(parsed.error().find("kopia.repository.f"), std::string::npos);
  }
}

TEST(Format, OpensEveryVersionItKnowsAndRefusesNewerOnes) {
  auto created = new_repository_format("pw", true);
  ASSERT_TRUE(created);
  EXPECT_EQ(created->format.version, kFormatVersion);
  std::string good = format_to_json(created->format);
  const std::string current = fmt::format("\"formatVersion\": {}", kFormatVersion);
  // Guards the helper below: without a match, find returns npos and replace would throw.
  ASSERT_NE(good.find(current), std::string::npos);
  auto with_version = [&](int version) {
    std::string text = good;
    text.replace(text.find(current), current.size(), fmt::format("\"formatVersion\": {}", version));
    return format_from_json(text);
  };
  // Repositories made before the drop records and extended attributes say 1.
  auto old = with_version(1);
  ASSERT_TRUE(old) << old.error();
  EXPECT_EQ(old->version, 1);
  // The version is not part of what the master key is sealed with, so the edited record still
  // unlocks.
  ASSERT_TRUE(unlock_master_key(*old, "pw"));
  // With the current version 2 these are 0 and 3, the nearest values outside the accepted range on
  // either side.
  for (int version : {0, kFormatVersion + 1}) {
    auto refused = with_version(version);
    ASSERT_FALSE(refused) << version;
    EXPECT_NE(refused.error().find("not supported"), std::string::npos) << refused.error();
  }
}

}  // namespace
}  // namespace hk::standin
