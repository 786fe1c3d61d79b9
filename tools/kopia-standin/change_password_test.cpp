/*
 * Checks that rewrapping the master key changes which password opens a format and leaves the key
 * itself alone.
 */
#include <gtest/gtest.h>

#include "format.h"

namespace hk::standin {
namespace {

TEST(ChangePassword, TheSameMasterKeyOpensOnlyWithTheNewPassword) {
  auto created = new_repository_format("old password", true);
  ASSERT_TRUE(created) << created.error();
  auto next = rewrap_master_key(created->format, "old password", "new password");
  ASSERT_TRUE(next) << next.error();

  // Going through JSON shows that the stored text alone carries what unlocking needs.
  auto reread = format_from_json(format_to_json(*next));
  ASSERT_TRUE(reread) << reread.error();
  auto master = unlock_master_key(*reread, "new password");
  ASSERT_TRUE(master) << master.error();
  EXPECT_EQ(*master, created->master_key);  // the data stays readable as it is
  EXPECT_EQ(unlock_master_key(*reread, "old password").error(), "invalid repository password");
  // The salt must be new, while the derivation costs and the repository's id carry over.
  EXPECT_NE(reread->kdf.salt, created->format.kdf.salt);
  EXPECT_EQ(reread->kdf.ops_limit, created->format.kdf.ops_limit);
  EXPECT_EQ(reread->kdf.mem_limit, created->format.kdf.mem_limit);
  EXPECT_EQ(reread->unique_id, created->format.unique_id);
}

TEST(ChangePassword, RefusesAWrongCurrentPassword) {
  auto created = new_repository_format("old password", true);
  ASSERT_TRUE(created) << created.error();
  auto next = rewrap_master_key(created->format, "guess", "new password");
  // A wrong current password has to fail here, before any format is produced that could replace
  // the old one.
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error(), "invalid repository password");
}

}  // namespace
}  // namespace hk::standin
